// State files under concurrent readers, killed writers and permission watchers.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <random>
#include <thread>

#include "core/state_files.h"
#include "platform/platform.h"
#include "support/file_modes.h"
#include "support/test_env.h"

namespace qfh {
namespace {

namespace fs = std::filesystem;

// The record the writers store: its payload length follows from its counter, so a
// torn or mixed file cannot pass for a whole one.
json record_for(std::uint64_t counter) {
  // Counter 1 gives 10 + 919 = 929 characters, counter 2 gives 10 + 838 = 848. Lengths stay within
  // 10 to 1009 and repeat only after 1000 counters, so neighbouring records always differ in size.
  return {{"counter", counter}, {"payload", std::string(10 + (counter * 7919) % 1000, 'p')}};
}

// Empty when the value is a whole record, else what is wrong with it.
std::string record_problem(const Result<std::optional<json>>& read) {
  if (!read) return "error: " + read.error();
  if (!*read) return "absent";
  const json& value = **read;
  // The order matters: operator[] on a const object needs the key to exist, so contains() comes
  // first.
  if (!value.is_object() || !value.contains("counter") || !value["counter"].is_number_unsigned() ||
      !value.contains("payload") || !value["payload"].is_string()) {
    return "wrong shape: " + value.dump().substr(0, 200);
  }
  // Rebuilds the record and compares all of it, so an extra key or a payload of another counter's
  // length fails too.
  if (value != record_for(value["counter"].get<std::uint64_t>())) return "payload does not match its counter";
  return {};
}

fs::path state_writer_program() {
  return fs::path(QFH_TEST_BINARY_DIR) / "state-writer";
}

TEST(StateFilesAtomic, ReaderNeverSeesAPartialFileDuring10000Rewrites) {
  test::TempDir tmp;
  const fs::path target = tmp / "availability.json";
  // Written before the reader starts, because record_problem counts an absent file as a problem.
  ASSERT_TRUE(write_json_atomic(target, record_for(0)).has_value());

  std::atomic<bool> done{false};
  std::atomic<std::uint64_t> reads{0};
  // Needs no lock: only the reader touches it until join(), and the main thread looks at it
  // afterwards.
  std::string first_problem;
  std::thread reader([&] {
    while (!done.load()) {
      const std::string problem = record_problem(read_json_file(target));
      reads.fetch_add(1);
      if (!problem.empty() && first_problem.empty()) first_problem = problem;
    }
  });
  Status written;
  for (std::uint64_t i = 1; i <= 10000 && written; ++i) written = write_json_atomic(target, record_for(i));
  // The reader is stopped and joined before the first ASSERT, which returns on failure; destroying
  // a joinable thread would end the whole program.
  done.store(true);
  reader.join();

  ASSERT_TRUE(written.has_value()) << written.error();
  EXPECT_EQ(first_problem, "");
  // Guards against a reader that hardly ran and so had no chance to see a torn file.
  EXPECT_GT(reads.load(), 100u);
  EXPECT_EQ(record_problem(read_json_file(target)), "");
  EXPECT_EQ((*read_json_file(target))->at("counter"), 10000);
}

TEST(StateFilesAtomic, WriterKilledMidLoopLeavesAParsableFile) {
  ASSERT_TRUE(fs::exists(state_writer_program()))
      << "build the state-writer program: " << state_writer_program();
  test::TempDir tmp;
  // The fixed seed repeats the same series of delays, each below 30 ms, though where a kill lands
  // still depends on scheduling.
  std::mt19937 random(12345);
  for (int round = 0; round < 20; ++round) {
    // A folder per round keeps an earlier round's file from passing for this one's.
    const fs::path target = tmp / ("round" + std::to_string(round)) / "worker-identity.json";
    platform::SpawnOptions options;
    options.program = state_writer_program();
    options.args = {target.string()};
    auto child = platform::spawn(options);
    ASSERT_TRUE(child.has_value()) << child.error();
    const int out = child->take_stdout_fd();
    // The delay can be 0 and an absent file counts as a problem, so the program must have stored a
    // whole record before it prints this word. End of output stops the loop early and fails the
    // check.
    std::string ready;
    char ch = 0;
    while (ready.size() < 5 && ::read(out, &ch, 1) == 1) ready += ch;
    ASSERT_EQ(ready, "ready");
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 30000));
    child->kill_tree();
    // Once the child is reaped it can no longer write, so the read below sees its final state.
    const auto code = child->wait();
    ::close(out);
    ASSERT_TRUE(code.has_value());
    // 128 + 9 = 137 shows that the kill ended the writer, not an exit of its own.
    EXPECT_EQ(*code, 128 + SIGKILL);
    EXPECT_EQ(record_problem(read_json_file(target)), "") << "round " << round;
  }
}

