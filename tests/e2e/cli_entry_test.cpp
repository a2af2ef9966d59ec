// The real executable's option precedence, result file and exit codes.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "support/node_process.h"
#include "support/test_env.h"

namespace qfh {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::run_program;

class CliEntryE2E : public ::testing::Test {
 protected:
  test::TempDir dir;
  // No APPDATA and no override: modes that need a data directory fail fast
  // with "appdata_missing" instead of touching this machine's folders.
  // No display, and an instance lock of its own: the desktop path fails at the window.
  test::TempDir runtime;
  std::vector<std::string> env{"-QUIBB_WORKER_TICK_OUT", "-QUIBB_FH_DATA_DIR", "-APPDATA",
                               "QUIBB_API_BASE=http://127.0.0.1:9", "-DISPLAY", "-WAYLAND_DISPLAY",
                               "XDG_RUNTIME_DIR=" + runtime.path().string()};

  test::RunResult run(const std::vector<std::string>& args) {
    return test::run_node({.args = args, .env = env, .cwd = dir.path()});
  }
};

TEST_F(CliEntryE2E, NoOptionTakesTheDesktopPathAndWritesNoFile) {
  for (const auto& args : std::vector<std::vector<std::string>>{
           {}, {"--WORKER-TICK"}, {"--worker-tick=out.json"}, {"--Pair-Tick", "out.json"}}) {
    auto r = run(args);
    EXPECT_EQ(r.code, 101);
    EXPECT_TRUE(fs::is_empty(dir.path())) << (args.empty() ? "" : args[0]);
    EXPECT_EQ(r.out, "");
  }
}

TEST_F(CliEntryE2E, HigherPrecedenceWinsAndItsResultGoesToTheNextArgument) {
  auto r = run({"--claim-only", "--worker-tick", "F"});
  EXPECT_EQ(r.code, 1);  // a failed tick ends with 1; --claim-only never does
  auto reply = nlohmann::json::parse(read_file(dir / "F"));
  EXPECT_EQ(reply["ok"], false);
  EXPECT_TRUE(reply["error"].is_string());
  EXPECT_EQ(reply.size(), 2u);
}

TEST_F(CliEntryE2E, TheArgumentAfterTheOptionIsTheFileWhateverItIs) {
  auto r = run({"--worker-tick", "--claim-only"});
  EXPECT_EQ(r.code, 1);
  EXPECT_TRUE(fs::exists(dir / "--claim-only"));
  EXPECT_FALSE(fs::exists(dir / "worker-tick.json"));
}

TEST_F(CliEntryE2E, FirstOccurrenceDecides) {
  run({"--connect-gpu", "F1", "--connect-gpu", "F2"});
  EXPECT_TRUE(fs::exists(dir / "F1"));
  EXPECT_FALSE(fs::exists(dir / "F2"));
}

TEST_F(CliEntryE2E, LastOptionFallsBackToEnvironmentThenDefaultFile) {
  env.push_back("QUIBB_WORKER_TICK_OUT=" + (dir / "env.json").string());
  auto r = run({"--bench-v6", "F", "--revoke-and-wipe"});
  EXPECT_EQ(r.code, 0);
  EXPECT_TRUE(fs::exists(dir / "env.json"));
  EXPECT_FALSE(fs::exists(dir / "F"));
  env.pop_back();

  r = run({"--connect-gpu"});
  EXPECT_EQ(r.code, 0);
  auto text = read_file(dir / "worker-tick.json");
  EXPECT_EQ(text, "{\n  \"error\": \"appdata_missing\",\n  \"ok\": false\n}");
}

TEST_F(CliEntryE2E, AvailabilityWritesAfterItsValue) {
  auto r = run({"--availability", "on", "avail.json"});
  EXPECT_EQ(r.code, 0);
  EXPECT_TRUE(fs::exists(dir / "avail.json"));
  EXPECT_FALSE(fs::exists(dir / "on"));
}

TEST_F(CliEntryE2E, AvailabilityWithoutOnOrOffIsAUsageError) {
  const std::string refused = "{\n  \"error\": \"availability_on_or_off\",\n  \"ok\": false\n}";
  auto r = run({"--availability", "maybe", "avail.json"});
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(read_file(dir / "avail.json"), refused);
  r = run({"--availability"});
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(read_file(dir / "worker-tick.json"), refused);
  r = run({"--availability", "on", "on.json"});  // well formed, failing later: still 0
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(nlohmann::json::parse(read_file(dir / "on.json"))["error"], "appdata_missing");
}

TEST_F(CliEntryE2E, AResultFileThatCannotBeWrittenEndsWithThreeAndCreatesNothing) {
  for (const char* option : {"--worker-tick", "--connect-gpu"}) {
    auto r = run({option, (dir / "no" / "such" / "file.json").string()});
    EXPECT_EQ(r.code, 3) << option;
    EXPECT_FALSE(fs::exists(dir / "no")) << option;
  }
}

// Where a link points; empty when the name is no link (any more).
fs::path link_target(const fs::path& link) {
  std::error_code ec;
  return fs::read_symlink(link, ec);
}

// Every mode writes its reply through a link at the result file's name: the link
// stays and the file it names holds the reply.
TEST_F(CliEntryE2E, EveryModeWritesThroughALinkAndKeepsIt) {
  const std::vector<std::vector<std::string>> heads = {
      {"--revoke-and-wipe"},      {"--worker-tick"}, {"--pair-tick"},           {"--release-check"},
      {"--claim-only"},           {"--connect-gpu"}, {"--availability", "off"}, {"--bench-preflight"},
      {"--dependency-preflight"}, {"--bench-v6"}};
  for (std::size_t i = 0; i < heads.size(); ++i) {
    SCOPED_TRACE(heads[i][0]);
    const fs::path link = dir / ("link-" + std::to_string(i));
    const fs::path reply = dir / ("reply-" + std::to_string(i) + ".json");
    fs::create_symlink(reply, link);
    auto args = heads[i];
    args.push_back(link.string());
    auto r = run(args);
    EXPECT_NE(r.code, 3) << r.err;
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_TRUE(nlohmann::json::parse(read_file(reply), nullptr, false).is_object()) << read_file(reply);
  }
}

// A link to the process's standard output, as "/dev/stdout" is, gets the reply on
// the output and stays a link.
TEST_F(CliEntryE2E, ALinkToTheStandardOutputGetsTheReplyThere) {
  fs::create_symlink("/proc/self/fd/1", dir / "stdout");
  auto r = run({"--availability", "off", (dir / "stdout").string()});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "{\n  \"error\": \"appdata_missing\",\n  \"ok\": false\n}");
  EXPECT_EQ(link_target(dir / "stdout"), "/proc/self/fd/1");
}

