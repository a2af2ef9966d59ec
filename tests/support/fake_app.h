#pragma once
// A recording application handle and a reply collector for command tests.

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "commands/app_handle.h"

namespace qfh::test {

class FakeApp : public AppHandle {
 public:
  // With nullopt the data directory cannot be found ("no application data folder").
  explicit FakeApp(std::optional<std::filesystem::path> data_dir) : data_dir_(std::move(data_dir)) {}

  Result<std::filesystem::path> app_data_dir() const override;
  void show_main_window() override;
  void focus_main_window() override;
  void request_exit(int code) override;

  // "show", "focus", "exit <code>" in call order.
  std::vector<std::string> calls() const;
  // Waits until `count` calls were recorded.
  bool wait_calls(std::size_t count, std::chrono::milliseconds limit) const;

 private:
  void record(std::string call);
  std::optional<std::filesystem::path> data_dir_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<std::string> calls_;
};

// Named apart from the service double's Reply: one name, one type.
struct CommandReply {
  bool ok = false;
  std::string text;  // the value's compact JSON text, or the rejection text
};

// Collects the replies of any number of calls, in arrival order.
class ReplyLog {
 public:
  Responder responder(std::string tag);
  // Waits for `count` replies; the replies so far.
  std::vector<std::pair<std::string, CommandReply>> wait(std::size_t count,
                                                  std::chrono::milliseconds limit = std::chrono::seconds(120));

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::pair<std::string, CommandReply>> replies_;
};

}  // namespace qfh::test
