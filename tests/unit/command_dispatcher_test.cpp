// The command table and its dispatcher: the names, argument extraction, and every
// row reaching its own body and answering once.
#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <stdexcept>
#include <thread>

#include "commands/app_handle.h"
#include "commands/dispatcher.h"
#include "core/state_files.h"
#include "support/fake_app.h"
#include "support/host_path.h"
#include "support/onboarding_fixtures.h"
#include "support/test_env.h"

namespace qfh {
namespace {

using namespace std::chrono_literals;
using test::FakeApp;
using test::ReplyLog;
using test::ScopedEnv;
using test::TempDir;

// Sends commands through invoke_handler and checks the replies that a ReplyLog collects.
// dispatch() makes one call and returns whether the name was handled, together with the replies.
// Each test first sets the surroundings a body may depend on: the data folder through FakeApp or
// QUIBB_FH_DATA_DIR, the service through QUIBB_API_BASE, and nvidia-smi through PATH. The table
// tests compare names and rows, the dispatcher tests compare whole replies or telling parts of
// them, and the last tests use the command runners and a Responder directly, without the table.
struct Dispatch {
  bool handled = false;
  std::vector<std::pair<std::string, test::CommandReply>> replies;
};

// The GPU commands run nvidia-smi from PATH: the host's own stays out of reach.
struct NoHostNvidiaSmi {
  // Declared before path, because path's initializer uses this folder. Members die in reverse
  // order, so PATH is put back before the folder goes.
  TempDir links;
  // std::getenv may return null, and a std::string cannot be built from that, hence the fallback
  // list.
  ScopedEnv path{"PATH", test::path_without_host_nvidia_smi(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin",
                                                            links.path())};
};

// Calls the handler and waits for the reply of a handled call.
Dispatch dispatch(const std::string& name, const json& args, AppHandleRef app, bool expect_reply = true) {
  // The log is local, so a handled command should have replied before this returns; the wait of up
  // to 120 seconds leaves room for slow bodies on other threads.
  ReplyLog log;
  Dispatch d;
  d.handled = invoke_handler(Invocation{name, args, std::move(app), log.responder(name)});
  if (expect_reply && d.handled) {
    d.replies = log.wait(1, 120s);
  } else {
    // No reply is expected here, so there is nothing to wait for. The short pause gives a stray
    // reply time to arrive, and the wait for zero replies then collects whatever came.
    std::this_thread::sleep_for(50ms);
    d.replies = log.wait(0, 0ms);
  }
  return d;
}

TEST(CommandTable, TwentyFiveNamesOfTenToTwentyEightCharacters) {
  std::set<std::string_view> names;
  int sync = 0, async = 0, retired = 0;
  for (const auto& row : COMMAND_TABLE) {
    // The set drops duplicates, so its size of 25 at the end shows that the names differ as well
    // as how many there are.
    names.insert(row.name);
    EXPECT_GE(row.name.size(), 10u) << row.name;
    EXPECT_LE(row.name.size(), 28u) << row.name;
    // Compares addresses: the lookup must return this very row, which a second row of the same
    // name would break.
    EXPECT_EQ(find_command(row.name), &row);
    (row.kind == CommandKind::Sync ? sync : row.kind == CommandKind::Async ? async : retired) += 1;
  }
  EXPECT_EQ(names.size(), 25u);
  EXPECT_EQ(sync, 5);
  EXPECT_EQ(async, 19);
  EXPECT_EQ(retired, 1);
}

TEST(CommandTable, NamesOutsideTheTableAreNotHandled) {
  auto app = std::make_shared<FakeApp>(std::nullopt);
  // Near misses of real names: a capital, a blank before or after, a letter too few, an underscore
  // too many. The lookup is exact and neither trims nor folds case. The empty name and a plugin's
  // name are refused as well.
  for (const std::string name : {"Identity_public", "identity_public ", " identity_public", "gpu_publi",
                                 "gpus_public_", "run_blender_benchmark_native_", "", "plugin:window|close",
                                 "GPU_PUBLIC"}) {
    const auto d = dispatch(name, json::object(), app);
    EXPECT_FALSE(d.handled) << name;
    EXPECT_TRUE(d.replies.empty()) << name;
  }
  // The name goes into the text unchanged, so its own trailing blank and the one of the sentence
  // stand side by side.
  EXPECT_EQ(not_found_text("identity_public "), "Command identity_public  not found");
  EXPECT_TRUE(app->calls().empty());
}

TEST(CommandDispatcher, RetiredBenchmarkRejectsWhateverTheArguments) {
  auto app = std::make_shared<FakeApp>(std::nullopt);
  // An array, null and an argument of another command all get the same rejection, so the arguments
  // are not looked at before it.
  for (const json& args : {json::object(), json::array(), json{{"available", true}}, json(nullptr)}) {
    const auto d = dispatch("run_blender_benchmark_native", args, app);
    ASSERT_TRUE(d.handled);
    ASSERT_EQ(d.replies.size(), 1u);
    EXPECT_FALSE(d.replies[0].second.ok);
    EXPECT_EQ(d.replies[0].second.text, "use_quibb_bench_v6");
  }
}

TEST(CommandArguments, ExtractionTexts) {
  struct Case {
    const char* command;
    const char* key;
    json args;
    const char* text;
  };
  // An argument object without the key and arguments that are no object both read as a missing
  // key. A key that is there with the wrong type names the value found: the text "true", 1 and
  // null are all refused as booleans, with no conversion. Keys are compared with their case, so
  // "Action" does not stand in for "action".
  const Case cases[] = {
      {"availability_set", "available", json::object(),
       "invalid args `available` for command `availability_set`: command availability_set missing required key "
       "available"},
      {"availability_set", "available", json::array({true}),
       "invalid args `available` for command `availability_set`: command availability_set missing required key "
       "available"},
      {"availability_set", "available", json{{"available", "true"}},
       "invalid args `available` for command `availability_set`: invalid type: string \"true\", expected a "
       "boolean"},
      {"availability_set", "available", json{{"available", 1}},
       "invalid args `available` for command `availability_set`: invalid type: integer `1`, expected a boolean"},
      {"availability_set", "available", json{{"available", nullptr}},
       "invalid args `available` for command `availability_set`: invalid type: null, expected a boolean"},
      {"dependency_repair_native", "action", json{{"action", 3}},
       "invalid args `action` for command `dependency_repair_native`: invalid type: integer `3`, expected a "
       "string"},
      {"dependency_repair_native", "action", json{{"action", false}},
       "invalid args `action` for command `dependency_repair_native`: invalid type: boolean `false`, expected a "
       "string"},
      {"dependency_repair_native", "action", json{{"Action", "install_wsl"}},
       "invalid args `action` for command `dependency_repair_native`: command dependency_repair_native missing "
       "required key action"},
  };
  for (const auto& c : cases) {
    // The extraction itself, and the same text through the handler (no body runs).
    const bool is_bool = std::string_view(c.key) == "available";
    // error() is valid only because each of these cases fails; the key tells which of the two
    // extractors the command uses.
    const std::string text = is_bool ? take_bool_arg(c.args, c.command, c.key).error()
                                     : take_string_arg(c.args, c.command, c.key).error();
    EXPECT_EQ(text, c.text);
    auto app = std::make_shared<FakeApp>(std::nullopt);
    const auto d = dispatch(c.command, c.args, app);
    ASSERT_TRUE(d.handled);
    ASSERT_EQ(d.replies.size(), 1u);
    EXPECT_FALSE(d.replies[0].second.ok);
    EXPECT_EQ(d.replies[0].second.text, c.text);
  }
  // The good cases ignore other keys. Each fallback differs from the expected value, so a failed
  // extraction cannot pass for a success.
  EXPECT_EQ(take_bool_arg(json{{"available", true}, {"x", 1}}, "availability_set", "available").value_or(false),
            true);
  EXPECT_EQ(take_string_arg(json{{"action", "install_wsl"}}, "dependency_repair_native", "action").value_or(""),
            "install_wsl");
}

TEST(CommandDispatcher, ArgumentErrorRunsNoBody) {
  TempDir dir;
  // A usable folder is set on purpose: without one the body would fail by itself, and the missing
  // file would prove nothing.
  ScopedEnv data("QUIBB_FH_DATA_DIR", dir.path().string());
  auto app = std::make_shared<FakeApp>(std::nullopt);
  const auto d = dispatch("availability_set", json{{"available", "true"}}, app);
  ASSERT_EQ(d.replies.size(), 1u);
  EXPECT_FALSE(d.replies[0].second.ok);
  // Nothing was written: the availability body never ran.
  EXPECT_FALSE(std::filesystem::exists(dir / "availability.json"));
}

TEST(CommandDispatcher, RuntimeSetupStatusIsIdleAndNeedsNoDataDirectory) {
  ScopedEnv data("QUIBB_FH_DATA_DIR", std::nullopt);
  auto app = std::make_shared<FakeApp>(std::nullopt);
  const auto d = dispatch("runtime_setup_status_native", json{{"anything", 1}}, app);
  ASSERT_EQ(d.replies.size(), 1u);
  ASSERT_TRUE(d.replies[0].second.ok);
  const json value = json::parse(d.replies[0].second.text);
  // The default "" makes a missing phase fail the comparison instead of throwing.
  EXPECT_EQ(value.value("phase", ""), "idle");
  // Parsing the reply and rendering it again must give the same bytes, so the reply is already in
  // reply_text's own form.
  EXPECT_EQ(d.replies[0].second.text, reply_text(value));
}

TEST(CommandDispatcher, UnresolvableDataDirectoryRejectsWithItsText) {
  NoHostNvidiaSmi hermetic;
  // The variable is unset and FakeApp holds no folder either, so no source is left from which a
  // data folder could be resolved.
  ScopedEnv data("QUIBB_FH_DATA_DIR", std::nullopt);
  auto app = std::make_shared<FakeApp>(std::nullopt);
  for (const char* name : {"identity_public", "availability_public", "account_display_public_cmd",
                           "remove_this_pc_native", "reconnect_pairing_native", "connect_gpu_public",
                           "pair_tick_native", "new_pairing_code_native", "switch_account_native"}) {
    const auto d = dispatch(name, json::object(), app);
    ASSERT_TRUE(d.handled) << name;
    ASSERT_EQ(d.replies.size(), 1u) << name;
    EXPECT_FALSE(d.replies[0].second.ok) << name;
    EXPECT_EQ(d.replies[0].second.text, "no application data folder") << name;
  }
  // availability_set with a valid argument reaches its body, which rejects the same way.
  const auto set = dispatch("availability_set", json{{"available", true}, {"extra", 1}}, app);
  // The extra key does no harm. The error now comes from the body and not from the extraction,
  // which shows that the argument was accepted.
  ASSERT_EQ(set.replies.size(), 1u);
  EXPECT_EQ(set.replies[0].second.text, "no application data folder");
  // The preflight answers with the report for no data directory, the fallback.
  const auto preflight = dispatch("dependency_preflight_native", json::object(), app);
  ASSERT_EQ(preflight.replies.size(), 1u);
  ASSERT_TRUE(preflight.replies[0].second.ok);
  // A successful reply, unlike the others here: this command reports its fallback instead of
  // rejecting.
  EXPECT_EQ(preflight.replies[0].second.text, reply_text(dependency_preflight_fallback()));
  EXPECT_TRUE(app->calls().empty());
}

// Every row of the table reaches a body and answers once, even with no data directory.
TEST(CommandDispatcher, EveryTableNameIsHandledAndAnswersOnce) {
  NoHostNvidiaSmi hermetic;
  ScopedEnv data("QUIBB_FH_DATA_DIR", std::nullopt);
  auto app = std::make_shared<FakeApp>(std::nullopt);
  for (const auto& row : COMMAND_TABLE) {
    const std::string name(row.name);
    json args = json::object();
    // These two commands need an argument, or the extraction would answer and their bodies would
    // not be reached. "none" is no permitted repair action, so the body refuses it and repairs
    // nothing.
    if (name == "availability_set") args["available"] = false;
    if (name == "dependency_repair_native") args["action"] = "none";
    const auto d = dispatch(name, args, app);
    EXPECT_TRUE(d.handled) << name;
    EXPECT_EQ(d.replies.size(), 1u) << name;
  }
}

// Each row's body, told by what it answers for a new, unpaired data folder with the
// service out of reach: a row that ran its neighbour's body answers otherwise. The
// update rows answer alike here (an unsigned build), the three pairing rows too
// (offline; told apart below), and both benchmark rows share one body.
TEST(CommandDispatcher, EachRowAnswersWithItsOwnBody) {
  NoHostNvidiaSmi hermetic;
  // With the variable unset, the folder handed to FakeApp is the one in use.
  ScopedEnv data("QUIBB_FH_DATA_DIR", std::nullopt);
  // A loopback address with port 1, where no service is expected to answer, so the pairing rows
  // report themselves offline without leaving the machine.
  ScopedEnv base("QUIBB_API_BASE", "http://127.0.0.1:1");
  struct Row {
    const char* name;
    bool ok;
    std::string holds;  // a part of the reply only this body (or its group) gives
  };
  const std::string up_to_date = R"("phrase":"Up to date","public_manifest_checked":false,"ui":"up_to_date")";
  const std::string offline = R"({"ok":false,"reason":"Offline — cannot start pairing","status":"pairing_offline")";
  const std::string not_paired = R"("reason":"Pair this PC first, then run Quibb Bench.","stage":"not_paired")";
  // In the order of COMMAND_TABLE, because the loop pairs the two by index. A command added to the
  // table needs its row at the same place here.
  const std::vector<Row> rows = {
      {"identity_public", true, R"("credential_id":"","node_id":"","paired":false,"worker_id":"")"},
      {"availability_public", true, R"({"available":false})"},
      {"account_display_public_cmd", true, R"({"available":false,"display":"",)"},
      {"update_status_native", true, up_to_date},
      {"runtime_setup_status_native", true, R"("schema":"quibb.framehopper-runtime-setup.v1")"},
      {"worker_tick_native", true, R"("may_claim":false,"ok":false,"onboarding_status":"unpaired","status":"unpaired")"},
      {"pair_tick_native", true, offline},
      {"new_pairing_code_native", true, offline},
      {"reconnect_pairing_native", true, offline},
      {"switch_account_native", true, R"("removed":"unpaired","status":"switching")"},
      {"remove_this_pc_native", true, "This PC was already unpaired."},
      {"availability_set", true, R"("job_interrupted":false,"new_claims":false,"ok":true)"},
      {"dependency_preflight_native", true, R"("dependency_state":"wsl_missing")"},
      {"dependency_repair_native", false, "repair_action_forbidden"},
      {"connect_gpu_public", true, R"("qualification_foreign":false)"},
      {"gpu_public", true, R"({"driver":"","execution_backend":"","gpu_uuid":"","model":"","vram":""})"},
      {"gpus_public", true, R"({"gpus":[]})"},
      {"quibb_bench_v6_native", true, not_paired},
      {"quibb_bench_submit_native", true, not_paired},
      {"update_check_native", true, up_to_date},
      {"update_download_native", true, up_to_date},
      {"update_apply_native", true, up_to_date},
      {"update_repair_native", true, up_to_date},
      {"update_rollback_native", true, up_to_date},
      {"run_blender_benchmark_native", false, "use_quibb_bench_v6"},
  };
  // Has to hold before the loop, which uses the same index for both tables.
  ASSERT_EQ(rows.size(), COMMAND_TABLE.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const Row& row = rows[i];
    SCOPED_TRACE(row.name);
    ASSERT_EQ(COMMAND_TABLE[i].name, row.name);
    // Each row gets a new folder, so that what one command writes, such as the availability,
    // cannot change the answer of the next.
    TempDir dir;
    auto app = std::make_shared<FakeApp>(dir.path());
    json args = json::object();
    if (std::string_view(row.name) == "availability_set") args["available"] = false;
    if (std::string_view(row.name) == "dependency_repair_native") args["action"] = "none";
    const auto d = dispatch(row.name, args, app);
    ASSERT_EQ(d.replies.size(), 1u);
    EXPECT_EQ(d.replies[0].second.ok, row.ok);
    // Looks for a part of the reply only, as the rest may hold values this test does not fix; a
    // mismatch prints the whole text.
    EXPECT_NE(d.replies[0].second.text.find(row.holds), std::string::npos) << d.replies[0].second.text;
  }
}

// The three pairing rows, which answer alike for an unpaired folder, told apart on a
// paired one whose credential the service revoked: the tick reports the pairing, a new
// code is refused while paired, and a reconnect clears the identity to pair again.
TEST(CommandDispatcher, EachPairingRowAnswersWithItsOwnBody) {
  ScopedEnv data("QUIBB_FH_DATA_DIR", std::nullopt);
  ScopedEnv base("QUIBB_API_BASE", "http://127.0.0.1:1");
  struct Row {
    const char* name;
    bool ok;
    std::string holds;
    bool identity_kept;
  };
  // The last column tells the reconnect from the others by its effect: it alone removes
  // worker-identity.json. Its reply is a success although pairing then finds the service offline,
  // so the identity is gone even when no new pairing could start.
  const std::vector<Row> rows = {
      {"pair_tick_native", true, R"("ok":true,"status":"paired","ui":"connected")", true},
      {"new_pairing_code_native", false, "already_paired", true},
      {"reconnect_pairing_native", true, R"("status":"pairing_offline")", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir dir;
    test::write_state(dir / "worker-identity.json", test::fixture_identity());
    // The identity file makes the folder a paired one, and this state marks its credential as
    // revoked. Both must be written before the dispatch.
    test::write_file(dir / "credential-status.json", R"({"state": "credential_revoked"})");
    auto app = std::make_shared<FakeApp>(dir.path());
    const auto d = dispatch(row.name, json::object(), app);
    ASSERT_EQ(d.replies.size(), 1u);
    EXPECT_EQ(d.replies[0].second.ok, row.ok);
    EXPECT_NE(d.replies[0].second.text.find(row.holds), std::string::npos) << d.replies[0].second.text;
    EXPECT_EQ(std::filesystem::exists(dir / "worker-identity.json"), row.identity_kept);
  }
}

TEST(CommandDispatcher, PublicViewsOfAnEmptyDataDirectory) {
  TempDir dir;
  ScopedEnv data("QUIBB_FH_DATA_DIR", std::nullopt);
  auto app = std::make_shared<FakeApp>(dir.path());
  const auto identity = dispatch("identity_public", json::object(), app);
  ASSERT_EQ(identity.replies.size(), 1u);
  ASSERT_TRUE(identity.replies[0].second.ok) << identity.replies[0].second.text;
  // The default is true, so a reply without the paired key fails too instead of passing as
  // unpaired.
  EXPECT_FALSE(json::parse(identity.replies[0].second.text).value("paired", true));
  const auto available = dispatch("availability_public", json::object(), app);
  ASSERT_EQ(available.replies.size(), 1u);
  EXPECT_EQ(available.replies[0].second.text, R"({"available":false})");
}

// Disabled until the JSON parser's error texts stop quoting the text they read
// (identity_public passes that text on unchanged and so shows the token's start).
TEST(CommandDispatcher, TruncatedIdentityLeavesNoTokenByteInAnyReply) {
  NoHostNvidiaSmi hermetic;
  TempDir dir;
  ScopedEnv data("QUIBB_FH_DATA_DIR", std::nullopt);
  const std::string token = "qfhw_test_v1_S3CR3TT0K3NVALUE";
  // The text breaks off inside the token's string, so the file is not valid JSON. The 22
  // characters kept are the 13 of the prefix and nine more, enough to hold the piece searched for
  // below in full.
  test::write_file(dir / "worker-identity.json",
                   R"({"worker_id":"w-1","node_id":"n-1","credential_id":"c-1","token":")" + token.substr(0, 22));
  auto app = std::make_shared<FakeApp>(dir.path());
  for (const char* name : {"identity_public", "account_display_public_cmd", "availability_public",
                           "connect_gpu_public", "dependency_preflight_native"}) {
    const auto d = dispatch(name, json::object(), app);
    ASSERT_EQ(d.replies.size(), 1u) << name;
    EXPECT_EQ(d.replies[0].second.text.find("S3CR3T"), std::string::npos) << name << ": " << d.replies[0].second.text;
  }
  // A command may also write files of its own, so they are searched as well. The identity file is
  // left out because the test put the piece there itself.
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    if (entry.path().filename() == "worker-identity.json") continue;
    EXPECT_EQ(test::read_file(entry.path()).find("S3CR3T"), std::string::npos) << entry.path();
  }
}

TEST(CommandRunner, FailedTasksAndFallbacks) {
  ReplyLog log;
  // The message holds quotes, a backslash and a line break to show that it is escaped in the
  // reply, which keeps the failure text on one line.
  run_result_command(log.responder("what"), []() -> CommandResult {
    throw std::runtime_error("bad \"quote\" \\ and\nline");
  });
  // A thrown int carries no message, so the text ends after "panicked".
  run_result_command(log.responder("bare"), []() -> CommandResult { throw 7; });
  run_result_command(log.responder("error"), []() -> CommandResult { return fail("already_paired"); });
  // The two runners treat a throw differently: the result runner rejects with the failure text,
  // while the value runner resolves with the given fallback, so its caller sees a success.
  run_value_command(log.responder("gpus"), []() -> json { throw std::runtime_error("x"); }, gpus_public_fallback);
  run_value_command(log.responder("gpu"), []() -> json { throw 1; }, gpu_public_fallback);
  const auto replies = log.wait(5);
  ASSERT_EQ(replies.size(), 5u);
  // The replies may come in any order, so each is matched by its tag and not by its place.
  for (const auto& [tag, reply] : replies) {
    if (tag == "what") {
      EXPECT_FALSE(reply.ok);
      // The task number between the two checked parts is not fixed here, hence a check of the
      // start and one of the end.
      EXPECT_TRUE(reply.text.starts_with("task ")) << reply.text;
      EXPECT_TRUE(reply.text.ends_with(R"( panicked with message "bad \"quote\" \\ and\nline")")) << reply.text;
    } else if (tag == "bare") {
      EXPECT_FALSE(reply.ok);
      EXPECT_TRUE(reply.text.starts_with("task ") && reply.text.ends_with(" panicked")) << reply.text;
    } else if (tag == "error") {
      EXPECT_FALSE(reply.ok);
      EXPECT_EQ(reply.text, "already_paired");
    } else if (tag == "gpus") {
      EXPECT_TRUE(reply.ok);
      EXPECT_EQ(reply.text, R"({"gpus":[]})");
    } else {
      EXPECT_TRUE(reply.ok);
      EXPECT_EQ(reply.text, R"({"driver":"","execution_backend":"","gpu_uuid":"","model":"","vram":""})");
    }
  }
  // A null message stands for a failure that had none. The direct calls can fix the task number as
  // well.
  EXPECT_EQ(task_failure_text(12, nullptr), "task 12 panicked");
  const std::string message = "m";
  EXPECT_EQ(task_failure_text(3, &message), "task 3 panicked with message \"m\"");
}

TEST(CommandRunner, RepliesArriveInCompletionOrderAndSorted) {
  ReplyLog log;
  // The slow body ends only once the fast one has replied.
  run_result_command(log.responder("slow"), [&log]() -> CommandResult {
    (void)log.wait(1, 120s);
    // This body has to wait for a reply that only the second call produces, so the first call must
    // return before its body ends. Were bodies run one after another, the wait would time out and
    // "slow" would reply first.
    return json{{"z", 1}, {"a", 2}};
  });
  run_result_command(log.responder("fast"), []() -> CommandResult { return json{{"b", "x"}, {"a", nullptr}}; });
  const auto replies = log.wait(2);
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(replies[0].first, "fast");
  // The body gave b before a; the reply has them sorted, and the null is kept.
  EXPECT_EQ(replies[0].second.text, R"({"a":null,"b":"x"})");
  EXPECT_EQ(replies[1].first, "slow");
  EXPECT_EQ(replies[1].second.text, R"({"a":2,"z":1})");
}

TEST(CommandReplies, InvalidUtf8IsReplacedAndAResponderAnswersOnce) {
  const json value{{"tail", std::string("ok \xff\xfe end")}};
  // Each of the two invalid bytes becomes its own U+FFFD, three bytes in UTF-8, so one bad byte in
  // a program's output does not cost the whole reply.
  EXPECT_EQ(reply_text(value), "{\"tail\":\"ok \xEF\xBF\xBD\xEF\xBF\xBD end\"}");
  ReplyLog log;
  Responder responder = log.responder("once");
  responder.reject(std::string("bad \xff"));
  // Comes after the rejection and must have no effect: the first answer stands, and the log holds
  // one reply.
  responder.resolve(json(1));
  const auto replies = log.wait(1);
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_FALSE(replies[0].second.ok);
  // A rejection text gets the same replacement as a JSON value.
  EXPECT_EQ(replies[0].second.text, "bad \xEF\xBF\xBD");
  EXPECT_TRUE(responder.answered());
}

}  // namespace
}  // namespace qfh
