// The capability report and the publication record's pure parts.
#include "capability/report.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/digest.h"
#include "base/json_text.h"
#include "base/time_text.h"
#include "capability/publish.h"

namespace qfh {
namespace {

// Builds capability reports and publication records from fixed inputs and mostly compares them as
// whole JSON values, so an extra key fails as well as a wrong one. evidence() and kIdentity name
// the same GPU and together yield a proof; several tests alter a copy of one to see which field
// decides. Times, producer name and version are passed in as arguments, so no result depends on
// the clock. The last two tests cover the record of a publication and how long it counts as fresh.
json evidence() {
  return build_self_proof_evidence("4.1.1", "GPU-1", "NVIDIA GeForce RTX 4090", "CUDA", "PASS", true, 42'000);
}

// The token is here only to show that it stays out of the report. gpu_uuid has to equal the one in
// evidence(), or no proof is built.
const json kIdentity{
    {"token", "qfhw_test_v1_secret"}, {"worker_id", "w-1"}, {"node_id", "n-1"}, {"gpu_uuid", "GPU-1"}};

json engines() {
  return json::array({json{{"engine", "blender"},
                           {"workload_class", "blender"},
                           {"capability_version", "blender-capability-v1"},
                           {"benchmark_version", "blender-capability-v1"},
                           {"supported_input_formats", {"blend"}},
                           {"supported_output_formats", {"zip"}}}});
}

TEST(CapabilityReport, WithProof) {
  const json report = build_capability_report(kIdentity, evidence(), "2030-01-01T00:00:00.000Z",
                                              "quibb-framehopper", "0.1.14");
  // build_self_proof returns an optional, and dereferencing it relies on the unaltered evidence()
  // being accepted. Given the same arguments it must yield the very object that the report carries
  // under proofs.blender.
  const json proof =
      *build_self_proof(kIdentity, evidence(), "2030-01-01T00:00:00.000Z", "quibb-framehopper", "0.1.14");
  EXPECT_EQ(report, (json{{"schema", "quibb.worker-capability-report.v1"},
                          {"worker_id", "w-1"},
                          {"reported_at", "2030-01-01T00:00:00.000Z"},
                          {"producer_implementation", "quibb-framehopper"},
                          {"producer_version", "0.1.14"},
                          {"nodecaps", {{"schema_version", 2}, {"node_id", "n-1"}, {"engines", engines()}}},
                          {"proofs", {{"blender", proof}}}}));
  EXPECT_EQ(report["proofs"]["blender"]["reported_at"], "2030-01-01T00:00:00.000Z");
  // Nothing of the credential travels in the report.
  EXPECT_EQ(report.dump().find("qfhw_test_v1_secret"), std::string::npos);
}

TEST(CapabilityReport, IdentityFieldsAsATable) {
  struct Case {
    const char* name;
    json identity;
    json worker_id;
    json node_id;
  };
  // A missing or non-text node_id takes the worker_id, while an empty text counts as present:
  // "w-1" with node_id "" keeps "". A worker_id that is missing or not a text becomes "", which is
  // then also what a missing node_id takes.
  const std::vector<Case> cases = {
      {"both", {{"worker_id", "w-1"}, {"node_id", "n-1"}}, "w-1", "n-1"},
      {"no node_id", {{"worker_id", "w-1"}}, "w-1", "w-1"},
      {"empty node_id kept", {{"worker_id", "w-1"}, {"node_id", ""}}, "w-1", ""},
      {"node_id not a text", {{"worker_id", "w-1"}, {"node_id", 7}}, "w-1", "w-1"},
      {"no worker_id", {{"node_id", "n-1"}}, "", "n-1"},
      {"neither", json::object(), "", ""},
      {"worker_id not a text", {{"worker_id", 12}}, "", ""},
      {"not trimmed", {{"worker_id", " w-1 "}}, " w-1 ", " w-1 "},
      {"identity not an object", json::array({"w-1"}), "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const json report = build_capability_report(c.identity, std::nullopt, "t", "i", "v");
    EXPECT_EQ(report["worker_id"], c.worker_id);
    EXPECT_EQ(report["nodecaps"]["node_id"], c.node_id);
    EXPECT_FALSE(report.contains("proofs"));
  }
}

TEST(CapabilityReport, NoProofsKeyUnlessTheEvidenceProves) {
  json unbounded = evidence();
  unbounded["one_frame_smoke"]["bounded"] = false;
  json other_gpu = evidence();
  other_gpu["gpu_uuid"] = "GPU-2";
  // Each entry breaks one condition of the proof: no evidence, a smoke run not marked bounded,
  // another GPU than the identity's, evidence that is no object.
  for (const auto& e : {std::optional<json>(), std::optional<json>(unbounded), std::optional<json>(other_gpu),
                        std::optional<json>(json("garbage"))}) {
    const json report = build_capability_report(kIdentity, e, "t", "i", "v");
    EXPECT_FALSE(report.contains("proofs")) << report.dump();
    // The six are schema, worker_id, reported_at, producer_implementation, producer_version and
    // nodecaps; proofs would be the seventh.
    EXPECT_EQ(report.size(), 6u);
  }
}

TEST(CapabilityReport, SameInputsSerialiseToTheSameBytes) {
  // The same values added in another order, and without the token. nlohmann's json keeps object
  // keys sorted, so insertion order cannot reach the bytes.
  json reordered;
  reordered["gpu_uuid"] = "GPU-1";
  reordered["node_id"] = "n-1";
  reordered["worker_id"] = "w-1";
  json e2;
  e2["one_frame_smoke"] = {{"duration_ms", 42'000}, {"bounded", true}, {"result", "PASS"}};
  e2["render_device"] = "CUDA";
  e2["gpu_model"] = "NVIDIA GeForce RTX 4090";
  e2["gpu_uuid"] = "GPU-1";
  e2["blender_version"] = "4.1.1";
  const json a = build_capability_report(kIdentity, evidence(), "t", "i", "v");
  const json b = build_capability_report(reordered, e2, "t", "i", "v");
  EXPECT_EQ(compact_json_text(a), compact_json_text(b));
  EXPECT_EQ(json_sha256_hex(a), json_sha256_hex(b));
  EXPECT_EQ(json_sha256_hex(a), sha256_hex(a.dump()));
}

// ---- the publication record ----------------------------------------------------------

TEST(CapabilityPublication, RecordFromTheIdentity) {
  json identity = kIdentity;
  // The record takes gpu_uuid as it stands, blanks included.
  identity["gpu_uuid"] = " GPU-1 ";
  EXPECT_EQ(
      build_capability_publication(identity, "2030-01-01T00:00:00.000Z", std::string(64, 'f'), 1'900'000'000),
      (json{{"capability_published", true},
            {"worker_id", "w-1"},
            {"gpu_uuid", " GPU-1 "},
            {"verification_state", "VERIFIED"},
            {"reported_at", "2030-01-01T00:00:00.000Z"},
            {"report_sha256", std::string(64, 'f')},
            {"published_unix", 1'900'000'000}}));
  EXPECT_EQ(build_capability_publication(json{{"worker_id", 3}}, "t", "d", 1)["worker_id"], "");
}

TEST(CapabilityPublication, FreshnessAsATable) {
  constexpr std::uint64_t now = 2'000'000'000;
  struct Case {
    const char* name;
    json record;
    bool published;
    bool fresh;
  };
  // A null reported_at leaves the key out, so such a record has no second source for its time.
  auto rec = [](json published, json unix_time, json reported_at = nullptr) {
    json r{{"capability_published", std::move(published)}, {"published_unix", std::move(unix_time)}};
    if (!reported_at.is_null()) r["reported_at"] = std::move(reported_at);
    return r;
  };
  // The limit is 720 seconds, inclusive: an age of 720 is fresh, 721 is not, and a time ahead of
  // now is fresh too. capability_published must be the boolean true; otherwise the record is not
  // fresh, however recent its time.
  const std::vector<Case> cases = {
      {"now", rec(true, now), true, true},
      {"720 s old", rec(true, now - 720), true, true},
      {"721 s old", rec(true, now - 721), true, false},
      {"in the future", rec(true, now + 5'000), true, true},
      {"published false", rec(false, now), false, false},
      {"published as a text", rec("true", now), false, false},
      {"published missing", json{{"published_unix", now}}, false, false},
      {"no time", json{{"capability_published", true}}, true, false},
      {"time 0 falls back to reported_at", rec(true, 0, utc_text_from_unix(now - 100)), true, true},
      {"time 0, old reported_at", rec(true, 0, utc_text_from_unix(now - 721)), true, false},
      {"time 0 and nothing else", rec(true, 0), true, false},
      {"time as a text", rec(true, std::to_string(now)), true, false},
      {"not an object", json::array({true}), false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(capability_publication_published(&c.record), c.published);
    EXPECT_EQ(capability_publication_fresh(&c.record, now), c.fresh);
  }
  EXPECT_FALSE(capability_publication_published(nullptr));
  EXPECT_FALSE(capability_publication_fresh(nullptr, now));
}

}  // namespace
}  // namespace qfh
