// The readiness ladder: the first matching rung wins.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "availability/readiness.h"

namespace qfh {
namespace {

// Every fact in order: the ladder answers "available_idle".
ReadinessInputs ready() {
  // The cases below start from this and spoil what they are about. A default ReadinessInputs will
  // not do as a start, since it is not paired.
  ReadinessInputs in;
  in.paired = true;
  in.self_proof_ok = true;
  in.capability_published = true;
  in.available = true;
  in.gpu_present = true;
  in.runtime_ready = true;
  in.dependencies_ready = true;
  in.capability_fresh = true;
  in.credential_ok = true;
  in.disk_ok = true;
  in.not_shutting_down = true;
  in.fqual_ref = "fq-1";
  // The published, identity, current and evidence values are compared with one another by
  // different rungs, so they must agree here; changing one of them shows which rung reads it.
  in.published_worker_id = "w-1";
  in.published_gpu_uuid = "GPU-1";
  in.identity_worker_id = "w-1";
  in.identity_gpu_uuid = "GPU-1";
  in.current_gpu_uuid = "GPU-1";
  // This name carries a vendor prefix that the evidence name below lacks, and the two still count
  // as the same model. An exact comparison would turn the ready case into a changed GPU.
  in.current_gpu_model = "NVIDIA GeForce RTX 4090";
  in.evidence_gpu_uuid = "GPU-1";
  in.evidence_gpu_model = "GeForce RTX 4090";
  in.runtime_code = "runtime_ready";
  in.dependency_code = "ready";
  return in;
}

struct Case {
  std::string name;
  // Edits a ready input in place; a change that assigns a whole new value starts from the defaults
  // instead.
  std::function<void(ReadinessInputs&)> change;
  std::string_view want;
};

TEST(Readiness, LadderFirstMatchWins) {
  // The numbers in the table are the rungs in order. Rows named "before" spoil later rungs as
  // well, so they fail if two rungs trade places, which a row with a single fault could not show.
  const std::vector<Case> cases = {
      {"everything ready", [](ReadinessInputs&) {}, "available_idle"},
      // 1: pairing, whatever else the inputs say
      {"unpaired", [](ReadinessInputs& in) { in.paired = false; }, "unpaired"},
      {"pairing pending beats all",
       [](ReadinessInputs& in) {
         in = ReadinessInputs{};
         // Every other fact is at its default here, including paired, so this also puts pending
         // ahead of unpaired.
         in.pairing_pending = true;
       },
       "pairing_pending"},
      {"pending ignored once paired", [](ReadinessInputs& in) { in.pairing_pending = true; },
       "available_idle"},
      // 2: credential before the GPU
      {"credential refused", [](ReadinessInputs& in) { in.credential_ok = false; }, "re_pair_required"},
      {"credential before missing GPU",
       [](ReadinessInputs& in) {
         // Three rungs fail together, the credential, the restart and the GPU, and the credential
         // answers.
         in.credential_ok = false;
         in.gpu_present = false;
         in.restart_required = true;
       },
       "re_pair_required"},
      // 3
      {"restart", [](ReadinessInputs& in) { in.restart_required = true; }, "restart_required"},
      {"restart before missing GPU",
       [](ReadinessInputs& in) {
         in.restart_required = true;
         in.gpu_present = false;
       },
       "restart_required"},
      // 4
      {"no GPU", [](ReadinessInputs& in) { in.gpu_present = false; }, "blocked_dependency"},
      {"GPU uuid of spaces", [](ReadinessInputs& in) { in.current_gpu_uuid = "   "; }, "blocked_dependency"},
      {"missing GPU before qualification",
       [](ReadinessInputs& in) {
         // The missing qualification alone would give paired_unqualified at rung 7.
         in.gpu_present = false;
         in.fqual_ref = "";
       },
       "blocked_dependency"},
      // 5
      {"identity GPU differs", [](ReadinessInputs& in) { in.current_gpu_uuid = "GPU-2"; },
       "gpu_identity_changed_requalification_required"},
      {"identity GPU equal but for spaces, evidence equal too",
       [](ReadinessInputs& in) { in.identity_gpu_uuid = "  GPU-1 "; }, "qualified_capability_unpublished"},
      {"blank identity GPU skips step 5",
       [](ReadinessInputs& in) {
         // With no identity uuid there is nothing for step 5 to compare. The published uuid
         // "GPU-1" no longer equals the blank one, though, so the answer comes from rung 8. In the
         // row above, step 5 ignores the outer spaces but rung 8 does not, which gives the same
         // answer.
         in.identity_gpu_uuid = "";
         in.current_gpu_uuid = "GPU-1";
       },
       "qualified_capability_unpublished"},
      // 6
      {"evidence of another model", [](ReadinessInputs& in) { in.evidence_gpu_model = "RTX 4080"; },
       "gpu_identity_changed_requalification_required"},
      {"evidence uuid blank", [](ReadinessInputs& in) { in.evidence_gpu_uuid = ""; },
       "gpu_identity_changed_requalification_required"},
      {"step 6 skipped while the current model is blank",
       [](ReadinessInputs& in) {
         // A current model of spaces switches off the uuid half of step 6 too; the blank evidence
         // uuid would otherwise ask for requalification, as two rows above.
         in.current_gpu_model = " ";
         in.evidence_gpu_uuid = "";
       },
       "available_idle"},
      // 7: a qualification is needed for steps 5 and 6
      {"unqualified", [](ReadinessInputs& in) { in.fqual_ref = "  "; }, "paired_unqualified"},
      {"unqualified with another GPU",
       [](ReadinessInputs& in) {
         // Both GPU checks would object, "GPU-2" against "GPU-1" and a blank evidence uuid, but
         // without a qualification there is nothing to requalify.
         in.fqual_ref = "";
         in.current_gpu_uuid = "GPU-2";
         in.evidence_gpu_uuid = "";
       },
       "paired_unqualified"},
      // 8
      {"not published", [](ReadinessInputs& in) { in.capability_published = false; },
       "qualified_capability_unpublished"},
      {"published for another worker", [](ReadinessInputs& in) { in.published_worker_id = "w-2"; },
       "qualified_capability_unpublished"},
      {"published for another GPU", [](ReadinessInputs& in) { in.published_gpu_uuid = "GPU-9"; },
       "qualified_capability_unpublished"},
      {"self-proof fails", [](ReadinessInputs& in) { in.self_proof_ok = false; },
       "qualified_capability_unpublished"},
      {"unpublished before stale and unavailable",
       [](ReadinessInputs& in) {
         // Rungs 8, 9 and 10 all fail; an unpublished capability is reported ahead of its age or
         // the availability switch.
         in.self_proof_ok = false;
         in.capability_fresh = false;
         in.available = false;
       },
       "qualified_capability_unpublished"},
      // 9
      {"stale", [](ReadinessInputs& in) { in.capability_fresh = false; }, "capability_stale"},
      {"stale before unavailable",
       [](ReadinessInputs& in) {
         in.capability_fresh = false;
         in.available = false;
       },
       "capability_stale"},
      // 10
      {"availability off", [](ReadinessInputs& in) { in.available = false; }, "qualified_unavailable"},
      {"shutting down", [](ReadinessInputs& in) { in.not_shutting_down = false; }, "qualified_unavailable"},
      {"unavailable before disk and runtime",
       [](ReadinessInputs& in) {
         // Availability is off, so the disk, runtime and dependency faults stay unreported until
         // it is on again.
         in.available = false;
         in.disk_ok = false;
         in.runtime_ready = false;
         in.dependencies_ready = false;
       },
       "qualified_unavailable"},
      // 11
      {"disk", [](ReadinessInputs& in) { in.disk_ok = false; }, "insufficient_disk"},
      // 12
      {"runtime invalid",
       [](ReadinessInputs& in) {
         in.runtime_ready = false;
         in.runtime_code = "runtime_invalid";
         in.disk_ok = false;
       },
       "runtime_invalid"},
      {"runtime missing",
       [](ReadinessInputs& in) {
         // A code known to this rung is passed on as the answer.
         in.runtime_ready = false;
         in.runtime_code = "runtime_missing";
       },
       "runtime_missing"},
      {"runtime code says ready but flag not",
       [](ReadinessInputs& in) {
         // The flag outweighs the code: with the flag off, a code that says ready is not passed on
         // but becomes the general answer that the runtime still has to be prepared.
         in.runtime_ready = false;
         in.runtime_code = "runtime_ready";
       },
       "runtime_materialization_required"},
      {"runtime code empty",
       [](ReadinessInputs& in) {
         in.runtime_ready = false;
         in.runtime_code = "";
       },
       "runtime_materialization_required"},
      // 13
      {"dependency runtime_invalid",
       [](ReadinessInputs& in) {
         // The runtime flag stays true, so this answer can come only from the dependency code.
         in.dependencies_ready = false;
         in.dependency_code = "runtime_invalid";
       },
       "runtime_invalid"},
      {"dependency runtime_missing",
       [](ReadinessInputs& in) {
         in.dependencies_ready = false;
         in.dependency_code = "runtime_missing";
       },
       "runtime_missing"},
      {"dependency restart_required",
       [](ReadinessInputs& in) {
         // The restart flag itself is still off, so rung 3 is passed and the restart request
         // arrives through the dependency code.
         in.dependencies_ready = false;
         in.dependency_code = "restart_required";
       },
       "restart_required"},
      {"dependency materialisation",
       [](ReadinessInputs& in) {
         in.dependencies_ready = false;
         in.dependency_code = "runtime_materialization_required";
       },
       "runtime_materialization_required"},
      {"dependency blocked",
       [](ReadinessInputs& in) {
         in.dependencies_ready = false;
         in.dependency_code = "blocked_dependency";
       },
       "blocked_dependency"},
      {"dependency wsl_missing",
       [](ReadinessInputs& in) {
         // A code without an answer of its own here is folded into blocked_dependency and does not
         // reach the caller.
         in.dependencies_ready = false;
         in.dependency_code = "wsl_missing";
       },
       "blocked_dependency"},
      {"dependency code empty, runtime ready ignored",
       [](ReadinessInputs& in) {
         // An empty code falls back differently on the two rungs: blocked here, but
         // materialization required for the runtime.
         in.dependencies_ready = false;
         in.dependency_code = "";
       },
       "blocked_dependency"},
      {"dependency code compared exactly",
       [](ReadinessInputs& in) {
         // The leading space is not trimmed, so this is an unknown code, unlike the uuids and the
         // qualification, where spaces alone count as blank.
         in.dependencies_ready = false;
         in.dependency_code = " runtime_missing";
       },
       "blocked_dependency"},
  };
  for (const auto& c : cases) {
    // A fresh copy for each row, so one row's change cannot leak into the next.
    ReadinessInputs in = ready();
    c.change(in);
    EXPECT_EQ(classify_readiness(in), c.want) << c.name;
  }
}

TEST(Readiness, NeverAnswersThePendingRemovalCode) {
  // The pending-removal code is answered before the ladder runs; the ladder has no rung for it.
  ReadinessInputs in;
  EXPECT_NE(classify_readiness(in), kReadyRemovePendingRemoteRevoke);
  EXPECT_EQ(kReadyRemovePendingRemoteRevoke, "remove_pending_remote_revoke");
}

// The page's list of the onboarding statuses it knows: every readiness code, and the
// statuses the credential and the pairing tick give besides. A code added on one side only
// fails here.
TEST(ReadinessCodes, ThePageKnowsEveryCodeAndNoOther) {
  // The path is built from the source folder, so the test does not depend on the working
  // directory, but the source tree must be there when it runs.
  std::ifstream file(std::string(QFH_SOURCE_DIR) + "/ui/src/normalize.js");
  ASSERT_TRUE(file) << "ui/src/normalize.js";
  std::stringstream text;
  text << file.rdbuf();
  const std::string source = text.str();
  std::smatch list;
  // Matches the declaration as it is written and captures up to the first closing bracket.
  // Renaming or reformatting the list fails here and does not pass on an empty list. The match
  // keeps iterators into source, which therefore has to be a named string.
  ASSERT_TRUE(std::regex_search(source, list, std::regex(R"(KNOWN_ONBOARDING_STATUSES = Object\.freeze\(\[([^\]]*)\]\))")));
  std::set<std::string> page;
  // Copied into a string that outlives the loop, because the regex iterator walks over it in
  // place.
  const std::string items = list[1].str();
  // Sees only single-quoted names of lowercase letters and underscores; a code with a digit or
  // double quotes would look missing from the page.
  const std::regex quoted("'([a-z_]+)'");
  for (auto it = std::sregex_iterator(items.begin(), items.end(), quoted); it != std::sregex_iterator(); ++it)
    page.insert((*it)[1].str());

  std::set<std::string> node(kReadinessCodes.begin(), kReadinessCodes.end());
  // A set drops duplicates, so a smaller size gives away a repeated code that the comparison below
  // would not notice.
  EXPECT_EQ(node.size(), kReadinessCodes.size()) << "a readiness code is listed twice";
  for (const char* besides : {"credential_revoked", "pairing_expired", "pairing_offline"}) node.insert(besides);
  EXPECT_EQ(page, node);
}

}  // namespace
}  // namespace qfh
