// The runtime installation end to end: the archive from the loopback double, tar,
// chmod, "--version" and ldd through the wsl.exe stand-in (real host tools in the
// sandbox), the live status, the single-flight flag and the failure codes.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "base/digest.h"
#include "core/state_files.h"
#include "job_runtime/archive.h"
#include "job_runtime/check.h"
#include "job_runtime/install.h"
#include "job_runtime/runtime.h"
#include "payload_pins.h"
#include "support/runtime_fixtures.h"
#include "support/service_double.h"
#include "support/standins.h"
#include "support/test_env.h"

namespace qfh::materialize_runtime_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::Reply;

// The pins and the queued replies both use this path, so a request for the pinned archive meets
// the reply a test has queued.
constexpr const char* kPath = "/release/Blender4.1/blender-4.1.1-linux-x64.tar.xz";
// 100 shifted left by 30 is 107,374,182,400 bytes (100 GiB); the shift is done in 64 bits because
// the result does not fit in 32.
constexpr std::uint64_t kPlenty = std::uint64_t{100} << 30;

// The sandbox of the stand-ins, the double, the per-user cache inside the sandbox.
class Rig {
 public:
  // The body may call double_.url() because every member is built before it runs. The pins set
  // here stay in force for tests that queue their own reply instead of calling serve().
  Rig() : env_(), local_("LOCALAPPDATA", (env_.root() / "local").string()) {
    options_.pins = test::fixture_pins("good", double_.url(kPath), 30);
    // A fixed answer keeps the disk check independent of the host's real disk; the tests about
    // free space replace this function.
    options_.free_bytes = [](const fs::path&) -> Result<std::uint64_t> { return kPlenty; };
  }

  fs::path data() const { return env_.data_dir(); }
  // The folder below the LOCALAPPDATA value set in the constructor where the tests expect the
  // downloaded archive, any part file and the quarantine.
  fs::path cache() const { return env_.root() / "local" / "Quibb" / "FrameHopper" / "bench-cache"; }

  // Replaces all the pins and queues exactly one reply, so a test that wants to alter a pin must
  // do so after this call. A second download would need a second call.
  void serve(const std::string& fixture, const fs::path& archive) {
    options_.pins = test::fixture_pins(fixture, double_.url(kPath), 30);
    // The digest is taken from the bytes really served, so a damaged archive still passes the hash
    // check and the run gets as far as the extraction. Without this line the corrupt and truncated
    // cases would end as hash mismatches.
    options_.pins.archive.sha256 = test::file_sha256(archive);
    double_.enqueue("GET", kPath, Reply::text(200, test::read_file(archive), "application/x-xz"));
  }
  void serve(const std::string& fixture) { serve(fixture, test::fixture_archive(fixture)); }

  std::vector<std::string> names(const fs::path& folder) const { return test::sorted_names(folder); }

  // Files below the folder, as relative paths.
  std::vector<std::string> tree(const fs::path& folder) const {
    // Directories are left out, so an empty one does not show up in the result; a test that cares
    // about folders compares names() instead.
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(folder))
      if (!e.is_directory()) out.push_back(fs::relative(e.path(), folder).string());
    // Directory iteration has no guaranteed order, so the list is sorted before it is compared
    // with a literal one.
    std::sort(out.begin(), out.end());
    return out;
  }

  // Declaration order matters: local_ reads env_.root() while it is being built, so env_ must come
  // first. Destruction runs the other way, so the variable's guard goes before the sandbox it
  // points into.
  test::StandinEnv env_;
  test::ScopedEnv local_;
  test::ServiceDouble double_;
  RuntimeInstallOptions options_;
  // Receives the errors of writes that fail without stopping the installation, such as the
  // availability file's.
  WriteErrors went_on_;
};

// Gives each TEST_F its own sandbox, double and options. Tests that loop over cases build a plain
// Rig per round instead, because a fixture object lasts for the whole test.
class Materialize : public ::testing::Test, public Rig {};

