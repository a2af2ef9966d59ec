#include "core/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>


namespace qfh {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr auto kPollInterval = milliseconds(200);
// Once the child has ended, output of processes that kept its pipes is read this long.
constexpr auto kDrainAfterExit = milliseconds(200);
constexpr std::size_t kReadChunk = 64 * 1024;
constexpr int kReadsPerWake = 16;
constexpr std::size_t kScanLineMax = 4096;
constexpr int kMarkerLinesMax = 64;
// A marker line kept past the head: a line end before it, its start, its line end.
constexpr std::size_t kMarkerRoom = kMarkerLinesMax * (kScanLineMax + 2);

std::atomic<std::int64_t> g_test_limit_ms{-1};

// One output pipe of the child: the kept head, the dropped count and the line
// being scanned.
struct Stream {
  int which = 1;
  int fd = -1;
  std::string kept;
  std::uint64_t dropped = 0;
  std::string line;
  bool line_cut = false;
  bool line_in_head = true;
  int markers = 0;

  void close() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }

  // `text` is the line's start (all of it unless `cut`).
  void end_line(const TimeoutPolicy& policy, std::string_view text, bool cut) {
    if (policy.scan_line && policy.scan_line(which, text) && !line_in_head && !cut && markers < kMarkerLinesMax) {
      if (!kept.empty() && kept.back() != '\n') kept.push_back('\n');
      kept.append(text);
      kept.push_back('\n');
      ++markers;
    }
    line.clear();
    line_cut = false;
    line_in_head = true;
  }

  void take(const char* data, std::size_t n, const TimeoutPolicy& policy) {
    // Marker lines appended past the head do not count against it.
    const std::size_t head = kept.size();
    const bool head_full = dropped > 0;
    const std::size_t room = head_full || head >= policy.keep_bytes ? 0 : policy.keep_bytes - head;
    const std::size_t keep = std::min(room, n);
    // The head's room and the marker lines' past it, taken once at the first byte kept:
    // its pages are touched only as bytes arrive, and nothing is copied to grow it.
    const std::size_t whole = policy.keep_bytes + (policy.scan_line ? kMarkerRoom : 0);
    if (keep > 0 && head == 0 && kept.capacity() < whole) {
      kept.reserve(whole);
      platform::prefer_huge_pages(kept.data(), kept.capacity());
    }
    kept.append(data, keep);
    dropped += n - keep;
    if (policy.on_output) policy.on_output(which, std::string_view(data, n));
    if (!policy.scan_line) return;
    for (std::size_t i = 0; i < n;) {
      const void* nl = std::memchr(data + i, '\n', n - i);
      const std::size_t end = nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - data) : n;
      const std::size_t piece = end - i;
      if (i + piece > keep) line_in_head = false;
      if (nl && end >= keep) line_in_head = false;
      if (nl && line.empty() && !line_cut) {  // the whole line is in this read: not copied
        end_line(policy, std::string_view(data + i, std::min(piece, kScanLineMax)), piece > kScanLineMax);
      } else {
        const std::size_t fits = line.size() < kScanLineMax ? std::min(piece, kScanLineMax - line.size()) : 0;
        line.append(data + i, fits);
        if (fits < piece) line_cut = true;
        if (nl) end_line(policy, line, line_cut);
      }
      if (!nl) break;
      i = end + 1;
    }
  }

  // Reads what the pipe holds now; closes it at its end or on a read error.
  void read_some(const TimeoutPolicy& policy) {
    char buf[kReadChunk];
    for (int r = 0; r < kReadsPerWake && fd >= 0; ++r) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n > 0) {
        take(buf, static_cast<std::size_t>(n), policy);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      if (!line.empty() || line_cut) end_line(policy, line, line_cut);
      close();
    }
  }
};

void set_nonblocking(int fd) {
  if (fd < 0) return;
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) (void)::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

int poll_ms(Clock::duration left) {
  const auto ms = std::chrono::ceil<milliseconds>(left).count();
  return static_cast<int>(std::clamp<std::int64_t>(ms, 0, kPollInterval.count()));
}

}  // namespace

TimeoutPolicy child_policy(ChildStep step, std::string_view code) {
  const ChildBound& bound = child_bound(step);
  TimeoutPolicy policy;
  policy.limit = bound.limit;
  if (const auto cap = g_test_limit_ms.load(); cap >= 0) policy.limit = std::min(policy.limit, milliseconds(cap));
  policy.code = std::string(code);
  policy.keep_bytes = bound.keep_bytes;
  policy.overflow_fails = bound.overflow_fails;
  return policy;
}

