#pragma once
// Helpers the timed benchmark harnesses share: clocks, medians, resident memory,
// generated input files.

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>  // environ (GNU)

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace qfh::bench {

using Clock = std::chrono::steady_clock;

inline double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// kB of a line of /proc/self/status ("VmRSS", "VmHWM").
inline long status_kib(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(key, 0) == 0) return std::strtol(line.c_str() + std::string(key).size() + 1, nullptr, 10);
  return -1;
}

// Resets the peak resident size to the current one (Linux 4.0 and later).
inline void reset_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }

inline void write_random_file(const std::filesystem::path& path, std::uint64_t bytes, std::uint64_t seed = 4110) {
  std::mt19937_64 rng(seed);
  std::ofstream out(path, std::ios::binary);
  std::vector<std::uint64_t> block(1 << 17);
  for (std::uint64_t done = 0; done < bytes;) {
    for (auto& w : block) w = rng();
    const std::uint64_t n = std::min<std::uint64_t>(bytes - done, block.size() * 8);
    out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
    done += n;
  }
}

// posix_spawn of argv (argv[0] an absolute path), standard input and error on
// /dev/null, standard output on `out_fd` (-1: /dev/null too); `envp` null means this
// process's environment. The child's pid, or -1.
inline pid_t spawn_argv(const std::vector<std::string>& argv, int out_fd = -1, char* const* envp = nullptr) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (out_fd >= 0) posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
  else posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp ? envp : ::environ);
  posix_spawn_file_actions_destroy(&actions);
  return spawned == 0 ? pid : -1;
}

// Seconds of one posix_spawn + waitpid of argv, output to /dev/null (spawn_argv).
// Negative on a failed spawn.
inline double spawn_and_wait(const std::vector<std::string>& argv, char* const* envp = nullptr) {
  const auto start = Clock::now();
  const pid_t pid = spawn_argv(argv, -1, envp);
  int status = 0;
  if (pid > 0) waitpid(pid, &status, 0);
  const double took = seconds_since(start);
  return pid > 0 ? took : -1;
}

// One whole process, timed from its spawn to its reaping: its standard output (its
// standard error and input on /dev/null), exit status and peak resident size.
struct ProcessRun {
  double seconds = -1;  // negative: the spawn failed
  int status = -1;      // waitpid's status
  std::string out;
  long maxrss_kib = 0;
  bool ok() const { return seconds >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0; }
};
inline ProcessRun run_process(const std::vector<std::string>& argv) {
  ProcessRun run;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return run;
  const auto start = Clock::now();
  const pid_t pid = spawn_argv(argv, fds[1]);
  ::close(fds[1]);
  if (pid > 0) {
    char buf[4096];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) != 0;) {
      if (n > 0) run.out.append(buf, static_cast<std::size_t>(n));
      else if (errno != EINTR) break;
    }
    struct rusage usage {};
    while (::wait4(pid, &run.status, 0, &usage) < 0 && errno == EINTR) {
    }
    run.seconds = seconds_since(start);
    run.maxrss_kib = usage.ru_maxrss;
  }
  ::close(fds[0]);
  return run;
}

// A program built next to this harness.
inline std::filesystem::path beside_harness(const char* name) {
  std::error_code ec;
  return std::filesystem::read_symlink("/proc/self/exe", ec).parent_path() / name;
}

// `--size-mib N` and `--rounds N` of a command line, over the given defaults.
struct SizeAndRounds {
  std::uint64_t size_mib;
  int rounds;
};
inline SizeAndRounds parse_size_and_rounds(int argc, char** argv, SizeAndRounds values) {
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--size-mib") values.size_mib = std::strtoull(argv[i + 1], nullptr, 10);
    if (a == "--rounds") values.rounds = std::atoi(argv[i + 1]);
  }
  return values;
}

inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Runs `a` and `b` once per round, `a` first in even rounds and `b` first in odd
// ones, appending their seconds; each returns its seconds, or a negative number on
// failure, which stops the rounds (false).
template <class A, class B>
bool alternate_rounds(int rounds, std::vector<double>& a_secs, std::vector<double>& b_secs, A a, B b) {
  for (int round = 0; round < rounds; ++round) {
    for (int side = 0; side < 2; ++side) {
      const bool a_now = (side == 0) == (round % 2 == 0);
      const double secs = a_now ? a() : b();
      if (secs < 0) return false;
      (a_now ? a_secs : b_secs).push_back(secs);
    }
  }
  return true;
}

// min / median / max of a set of timings.
struct Spread {
  double min = 0, median = 0, max = 0;
};
inline Spread spread(std::vector<double> v) {
  if (v.empty()) return {};
  std::sort(v.begin(), v.end());
  return {v.front(), v[v.size() / 2], v.back()};
}

// The three load averages of /proc/loadavg, as printed there.
inline std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

inline const char* verdict(bool pass) { return pass ? "PASS" : "FAIL"; }

// QFH_BENCH_QUICK=1: small sizes and few rounds, to see a harness work (no figures).
inline bool quick_run() {
  const char* v = std::getenv("QFH_BENCH_QUICK");
  return v && *v && std::string(v) != "0";
}

// The first executable `name` in /usr/bin, /bin or a folder of PATH; nullopt (and a
// line saying the row is skipped) when there is none.
inline std::optional<std::filesystem::path> find_tool(const std::string& name, const char* row) {
  std::string folders = "/usr/bin:/bin";
  if (const char* path = std::getenv("PATH")) folders += std::string(":") + path;
  for (std::size_t at = 0; at <= folders.size();) {
    const std::size_t colon = std::min(folders.find(':', at), folders.size());
    const std::filesystem::path candidate = std::filesystem::path(folders.substr(at, colon - at)) / name;
    if (colon > at && ::access(candidate.c_str(), X_OK) == 0) return candidate;
    at = colon + 1;
  }
  std::printf("  %s: skipped, %s not found\n", row, name.c_str());
  return std::nullopt;
}

// One step run in a forked child: its seconds (timed inside the child), whether it
// succeeded, and the child's peak resident size (wait4's ru_maxrss). The parent
// never runs the step itself, so its heap stays small and the child starts lean.
struct ChildRun {
  double seconds = -1;
  bool ok = false;
  long maxrss_kib = 0;
};
template <class Fn>
ChildRun run_in_child(Fn&& step) {
  int fds[2];
  if (::pipe(fds) != 0) return {};
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    return {};
  }
  if (pid == 0) {
    ::close(fds[0]);
    const auto start = Clock::now();
    const bool ok = step();
    const double secs = seconds_since(start);
    const char flag = ok ? 1 : 0;
    (void)!::write(fds[1], &secs, sizeof secs);
    (void)!::write(fds[1], &flag, 1);
    std::fflush(nullptr);
    ::_exit(0);
  }
  ::close(fds[1]);
  ChildRun run;
  double secs = -1;
  char flag = 0;
  if (::read(fds[0], &secs, sizeof secs) == sizeof secs && ::read(fds[0], &flag, 1) == 1) {
    run.seconds = secs;
    run.ok = flag == 1;
  }
  ::close(fds[0]);
  int status = 0;
  struct rusage usage {};
  if (::wait4(pid, &status, 0, &usage) == pid) run.maxrss_kib = usage.ru_maxrss;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) run.ok = false;
  return run;
}

// Peak resident size of a forked child that does nothing: the idle baseline of run_in_child.
inline long idle_child_kib() {
  return run_in_child([] { return true; }).maxrss_kib;
}

// "label  min / median / max ms" of a side.
inline void print_spread(const char* label, const std::vector<double>& secs) {
  const Spread s = spread(secs);
  std::printf("  %-40s %9.1f / %9.1f / %9.1f ms (min / median / max)\n", label, s.min * 1e3, s.median * 1e3,
              s.max * 1e3);
}

}  // namespace qfh::bench