// Records every distinct status while an installation runs.
class StatusWatcher {
 public:
  // Polls about every 100 microseconds and is not notified of changes, so a status that comes and
  // goes between two polls is missed. `last` starts as JSON null, so the first status object
  // counts as a change and is recorded.
  StatusWatcher() {
    thread_ = std::thread([this] {
      json last;
      while (!stop_) {
        json now = runtime_setup_snapshot();
        if (now != last) {
          // The lock covers only the shared list; `last` belongs to the thread alone, and the
          // snapshot is taken before locking so that waiting readers are not held up by it.
          std::lock_guard lock(mutex_);
          seen_.push_back(now);
          last = std::move(now);
        }
        std::this_thread::sleep_for(100us);
      }
    });
  }
  // Destroying a joinable std::thread ends the process, so the thread is joined here too when a
  // failed assertion leaves the test before its own stop().
  ~StatusWatcher() { stop(); }
  void wait_for_first() {
    newest_holds([](const json&) { return true; });
  }
  // Until the newest recorded status shows the phase.
  void wait_for_phase(const std::string& phase) {
    newest_holds([&](const json& s) { return s["phase"] == phase; });
  }
  // Until the newest recorded status shows `percent` or more.
  void wait_for_percent(std::uint64_t percent) {
    // The percent is null while the download is indeterminate; the type check comes first because
    // get() throws on null.
    newest_holds([&](const json& s) { return s["percent"].is_number() && s["percent"].get<std::uint64_t>() >= percent; });
  }
  // May be called twice, by the test and then by the destructor: the second call finds nothing to
  // join. The list is returned as a copy. A status set just before the stop may be missing from
  // it.
  std::vector<json> stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  // Looks at the newest record only, not at the history, so the awaited status must last until the
  // watcher has polled it and this check has run. A timeout is a non-fatal failure, so the caller
  // carries on instead of hanging.
  template <class Pred>
  void newest_holds(Pred pred) {
    const bool held = test::wait_until([&] {
      std::lock_guard lock(mutex_);
      return !seen_.empty() && pred(seen_.back());
    });
    EXPECT_TRUE(held) << "the watcher never saw the status";
  }

  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<json> seen_;
  std::thread thread_;
};