void cap_child_limits_for_tests(std::optional<milliseconds> limit) {
  g_test_limit_ms = limit ? limit->count() : -1;
}

Result<ProcessOutput> run_with_timeout(const platform::SpawnOptions& options, const TimeoutPolicy& policy) {
  platform::SpawnOptions timed = options;
  timed.die_with_parent = true;
  auto child = platform::spawn(timed);
  if (!child) return fail(child.error());
  if (policy.on_start) policy.on_start(child->pid());
  const auto deadline = Clock::now() + policy.limit;
  Stream out, err;
  out.which = 1;
  out.fd = child->take_stdout_fd();
  err.which = 2;
  err.fd = child->take_stderr_fd();
  set_nonblocking(out.fd);
  set_nonblocking(err.fd);
  // Readable once the child has ended; the zombie keeps its pid (and its group)
  // until it is reaped, so killing the group after its end is still safe.
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, child->pid(), 0));
  const auto finish = [&] {
    out.close();
    err.close();
    if (pidfd >= 0) ::close(pidfd);
    pidfd = -1;
  };
  // At the limit or on a flood: the group goes while the child still holds its
  // pid, so no reused pid is hit; taskkill_args is the Windows form of this step.
  const auto kill_and_fail = [&]() -> Result<ProcessOutput> {
    child->kill_tree();
    (void)child->wait();
    if (policy.after_kill) policy.after_kill(child->pid());
    finish();
    return fail(policy.code);
  };

  std::optional<int> exit_code;
  Clock::time_point drain_until{};
  for (;;) {
    if (!exit_code) {
      auto ended = child->ended();
      if (!ended) {
        // The child is left running and not waited for.
        finish();
        return fail(ended.error());
      }
      if (*ended) {
        exit_code = **ended;
        drain_until = std::min(Clock::now() + kDrainAfterExit, deadline);
      }
    }
    const auto now = Clock::now();
    if (exit_code && ((out.fd < 0 && err.fd < 0) || now >= drain_until)) {
      // Whatever of its group still holds the pipes goes with it.
      if (out.fd >= 0 || err.fd >= 0) child->kill_tree();
      (void)child->wait();
      finish();
      ProcessOutput output;
      output.out = std::move(out.kept);
      output.err = std::move(err.kept);
      output.out_dropped = out.dropped;
      output.err_dropped = err.dropped;
      output.code = *exit_code;
      if (policy.overflow_fails && (output.out_dropped > 0 || output.err_dropped > 0)) return fail(policy.code);
      return output;
    }
    if (!exit_code && now >= deadline) return kill_and_fail();

    pollfd fds[3];
    nfds_t count = 0;
    Stream* streams[2] = {nullptr, nullptr};
    for (Stream* s : {&out, &err}) {
      if (s->fd < 0) continue;
      streams[count] = s;
      fds[count++] = pollfd{s->fd, POLLIN, 0};
    }
    const nfds_t stream_count = count;
    if (!exit_code && pidfd >= 0) fds[count++] = pollfd{pidfd, POLLIN, 0};
    const int wait_ms = poll_ms((exit_code ? drain_until : deadline) - now);
    if (count == 0) {
      // Both pipes closed and no pidfd: look again shortly.
      (void)::poll(nullptr, 0, std::min(wait_ms, 2));
      continue;
    }
    const int ready = ::poll(fds, count, wait_ms);
    if (ready < 0 && errno != EINTR) {
      const int error = errno;
      child->kill_tree();
      (void)child->wait();
      finish();
      return fail(platform::os_message(error));
    }
    if (ready <= 0) continue;
    for (nfds_t i = 0; i < stream_count; ++i)
      if (fds[i].revents != 0) streams[i]->read_some(policy);
    if (policy.overflow_fails && (out.dropped > 0 || err.dropped > 0)) {
      if (!exit_code) return kill_and_fail();
      child->kill_tree();
      (void)child->wait();
      finish();
      return fail(policy.code);
    }
  }
}

Result<ProcessOutput> run_with_timeout(const platform::SpawnOptions& options, int timeout_secs,
                                       std::string_view timeout_code) {
  TimeoutPolicy policy;
  policy.limit = std::chrono::seconds(timeout_secs);
  policy.code = std::string(timeout_code);
  policy.keep_bytes = child_bound(ChildStep::WslTimedStep).keep_bytes;
  return run_with_timeout(options, policy);
}

std::vector<std::string> taskkill_args(pid_t pid) {
  return {"/PID", std::to_string(pid), "/T", "/F"};
}

}  // namespace qfh
