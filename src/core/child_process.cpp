#include "core/child_process.h"

#include <unicode/unistr.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <system_error>
#include <thread>

#include "core/text.h"

namespace qfh {

namespace fs = std::filesystem;

namespace {

constexpr auto kPollInterval = std::chrono::milliseconds(200);

// One thread draining one pipe; its bytes come back through the future.
class PipeReader {
 public:
  static Result<PipeReader> start(int fd) {
    PipeReader reader;
    std::promise<std::string> promise;
    reader.bytes_ = promise.get_future();
    try {
      reader.thread_ =
          std::thread([fd, p = std::move(promise)]() mutable { p.set_value(read_pipe_to_end(fd)); });
    } catch (const std::system_error& e) {
      return fail(std::string("cannot start a pipe reader: ") + e.what());
    }
    return reader;
  }

  std::string join() {
    if (thread_.joinable()) thread_.join();
    return bytes_.valid() ? bytes_.get() : std::string();
  }

  // The thread ends on its own once the pipe closes; its bytes are dropped.
  void detach() {
    if (thread_.joinable()) thread_.detach();
  }

 private:
  std::thread thread_;
  std::future<std::string> bytes_;
};

struct Started {
  platform::Child child;
  PipeReader out;
  PipeReader err;
};

// Spawns the child and starts both readers. When a reader cannot be started the
// child is ended at once, so no thread is left waiting on an unowned pipe.
Result<Started> start_child(const platform::SpawnOptions& options) {
  auto child = platform::spawn(options);
  if (!child) return fail(child.error());
  int out_fd = child->take_stdout_fd();
  int err_fd = child->take_stderr_fd();
  auto out = PipeReader::start(out_fd);
  if (!out) {
    child->kill_tree();
    (void)child->wait();
    read_pipe_to_end(out_fd);
    read_pipe_to_end(err_fd);
    return fail(out.error());
  }
  auto err = PipeReader::start(err_fd);
  if (!err) {
    child->kill_tree();
    (void)child->wait();
    out->join();
    read_pipe_to_end(err_fd);
    return fail(err.error());
  }
  return Started{std::move(*child), std::move(*out), std::move(*err)};
}

std::string utf16le_lossy(std::string_view bytes) {
  if (bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFF &&
      static_cast<unsigned char>(bytes[1]) == 0xFE)
    bytes.remove_prefix(2);
  std::u16string units;
  units.reserve(bytes.size() / 2);
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2)
    units.push_back(static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                                          (static_cast<unsigned char>(bytes[i + 1]) << 8)));
  // ICU's UTF-8 conversion replaces each unpaired surrogate by U+FFFD.
  std::string text;
  icu::UnicodeString(false, units.data(), static_cast<int32_t>(units.size())).toUTF8String(text);
  return text;
}

}  // namespace

fs::path wsl_exe_path() {
  fs::path root = platform::env_utf8("SYSTEMROOT").value_or("C:\\Windows");
  return root / "System32" / "wsl.exe";
}

platform::SpawnOptions wsl_command() {
  platform::SpawnOptions options;
  options.program = wsl_exe_path();
  options.capture_output = true;
  options.own_console = false;
  return options;
}

Result<ProcessOutput> run_and_wait(const platform::SpawnOptions& options) {
  auto started = start_child(options);
  if (!started) return fail(started.error());
  auto code = started->child.wait();
  if (!code) {
    started->out.detach();
    started->err.detach();
    return fail(code.error());
  }
  ProcessOutput output;
  output.out = started->out.join();
  output.err = started->err.join();
  output.code = *code;
  return output;
}

Result<ProcessOutput> run_with_timeout(const platform::SpawnOptions& options, const TimeoutPolicy& policy) {
  auto started = start_child(options);
  if (!started) return fail(started.error());
  const auto deadline = std::chrono::steady_clock::now() + policy.limit;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    auto ended = left.count() > 0 ? started->child.wait_for(std::min(left, kPollInterval)) : started->child.try_wait();
    if (!ended) {
      started->out.detach();
      started->err.detach();
      return fail(ended.error());
    }
    if (*ended) {
      ProcessOutput output;
      output.out = started->out.join();
      output.err = started->err.join();
      output.code = **ended;
      return output;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      // The whole group goes first, while the child still holds its pid, so no
      // grandchild outlives it and no reused pid is hit; taskkill_args is the
      // Windows form of this step.
      started->child.kill_tree();
      (void)started->child.wait();
      if (policy.after_kill) policy.after_kill(started->child.pid());
      if (policy.join_readers_on_timeout) {
        started->out.join();
        started->err.join();
      } else {
        started->out.detach();
        started->err.detach();
      }
      return fail(policy.code);
    }
  }
}

Result<ProcessOutput> run_with_timeout(const platform::SpawnOptions& options, int timeout_secs) {
  TimeoutPolicy policy;
  policy.limit = std::chrono::seconds(timeout_secs);
  return run_with_timeout(options, policy);
}

Result<ProcessOutput> run_wsl_with_timeout(const std::vector<std::string>& args, int timeout_secs) {
  auto options = wsl_command();
  options.args = args;
  return run_with_timeout(options, timeout_secs);
}

std::vector<std::string> taskkill_args(pid_t pid) {
  return {"/PID", std::to_string(pid), "/T", "/F"};
}

std::string read_pipe_to_end(int fd) {
  return platform::read_fd_to_end(fd);
}

std::string decode_wsl_output(std::string_view bytes) {
  if (bytes.find('\0') == std::string_view::npos) return utf8_lossy(bytes);
  return utf16le_lossy(bytes);
}

}  // namespace qfh
