#include <gtest/gtest.h>

#include "main/app_main.h"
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
  EXPECT_EQ(write_cli_result(args, 1, reply), reply);
  EXPECT_EQ(test::read_file(target), "{\n  \"error\": \"not_paired\",\n  \"ok\": false\n}");
}

TEST(CliEntry, ResultFileInAMissingFolderIsDroppedSilently) {
  test::TempDir dir;
  const auto target = dir / "missing" / "out.json";
  const json reply{{"ok", true}, {"text", "caf\xc3\xa9"}};
  EXPECT_EQ(write_cli_result({"qfh", "--connect-gpu", target.string()}, 1, reply), reply);
  EXPECT_FALSE(std::filesystem::exists(target));
  EXPECT_FALSE(std::filesystem::exists(dir / "missing"));
}

}  // namespace
}  // namespace qfh