struct ModeCase {
  std::string name;
  mode_t umask;
  // True allows 0600 only; false marks the control case, which expects the ordinary creation mode.
  bool secret;
};

void PrintTo(const ModeCase& c, std::ostream* os) {
  *os << c.name << " umask " << std::oct << c.umask;
}

class StateFileModes : public ::testing::TestWithParam<ModeCase> {};

// A watcher stats the target and its temporary file in a tight loop while the
// file is rewritten; a secret-bearing target must only ever be seen as 0600.
TEST_P(StateFileModes, WatcherSeesOnlyTheExpectedModes) {
  const ModeCase& c = GetParam();
  test::TempDir tmp;
  // Set before the first write. A umask of 0 strips nothing, so a file created wide and narrowed
  // later would be visible as such.
  test::ScopedUmask mask(c.umask);
  const fs::path target = tmp / c.name;
  const fs::path temp = temp_path_for(target);

  std::atomic<bool> done{false};
  std::atomic<std::uint64_t> target_seen{0};
  std::atomic<std::uint64_t> temp_seen{0};
  // The last mode seen other than 0600; 0 means none was.
  std::atomic<unsigned> other_mode{0};
  std::thread watcher([&] {
    struct stat st {};
    while (!done.load()) {
      for (const fs::path* path : {&temp, &target}) {
        // The temporary file exists only briefly, so a failed stat is normal and not counted.
        if (::stat(path->c_str(), &st) != 0) continue;
        (path == &temp ? temp_seen : target_seen).fetch_add(1);
        // The mask drops the file type bits and keeps the permission and special bits.
        if ((st.st_mode & 07777) != 0600) other_mode.store(st.st_mode & 07777);
      }
    }
  });
  // Write until the watcher has caught the temporary file often enough (bounded).
  Status written;
  // At least 500 writes, then on until 20 sightings of the temporary file, with 50000 as the
  // ceiling.
  for (std::uint64_t i = 0; i < 50000 && written && (i < 500 || temp_seen.load() < 20); ++i) {
    written = write_json_atomic(target, record_for(i % 64));
  }
  done.store(true);
  watcher.join();

  ASSERT_TRUE(written.has_value()) << written.error();
  EXPECT_GT(target_seen.load(), 0u);
  EXPECT_GT(temp_seen.load(), 0u);
  if (c.secret) {
    EXPECT_EQ(other_mode.load(), 0u) << "seen with mode " << std::oct << other_mode.load();
  } else {
    // The control case shows the watcher does catch other modes.
    EXPECT_EQ(other_mode.load(), 0666u & ~c.umask);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StateFileModes,
    ::testing::Values(ModeCase{"worker-identity.json", 022, true}, ModeCase{"worker-identity.json", 0, true},
                      ModeCase{"pairing-pending.json", 0, true}, ModeCase{"credential-status.json", 0, true},
                      ModeCase{"TOKEN", 0, true}, ModeCase{"availability.json", 0, false}),
    [](const auto& info) {
      // The umask appears in decimal, so 022 reads as "umask18"; it keeps the two identity cases
      // apart.
      std::string name = info.param.name + "_umask" + std::to_string(info.param.umask);
      for (char& ch : name) {
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
      }
      return name;
    });

}  // namespace
}  // namespace qfh
