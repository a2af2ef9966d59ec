#pragma once
// A count of the state files read_json_file opens (core/state_files.h).

#include <cstddef>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>

namespace qfh {

// Counts, while it lives, the state files read_json_file opens in this process, by
// path (a check of what one operation reads, such as a worker tick). One at a time;
// reads go on as before whether or not one is watching.
class StateReadTally {
 public:
  StateReadTally();
  ~StateReadTally();
  StateReadTally(const StateReadTally&) = delete;
  StateReadTally& operator=(const StateReadTally&) = delete;

  // Opens of the file at `path` (compared in lexically normal form) so far.
  std::size_t opens(const std::filesystem::path& path) const;
  void saw(const std::filesystem::path& path);

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::size_t> opens_;
};

}  // namespace qfh