TEST_F(Materialize, InstallsThroughEveryPhaseAndReusesTheResult) {
  // The status is process-wide and keeps what an earlier test left, so it is set to a known start,
  // which the phase list below expects as its first entry.
  set_runtime_setup_status("idle", std::nullopt, "", false);
  const fs::path archive = test::fixture_archive("good");
  const std::uint64_t size = fs::file_size(archive);
  // The body flows through a pipe one piece at a time; after each piece the test
  // waits until the watcher has recorded it, so the download's progress is observable.
  StatusWatcher watcher;
  // Must be declared after the watcher: its callback refers to the watcher, and locals are
  // destroyed in reverse order, so the pipe goes first.
  test::PipedFile piped(env_.root() / "archive.fifo", archive, 256 * 1024, [size, &watcher](std::uint64_t written) {
    if (written == 0) {
      // The request has arrived: the watcher sees the download before any byte.
      watcher.wait_for_phase("downloading");
      return;
    }
    // No wait after the last byte, because the 100 percent may already have given way to the
    // verification and the wait could then never be met.
    if (written >= size) return;
    // Integer division rounds down: with a size of 1,000,000 and one piece of 262,144 bytes
    // written, the wait is for 26 percent or more.
    watcher.wait_for_percent(written * 100 / size);
  });
  Reply reply;
  reply.body_file = piped.path();
  // A pipe has no length that could be looked up, and a percentage needs a total, so the size of
  // the real archive is declared.
  reply.declared_length = size;
  double_.enqueue("GET", kPath, reply);

  // Without this wait the installation could move on before the first poll, and "idle" would be
  // missing from the record.
  watcher.wait_for_first();
  auto installed = materialize_runtime(data(), options_, went_on_);
  auto seen = watcher.stop();
  // The watcher can be stopped between the last change and its next poll, so the final status is
  // added if it was not seen. back() is valid because wait_for_first() has made sure of one entry.
  if (seen.back() != runtime_setup_snapshot()) seen.push_back(runtime_setup_snapshot());
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_EQ(*installed, runtime_root(data()) / "blender");

  // Phases in order, each once; the download's percent rises to 100.
  std::vector<std::string> phases;
  std::vector<int> percents;
  for (const auto& s : seen) {
    const std::string phase = s["phase"];
    // Only a change of phase adds an entry, so the many percentages of one download count once,
    // while "verifying" appears twice because "installing" lies between.
    if (phases.empty() || phases.back() != phase) phases.push_back(phase);
    if (phase == "downloading" && s["percent"].is_number()) percents.push_back(s["percent"]);
    if (phase != "idle" && phase != "ready") {
      EXPECT_EQ(s["in_progress"], true) << s.dump();
    }
  }
  EXPECT_EQ(phases, (std::vector<std::string>{"idle", "downloading", "verifying", "installing", "verifying",
                                              "checking", "ready"}));
  ASSERT_GE(percents.size(), 3u);
  EXPECT_TRUE(std::is_sorted(percents.begin(), percents.end()));
  EXPECT_LT(percents.front(), 100);
  // The writer waits for the watcher to record every piece but the last; the 100 after
  // the last byte lasts only until the verification starts, and a starved watcher can
  // miss it (the final status has it).
  const int last_piece_percent = static_cast<int>((size - 1) / (256 * 1024) * (256 * 1024) * 100 / size);
  EXPECT_GE(percents.back(), last_piece_percent);
  EXPECT_LE(percents.back(), 100);
  ASSERT_GE(seen.size(), 2u);
  // The second record can be relied on because the pipe's callback holds back the first byte until
  // the watcher has seen the download phase, still without a percentage.
  EXPECT_EQ(seen[1], runtime_setup_status_record("downloading", std::nullopt, true, "", true));
  EXPECT_EQ(seen[1]["indeterminate"], true);
  const json final_status = runtime_setup_snapshot();
  EXPECT_EQ(final_status, runtime_setup_status_record("ready", 100, false, "", false));
  EXPECT_FALSE(RUNTIME_SETUP_IN_PROGRESS.load());

  // Availability written off.
  auto availability = read_json_file(data() / "availability.json");
  ASSERT_TRUE(availability && *availability);
  EXPECT_EQ((**availability)["available"], false);

  // The final tree and its pins; nothing else left in the runtime folder.
  EXPECT_EQ(names(data() / "runtime"), std::vector<std::string>{"blender-4.1.1-linux-x64"});
  EXPECT_EQ(tree(runtime_root(data())),
            (std::vector<std::string>{"blender", "datafiles/fixture-data.txt", "lib/libICE.so.6",
                                      "lib/libICE.so.6.3.0", "lib/libSM.so.6", "lib/libSM.so.6.0.1"}));
  EXPECT_EQ(test::file_sha256(runtime_root(data()) / "blender"), pinned_blender_digest());
  for (const auto& file : runtime_lib_files())
    EXPECT_EQ(test::file_sha256(runtime_root(data()) / "lib" / std::string(file.name)), file.sha256);
  // The archive stays in the cache under a name derived from its digest, and the exact comparison
  // also rules out a leftover part file.
  EXPECT_EQ(names(cache()), std::vector<std::string>{runtime_archive_file_name(pinned_archive_digest())});
  EXPECT_EQ(runtime_state_code(data()), "runtime_ready");

  // One GET, identity encoding, no credentials.
  const auto requests = double_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].header("accept-encoding"), "identity");
  EXPECT_EQ(requests[0].header_count("authorization"), 0u);

  // Every command inside the distribution went by --exec, and the stand-in
  // refused nothing.
  EXPECT_TRUE(env_.refusals().empty());
  bool saw_tar = false, saw_version = false, saw_ldd = false, saw_chmod = false;
  for (const auto& args : env_.wsl_runs()) {
    auto exec = std::find(args.begin(), args.end(), "--exec");
    // Runs without --exec are passed over. In the others a bare "--" is refused, since wsl.exe
    // then hands the command to the distribution's default shell, which would interpret the paths.
    if (exec == args.end()) continue;
    EXPECT_EQ(std::find(args.begin(), args.end(), "--"), args.end());
    const std::vector<std::string> command(exec + 1, args.end());
    saw_tar = saw_tar || (command.size() >= 2 && command[0] == "tar" && command[1] == "-xJf");
    // Seven words are "chmod", "755" and five operands, so a change in the number of files made
    // executable has to be reflected here.
    saw_chmod = saw_chmod || (command.size() == 7 && command[0] == "chmod" && command[1] == "755");
    saw_version = saw_version || (command.size() == 4 && command[0] == "env" && command[3] == "--version");
    saw_ldd = saw_ldd || (command.size() == 4 && command[0] == "env" && command[2] == "ldd");
  }
  EXPECT_TRUE(saw_tar && saw_chmod && saw_version && saw_ldd);

  // A second run finds the runtime intact: no request, no status change, no process.
  env_.clear_log();
  // Plants a status that the installation would overwrite; finding "stale" again afterwards shows
  // that the early return comes before any status change.
  set_runtime_setup_status("failed", std::nullopt, "stale", false);
  auto again = materialize_runtime(data(), options_, went_on_);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(*again, *installed);
  EXPECT_EQ(double_.request_count(), 1u);
  EXPECT_EQ(runtime_setup_snapshot()["error"], "stale");
  EXPECT_TRUE(env_.wsl_runs().empty());
}

