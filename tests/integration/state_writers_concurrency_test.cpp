// Several writers of one state file at once, in threads and in processes, with a
// reader: no write fails, no read finds a torn file, the last write stands; the
// identity's GPU sync and bind never lose its token.

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <latch>
#include <mutex>
#include <thread>

#include "availability/availability.h"
#include "core/state_files.h"
#include "identity/binding.h"
#include "identity/record.h"
#include "identity/renewal.h"
#include "platform/platform.h"
#include "support/test_env.h"

namespace qfh::state_writers_concurrency_test {
namespace {

namespace fs = std::filesystem;

// The record a writer stores in round `counter`: its payload length follows from the
// counter, so a torn or mixed file cannot pass for a whole one.
json record_for(std::uint64_t counter, const std::string& writer) {
  // The length steps by 919 modulo 1000, so neighbouring rounds differ widely in size: counter 0
  // gives 10 characters, counter 1 gives 929, counter 2 gives 848. Lengths stay within 10 to 1009
  // and repeat only after 1000 rounds.
  return {{"counter", counter}, {"payload", std::string(10 + (counter * 7919) % 1000, 'p')}, {"writer", writer}};
}

// Empty when the value is a whole record of one of the writers, else what is wrong.
std::string record_problem(const json& value) {
  // The contains checks must come before the lookups, since indexing a const json by an absent key
  // is undefined.
  if (!value.is_object() || !value.contains("counter") || !value["counter"].is_number_unsigned() ||
      !value.contains("writer") || !value["writer"].is_string())
    return "wrong shape: " + value.dump().substr(0, 200);
  // Rebuilds the record from its own counter and writer and compares it whole, so a wrong payload
  // length or an extra key fails as well.
  if (value != record_for(value["counter"].get<std::uint64_t>(), value["writer"].get<std::string>()))
    return "payload does not match its counter";
  return {};
}

// Reads the target in a loop until stopped; counts the reads and keeps the first
// problem `judge` finds (an unreadable or absent file is one).
class Reader {
 public:
  // The thread starts in this constructor and the target is read at once, so the file must already
  // be there or the first read counts as bad.
  Reader(fs::path target, std::function<std::string(const json&)> judge)
      : target_(std::move(target)), judge_(std::move(judge)), thread_([this] { run(); }) {}
  // Covers the early return of a failed ASSERT: destroying a thread that is still joinable would
  // end the whole test program.
  ~Reader() { stop(); }

  void stop() {
    done_.store(true);
    // The joinable test lets the destructor call this again after a test has already stopped the
    // reader.
    if (thread_.joinable()) thread_.join();
  }
  std::uint64_t reads() const { return reads_.load(); }
  std::uint64_t bad_reads() const { return bad_.load(); }
  std::string first_problem() {
    std::lock_guard<std::mutex> lock(mutex_);
    return first_problem_;
  }

 private:
  void run() {
    while (!done_.load()) {
      // The result has two layers: an error when the file could not be read, and an empty optional
      // when it is absent. Both count as bad reads here.
      const auto read = read_json_file(target_);
      std::string problem;
      if (!read) problem = "unreadable: " + read.error();
      else if (!*read) problem = "absent";
      else problem = judge_(**read);
      reads_.fetch_add(1);
      if (problem.empty()) continue;
      bad_.fetch_add(1);
      std::lock_guard<std::mutex> lock(mutex_);
      // Later problems only raise the count; the first one is kept for the failure message.
      if (first_problem_.empty()) first_problem_ = problem;
    }
  }

