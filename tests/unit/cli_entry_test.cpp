// The command-line entry in-process: the mode table and its precedence, each mode's
// exit code, and the result file's target and replacement.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <algorithm>
#include <csignal>
#include <filesystem>

#include "main/mode_table.h"
#include "main/result_file.h"
#include "support/test_env.h"

namespace qfh {
namespace {

using Args = std::vector<std::string>;

struct SelectionCase {
  Args args;
  std::optional<CliMode> mode;
  std::size_t position;
};

TEST(CliEntry, SelectsTheFirstOptionByPrecedenceAtItsFirstOccurrence) {
  const std::vector<SelectionCase> cases = {
      {{"qfh"}, std::nullopt, 0},
      {{"qfh", "--claim-only", "--worker-tick", "F"}, CliMode::WorkerTick, 2},
      {{"qfh", "--worker-tick", "--claim-only"}, CliMode::WorkerTick, 1},
      {{"qfh", "--pair-tick", "F1", "--pair-tick", "F2"}, CliMode::PairTick, 1},
      {{"qfh", "--bench-v6", "F", "--revoke-and-wipe"}, CliMode::RevokeAndWipe, 3},
      {{"qfh", "--WORKER-TICK"}, std::nullopt, 0},
      {{"qfh", "--worker-tick=out.json"}, std::nullopt, 0},
      {{"qfh", " --worker-tick"}, std::nullopt, 0},
      {{"qfh", "--dependency-preflight", "--bench-preflight"}, CliMode::BenchPreflight, 2},
      {{"qfh", "x", "--availability", "on"}, CliMode::Availability, 2},
      {{"qfh", "--connect-gpu", "--release-check"}, CliMode::ReleaseCheck, 2},
  };
  for (const auto& c : cases) {
    auto got = select_cli_mode(c.args);
    ASSERT_EQ(got.has_value(), c.mode.has_value()) << c.args.back();
    if (!got) continue;
    EXPECT_EQ(got->mode, *c.mode) << c.args.back();
    EXPECT_EQ(got->position, c.position) << c.args.back();
  }
}

TEST(CliEntry, TableHoldsTheTenOptionsInPrecedenceOrder) {
  std::vector<std::string_view> options;
  for (const auto& e : cli_mode_table()) options.push_back(e.option);
  EXPECT_EQ(options, (std::vector<std::string_view>{"--revoke-and-wipe", "--worker-tick", "--pair-tick",
                                                     "--release-check", "--claim-only", "--connect-gpu",
                                                     "--availability", "--bench-preflight",
                                                     "--dependency-preflight", "--bench-v6"}));
}

TEST(CliEntry, ExitCodeTestsCompareExactJsonValues) {
  struct Case {
    CliMode mode;
    json reply;
    int code;
  };
  const std::vector<Case> cases = {
      {CliMode::WorkerTick, failure_reply("x"), 1},
      {CliMode::WorkerTick, json{{"ok", true}, {"status", "failed"}}, 1},
      {CliMode::WorkerTick, json{{"ok", true}, {"status", "complete_rejected"}}, 1},
      {CliMode::WorkerTick, json{{"ok", true}, {"status", "complete_ambiguous"}}, 0},
      {CliMode::WorkerTick, json{{"ok", "false"}}, 0},
      {CliMode::WorkerTick, json{{"ok", 0}}, 0},
      {CliMode::WorkerTick, json{{"ok", nullptr}, {"status", "FAILED"}}, 0},
      {CliMode::WorkerTick, json::array(), 0},
      {CliMode::ReleaseCheck, failure_reply("UPDATE_DOWNGRADE_BLOCKED"), 2},
      {CliMode::ReleaseCheck, json{{"error", "release_downgrade"}, {"ok", true}}, 2},
      {CliMode::ReleaseCheck, json{{"status", "release_downgrade"}}, 0},
      {CliMode::ReleaseCheck, failure_reply("UPDATE_HASH_MISMATCH"), 0},
      {CliMode::ConnectGpu, failure_reply("appdata_missing"), 0},
      {CliMode::ClaimOnly, json{{"ok", false}, {"status", "failed"}}, 0},
      {CliMode::Availability, failure_reply("availability_on_or_off"), 2},
      {CliMode::Availability, failure_reply("appdata_missing"), 0},
      {CliMode::Availability, json{{"ok", false}, {"reason", "availability_on_or_off"}}, 0},
      {CliMode::ConnectGpu, failure_reply("availability_on_or_off"), 0},
  };
  for (const auto& c : cases) EXPECT_EQ(cli_exit_code(c.mode, c.reply), c.code) << c.reply.dump();
}

TEST(CliEntry, ResultTargetPrefersTheNextArgumentThenTheEnvironment) {
  {
    test::ScopedEnv env("QUIBB_WORKER_TICK_OUT", "from-env.json");
    EXPECT_EQ(cli_result_target({"qfh", "--pair-tick", "arg.json"}, 1), "arg.json");
    EXPECT_EQ(cli_result_target({"qfh", "--pair-tick"}, 1), "from-env.json");
  }
  {
    test::ScopedEnv env("QUIBB_WORKER_TICK_OUT", " spaced ");
    EXPECT_EQ(cli_result_target({"qfh", "--pair-tick"}, 1), " spaced ");
  }
  {
    test::ScopedEnv env("QUIBB_WORKER_TICK_OUT", "\xff\xfe.json");
    EXPECT_EQ(cli_result_target({"qfh", "--pair-tick"}, 1), "worker-tick.json");
  }
  test::ScopedEnv env("QUIBB_WORKER_TICK_OUT", std::nullopt);
  EXPECT_EQ(cli_result_target({"qfh", "--pair-tick"}, 1), "worker-tick.json");
}

TEST(CliEntry, ResultFileIsPrettySortedWithoutFinalNewlineAndReplacesLongerContent) {
  test::TempDir dir;
  const auto target = dir / "out.json";
  test::write_file(target, std::string(4096, 'x'));
  const Args args{"qfh", "--pair-tick", target.string()};
  const json reply = failure_reply("not_paired");
  EXPECT_TRUE(write_cli_result(args, 1, reply));
  EXPECT_EQ(test::read_file(target), "{\n  \"error\": \"not_paired\",\n  \"ok\": false\n}");
}

// The names in a folder, sorted.
std::vector<std::string> names_in(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(CliEntry, ResultFileInAMissingFolderIsAFailureAndCreatesNothing) {
  test::TempDir dir;
  const auto target = dir / "missing" / "out.json";
  const json reply{{"ok", true}, {"text", "caf\xc3\xa9"}};
  EXPECT_FALSE(write_cli_result({"qfh", "--connect-gpu", target.string()}, 1, reply));
  EXPECT_FALSE(std::filesystem::exists(target));
  EXPECT_FALSE(std::filesystem::exists(dir / "missing"));
}

TEST(CliEntry, ResultFileReplacesALinkAndLeavesNoTemporaryFile) {
  test::TempDir dir;
  test::write_file(dir / "elsewhere.json", "older reply");
  std::filesystem::create_symlink(dir / "elsewhere.json", dir / "out.json");
  EXPECT_TRUE(write_cli_result({"qfh", "--pair-tick", (dir / "out.json").string()}, 1, json{{"ok", true}}));
  EXPECT_FALSE(std::filesystem::is_symlink(dir / "out.json"));
  EXPECT_EQ(test::read_file(dir / "out.json"), "{\n  \"ok\": true\n}");
  EXPECT_EQ(test::read_file(dir / "elsewhere.json"), "older reply");
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"elsewhere.json", "out.json"}));
}