// What cannot be written through ends with 3 and stays what it was.
TEST_F(CliEntryE2E, ATargetThatCannotBeWrittenThroughEndsWithThreeAndStays) {
  fs::create_symlink("/dev/full", dir / "full");
  fs::create_directory(dir / "folder");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  for (const char* name : {"full", "folder", "fifo"}) {
    auto r = run({"--connect-gpu", (dir / name).string()});
    EXPECT_EQ(r.code, 3) << name;
  }
  EXPECT_EQ(link_target(dir / "full"), "/dev/full");
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(dir / "folder")));
  EXPECT_TRUE(fs::is_empty(dir / "folder"));
  EXPECT_TRUE(fs::is_fifo(fs::symlink_status(dir / "fifo")));
}

// A write that fails on the way (no file may grow: the shell's file-size limit of
// 0, its signal ignored) leaves no older reply behind, and no temporary file.
TEST_F(CliEntryE2E, AFailedWriteLeavesNoOlderReplyBehind) {
  test::write_file(dir / "out.json", "{\n  \"error\": \"older run\",\n  \"ok\": false\n}");
  auto r = run_program("/bin/bash",
                       {"-c", "trap '' XFSZ; ulimit -f 0; exec \"$0\" --connect-gpu out.json", test::node_exe().string()},
                       env, dir.path());
  EXPECT_EQ(r.code, 3) << r.err;
  EXPECT_TRUE(fs::is_empty(dir.path())) << "the older reply or a temporary file stayed";
}

TEST_F(CliEntryE2E, ModesPrintNothing) {
  auto r = run({"--release-check", "r.json"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(fs::exists(dir / "r.json"));
}

}  // namespace
}  // namespace qfh