TEST_F(Materialize, AwkwardDataDirectoryInstalls) {
  // The apostrophe, spaces, dollar sign and backticks all mean something to a shell, so the run
  // succeeds only if the path reaches the tools as one literal argument.
  const fs::path awkward = env_.root() / "Owner's data $HOME `x` dir";
  fs::create_directories(awkward);
  serve("good");
  auto installed = materialize_runtime(awkward, options_, went_on_);
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_EQ(runtime_state_code(awkward), "runtime_ready");
  EXPECT_TRUE(env_.refusals().empty());
  EXPECT_EQ(names(awkward / "runtime"), std::vector<std::string>{"blender-4.1.1-linux-x64"});
}

TEST_F(Materialize, LegacyArchiveIsAdoptedWithoutARequest) {
  fs::create_directories(cache());
  // Puts the archive under its plain name, without a digest. The final listing shows only the
  // digest-based name, so the file was taken over and the old name is gone.
  fs::copy_file(test::fixture_archive("good"), cache() / "blender-4.1.1-linux-x64.tar.xz");
  auto installed = materialize_runtime(data(), options_, went_on_);
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_EQ(double_.connection_count(), 0u);
  EXPECT_EQ(names(cache()), std::vector<std::string>{runtime_archive_file_name(pinned_archive_digest())});
}

// An availability off that cannot be stored does not stop the installation, which
// ends as it would have; the caller gets the write's error. An install and a failure.
TEST(MaterializeAvailability, AnOffThatCannotBeStoredIsHandedBack) {
  for (const bool installs : {true, false}) {
    SCOPED_TRACE(installs ? "installs" : "download fails");
    // One Rig per round, because the queued reply, the cache and the data folder are used up or
    // changed by a run.
    Rig r;
    if (installs) r.serve("good");
    else r.double_.enqueue("GET", kPath, Reply::text(404, "no such release"));
    // A non-empty directory under the file's name can be neither opened for writing nor replaced
    // by a rename, so storing the availability fails on every attempt.
    fs::create_directories(r.data() / "availability.json" / "in-the-way");
    WriteErrors went_on;
    auto got = materialize_runtime(r.data(), r.options_, went_on);
    EXPECT_EQ(got.has_value(), installs) << (got ? got->string() : got.error());
    const Status off = went_on.under(kAvailabilityError);
    ASSERT_FALSE(off);
    EXPECT_FALSE(off.error().empty());
    EXPECT_EQ(runtime_setup_snapshot()["phase"], installs ? "ready" : "failed");
  }
}

