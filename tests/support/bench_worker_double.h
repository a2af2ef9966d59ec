#pragma once
// The standalone `worker-double` program run by a test or a benchmark: started
// with a port file and a request record, stopped with SIGTERM.

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "platform/platform.h"

namespace qfh::test {

class WorkerDoubleProcess {
 public:
  // `folder` holds the port file and the record; `extra_args` go to the program.
  WorkerDoubleProcess(std::filesystem::path folder, std::vector<std::string> extra_args = {});
  ~WorkerDoubleProcess();  // stops the program
  WorkerDoubleProcess(const WorkerDoubleProcess&) = delete;
  WorkerDoubleProcess& operator=(const WorkerDoubleProcess&) = delete;

  // Empty once the program serves; else why it does not.
  const std::string& start_error() const { return start_error_; }
  std::string origin() const { return origin_; }

  // Every request recorded so far, oldest first (request_to_json's form).
  std::vector<nlohmann::json> requests() const;
  std::vector<nlohmann::json> requests_to(const std::string& method, const std::string& path) const;

  // `worker-double --control ORIGIN ARGS...`: the JSON answer, or why it failed.
  Result<nlohmann::json> control(const std::vector<std::string>& args) const;

  // SIGTERM and the program's exit code.
  Result<int> stop();

  static std::filesystem::path program();

 private:
  std::filesystem::path folder_;
  std::optional<platform::Child> child_;
  std::string origin_;
  std::string start_error_;
};

// Pairs the data directory with the running double (QUIBB_API_BASE must point at
// it): a pairing tick, approval through the control path, a second tick. The
// stored identity, or an error text. The GPU-uuid sync of the tick is skipped.
Result<nlohmann::json> pair_node_with_double(const std::filesystem::path& data_dir, const WorkerDoubleProcess& double_);

}  // namespace qfh::test
