// Pure pieces of the benchmark run: the script's arguments, the bundle path in its
// output, the stamp, the gates' codes, the session checks and the verdict replies
// that bind nothing.
#include <gtest/gtest.h>

#include <cctype>

#include "core/secret_guard.h"
#include "gpu_bench/bootstrap.h"
#include "gpu_bench/gates.h"
#include "gpu_bench/run.h"
#include "gpu_bench/session.h"
#include "job_runtime/runtime.h"
#include "payload_pins.h"
#include "platform/platform.h"

namespace qfh {
namespace {

using Args = std::vector<std::string>;

TEST(BenchRun, ScriptRunsWithTenArgumentsAndNoShell) {
  // Each path travels as one NAME=value argument of env, so the space in "/p a" needs no quoting.
  // The empty last argument keeps its place; without it the script would get one positional
  // argument fewer.
  EXPECT_EQ(bench_script_args("Ubuntu", "/p a", "/c/b.tar.xz", "/p a/bootstrap.sh", "ensure", ""),
            (Args{"-d", "Ubuntu", "--exec", "env", "QUIBB_BENCH_PAYLOAD=/p a", "QUIBB_BENCH_ARCHIVE=/c/b.tar.xz", "bash",
                  "/p a/bootstrap.sh", "ensure", ""}));
}

TEST(BenchRun, BundlePathIsTheFirstPassLineEndingInTheSuffix) {
  const std::string path = "/home/u/.quibb/framehopper/bench-v6/kit/work-fh-1/FHBENCH-V6-x.submission.tar.zst";
  // In the first row PASS:ensure lacks the suffix and PASS has no colon, so both are passed over,
  // and the blanks around the path are trimmed. The second row uses CRLF, whose carriage return
  // must not end up in the path. Of two fitting lines the earlier wins.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"PASS:ensure\nPASS\nPASS:   " + path + "  \nSUBMISSION_INTAKE=PENDING", path},
      {"PASS:ensure\r\nPASS:" + path + "\r\n", path},
      {"PASS:/a/b.tar.zst\nno bundle here\n", std::nullopt},
      {"  PASS:" + path + "\n", std::nullopt},  // the line must begin with PASS:
      {"PASS:.submission.tar.zst\n", ".submission.tar.zst"},  // 19 characters: the shortest accepted
      {"PASS:/x/first.submission.tar.zst\nPASS:/x/second.submission.tar.zst", "/x/first.submission.tar.zst"},
      {"", std::nullopt},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(find_submission_bundle_path(text), expected) << text;
}

TEST(BenchRun, StampDropsTheSeparatorsOfTheTimeText) {
  // The 24 characters lose two dashes, two colons and the dot, which leaves the 19 that the next
  // line expects of a stamp taken from the clock.
  EXPECT_EQ(bench_stamp_from("2026-12-14T11:35:33.000Z"), "20261214T113533000Z");
  EXPECT_EQ(bench_stamp().size(), 19u);
}

TEST(BenchRun, GateCodesFollowThePlanReason) {
  struct Case {
    std::string reason;
    // In the rows below these two change the result only for nvidia_wsl_missing: a visible GPU
    // that does not match is a mismatch, while the other two combinations count as an absent
    // passthrough.
    bool visible, match;
    std::string code;
  };
  const std::vector<Case> cases = {
      {"python_missing", false, false, "python3_missing"},
      {"nvidia_wsl_missing", true, false, "wsl_gpu_mismatch"},
      {"nvidia_wsl_missing", false, false, "gpu_passthrough_absent"},
      {"nvidia_wsl_missing", true, true, "gpu_passthrough_absent"},
      {"nvidia_windows_missing", false, false, "unsupported_gpu"},
      {"restart_required", false, false, "wsl_absent"},
      {"runtime_missing", false, false, "wsl_absent"},
  };
  for (const auto& c : cases) EXPECT_EQ(bench_code_for_plan_reason(c.reason, c.visible, c.match), c.code) << c.reason;
  EXPECT_EQ(first_word("  abc def\n"), "abc");
  EXPECT_EQ(first_word("\n"), "");
}

// A context in which the checks pass: the digests equal the pins that session_body also uses, and
// both GPU ids agree. It is returned by value, so a test can change one field to make a single
// check fail.
BenchContext context() {
  BenchContext c;
  c.kit_contract_digest = std::string(pins::kContractSha256);
  c.kit_runtime_digest = std::string(pinned_blender_digest());
  c.expected_gpu_uuid = "GPU-1";
  c.wsl_gpu_uuid = "GPU-1";
  c.identity = {{"token", "qfhw_test_v1_benchsecret0123"}};
  return c;
}

json session_body(json fields) {
  json session = {{"benchmark_session_id", "bs-1"},
                  {"challenge", "ch-1"},
                  {"contract_hash", std::string(pins::kContractSha256)},
                  {"runtime_hash", std::string(pinned_blender_digest())}};
  // An empty {} arrives here as a JSON null, and update throws on an argument that is not an
  // object. An override replaces the value but keeps the key, so a null challenge is present and
  // null.
  if (fields.is_object()) session.update(fields);
  return json{{"session", session}};
}

TEST(BenchRun, SessionChecks) {
  std::string upper(pins::kContractSha256);
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  struct Case {
    std::string name;
    std::uint16_t status;
    json body;
    json expected;  // the reply's keys beyond ok/reason (null: the session passes)
  };
  // A 200 is refused although its body is good. Hashes are checked for form before they are
  // compared: "abc" is a bad session, while the upper-case and the foreign digest reach the
  // comparison, and the reply names both values. The contract hash with the bearer header has 7 +
  // 28 + 29 = 64 characters, so length alone would let it through. The split token's parts have 8
  // and 7 characters; there the whole body is emptied, n included, where a token within one field
  // costs just that field.
  const std::vector<Case> cases = {
      {"good", 201, session_body({}), nullptr},
      {"status 200", 200, session_body({}), {{"error", "session"}, {"http", 200}, {"body", session_body({})}}},
      {"token echoed", 500, {{"error", "Bearer qfhw_test_v1_benchsecret0123"}, {"n", 1}},
       {{"error", "session"}, {"http", 500}, {"body", {{"error", nullptr}, {"n", 1}}}}},
      // Each half shorter than a run of the token (14 of its 28 characters); keys sorting the other way.
      {"token split across two fields", 500, {{"error", "benchsec"}, {"detail", "ret0123"}, {"n", 1}},
       {{"error", "session"}, {"http", 500}, {"body", json::object()}}},
      {"fields at the top level", 201, session_body({})["session"], {{"error", "session"}}},
      {"missing challenge", 201, session_body({{"challenge", nullptr}}), {{"error", "session"}}},
      {"id not a string", 201, session_body({{"benchmark_session_id", 7}}), {{"error", "session"}}},
      {"short hash", 201, session_body({{"runtime_hash", "abc"}}), {{"error", "session"}}},
      {"challenge with a line break", 201, session_body({{"challenge", "a\r\nx: y"}}), {{"error", "session"}}},
      // Ids that would be echoed and sent carrying the credential.
      {"session id holding a run of the token", 201, session_body({{"benchmark_session_id", "bs-benchsecret0123"}}),
       {{"error", "session"}}},
      {"session id with the token prefix", 201,
       session_body({{"benchmark_session_id", "bs-" + std::string(worker_token_prefix()) + "x"}}),
       {{"error", "session"}}},
      {"challenge as the bearer header", 201, session_body({{"challenge", "Bearer qfhw_test_v1_benchsecret0123"}}),
       {{"error", "session"}}},
      {"contract hash holding the bearer header", 201,
       session_body({{"contract_hash", "Bearer qfhw_test_v1_benchsecret0123" + std::string(29, 'a')}}),
       {{"error", "session"}}},
      {"upper-case contract", 201, session_body({{"contract_hash", upper}}),
       {{"error", "kit_hash_mismatch"}, {"expected", upper}, {"actual", std::string(pins::kContractSha256)},
        {"session_id", "bs-1"}}},
      {"other runtime", 201, session_body({{"runtime_hash", std::string(64, 'e')}}),
       {{"error", "runtime_hash_mismatch"}, {"expected", std::string(64, 'e')},
        {"actual", std::string(pinned_blender_digest())}, {"session_id", "bs-1"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto outcome = bench_session_from_reply(context(), c.status, c.body);
    if (c.expected.is_null()) {
      ASSERT_TRUE(outcome);
      EXPECT_EQ(outcome->benchmark_session_id, "bs-1");
      EXPECT_EQ(outcome->challenge, "ch-1");
      continue;
    }
    ASSERT_FALSE(outcome);
    ASSERT_TRUE(outcome.error().reply);
    json reply = *outcome.error().reply;
    EXPECT_EQ(reply["ok"], false);
    EXPECT_EQ(reply["stage"], c.expected["error"]);
    // The rest is compared as a whole, so a key that the row does not expect fails the test too.
    // The wording of reason is dropped unchecked.
    reply.erase("ok");
    reply.erase("stage");
    reply.erase("reason");
    EXPECT_EQ(reply, c.expected);
  }
}

TEST(BenchRun, UploadHeadersInTheirOrder) {
  const json identity = {{"token", "t"}, {"worker_id", "w"}, {"gpu_uuid", "GPU-9"}};
  const HeaderList expected = {{"authorization", "Bearer t"},
                               {"x-quibb-worker-implementation", "quibb-framehopper"},
                               {"x-quibb-worker-version", "0.1.14"},
                               {"x-quibb-benchmark-session-id", "bs"},
                               {"x-quibb-benchmark-challenge", "ch"},
                               {"x-quibb-gpu-uuid", "GPU-9"}};
  EXPECT_EQ(bench_upload_headers(identity, "bs", "ch"), expected);
  // An identity without fields still gives a result, five headers instead of six. Just the count
  // is checked, not which one is left out.
  EXPECT_EQ(bench_upload_headers(json::object(), "bs", "ch").size(), 5u);
}

TEST(BenchRun, VerdictsThatBindNothing) {
  const BenchSession session{"bs-1", "ch-1", std::string(64, 'a'), std::string(64, 'b')};
  struct Case {
    std::string name;
    Result<BenchUpload> upload;
    std::string stage;
    // Null skips the check of the state. An empty string is a real expectation: the reply must
    // carry a state and it must be empty.
    json state;
  };
  // To count as submitted, a row needs status 201 and the exact text QUEUED or VERIFIED, at the
  // top level or inside submission. VERIFIED with status 200 is therefore rejected although it
  // brings a qualification id, and VERIFIED without an id is submitted but qualifies nothing. A
  // submission that is the number 5 must not be read as an object; its state comes out empty.
  const std::vector<Case> cases = {
      {"transport failure", fail("Couldn't connect"), "network_failure", nullptr},
      {"not JSON", BenchUpload{201, json::object()}, "submission_rejection", ""},
      {"lower-case queued", BenchUpload{201, {{"state", "queued"}}}, "submission_rejection", "queued"},
      {"200 verified", BenchUpload{200, {{"state", "VERIFIED"}, {"qualification_id", "q"}}}, "submission_rejection",
       "VERIFIED"},
      {"non-object submission", BenchUpload{201, {{"submission", 5}}}, "submission_rejection", ""},
      {"queued", BenchUpload{201, {{"submission", {{"state", "QUEUED"}, {"submission_id", "s-1"}}}}}, "submitted",
       "QUEUED"},
      {"verified without id", BenchUpload{201, {{"state", "VERIFIED"}}}, "submitted", "VERIFIED"},
      {"queued, the submission id as the token",
       BenchUpload{201, {{"submission", {{"state", "QUEUED"}, {"submission_id", "qfhw_test_v1_benchsecret0123"}}}}},
       "submitted", "QUEUED"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto reply = judge_bench_submission(context(), session, "20261214T113533000Z", "C:\\b.submission.tar.zst", c.upload);
    ASSERT_TRUE(reply);
    EXPECT_EQ((*reply)["stage"], c.stage);
    if (!c.state.is_null()) {
      EXPECT_EQ((*reply)["state"], c.state);
    }
    if (c.stage == "submitted") {
      EXPECT_EQ((*reply)["ok"], true);
      EXPECT_EQ((*reply)["qualification_id"], nullptr);
      EXPECT_EQ((*reply)["onboarding_status"], "paired_unqualified");
      EXPECT_EQ((*reply)["work_dir"], "work-fh-20261214T113533000Z");
      EXPECT_EQ((*reply)["reason"], "Bench submitted");
      EXPECT_EQ((*reply)["owned_kit"], "$HOME/.quibb/framehopper/bench-v6/kit");
      // The whole rendered reply is searched, not one field: the last row puts the token in
      // submission_id, and it could surface under another key.
      EXPECT_EQ(reply->dump().find("benchsecret"), std::string::npos) << reply->dump();
    }
    if (c.stage == "submission_rejection") {
      EXPECT_EQ((*reply)["session_id"], "bs-1");
      EXPECT_EQ((*reply)["body"], c.upload->second);
    }
  }
  // This verdict would otherwise qualify, with status 201, VERIFIED and an id. The GPU ids differ,
  // GPU-1 expected against GPU-2 seen in WSL, and that alone must keep the worker unqualified.
  BenchContext other = context();
  other.wsl_gpu_uuid = "GPU-2";
  auto mismatch = judge_bench_submission(other, session, "s", "b",
                                         BenchUpload{201, {{"state", "VERIFIED"}, {"qualification_id", "q"}}});
  ASSERT_TRUE(mismatch);
  EXPECT_EQ((*mismatch)["error"], "wsl_gpu_mismatch");
  EXPECT_EQ((*mismatch)["onboarding_status"], "paired_unqualified");
  EXPECT_EQ((*mismatch)["windows_gpu_uuid"], "GPU-1");
}

// A verdict whose state carries the token is a rejection; the state is echoed as the
// body beside it is, so the token is in neither.
TEST(BenchRun, AVerdictStateCarryingTheTokenIsEchoedNowhere) {
  const BenchSession session{"bs-1", "ch-1", std::string(64, 'a'), std::string(64, 'b')};
  const std::string token = context().identity["token"];
  const std::vector<std::pair<std::string, json>> bodies = {
      {"Bearer <token>", {{"state", "Bearer " + token}}},
      {"the token", {{"state", token}}},
      {"the token in the submission", {{"submission", {{"state", token}, {"submission_id", "s-1"}}}}},
  };
  for (const auto& [label, body] : bodies) {
    SCOPED_TRACE(label);
    auto reply = judge_bench_submission(context(), session, "s", "b", BenchUpload{201, body});
    ASSERT_TRUE(reply);
    EXPECT_EQ((*reply)["stage"], "submission_rejection");
    // Null here, where a body without a state gives an empty string, so the two cases can be told
    // apart.
    EXPECT_EQ((*reply)["state"], nullptr);
    // This line follows whatever redact_secret_texts does; the search below checks the outcome
    // without relying on it.
    EXPECT_EQ((*reply)["body"], redact_secret_texts(body, token));
    EXPECT_EQ(reply->dump().find("benchsecret"), std::string::npos) << reply->dump();
  }
}

TEST(BenchRun, WslSharePathsOpenAsHostPaths) {
  // The host and the distribution, the first two parts of a share path, are dropped and the
  // backslashes become slashes. A drive path comes back as given.
  EXPECT_EQ(platform::native_path_from_windows("\\\\wsl.localhost\\Ubuntu\\home\\u\\a b.zst"), "/home/u/a b.zst");
  EXPECT_EQ(platform::native_path_from_windows("\\\\wsl$\\Ubuntu\\tmp\\x"), "/tmp/x");
  EXPECT_EQ(platform::native_path_from_windows("C:\\Users\\x"), "C:\\Users\\x");
}

TEST(BenchRun, KitWorkFolderUnderTheDistributionsHome) {
  const std::string stamp = "20261214T113533000Z";
  // An empty result means that the home was refused. It must begin with a slash and hold no dot,
  // dot-dot or empty part, no line break and no backslash. One slash at the end is taken off
  // before joining, so "/" does not lead to a doubled slash.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/home/u", "/home/u/.quibb/framehopper/bench-v6/kit/work-fh-20261214T113533000Z"},
      {"/home/u/", "/home/u/.quibb/framehopper/bench-v6/kit/work-fh-20261214T113533000Z"},
      {"/", "/.quibb/framehopper/bench-v6/kit/work-fh-20261214T113533000Z"},
      {"/home/a b", "/home/a b/.quibb/framehopper/bench-v6/kit/work-fh-20261214T113533000Z"},
      {"", ""},
      {"home/u", ""},
      {"/home/../etc", ""},
      {"/home/./u", ""},
      {"/home//u", ""},
      {"/home/u\n", ""},
      {"/home/u\\x", ""},
  };
  for (const auto& [home, want] : cases) EXPECT_EQ(bench_kit_work_folder(home, stamp), want) << home;
}

TEST(BenchRun, BundlePathMustBeABundleNameInTheWorkFolder) {
  const std::string work = "/home/u/.quibb/framehopper/bench-v6/kit/work-fh-20261214T113533000Z";
  const std::string name = "FHBENCH-V6-20261214T113600Z-0a1b2c.submission.tar.zst";
  // The one accepted path is the work folder, a single slash and a bundle name. The folder is
  // compared as text, so a detour through .. is refused even though it leads back to the same
  // place, as is the same tail under /tmp/x. In the name, the last group must be lower-case, and
  // the row ending in a line break shows that the match covers the path to its last character.
  const std::vector<std::pair<std::string, bool>> cases = {
      {work + "/" + name, true},
      {work + "//" + name, false},
      {work + "/sub/" + name, false},
      {work + "/../work-fh-20261214T113533000Z/" + name, false},
      {"/tmp/x/.quibb/framehopper/bench-v6/kit/work-fh-20261214T113533000Z/" + name, false},
      {work + "x/" + name, false},
      {work + "/FHBENCH-V6-20261214T113600Z-0A1B2C.submission.tar.zst", false},
      {work + "/FHBENCH-V6-20261214T113600Z-0a1b\\c.submission.tar.zst", false},
      {work + "/FHBENCH-V6-20261214T113600Z-0a1b\nc.submission.tar.zst", false},
      {work + "/FHBENCH-V6-20261214T113600Z-0a1b2c.submission.tar", false},
      {work + "/" + name + "\n", false},
      {work, false},
  };
  for (const auto& [path, want] : cases) EXPECT_EQ(bench_bundle_path_acceptable(path, work), want) << path;
  // bench_kit_work_folder gives an empty string for a home it refuses. Joined with a slash, that
  // empty folder would otherwise turn a bundle name in the root into a match.
  EXPECT_FALSE(bench_bundle_path_acceptable("/" + name, ""));
}

TEST(BenchRun, WindowsPathMustBeTheSameFileOnTheDistributionsShare) {
  const std::string linux_path = "/home/u/.quibb/kit/work-fh-1/B.submission.tar.zst";
  // Both host names of the share are accepted, and the distribution may differ in case, ubuntu for
  // Ubuntu. The rest must name the same file: another work folder, an extra part after the file
  // name or another server fails.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"\\\\wsl.localhost\\Ubuntu\\home\\u\\.quibb\\kit\\work-fh-1\\B.submission.tar.zst", true},
      {"\\\\wsl$\\ubuntu\\home\\u\\.quibb\\kit\\work-fh-1\\B.submission.tar.zst", true},
      {"\\\\wsl.localhost\\Debian\\home\\u\\.quibb\\kit\\work-fh-1\\B.submission.tar.zst", false},
      {"\\\\wsl.localhost\\Ubuntu\\home\\u\\.quibb\\kit\\work-fh-2\\B.submission.tar.zst", false},
      {"\\\\wsl.localhost\\Ubuntu\\home\\u\\.quibb\\kit\\work-fh-1\\B.submission.tar.zst\\x", false},
      {"C:\\Users\\u\\AppData\\Roaming\\com.quibb.framehopper\\worker-identity.json", false},
      {"\\\\server\\Ubuntu\\home\\u\\.quibb\\kit\\work-fh-1\\B.submission.tar.zst", false},
      {"", false},
  };
  for (const auto& [windows, want] : cases)
    EXPECT_EQ(bench_windows_path_matches(windows, "Ubuntu", linux_path), want) << windows;
  // On the share, /a\b would be spelled \a\b, just like /a/b. The two cannot be told apart there,
  // so a Linux path holding a backslash is refused.
  EXPECT_FALSE(bench_windows_path_matches("\\\\wsl.localhost\\Ubuntu\\a\\b", "Ubuntu", "/a\\b"));
}

}  // namespace
}  // namespace qfh
