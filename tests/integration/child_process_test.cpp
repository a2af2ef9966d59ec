// Child processes for real: floods of both streams, the time-out that kills the whole
// group, start failures, PATH search and exit by signal.
#include "core/child_process.h"
#include "core/wsl_bridge.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <optional>
#include <thread>

#include "support/standins.h"
#include "support/test_env.h"

namespace qfh {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

platform::SpawnOptions sh(const std::string& script) {
  platform::SpawnOptions options;
  options.program = "/bin/sh";
  options.args = {"-c", script};
  return options;
}

constexpr int kChunks = 128;  // 64 KiB each: 8 MiB per stream

// Chunk i is its 8-byte label repeated, so lost, doubled or reordered pieces show.
std::string flood_pattern(char tag) {
  std::string bytes;
  for (int i = 0; i < kChunks; ++i) {
    char label[9];
    std::snprintf(label, sizeof label, "%c%07d", tag, i);
    for (int k = 0; k < 8192; ++k) bytes.append(label, 8);
  }
  return bytes;
}

// Both streams in alternating 64 KiB pieces, so a runner reading one pipe at a
// time would deadlock on the other.
platform::SpawnOptions flood_child() {
  platform::SpawnOptions options;
  options.program = "/usr/bin/python3";
  options.args = {"-c",
                  "import sys\n"
                  "for i in range(128):\n"
                  "    sys.stdout.buffer.write(b'o%07d' % i * 8192); sys.stdout.buffer.flush()\n"
                  "    sys.stderr.buffer.write(b'e%07d' % i * 8192); sys.stderr.buffer.flush()\n"
                  "sys.exit(3)\n"};
  return options;
}

TEST(RunChild, FloodOfBothStreamsComesBackIntactWithTheExitCode) {
  const std::string out = flood_pattern('o');
  const std::string err = flood_pattern('e');
  TimeoutPolicy policy;
  policy.limit = std::chrono::seconds(60);
  policy.keep_bytes = out.size();
  auto result = run_with_timeout(flood_child(), policy);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->code, 3);
  EXPECT_EQ(result->out.size(), out.size());
  EXPECT_EQ(result->err.size(), err.size());
  EXPECT_TRUE(result->out == out) << "stdout differs";
  EXPECT_TRUE(result->err == err) << "stderr differs";
  EXPECT_EQ(result->out_dropped, 0u);
  EXPECT_EQ(result->err_dropped, 0u);
}