struct FailureCase {
  std::string label;
  std::function<void(Rig&)> arrange;
  // The code goes to the caller and error_text to the status. The texts are coarser:
  // "version_check_failed" and "version_permission_denied" both show "version check failed".
  std::string code;
  std::string error_text;
};

TEST(MaterializeFailures, EachEndsFailedWithNothingLeftBehind) {
  const std::vector<FailureCase> cases = {
      {"404", [](Rig& r) { r.double_.enqueue("GET", kPath, Reply::text(404, "no such release")); },
       "download_failed", "download failed"},
      {"corrupt xz",
       [](Rig& r) {
         const fs::path corrupt = r.env_.root() / "corrupt.tar.xz";
         test::write_corrupted_copy(test::fixture_archive("good"), corrupt);
         r.serve("good", corrupt);
       },
       "extraction_failed", "extraction failed"},
      {"truncated archive",
       [](Rig& r) {
         const fs::path truncated = r.env_.root() / "truncated.tar.xz";
         test::write_file(truncated, test::read_file(test::fixture_archive("good")).substr(0, 100000));
         r.serve("good", truncated);
       },
       "extraction_failed", "extraction failed"},
      {"wrong version", [](Rig& r) { r.serve("wrong_version"); }, "version_check_failed",
       "version check failed"},
      {"missing library", [](Rig& r) { r.serve("missing_lib"); }, "missing_shared_library:libqfh_absent.so.1",
       "missing shared library: libqfh_absent.so.1"},
      // The distribution's env hands a file the kernel refuses (ENOEXEC) to /bin/sh,
      // which fails on it: the code of a failed version check.
      {"unexecutable binary", [](Rig& r) { r.serve("unexecutable"); }, "version_check_failed",
       "version check failed"},
      {"archive without the binary", [](Rig& r) { r.serve("no_binary"); }, "binary_hash_mismatch",
       "binary hash mismatch"},
      {"binary other than pinned",
       [](Rig& r) {
         r.serve("good");
         // Has to follow serve(), which replaces the pins. The archive still matches its own
         // digest, so the mismatch is found only on the extracted binary.
         r.options_.pins.binary_sha256 = std::string(64, '0');
       },
       "binary_hash_mismatch", "binary hash mismatch"},
      {"tar stalls",
       [](Rig& r) {
         r.serve("good");
         r.env_.set_scenario(test::Scenario().command("tar", test::Behaviour::hangs()));
         // One second ends the hanging tar quickly; the same code results from the next case,
         // where the served binary hangs and the version limit applies.
         r.options_.timeouts.extract_secs = 1;
       },
       "setup_timeout", "timeout"},
      {"--version never answers",
       [](Rig& r) {
         r.serve("hangs");
         r.options_.timeouts.version_secs = 1;
       },
       "setup_timeout", "timeout"},
      {"tar exits 2",
       [](Rig& r) {
         r.serve("good");
         r.env_.set_scenario(
             test::Scenario().command("tar", test::Behaviour::fails(2, "tar: Error is not recoverable")));
       },
       "extraction_failed", "extraction failed"},
      {"chmod fails",
       [](Rig& r) {
         r.serve("good");
         // A failing chmod has a code of its own, though the user sees the same text as for a
         // failed version check.
         r.env_.set_scenario(
             test::Scenario().command("chmod", test::Behaviour::fails(1, "chmod: not permitted")));
       },
       "version_permission_denied", "version check failed"},
      {"free space one byte under the threshold",
       [](Rig& r) {
         r.options_.free_bytes = [](const fs::path&) -> Result<std::uint64_t> {
           return kRuntimeDiskThreshold;
         };
       },
       "insufficient_disk", "insufficient disk"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Rig r;
    c.arrange(r);
    auto got = materialize_runtime(r.data(), r.options_, r.went_on_);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), c.code);
    EXPECT_EQ(runtime_setup_snapshot(),
              runtime_setup_status_record("failed", std::nullopt, false, c.error_text, false));
    EXPECT_FALSE(RUNTIME_SETUP_IN_PROGRESS.load());
    // No staging folder, no final runtime, no part file, no process of the sandbox.
    for (const auto& name : r.names(r.data() / "runtime"))
      EXPECT_FALSE(name.starts_with(".staging-")) << name;
    EXPECT_FALSE(fs::exists(runtime_root(r.data())));
    for (const auto& name : r.names(r.cache())) EXPECT_FALSE(name.ends_with(".part")) << name;
    // Killed processes may take a moment to disappear, so the check waits for an empty list
    // instead of looking once. This matters most for the cases that end in a timeout.
    EXPECT_TRUE(test::wait_until_none([&r] { return r.env_.live_processes(); }).empty());
    auto availability = read_json_file(r.data() / "availability.json");
    ASSERT_TRUE(availability && *availability);
    EXPECT_EQ((**availability)["available"], false);
    // The disk check comes before the network: this case queues no reply, and the double must not
    // even have seen a connection.
    if (c.code == "insufficient_disk") {
      EXPECT_EQ(r.double_.connection_count(), 0u);
    }
  }
}

