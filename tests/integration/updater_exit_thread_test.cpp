// The delayed exits when their thread cannot be started: the command and the
// start-up step stop with "failed to spawn thread" after the shutdown marking and
// the availability write, and nothing ends the program later.
//
// Each case runs in a death-test child that drops to an unprivileged user whose
// process limit forbids any new thread.
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <sstream>
#include <string>

#include "base/digest.h"
#include "core/flags.h"
#include "support/test_env.h"
#include "support/updater_doubles.h"
#include "updater/commands.h"
#include "updater/startup.h"

namespace qfh {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::write_file;

constexpr uid_t kNobody = 65534;

// Hands the folder to the unprivileged user, then becomes that user (a root
// process is not held to the process limit) and forbids further threads.
bool forbid_new_threads(const fs::path& folder) {
  if (::geteuid() == 0) {
    for (const auto& entry : fs::recursive_directory_iterator(folder))
      if (::lchown(entry.path().c_str(), kNobody, kNobody) != 0) return false;
    if (::chown(folder.c_str(), kNobody, kNobody) != 0) return false;
    if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) return false;
  }
  const rlimit none{0, 0};
  return ::setrlimit(RLIMIT_NPROC, &none) == 0;
}

std::string availability_text(const fs::path& data_dir) {
  std::error_code ec;
  if (!fs::exists(data_dir / "availability.json", ec)) return "absent";
  return json::parse(read_file(data_dir / "availability.json"))["available"].dump();
}

// The threads of this process: with only the caller's, no delayed exit is pending.
std::string thread_count() {
  std::istringstream status(read_file("/proc/self/status"));
  for (std::string line; std::getline(status, line);)
    if (line.rfind("Threads:", 0) == 0) return std::to_string(std::stoi(line.substr(8)));
  return "?";
}

// Prints the outcome on one line for the parent to match, then ends the child.
[[noreturn]] void report_and_exit(const std::string& outcome, const std::atomic<bool>& exited,
                                  const fs::path& data_dir) {
  std::fprintf(stderr, "OUTCOME %s shutdown=%d available=%s exited=%d threads=%s END\n", outcome.c_str(),
               SHUTDOWN_REQUESTED.load() ? 1 : 0, availability_text(data_dir).c_str(), exited.load() ? 1 : 0,
               thread_count().c_str());
  std::error_code ec;
  fs::remove_all(data_dir, ec);
  std::fflush(stderr);
  ::_exit(0);
}

class ExitThread : public ::testing::Test {
 protected:
  void SetUp() override {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    write_file(dir.path() / "availability.json", R"({"available": true})");
  }
  test::TempDir dir;
};

TEST_F(ExitThread, CommandStopsWithTheSpawnErrorAfterMarkingTheShutdown) {
  EXPECT_EXIT(
      {
        const fs::path data_dir = dir.path();
        if (!forbid_new_threads(data_dir)) ::_exit(3);
        std::atomic<bool> exited{false};
        auto out = exit_after_update([&]() -> Result<fs::path> { return data_dir; },
                                     [&](int) { exited = true; }, json{{"action", "restart"}});
        report_and_exit(out ? "reply=" + out->dump() : "error=" + out.error(), exited, data_dir);
      },
      ::testing::ExitedWithCode(0),
      "OUTCOME error=failed to spawn thread shutdown=1 available=false exited=0 threads=1 END");
}

TEST_F(ExitThread, StartupRollbackStopsWithTheSpawnErrorAndTheProcessGoesOn) {
  // A just-installed 0.1.14 that starts unhealthy: the reconcile starts the rollback.
  const fs::path release = dir.path() / "release";
  auto put = [&](const std::string& slot, const std::string& version) {
    const std::string installer = "installer of " + version;
    write_file(release / slot / "manifest.json",
               json{{"schema", "quibb.framehopper-update.v1"},
                    {"version", version},
                    {"architecture", "x64"},
                    {"package_url", "https://release.quibb.test/worker-release/v1/setup.exe"},
                    {"sha256", sha256_hex(installer)},
                    {"release_notes", "n"}}
                   .dump());
    write_file(release / slot / "Quibb-FrameHopper-setup.exe", installer);
  };
  put("stage", "0.1.14");
  put("current", "0.1.14");
  put("rollback", "0.1.13");
  write_file(release / "update-state.json",
             json{{"schema", "s"}, {"phase", "applying"}, {"target_version", "0.1.14"}, {"previous_version", "0.1.13"}}
                 .dump());
  write_file(dir.path() / "worker-identity.json", "");

  EXPECT_EXIT(
      {
        const fs::path data_dir = dir.path();
        if (!forbid_new_threads(data_dir)) ::_exit(3);
        test::TableSignatureVerifier verifier;
        test::RecordingLauncher launcher;
        std::atomic<bool> exited{false};
        StartupEdges edges;
        edges.verifier = &verifier;
        edges.launcher = &launcher;
        edges.process_exit = [&](int) { exited = true; };
        const json reply = startup_update_health_check(data_dir, edges);
        report_and_exit("reply=" + reply.dump() + " launches=" + std::to_string(launcher.launches.size()), exited,
                        data_dir);
      },
      ::testing::ExitedWithCode(0),
      "OUTCOME reply=\\{\"error\":\"failed to spawn thread\",\"ok\":false\\} launches=1 shutdown=1 "
      "available=false exited=0 threads=1 END");
}

}  // namespace
}  // namespace qfh