// on_output sees every byte once, in order; scan_line each line (its first 4 KiB)
// as it ends, whether it lies in one read or spans several, the last one at the
// stream's end; and a marker line past the kept head is kept after it.
TEST(RunWithTimeout, EveryLineIsScannedWhereverTheReadsFall) {
  const std::string long_line(300'000, 'x');
  const std::string out = "a\nbb\r\n\n" + long_line + "\nccc\nM1\n" + long_line + "M2\n" + "M3";
  TimeoutPolicy policy;
  policy.limit = std::chrono::seconds(60);
  policy.keep_bytes = 100'000;
  std::string seen[2];
  std::vector<std::string> lines[2];
  policy.on_output = [&](int stream, std::string_view bytes) { seen[stream - 1].append(bytes); };
  policy.scan_line = [&](int stream, std::string_view line) {
    lines[stream - 1].emplace_back(line);
    return line.starts_with("M");
  };
  const std::string x300k = "head -c 300000 /dev/zero | tr '\\0' x; ";
  auto options = sh("printf 'a\\nbb\\r\\n\\n'; " + x300k + "printf '\\nccc\\nM1\\n'; " + x300k +
                    "printf 'M2\\nM3'; printf 'e1\\ne2' >&2");
  auto result = run_with_timeout(options, policy);
  ASSERT_TRUE(result) << result.error();
  EXPECT_TRUE(seen[0] == out) << "stdout differs";
  EXPECT_EQ(seen[1], "e1\ne2");
  const std::string head = long_line.substr(0, 4096);
  EXPECT_EQ(lines[0], (std::vector<std::string>{"a", "bb\r", "", head, "ccc", "M1", head, "M3"}));
  EXPECT_EQ(lines[1], (std::vector<std::string>{"e1", "e2"}));
  // Past the 100,000-byte head: "M1" and the last line are kept; the long line that
  // ends in "M2" starts with "x".
  EXPECT_EQ(result->out, out.substr(0, 100'000) + "\nM1\nM3\n");
}

TEST(RunWithTimeout, KillsTheWholeGroupAndReportsTheTimeoutCode) {
  test::TempDir dir;
  const fs::path pid_file = dir / "pid";
  // The shell leaves a sleeping grandchild that holds both pipes open.
  auto options = sh("sleep 30 & echo $$ > '" + pid_file.string() + "'; sleep 30");
  test::BoundWitness witness(std::chrono::seconds(1));
  const auto start = Clock::now();
  auto running = std::async(std::launch::async, [&] { return run_with_timeout(options, 1); });

  ASSERT_TRUE(test::wait_until([&] { return !test::read_file(pid_file).empty(); }));
  const pid_t group = static_cast<pid_t>(std::stol(test::read_file(pid_file)));
  EXPECT_GE(test::live_processes_in_group(group).size(), 2u) << "the shell and its sleeping child run";

  auto result = running.get();
  const auto elapsed = Clock::now() - start;
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "child_timeout");
  EXPECT_GE(elapsed, std::chrono::milliseconds(1000));
  // Bounded: the group sleeps 30 s.
  EXPECT_LT(elapsed, std::chrono::seconds(1) + witness.slack());

  auto left = test::wait_until_none([&] { return test::live_processes_in_group(group); });
  EXPECT_TRUE(left.empty()) << left.size() << " process(es) of the group still alive";
}

TEST(RunWithTimeout, ZeroSecondsEndsAtTheFirstPoll) {
  test::BoundWitness witness(std::chrono::milliseconds(0));
  const auto start = Clock::now();
  auto result = run_with_timeout(sh("sleep 20"), 0);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "child_timeout");
  EXPECT_LT(Clock::now() - start, witness.slack());  // the child sleeps 20 s
}

TEST(RunWithTimeout, AtTheLimitFailsWithTheCodeTheCallerNames) {
  auto named = run_with_timeout(sh("sleep 20"), 0, "python3_install_timeout");
  ASSERT_FALSE(named);
  EXPECT_EQ(named.error(), "python3_install_timeout");
}

TEST(RunWithTimeout, AChildThatEndsInTimeIsNotKilled) {
  auto result = run_with_timeout(sh("sleep 0.5; printf done; printf oops >&2; exit 7"), 3);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->out, "done");
  EXPECT_EQ(result->err, "oops");
  EXPECT_EQ(result->code, 7);
}

TEST(RunChild, AProgramThatCannotStartGivesTheSystemMessage) {
  test::TempDir dir;
  const fs::path not_executable = dir / "plain-file";
  test::write_file(not_executable, "#!/bin/sh\n");
  struct Case {
    fs::path program;
    std::string message;
  };
  for (const auto& c :
       {Case{dir / "missing", "No such file or directory"}, Case{not_executable, "Permission denied"}}) {
    platform::SpawnOptions options;
    options.program = c.program;
    auto timed = run_with_timeout(options, 5);
    ASSERT_FALSE(timed);
    EXPECT_EQ(timed.error(), c.message);
  }
}

std::atomic<int> children_ended{0};