TEST_F(Materialize, WrongArchiveBytesAreQuarantined) {
  const std::string wrong = "not the archive";
  // Queues the reply directly because serve() would pin the digest of these bytes; the
  // constructor's pins still expect the good archive.
  double_.enqueue("GET", kPath, Reply::text(200, wrong));
  auto got = materialize_runtime(data(), options_, went_on_);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "archive_hash_mismatch:" + sha256_hex(wrong));
  EXPECT_EQ(runtime_setup_snapshot()["error"], "archive hash mismatch");
  const auto rejected = names(cache() / "quarantine");
  ASSERT_EQ(rejected.size(), 1u);
  // The quarantined name carries the first 16 of the 64 hex digits of the digest actually found,
  // between dots, so a rejected file can be matched to the error code, which holds all 64.
  EXPECT_TRUE(rejected[0].find("." + sha256_hex(wrong).substr(0, 16) + ".") != std::string::npos)
      << rejected[0];
  EXPECT_EQ(test::read_file(cache() / "quarantine" / rejected[0]), wrong);
  EXPECT_EQ(names(cache()), std::vector<std::string>{"quarantine"});
}

TEST_F(Materialize, DownloadStallTimesOut) {
  Reply stalled = Reply::text(200, test::read_file(test::fixture_archive("good")));
  stalled.stall = 60s;  // the double's stop ends the stall
  double_.enqueue("GET", kPath, stalled);
  // The limit is far below the 60-second stall, so the client's own timeout must end the download.
  // The lower bound on the elapsed time shows that it did not give up early.
  options_.pins.archive.timeout_secs = 1;
  test::BoundWitness witness(1s);
  const auto started = std::chrono::steady_clock::now();
  auto got = materialize_runtime(data(), options_, went_on_);
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_GE(took, 1s);
  EXPECT_LT(took, 1s + witness.slack());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "setup_timeout");
  EXPECT_EQ(runtime_setup_snapshot()["error"], "timeout");
  EXPECT_TRUE(names(cache()).empty());
}

TEST_F(Materialize, FreeSpaceAtTheThresholdGoesOn) {
  serve("good");
  // The failure table refuses a free space equal to kRuntimeDiskThreshold and this test accepts
  // one byte more, so the free space must exceed the threshold, not merely reach it.
  options_.free_bytes = [](const fs::path&) -> Result<std::uint64_t> { return kRuntimeDiskThreshold + 1; };
  ASSERT_TRUE(materialize_runtime(data(), options_, went_on_));
}