  fs::path target_;
  std::function<std::string(const json&)> judge_;
  std::atomic<bool> done_{false};
  std::atomic<std::uint64_t> reads_{0};
  std::atomic<std::uint64_t> bad_{0};
  std::mutex mutex_;
  std::string first_problem_;
  // Declared last on purpose: members are initialised in this order, and run() uses the flag, the
  // counters and the mutex as soon as the thread exists.
  std::thread thread_;
};

// Gives a JSON string in place of the record when the read fails, which equals no record and is
// not an object.
json stored(const fs::path& path) {
  auto read = read_json_file(path);
  if (!read || !*read) return json("unreadable or absent");
  return **read;
}

// ---- threads ---------------------------------------------------------------------------

// Rounds of each of the two writers: 10,000 writes of the target in all.
constexpr std::uint64_t kRounds = 5000;

// One kind of state file under test. `file` must name the file that `write` stores in `dir`, since
// the reader and the final check look only there.
struct ThreadCase {
  std::string name;
  std::string file;
  // Round `i` of writer `w` (0 or 1).
  std::function<Status(const fs::path& dir, int w, std::uint64_t i)> write;
  std::function<std::string(const json&)> judge;
  // The stored value after both writers' last rounds: empty when it is one of them.
  std::function<std::string(const json&)> last_stands;
};

void PrintTo(const ThreadCase& c, std::ostream* os) { *os << c.name; }

std::vector<ThreadCase> thread_cases() {
  // The size check refuses extra keys, so a record mixed with another one does not pass.
  const auto availability_judge = [](const json& v) -> std::string {
    if (v.is_object() && v.size() == 2 && v["schema"] == "quibb.framehopper-availability.v1" &&
        v["available"].is_boolean())
      return {};
    return "wrong record: " + v.dump();
  };
  // Ties last_error to attempt, so fields of two different writes rarely agree: attempt 9 must
  // carry "writer-2", as 9 % 7 is 2.
  const auto renew_judge = [](const json& v) -> std::string {
    if (v.is_object() && v["attempt"].is_number_unsigned() && v["last_error"].is_string() &&
        v["last_error"] == "writer-" + std::to_string(v["attempt"].get<std::uint64_t>() % 7))
      return {};
    return "wrong record: " + v.dump();
  };
  return {
      {"generic_record", "x.json",
       [](const fs::path& dir, int w, std::uint64_t i) {
         return write_json_atomic(dir / "x.json", record_for(i, "w" + std::to_string(w)));
       },
       record_problem,
       [](const json& v) -> std::string {
         // The writers race, so either may come last, but the final write of all is the last round
         // of one of them: counter 4999 from w0 or w1.
         if (v == record_for(kRounds - 1, "w0") || v == record_for(kRounds - 1, "w1")) return {};
         return "not a last record: " + v.dump().substr(0, 200);
       }},
      // A forced-off write meeting the owner's set, as removal and the switch do.
      {"availability", "availability.json",
       [](const fs::path& dir, int w, std::uint64_t) {
         // The round number plays no part: writer 0 stores false each time and writer 1 true.
         // Either value may stand at the end, so the same judge serves for the last check.
         return w == 0 ? write_availability(dir, false) : store_availability(dir, true);
       },
       availability_judge, availability_judge},
      // A plain record, written whole before.
      {"credential_renew_state", "credential-renew-state.json",
       [](const fs::path& dir, int w, std::uint64_t i) {
         // Writer 0 takes the even attempts and writer 1 the odd ones, so no number is used twice.
         // The last rounds give 9998 and 9999, the two values accepted below.
         const auto attempt = static_cast<std::uint32_t>(2 * i + static_cast<std::uint64_t>(w));
         return write_credential_renew_state(dir, attempt, "writer-" + std::to_string(attempt % 7),
                                             [] { return 1'700'000'000ULL; });
       },
       renew_judge,
       [](const json& v) -> std::string {
         const auto last = v.value("attempt", 0ULL);
         if (last == 2 * (kRounds - 1) || last == 2 * (kRounds - 1) + 1) return {};
         return "not a last record: " + v.dump();
       }},
  };
}

class TwoThreads : public ::testing::TestWithParam<ThreadCase> {};

TEST_P(TwoThreads, WritersAndAReaderNeverTearOrLoseTheFile) {
  const ThreadCase& c = GetParam();
  test::TempDir dir;
  // store_availability raises the process-wide flag: put it back afterwards.
  struct RestoreFlag {
    bool was = AVAILABILITY_ON.load();
    ~RestoreFlag() { AVAILABILITY_ON.store(was); }
  } restore;
  // Puts a whole file in place before the reader starts, since an absent file is a bad read.
  ASSERT_TRUE(c.write(dir.path(), 0, 0)) << "first write";
  Reader reader(dir / c.file, c.judge);

  std::atomic<std::uint64_t> failed{0};
  std::string first_error;
  std::mutex error_mutex;
  // Holds each writer until both have arrived, so that one does not finish many rounds before the
  // other begins.
  std::latch start(2);
  auto writer = [&](int w) {
    start.arrive_and_wait();
    for (std::uint64_t i = 0; i < kRounds; ++i) {
      // A failed write does not end the loop: the failures are all counted, and the first error
      // text is kept for the message.
      if (auto written = c.write(dir.path(), w, i); !written) {
        failed.fetch_add(1);
        std::lock_guard<std::mutex> lock(error_mutex);
        if (first_error.empty()) first_error = written.error();
      }
    }
  };
  std::thread a(writer, 0);
  std::thread b(writer, 1);
  a.join();
  b.join();
  // Joined before the checks, so the counters no longer move while they are compared and printed.
  reader.stop();

  EXPECT_EQ(failed.load(), 0u) << first_error;
  EXPECT_EQ(reader.bad_reads(), 0u) << "of " << reader.reads() << ": " << reader.first_problem();
  // No bad reads would mean little if the reader had hardly run, so it must have made more than
  // ten.
  EXPECT_GT(reader.reads(), 10u);
  const json last = stored(dir / c.file);
  EXPECT_EQ(c.judge(last), "");
  EXPECT_EQ(c.last_stands(last), "");
  std::printf("[ figures  ] %s: %llu writes, %llu reads\n", c.name.c_str(),
              static_cast<unsigned long long>(2 * kRounds), static_cast<unsigned long long>(reader.reads()));
}

INSTANTIATE_TEST_SUITE_P(Cases, TwoThreads, ::testing::ValuesIn(thread_cases()),
                         [](const auto& info) { return info.param.name; });

// ---- processes ---------------------------------------------------------------------------

fs::path state_writer_program() {
  return fs::path(QFH_TEST_BINARY_DIR) / "state-writer";
}

// The child together with the read ends of its output pipes; -1 marks a pipe that was not taken.
struct Running {
  platform::Child child;
  int out_fd = -1;
  int err_fd = -1;
};

// Uses EXPECT because a fatal ASSERT needs a void function. After a failed spawn it returns an
// empty Running, and the test has already been marked as failed.
Running start_writer(const std::vector<std::string>& args) {
  platform::SpawnOptions options;
  options.program = state_writer_program();
  options.args = args;
  auto child = platform::spawn(options);
  EXPECT_TRUE(child.has_value()) << (child ? "" : child.error());
  if (!child) return {};
  // Both descriptors are taken out before the child is moved into the result.
  const int out = child->take_stdout_fd();
  const int err = child->take_stderr_fd();
  return Running{std::move(*child), out, err};
}

// Waits for the writer; its exit code and what it wrote to stderr.
std::pair<int, std::string> finish(Running& running) {
  (void)platform::read_fd_to_end(running.out_fd);  // "ready" only
  // Read to its end before the wait, so the writer cannot hang on a full stderr pipe while the
  // test waits for its exit.
  std::string err = platform::read_fd_to_end(running.err_fd);
  auto code = running.child.wait();
  // A wait that fails becomes -1, which the tests' check for exit code 0 refuses.
  return {code ? *code : -1, err};
}

class TwoProcesses : public ::testing::TestWithParam<std::string> {};

TEST_P(TwoProcesses, WritersAndAReaderNeverTearOrLoseTheFile) {
  ASSERT_TRUE(fs::exists(state_writer_program())) << state_writer_program();
  test::TempDir dir;
  const fs::path target = dir / GetParam();
  // Seeds the target with a record that record_problem accepts, so reads made before the first
  // round of either process count as good.
  ASSERT_TRUE(write_json_atomic(target, record_for(0, "a")));
  Reader reader(target, record_problem);

  const std::string rounds = std::to_string(kRounds);
  // Both processes get the same target and number of rounds; only the writer's name differs, and
  // it shows in the record whose write stood last.
  Running a = start_writer({target.string(), rounds, "a"});
  Running b = start_writer({target.string(), rounds, "b"});
  const auto [code_a, err_a] = finish(a);
  const auto [code_b, err_b] = finish(b);
  reader.stop();

  EXPECT_EQ(code_a, 0) << err_a;
  EXPECT_EQ(code_b, 0) << err_b;
  EXPECT_EQ(reader.bad_reads(), 0u) << "of " << reader.reads() << ": " << reader.first_problem();
  EXPECT_GT(reader.reads(), 10u);
  const json last = stored(target);
  EXPECT_TRUE(last == record_for(kRounds - 1, "a") || last == record_for(kRounds - 1, "b"))
      << last.dump().substr(0, 200);
  // After the last rename no temporary file may be left beside the target.
  EXPECT_FALSE(fs::exists(temp_path_for(target)));
  std::printf("[ figures  ] %s: %llu writes in two processes, %llu reads\n", GetParam().c_str(),
              static_cast<unsigned long long>(2 * kRounds), static_cast<unsigned long long>(reader.reads()));
}

// A plain target and a private one (its temporary file is created owner-only).
INSTANTIATE_TEST_SUITE_P(Targets, TwoProcesses, ::testing::Values("availability.json", "worker-identity.json"),
                         [](const auto& info) {
                           std::string name = info.param;
                           // Test names may hold only letters, digits and underscores:
                           // "worker-identity.json" becomes "worker_identity_json". The cast keeps
                           // isalnum defined for negative char values.
                           for (char& ch : name)
                             if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           return name;
                         });

// ---- the identity across processes -----------------------------------------------------

constexpr int kIdentityRounds = 1000;

struct IdentityCase {
  std::string name;
  std::vector<std::string> second;  // the second process's arguments after the identity path
};

void PrintTo(const IdentityCase& c, std::ostream* os) { *os << c.name; }

class IdentityProcesses : public ::testing::TestWithParam<IdentityCase> {};

TEST_P(IdentityProcesses, TheTokenSurvivesEveryRound) {
  ASSERT_TRUE(fs::exists(state_writer_program())) << state_writer_program();
  test::TempDir dir;
  const fs::path identity = dir / "worker-identity.json";
  // Holds no gpu_uuid, so the value found at the end must have come from a sync.
  const json initial{{"token", "qfhw_test_v1_KEEPME"}, {"worker_id", "wk_1"}, {"node_id", "wk_1"}};
  WriteErrors went_on;
  ASSERT_TRUE(write_identity_staged(identity, initial, went_on));
  // Judges only the fields that must survive each round; the GPU field is absent at first and
  // changes while the writers run.
  Reader reader(identity, [](const json& v) -> std::string {
    if (v.is_object() && v.value("token", "") == "qfhw_test_v1_KEEPME" && v.value("worker_id", "") == "wk_1")
      return {};
    return "token or worker lost";
  });

  const std::string rounds = std::to_string(kIdentityRounds);
  Running a = start_writer({"--gpu-sync", identity.string(), rounds, "GPU-A"});
  // The first argument is the mode and goes before the path; the rest follow the rounds.
  // {"--gpu-sync", "GPU-B"} becomes --gpu-sync, path, 1000, GPU-B, and {"--bind"} becomes --bind,
  // path, 1000.
  std::vector<std::string> second{GetParam().second[0], identity.string(), rounds};
  second.insert(second.end(), GetParam().second.begin() + 1, GetParam().second.end());
  Running b = start_writer(second);
  const auto [code_a, err_a] = finish(a);
  const auto [code_b, err_b] = finish(b);
  reader.stop();

  EXPECT_EQ(code_a, 0) << err_a;
  EXPECT_EQ(code_b, 0) << err_b;
  EXPECT_EQ(reader.bad_reads(), 0u) << "of " << reader.reads() << ": " << reader.first_problem();
  const json last = stored(identity);
  EXPECT_EQ(last.value("token", ""), "qfhw_test_v1_KEEPME") << last.dump();
  // Only the prefix is checked, because with two syncs either GPU-A or GPU-B may be written last.
  EXPECT_TRUE(last.value("gpu_uuid", "").starts_with("GPU-")) << last.dump();
  // symlink_status does not follow links, so even a dangling link left under the staging name
  // would be found.
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "worker-identity.json.new")));
  std::printf("[ figures  ] %s: %d rounds in each of two processes, %llu reads\n", GetParam().name.c_str(),
              kIdentityRounds, static_cast<unsigned long long>(reader.reads()));
}

INSTANTIATE_TEST_SUITE_P(Cases, IdentityProcesses,
                         ::testing::Values(IdentityCase{"two_gpu_syncs", {"--gpu-sync", "GPU-B"}},
                                           IdentityCase{"gpu_sync_and_bind", {"--bind"}}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace qfh::state_writers_concurrency_test