// A bare name is looked up on PATH in order, as execvp does; a name that no
// folder holds fails with the system message without starting a child.
TEST(RunChild, ABareNameIsSearchedOnPathInOrder) {
  test::TempDir dir;
  fs::create_directories(dir / "a");
  fs::create_directories(dir / "b");
  test::write_file(dir / "a/plain", "#!/bin/sh\necho a\n");  // not executable
  test::write_file(dir / "a/both", "#!/bin/sh\necho a\n");   // not executable
  test::write_file(dir / "b/both", "#!/bin/sh\necho b\n");
  fs::permissions(dir / "b/both", fs::perms::owner_all);
  test::write_file(dir / "file", "");
  // An empty entry and a file in place of a folder are passed over like missing folders.
  test::ScopedEnv path("PATH", ":" + (dir / "file").string() + ":" + (dir / "a").string() + ":" +
                                   (dir / "b").string() + ":/bin");

  struct sigaction count {}, previous{};
  count.sa_handler = [](int) { children_ended.fetch_add(1); };
  sigemptyset(&count.sa_mask);
  ASSERT_EQ(::sigaction(SIGCHLD, &count, &previous), 0);
  struct Case {
    std::string name;
    std::string out;      // when it runs
    std::string message;  // when it cannot start
  };
  for (const auto& c : {Case{"both", "b\n", ""}, Case{"plain", "", "Permission denied"},
                        Case{"qfh-nowhere-on-path", "", "No such file or directory"}}) {
    platform::SpawnOptions options;
    options.program = c.name;
    children_ended = 0;
    auto result = run_with_timeout(options, 10);
    if (c.message.empty()) {
      ASSERT_TRUE(result) << c.name << ": " << result.error();
      EXPECT_EQ(result->out, c.out) << c.name;
      EXPECT_GE(children_ended.load(), 1) << "the counter saw no child end";
      continue;
    }
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error(), c.message) << c.name;
    if (c.message == "No such file or directory") {
      EXPECT_EQ(children_ended.load(), 0) << "a child was started";
    }
    EXPECT_FALSE(platform::spawn_detached(options)) << c.name;
  }
  ::sigaction(SIGCHLD, &previous, nullptr);
}

TEST(RunChild, ExitBySignalIsAResultNotAnError) {
  auto result = run_with_timeout(sh("printf partial; kill -TERM $$"), 10);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->out, "partial");
  EXPECT_EQ(result->code, 128 + SIGTERM);
}

// Once a child is reaped its id is free: the next process to take it, a group
// leader as every spawned child is, must not be hit by the first child's kill.
TEST(ChildTree, AReapedChildKillsNoGroupThatTookItsId) {
  platform::SpawnOptions sleeper;
  sleeper.program = "/bin/sleep";
  sleeper.args = {"30"};
  sleeper.capture_output = false;
  std::optional<platform::Child> reaped, taker;
  // Another process may take the id first; then try again.
  for (int attempt = 0; attempt < 50 && !taker; ++attempt) {
    auto first = platform::spawn(sh("exit 0"));
    ASSERT_TRUE(first) << first.error();
    ASSERT_TRUE(first->wait());
    {
      // The kernel hands out the id after this one next (writable by root only).
      std::ofstream last("/proc/sys/kernel/ns_last_pid");
      if (!(last << first->pid() - 1 << std::flush)) GTEST_SKIP() << "ns_last_pid is not writable here";
    }
    auto second = platform::spawn(sleeper);
    ASSERT_TRUE(second) << second.error();
    if (second->pid() == first->pid()) {
      reaped = std::move(*first);
      taker = std::move(*second);
    } else {
      second->kill_tree();
      (void)second->wait();
    }
  }
  ASSERT_TRUE(taker) << "no child took a freed id in 50 tries";
  reaped->kill_tree();
  // A SIGKILL sent above is already pending, and it wins over this SIGTERM.
  ASSERT_EQ(::kill(taker->pid(), SIGTERM), 0);
  const auto code = taker->wait();
  ASSERT_TRUE(code) << code.error();
  EXPECT_EQ(*code, 128 + SIGTERM) << "the reaped child's kill reached the group that took its id";
}

TEST(RunWithTimeout, AFailedPollReturnsTheSystemMessage) {
  // With SIGCHLD ignored the kernel reaps the child itself, so asking whether it
  // has ended fails with ECHILD once it is gone.
  struct sigaction ignore {
  }, previous{};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  ASSERT_EQ(::sigaction(SIGCHLD, &ignore, &previous), 0);
  auto result = run_with_timeout(sh("printf x"), 10);
  ::sigaction(SIGCHLD, &previous, nullptr);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "No child processes");
}

TEST(RunWslWithTimeout, MissingWslExeGivesTheSystemMessage) {
  test::TempDir dir;
  test::ScopedEnv root("SYSTEMROOT", dir.path().string());
  auto result = run_wsl_with_timeout({"-l", "-v"}, 5);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "No such file or directory");
}

}  // namespace
}  // namespace qfh
