// The window's switch command over a full and over a read-only data folder (a small
// tmpfs in a private mount namespace of a forked child): the rejection is the fault's
// code, never the system's text; mended, the switch turns on.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "commands/app_handle.h"
#include "commands/dispatcher.h"
#include "core/flags.h"
#include "support/fake_app.h"
#include "support/forked_child.h"
#include "support/onboarding_fixtures.h"
#include "support/ready_node.h"
#include "support/runtime_fixtures.h"
#include "support/standins.h"
#include "support/test_env.h"

namespace qfh::availability_set_disk_faults_test {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

constexpr int kNoMount = 90;  // the child may not mount: the case is skipped

// Fills the folder's volume until a write finds no room.
bool fill_up(const fs::path& dir) {
  const int fd = ::open((dir / "filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const std::string block(4096, 'f');
  int err = 0;
  for (;;) {
    const ssize_t n = ::write(fd, block.data(), block.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      err = errno;
      break;
    }
  }
  ::close(fd);
  return err == ENOSPC;
}

// In a forked child: `dir` becomes a 1 MiB tmpfs holding a copy of `stage`, the fault
// is made, `body` runs, the fault is mended, `body` runs again. The child's text is the
// faulted reply, a newline, the mended one.
test::ForkedRun with_fault(const fs::path& dir, const fs::path& stage, const std::string& fault,
                           const std::function<std::string()>& body) {
  return test::run_forked([&] {
    if (!test::mount_private_tmpfs(dir, "size=1m,mode=0700")) ::_exit(kNoMount);
    std::error_code ec;
    fs::copy(stage, dir, fs::copy_options::recursive, ec);
    if (ec) ::_exit(91);
    const bool full = fault == "full";
    if (full ? !fill_up(dir) : ::mount(nullptr, dir.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) != 0)
      ::_exit(92);
    std::string out = body() + "\n";
    if (full ? !fs::remove(dir / "filler", ec) : ::mount(nullptr, dir.c_str(), nullptr, MS_REMOUNT, nullptr) != 0)
      ::_exit(93);
    return out + body();
  });
}

// The window's call of the switch: "ok <value>" or "rejected <text>".
std::string switch_on(const fs::path& data_dir) {
  AVAILABILITY_ON = false;
  test::ReplyLog log;
  auto app = std::make_shared<test::FakeApp>(data_dir);
  if (!invoke_handler(Invocation{"availability_set", json{{"available", true}}, app, log.responder("set")}))
    return "not handled";
  const auto replies = log.wait(1, std::chrono::seconds(120));
  if (replies.empty()) return "no reply";
  return (replies[0].second.ok ? "ok " : "rejected ") + replies[0].second.text;
}

TEST(AvailabilitySetDiskFaults, TheWindowsSwitchNamesTheFaultOfItsWrite) {
  test::StandinEnv env;
  test::ScopedEnv data_dir_env("QUIBB_FH_DATA_DIR", std::nullopt);
  test::TempDir stage, mount_point;
  test::write_qualified_node(stage.path());
  test::seed_runtime(stage.path());
  test::store_availability(stage.path(), false);
  for (const auto& [fault, code] : {std::pair{"full", "insufficient_disk"}, std::pair{"ro", "data_dir_read_only"}}) {
    SCOPED_TRACE(fault);
    const test::ForkedRun run = with_fault(mount_point.path(), stage.path(), fault, [&] { return switch_on(mount_point.path()); });
    if (run.code == kNoMount) GTEST_SKIP() << "cannot mount a tmpfs in a private mount namespace";
    ASSERT_EQ(run.code, 0) << run.out;
    const std::string on = json{{"ok", true}, {"available", true}}.dump();
    EXPECT_EQ(run.out, std::string("rejected ") + code + "\nok " + on);
  }
}

}  // namespace
}  // namespace qfh::availability_set_disk_faults_test