TEST_F(Materialize, FailedFreeSpaceQueryDoesNotStopTheInstallation) {
  serve("good");
  // An unknown amount of free space is not treated as a shortage: only a successful query with too
  // low a value stops the run.
  options_.free_bytes = [](const fs::path&) -> Result<std::uint64_t> { return fail("disk_query_failed"); };
  ASSERT_TRUE(materialize_runtime(data(), options_, went_on_));
}

TEST_F(Materialize, SecondCallWhileOneRunsIsRefused) {
  serve("good");
  std::promise<void> entered;
  std::promise<void> release;
  // A std::function needs a copyable callable and a plain future is move-only, so the lambda
  // captures a shared one.
  auto release_future = release.get_future().share();
  // Holds the first run at a known point, after it has taken the flag and before it downloads, so
  // the second call meets a running installation without relying on timing.
  options_.free_bytes = [&entered, release_future](const fs::path&) -> Result<std::uint64_t> {
    entered.set_value();
    release_future.wait();
    return kPlenty;
  };
  auto first = std::async(std::launch::async, [this] { return materialize_runtime(data(), options_, went_on_); });
  entered.get_future().wait();
  EXPECT_TRUE(RUNTIME_SETUP_IN_PROGRESS.load());
  const json during = runtime_setup_snapshot();

  RuntimeInstallOptions other = options_;
  // The second call gets its own function, since a promise can be set only once and the first
  // one's would also block.
  other.free_bytes = [](const fs::path&) -> Result<std::uint64_t> { return kPlenty; };
  WriteErrors second_went_on;
  auto second = materialize_runtime(data(), other, second_went_on);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "setup_in_progress");
  EXPECT_EQ(runtime_setup_snapshot(), during);  // the refusal wrote nothing
  EXPECT_TRUE(RUNTIME_SETUP_IN_PROGRESS.load());

  // Must come before first.get(), which otherwise waits for a run that is itself waiting for this
  // release.
  release.set_value();
  auto done = first.get();
  ASSERT_TRUE(done) << done.error();
  EXPECT_FALSE(RUNTIME_SETUP_IN_PROGRESS.load());
  EXPECT_EQ(double_.request_count(), 1u);
}

TEST_F(Materialize, PlantedTokenInTheRuntimeFolderIsReported) {
  test::seed_runtime(data());
  // The file lies beside the runtime's own folder, not in it, and still makes the state invalid.
  // Unlike a tampered library it is not repaired: the run ends with an error although a good
  // archive is on offer.
  test::write_file(data() / "runtime" / "TOKEN", "planted");
  EXPECT_EQ(runtime_state_code(data()), "runtime_invalid");
  serve("good");
  auto got = materialize_runtime(data(), options_, went_on_);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "runtime_contains_secrets");
  EXPECT_EQ(runtime_setup_snapshot()["error"], "runtime contaminated");
  EXPECT_EQ(test::read_file(data() / "runtime" / "TOKEN"), "planted");  // reported, not deleted
}

TEST_F(Materialize, TamperedRuntimeIsReplaced) {
  test::seed_runtime(data());
  test::write_file(runtime_root(data()) / "lib" / "libICE.so.6", "tampered");
  // Leftovers are planted as a folder and as a plain file, because the cleanup must remove both
  // kinds; the final listing allows nothing but the runtime.
  fs::create_directories(data() / "runtime" / ".staging-1");
  test::write_file(data() / "runtime" / ".staging-x", "plain file");
  EXPECT_EQ(runtime_state_code(data()), "runtime_invalid");
  serve("good");
  auto installed = materialize_runtime(data(), options_, went_on_);
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_EQ(runtime_state_code(data()), "runtime_ready");
  EXPECT_EQ(names(data() / "runtime"), std::vector<std::string>{"blender-4.1.1-linux-x64"});
}

}  // namespace
}  // namespace qfh::materialize_runtime_test