// While it lives, no file of this process may grow (writes fail with EFBIG instead of
// the signal); the limit and the signal's handling are put back after.
class NoFileGrowth {
 public:
  NoFileGrowth() {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    previous_ = std::signal(SIGXFSZ, SIG_IGN);
    rlimit none = saved_;
    none.rlim_cur = 0;
    ::setrlimit(RLIMIT_FSIZE, &none);
  }
  ~NoFileGrowth() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    std::signal(SIGXFSZ, previous_);
  }
  NoFileGrowth(const NoFileGrowth&) = delete;
  NoFileGrowth& operator=(const NoFileGrowth&) = delete;

 private:
  rlimit saved_{};
  void (*previous_)(int) = SIG_DFL;
};

TEST(CliEntry, AShortWriteRemovesTheOlderReply) {
  test::TempDir dir;
  const auto target = dir / "out.json";
  test::write_file(target, "{\n  \"older\": true\n}");
  bool written = true;
  {
    NoFileGrowth limit;
    written = static_cast<bool>(write_cli_result({"qfh", "--pair-tick", target.string()}, 1, json{{"ok", true}}));
  }
  EXPECT_FALSE(written);
  EXPECT_TRUE(names_in(dir.path()).empty()) << "the older reply or the temporary file stayed";
}

TEST(CliEntry, AFailedReplacementLeavesNoOlderReplyAndNoTemporaryFile) {
  test::TempDir dir;
  // A folder at the name cannot be replaced by a file; it stays as it is.
  std::filesystem::create_directories(dir / "taken.json" / "inside");
  EXPECT_FALSE(write_cli_result({"qfh", "--pair-tick", (dir / "taken.json").string()}, 1, json{{"ok", true}}));
  EXPECT_TRUE(std::filesystem::is_directory(dir / "taken.json" / "inside"));
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"taken.json"});
}

}  // namespace
}  // namespace qfh
