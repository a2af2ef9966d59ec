// The self-proof rules as tables: which evidence proves the identity's GPU, and
// which job results count as evidence.
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <optional>
#include <vector>
#include <nlohmann/json.hpp>

#include "capability/selfproof.h"

namespace qfh::selfproof_rules_test {
namespace {

// Passes JSON values straight to the judging functions and compares their verdicts. Each table
// starts from a record that qualifies and changes as little as a case needs, so a failure points
// to the rule concerned. The tests follow one chain: a job result is classified into evidence, the
// evidence is judged against the identity's GPU, and evidence that holds becomes the proof record.
// The last test stands apart and derives a duration from a benchmark record.
const json kIdentity{{"token", "t"}, {"worker_id", "w-1"}, {"gpu_uuid", "GPU-1"}};

// `bounded` is given here and not derived from the duration, so a case can make the two disagree:
// 600'001 ms is refused even though the flag still says true.
json good_evidence() {
  return build_self_proof_evidence("4.1.1", "GPU-1", "NVIDIA GeForce RTX 4090", "CUDA", "PASS", true, 42'000);
}

// Works on its own copy, so the shared base stays intact for the next case. A pointer to a missing
// member would add it.
json with(json value, const json::json_pointer& at, const json& replacement) {
  value[at] = replacement;
  return value;
}

// Erasing needs the object that holds the member: for /one_frame_smoke/bounded that is
// /one_frame_smoke, for /schema the whole record. The pointer must therefore name a member, not
// the root.
json without(json value, const json::json_pointer& at) {
  value[at.parent_pointer()].erase(at.back());
  return value;
}

TEST(SelfProof, ValidEvidenceGivesTheRecordWithTheCallersTexts) {
  // The last three arguments become reported_at, producer_implementation and producer_version,
  // unchanged.
  const auto proof = build_self_proof(kIdentity, good_evidence(), "2030-01-02T03:04:05.000Z", "impl", "9.9");
  ASSERT_TRUE(proof);
  // The record has its own schema name, not the one of the evidence. The rest is carried over from
  // the evidence.
  EXPECT_EQ(*proof,
            (json{{"schema", "quibb.blender-self-proof.v1"},
                  {"blender_version", "4.1.1"},
                  {"gpu_uuid", "GPU-1"},
                  {"gpu_model", "NVIDIA GeForce RTX 4090"},
                  {"render_device", "CUDA"},
                  {"one_frame_smoke", {{"result", "PASS"}, {"bounded", true}, {"duration_ms", 42'000}}},
                  {"producer_implementation", "impl"},
                  {"producer_version", "9.9"},
                  {"reported_at", "2030-01-02T03:04:05.000Z"}}));
}

// The evidence is judged by its content: the schema may be foreign or missing. Everything else has
// to be present and of the right type.
TEST(SelfProof, EvidenceRulesAsATable) {
  using P = json::json_pointer;
  struct Case {
    const char* name;
    std::optional<json> evidence;
    // Given per case, because the uuid rule needs both sides: an identity without a usable uuid is
    // proved by no evidence.
    json identity;
    bool proves;
  };
  const json e = good_evidence();
  // Texts fall into two groups. Version, uuid and model are trimmed first, the uuid even of a
  // no-break space, and only then must be non-empty or equal. Device and result have to match to
  // the letter, so " CUDA" and "pass" are refused. The duration must be a non-negative integer up
  // to 600'000, which makes 5.0 fail on its type and not on its size.
  const std::vector<Case> cases = {
      {"valid", e, kIdentity, true},
      {"no evidence", std::nullopt, kIdentity, false},
      {"evidence not an object", json::array({e}), kIdentity, false},
      {"another schema is not checked", with(e, P("/schema"), "someone.else.v9"), kIdentity, true},
      {"no schema at all", without(e, P("/schema")), kIdentity, true},
      // version
      {"blank version", with(e, P("/blender_version"), " \t"), kIdentity, false},
      {"version not a text", with(e, P("/blender_version"), 4.1), kIdentity, false},
      {"version is kept as stored, only trimmed", with(e, P("/blender_version"), " weird "), kIdentity, true},
      // GPU uuid
      {"uuid trimmed on both sides", with(e, P("/gpu_uuid"), " GPU-1 "), {{"gpu_uuid", "\u00a0GPU-1"}}, true},
      {"another GPU", with(e, P("/gpu_uuid"), "GPU-2"), kIdentity, false},
      {"uuid letter case counts", with(e, P("/gpu_uuid"), "gpu-1"), kIdentity, false},
      {"identity without gpu_uuid", e, {{"token", "t"}}, false},
      {"identity gpu_uuid blank", e, {{"gpu_uuid", "  "}}, false},
      {"identity not an object", e, json::array(), false},
      {"evidence uuid missing", without(e, P("/gpu_uuid")), kIdentity, false},
      // model
      {"blank model", with(e, P("/gpu_model"), ""), kIdentity, false},
      // device
      {"device lower case", with(e, P("/render_device"), "cuda"), kIdentity, false},
      {"device with a space", with(e, P("/render_device"), " CUDA"), kIdentity, false},
      {"device OPTIX", with(e, P("/render_device"), "OPTIX"), kIdentity, false},
      {"device missing", without(e, P("/render_device")), kIdentity, false},
      // the smoke render
      {"smoke missing", without(e, P("/one_frame_smoke")), kIdentity, false},
      {"smoke not an object", with(e, P("/one_frame_smoke"), "PASS"), kIdentity, false},
      {"FAIL result", with(e, P("/one_frame_smoke/result"), "FAIL"), kIdentity, false},
      {"pass in lower case", with(e, P("/one_frame_smoke/result"), "pass"), kIdentity, false},
      {"bounded false", with(e, P("/one_frame_smoke/bounded"), false), kIdentity, false},
      {"bounded as a text", with(e, P("/one_frame_smoke/bounded"), "true"), kIdentity, false},
      {"bounded missing", without(e, P("/one_frame_smoke/bounded")), kIdentity, false},
      // bounds of the duration
      {"600000 ms", with(e, P("/one_frame_smoke/duration_ms"), 600'000), kIdentity, true},
      {"600001 ms", with(e, P("/one_frame_smoke/duration_ms"), 600'001), kIdentity, false},
      {"0 ms", with(e, P("/one_frame_smoke/duration_ms"), 0), kIdentity, true},
      {"negative", with(e, P("/one_frame_smoke/duration_ms"), -1), kIdentity, false},
      {"written with a fraction", with(e, P("/one_frame_smoke/duration_ms"), 5.0), kIdentity, false},
      {"as a text", with(e, P("/one_frame_smoke/duration_ms"), "42000"), kIdentity, false},
      {"missing", without(e, P("/one_frame_smoke/duration_ms")), kIdentity, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The producer texts have no part in the verdict. Both functions are asked, because they must
    // not drift apart on any case.
    EXPECT_EQ(build_self_proof(c.identity, c.evidence, "r", "i", "v").has_value(), c.proves);
    EXPECT_EQ(self_proof_valid(c.identity, c.evidence), c.proves);
  }
}

// The JSON parser keeps 600000.0 and 6e5 as floating-point numbers, so they are refused although
// they equal the permitted 600000. 18446744073709551616 is 2^64, one more than the largest
// unsigned 64-bit integer, and is turned into a floating-point number too.
TEST(SelfProof, ParsedNumbersCountOnlyWithoutFractionOrExponent) {
  // Stops right before the number, so that each case is parsed in its own spelling; a number set
  // through the library would lose it.
  const std::string head =
      R"({"blender_version":"4.1.1","gpu_uuid":"GPU-1","gpu_model":"M","render_device":"CUDA",)"
      R"("one_frame_smoke":{"result":"PASS","bounded":true,"duration_ms":)";
  const std::vector<std::pair<std::string, bool>> cases = {
      {"600000", true},  {"600000.0", false}, {"6e5", false},
      {"1e3", false},    {"-1", false},       {"18446744073709551616", false},
      {"600001", false}, {"7", true},
  };
  for (const auto& [number, proves] : cases) {
    // The two braces close the smoke object and the record.
    const json evidence = json::parse(head + number + "}}");
    EXPECT_EQ(self_proof_valid(kIdentity, evidence), proves) << number;
  }
}

// Blanks, a tab and a line end are all trimmed. The proof gets the trimmed texts, not the ones
// stored in the evidence.
TEST(SelfProof, ProofCarriesTrimmedTexts) {
  json e = good_evidence();
  e["gpu_uuid"] = " GPU-1 ";
  e["gpu_model"] = "\tRTX 4090 ";
  e["blender_version"] = " 4.1.1\n";
  const auto proof = build_self_proof(kIdentity, e, "r", "i", "v");
  ASSERT_TRUE(proof);
  EXPECT_EQ((*proof)["gpu_uuid"], "GPU-1");
  EXPECT_EQ((*proof)["gpu_model"], "RTX 4090");
  EXPECT_EQ((*proof)["blender_version"], "4.1.1");
}

// ---- job results ----------------------------------------------------------------

json job_result() {
  // Dropping any one of these five members makes the result useless as evidence, as the table
  // further down shows.
  return json{{"status", "complete"},
              {"backend", "CUDA"},
              {"blender", "Blender 4.1.1"},
              {"runtime_ms", 42'000},
              {"rendered_file_count", 1}};
}

TEST(SelfProof, QualifyingJobResultGivesEvidence) {
  // A job result carries no model name, so the caller has to supply it.
  const auto evidence = classify_proof_result(job_result(), kIdentity, "NVIDIA GeForce RTX 4090");
  ASSERT_TRUE(evidence);
  // "4.1.1" is cut out of "Blender 4.1.1", and 42'000 ms lies within the 600'000 limit, hence
  // `bounded` is true.
  EXPECT_EQ(*evidence,
            (json{{"schema", "quibb.blender-self-proof-evidence.v1"},
                  {"blender_version", "4.1.1"},
                  {"gpu_uuid", "GPU-1"},
                  {"gpu_model", "NVIDIA GeForce RTX 4090"},
                  {"render_device", "CUDA"},
                  {"one_frame_smoke", {{"result", "PASS"}, {"bounded", true}, {"duration_ms", 42'000}}}}));
  // The classifier's output must satisfy the judging rules as it stands, with no step between
  // them.
  EXPECT_TRUE(self_proof_valid(kIdentity, evidence));
}

// No evidence and a FAIL are different outcomes: a failed render is evidence against the GPU,
// while a result that does not qualify says nothing either way.
TEST(SelfProof, JobResultClassificationAsATable) {
  struct Case {
    const char* name;
    // Alters a fresh copy of the qualifying result in place.
    std::function<void(json&)> change;
    std::optional<std::string> outcome;  // nullopt: no evidence
    // True unless a case says otherwise, so only the slow render has to name it.
    bool bounded = true;
  };
  // All three complete statuses pass, but only with a file count of at least 1; a failure needs no
  // count. A missing gpu_uuid, or one that is not a text, is no mismatch, while a different one
  // rules the result out. The version may sit inside a longer name, as in
  // "blender-4.2.0-linux-x64". A runtime over 600'000 ms still passes but is unbounded.
  const std::vector<Case> cases = {
      {"complete", [](json&) {}, "PASS"},
      {"complete_rejected", [](json& r) { r["status"] = "complete_rejected"; }, "PASS"},
      {"complete_ambiguous", [](json& r) { r["status"] = "complete_ambiguous"; }, "PASS"},
      {"failed", [](json& r) { r["status"] = "failed"; }, "FAIL"},
      {"failed without files", [](json& r) { r["status"] = "failed", r.erase("rendered_file_count"); },
       "FAIL"},
      {"another status", [](json& r) { r["status"] = "claimed_nothing"; }, std::nullopt},
      {"status not a text", [](json& r) { r["status"] = true; }, std::nullopt},
      {"no status", [](json& r) { r.erase("status"); }, std::nullopt},
      {"backend OPTIX", [](json& r) { r["backend"] = "OPTIX"; }, std::nullopt},
      {"backend lower case", [](json& r) { r["backend"] = "cuda"; }, std::nullopt},
      {"no backend", [](json& r) { r.erase("backend"); }, std::nullopt},
      {"same GPU named", [](json& r) { r["gpu_uuid"] = " GPU-1 "; }, "PASS"},
      {"another GPU", [](json& r) { r["gpu_uuid"] = "GPU-2"; }, std::nullopt},
      {"gpu_uuid not a text counts as none", [](json& r) { r["gpu_uuid"] = 5; }, "PASS"},
      {"no Blender version", [](json& r) { r["blender"] = "Blender"; }, std::nullopt},
      {"no blender", [](json& r) { r.erase("blender"); }, std::nullopt},
      {"archive name", [](json& r) { r["blender"] = "blender-4.2.0-linux-x64"; }, "PASS"},
      {"no runtime", [](json& r) { r.erase("runtime_ms"); }, std::nullopt},
      {"fractional runtime", [](json& r) { r["runtime_ms"] = 42000.5; }, std::nullopt},
      {"negative runtime", [](json& r) { r["runtime_ms"] = -3; }, std::nullopt},
      {"runtime as a text", [](json& r) { r["runtime_ms"] = "42000"; }, std::nullopt},
      {"slow render", [](json& r) { r["runtime_ms"] = 600'001; }, "PASS", false},
      {"file count 0", [](json& r) { r["rendered_file_count"] = 0; }, std::nullopt},
      {"file count missing", [](json& r) { r.erase("rendered_file_count"); }, std::nullopt},
      {"file count as a text", [](json& r) { r["rendered_file_count"] = "1"; }, std::nullopt},
      {"file count 2", [](json& r) { r["rendered_file_count"] = 2; }, "PASS"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json r = job_result();
    c.change(r);
    const auto evidence = classify_proof_result(r, kIdentity, "RTX");
    // Has to stop the test on a mismatch, because the lines below read the evidence.
    ASSERT_EQ(evidence.has_value(), c.outcome.has_value());
    if (!evidence) continue;
    EXPECT_EQ((*evidence)["one_frame_smoke"]["result"], *c.outcome);
    EXPECT_EQ((*evidence)["one_frame_smoke"]["bounded"], c.bounded);
    // The uuid is taken from the identity, so it is the same even where the job names none or puts
    // blanks around it.
    EXPECT_EQ((*evidence)["gpu_uuid"], "GPU-1");
  }
}

// The job result and the identity are good apart from the one input each line spoils, so the
// refusal can be traced to it. A blank model counts as none.
TEST(SelfProof, JobResultNeedsAnIdentityGpuAndAModel) {
  EXPECT_FALSE(classify_proof_result(job_result(), json{{"token", "t"}}, "RTX"));
  EXPECT_FALSE(classify_proof_result(job_result(), json{{"gpu_uuid", " "}}, "RTX"));
  EXPECT_FALSE(classify_proof_result(job_result(), kIdentity, " \t"));
  EXPECT_FALSE(classify_proof_result(json::array(), kIdentity, "RTX"));
  EXPECT_FALSE(classify_proof_result(json("complete"), kIdentity, "RTX"));
}

TEST(SelfProof, NestedResultIsJudgedAlone) {
  // A tick reply carries its job under `result`; the outer members do not count.
  json reply{{"ok", true}, {"status", "complete"}, {"backend", "CUDA"}, {"result", job_result()}};
  // Inner and outer status now contradict each other, so the outcome tells which one was read.
  reply["result"]["status"] = "failed";
  auto evidence = classify_proof_result(reply, kIdentity, "RTX");
  ASSERT_TRUE(evidence);
  EXPECT_EQ(evidence->at("one_frame_smoke").at("result"), "FAIL");

  reply["result"].erase("backend");  // the nested object still holds runtime_ms: judged alone
  // The outer object still has a backend; it must not be borrowed to complete the nested one.
  EXPECT_FALSE(classify_proof_result(reply, kIdentity, "RTX"));

  // A `result` that is a text, or an object without any of the three keys, is ignored.
  json outer = job_result();
  outer["result"] = "complete";
  EXPECT_TRUE(classify_proof_result(outer, kIdentity, "RTX"));
  // A status alone does not make the nested object a job result. Were it judged, the outcome could
  // not be PASS.
  outer["result"] = json{{"status", "failed"}};
  const auto plain = classify_proof_result(outer, kIdentity, "RTX");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->at("one_frame_smoke").at("result"), "PASS");
}

// The longer of render and wall time counts, in whole milliseconds: 99.5 s and 101.2345 s give
// 101'234, with the half millisecond dropped.
TEST(SelfProof, KitFirstFrameIsTheFirstMeasuredPass) {
  // The warm-up and the second pass hold times that no case expects, 900 and 700 seconds, so
  // reading the wrong pass shows at once.
  const auto result = [](const json& first) {
    return json{{"warmup_pass", {{"render_seconds", 900.0}, {"wall_seconds", 901.0}}},
                {"measured_passes", {first, {{"render_seconds", 700.0}, {"wall_seconds", 700.0}}}}};
  };
  struct Case {
    const char* name;
    json record;
    // nullopt stands for a record from which no time can be taken.
    std::optional<std::uint64_t> ms;
  };
  // Both times are required: 150.0 s of rendering yields nothing if the wall time is missing.
  // Integers are accepted here, since they are seconds to be converted. 600.001 s becomes 600'001,
  // the first value over the limit used by the evidence rules, and 1e300 stops at the largest
  // 64-bit value instead of overflowing.
  const std::vector<Case> cases = {
      {"render time above the wall time", result({{"render_seconds", 150.0}, {"wall_seconds", 12.5}}), 150'000},
      {"wall time above the render time", result({{"render_seconds", 99.5}, {"wall_seconds", 101.2345}}), 101'234},
      {"integers count", result({{"render_seconds", 600}, {"wall_seconds", 1}}), 600'000},
      {"bound and one more", result({{"render_seconds", 600.001}, {"wall_seconds", 0}}), 600'001},
      {"huge time saturates", result({{"render_seconds", 1e300}, {"wall_seconds", 0}}),
       std::numeric_limits<std::uint64_t>::max()},
      {"wall time missing", result({{"render_seconds", 150.0}}), std::nullopt},
      {"render time a text", result({{"render_seconds", "150"}, {"wall_seconds", 1.0}}), std::nullopt},
      {"negative time", result({{"render_seconds", -1.0}, {"wall_seconds", 1.0}}), std::nullopt},
      {"pass not an object", result(json::array()), std::nullopt},
      {"no measured passes", json{{"measured_passes", json::array()}}, std::nullopt},
      {"measured passes not a list", json{{"measured_passes", json::object()}}, std::nullopt},
      {"not an object", json::array(), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Compares the optionals themselves, so a missing time equals only a missing time and never 0.
    EXPECT_EQ(kit_first_frame_ms(c.record), c.ms);
  }
}

}  // namespace
}  // namespace qfh::selfproof_rules_test
