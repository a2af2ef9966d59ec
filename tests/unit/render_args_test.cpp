// The render's command lines and log, and the tick's small pure helpers.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/digest.h"
#include "worker/claim.h"
#include "worker/render.h"
#include "worker/tick.h"

namespace qfh {
namespace {

using json = nlohmann::json;

// Checks the pure helpers around a render without starting a process or sending a request. They
// cover the argument list that starts Blender, the one that stops it, the joining of its two
// output streams, and the phrases and replies a tick makes from codes and claim answers. Results
// are compared whole, so an extra, missing or reordered part fails.
TEST(BlenderJobArgs, FifteenArgumentsWithTheProbe) {
  EXPECT_EQ(CYCLES_DEVICE_PROBE.size(), 529u);
  // The digest pins the exact text of the probe, so any edit to it needs a new value here, and a
  // new size above if the length changes.
  EXPECT_EQ(sha256_hex(CYCLES_DEVICE_PROBE), "e268578aa26085bc9e3b76f909c20b4df892efc8e245f0cde3176beb58c30653");
  // The paths hold a space and still come out as single arguments without quotes. Order matters as
  // well: Blender works through its arguments from left to right, so the probe and the output path
  // have to stand before -f, which renders.
  const auto args = blender_job_args("Ubuntu", "/rt/blender", "/rt/lib", "/jobs/a b/job.blend",
                                     "/jobs/a b/out/frame_####", CYCLES_DEVICE_PROBE);
  const std::vector<std::string> expected = {"-d",          "Ubuntu",
                                             "--exec",      "env",
                                             "LD_LIBRARY_PATH=/rt/lib", "/rt/blender",
                                             "--background", "--disable-autoexec",
                                             "/jobs/a b/job.blend",     "--python-expr",
                                             std::string(CYCLES_DEVICE_PROBE), "-o",
                                             "/jobs/a b/out/frame_####", "-f",
                                             "1"};
  EXPECT_EQ(args, expected);
}

TEST(BlenderPkill, OnlyThisJobsBlendPath) {
  // pkill reads its pattern as an extended regular expression, in which a bare dot matches any
  // character; unescaped, job.blend would also match jobxblend.
  EXPECT_EQ(ere_escape("/d/jobs/ab.c_d-e/job.blend"), "/d/jobs/ab\\.c_d-e/job\\.blend");
  EXPECT_EQ(ere_escape("a[b](c)*+?{}|^$\\"), "a\\[b\\]\\(c\\)\\*\\+\\?\\{\\}\\|\\^\\$\\\\");
  // With -f the pattern is tried against the whole command line. The groups at both ends demand a
  // space or the line's edge, so /d/job.blend1 and /x/d/job.blend do not match.
  EXPECT_EQ(blender_pkill_args("Ubuntu", "/d/job.blend"),
            (std::vector<std::string>{"-d", "Ubuntu", "--exec", "pkill", "-f", "(^| )/d/job\\.blend( |$)"}));
}

TEST(BlenderLog, StreamsJoinedByOneNewline) {
  EXPECT_EQ(blender_log("out", ""), "out");
  EXPECT_EQ(blender_log("out", "err"), "out\nerr");
  // The newline goes with stderr: it stands even after an empty stdout and is left out when stderr
  // is empty.
  EXPECT_EQ(blender_log("", "err"), "\nerr");
  // A stream that is not valid UTF-8 counts as empty as a whole and is not repaired. The byte ff
  // is never valid, and c3 lacks the byte that must follow it.
  EXPECT_EQ(blender_log("bad \xff", "err"), "\nerr");
  EXPECT_EQ(blender_log("out", "bad \xc3"), "out");
  // stderr longer than stdout's room: the log grows into a buffer of its own.
  const std::string long_err(100, 'e');
  EXPECT_EQ(blender_log("out", long_err), "out\n" + long_err);
  EXPECT_EQ(blender_log("bad \xff", long_err), "\n" + long_err);
  EXPECT_EQ(blender_log(std::string(100, 'o'), long_err), std::string(100, 'o') + "\n" + long_err);
}

TEST(TickHelpers, PhraseAndFqualRef) {
  EXPECT_EQ(runtime_readiness_phrase("runtime_materialization_required"), "Preparing Blender runtime");
  EXPECT_EQ(runtime_readiness_phrase("runtime_ready"), "Blender runtime ready");
  EXPECT_EQ(runtime_readiness_phrase("runtime_missing"), "Blender runtime blocked");
  // The value is handed on with its JSON type, so 7 stays a number, and a missing one becomes
  // null.
  EXPECT_EQ(fqual_ref_value(json{{"fqual_ref", 7}}), 7);
  EXPECT_EQ(fqual_ref_value(json::object()), nullptr);
}

ApiResponse answer(std::uint16_t status, json body) {
  ApiResponse r;
  r.status = status;
  r.json_body = std::move(body);
  return r;
}

TEST(ClaimSummary, EachClaimAnswerGivesItsTickReply) {
  // The rows separate two questions. The HTTP status decides ok, so 409 gives false even with a
  // job. The job member decides status: null or absent means idle, and anything else, even the
  // number 5, means claimed, with null ids when it has none to read.
  struct Case {
    std::string label;
    ApiResponse answer;
    json expected;
  } cases[] = {
      {"no job, a qualification", answer(200, {{"job", nullptr}, {"qualification_id", "fq-1"}}),
       {{"ok", true}, {"http", 200}, {"status", "available_idle"}, {"onboarding_status", "available_idle"},
        {"job_id", nullptr}, {"attempt_id", nullptr}, {"qualification_id", "fq-1"}}},
      {"409 with a job", answer(409, {{"job", {{"job_id", "abcdefgh"}, {"attempt_id", "att"}}}}),
       {{"ok", false}, {"http", 409}, {"status", "claimed"}, {"onboarding_status", "available_idle"},
        {"job_id", "abcdefgh"}, {"attempt_id", "att"}, {"qualification_id", nullptr}}},
      {"job is a number", answer(200, {{"job", 5}}),
       {{"ok", true}, {"http", 200}, {"status", "claimed"}, {"onboarding_status", "available_idle"},
        {"job_id", nullptr}, {"attempt_id", nullptr}, {"qualification_id", nullptr}}},
      {"not JSON", answer(200, {{"raw_len", 12}}),
       {{"ok", true}, {"http", 200}, {"status", "available_idle"}, {"onboarding_status", "available_idle"},
        {"job_id", nullptr}, {"attempt_id", nullptr}, {"qualification_id", nullptr}}},
  };
  for (const auto& c : cases) EXPECT_EQ(claim_summary(c.answer), c.expected) << c.label;
}

}  // namespace
}  // namespace qfh
