#pragma once
// The fixture Blender runtimes the build makes (tests/standins/blender/) and the
// helpers that seed a data directory or cache with them.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "job_runtime/runtime.h"

namespace qfh::test {

// "good" (the dev pins), "wrong_version", "missing_lib", "unexecutable",
// "no_binary", "hangs".
std::filesystem::path fixture_archive(std::string_view name);
std::filesystem::path fixture_binary(std::string_view name);

// Pins that accept the fixture: its archive's and binary's digests, the given URL
// and time-out. A fixture without a binary keeps the good binary's pin.
RuntimePins fixture_pins(std::string_view name, std::string url, int timeout_secs = 900);

std::string file_sha256(const std::filesystem::path& path);

// The entry names of a folder, sorted; none when it cannot be listed.
std::vector<std::string> sorted_names(const std::filesystem::path& folder);

// A final runtime folder in the data directory: the fixture's binary and the four
// library files from the embedded payloads.
void seed_runtime(const std::filesystem::path& data_dir, std::string_view fixture = "good");

// A copy of `source` with bytes in its middle overwritten (xz's checks fail).
void write_corrupted_copy(const std::filesystem::path& source, const std::filesystem::path& target);

// Serves a file through a named pipe in pieces: `between` runs once the reader has
// opened the pipe (with 0) and after each piece has been written (with the bytes
// so far), so a test can watch a download advance.
class PipedFile {
 public:
  PipedFile(std::filesystem::path fifo, std::filesystem::path source, std::size_t piece_bytes,
            std::function<void(std::uint64_t written)> between);
  ~PipedFile();
  PipedFile(const PipedFile&) = delete;
  PipedFile& operator=(const PipedFile&) = delete;
  const std::filesystem::path& path() const { return fifo_; }
  std::uint64_t size() const { return size_; }

 private:
  std::filesystem::path fifo_;
  std::uint64_t size_ = 0;
  std::atomic<bool> done_{false};
  std::thread writer_;
};

}  // namespace qfh::test
