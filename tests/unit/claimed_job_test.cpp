// A claimed job's ids and fencing token against credential material: each id in each form the guard
// knows, and the --claim-only summary that leaves a refused job's ids out.
#include "worker/claimed_job.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/secret_guard.h"
#include "core/worker_api.h"
#include "support/secret_scan.h"
#include "worker/claim.h"

namespace qfh::claimed_job_test {
namespace {

using json = nlohmann::json;

// Plants credential material in one id of a claimed job at a time and checks that it is caught.
// credential_forms() supplies the planted values, kIds the fields to plant them in, and kCleanJob
// the job that passes. The first test asks claimed_job_secret_id for the name of the offending
// field; the second sends the same jobs through claim_summary, which must refuse them without
// repeating any id.
const std::string kToken = std::string(worker_token_prefix()) + "Zq7s3t9W3m9a1b2c3d4e5f6g7h8i9jKLMN";
// The fencing token is a number, so the clean job also shows that an id which is no text passes.
const json kCleanJob{{"job_id", "job-00000001"},
                     {"attempt_id", "att-1"},
                     {"lease_id", "lease-1"},
                     {"fencing_token", 3},
                     {"renderer", "blender"}};
const char* const kIds[] = {"job_id", "attempt_id", "lease_id", "fencing_token"};

struct Form {
  std::string name;
  json value;
};

std::vector<Form> credential_forms() {
  return {{"the token", kToken},
          {"Bearer <token>", "Bearer " + kToken},
          {"the prefix", std::string(worker_token_prefix()) + "planted-0001"},
          {"the prefix in capitals", "QFHW_TEST_V1_PLANTED-0001"},
          {"base64 of the token", "id-" + test::base64_of(kToken)},
          {"the token's second half", "id-" + kToken.substr(kToken.size() / 2)},
          {"a secret marker", "authorization-1"},
          {"in an object", json{{"x", "Bearer " + kToken}}},
          {"an object with a token key", json{{"token", "f-1"}}}};
}

TEST(ClaimedJobSecretId, EachIdInEachFormIsNamed) {
  ASSERT_EQ(std::string(worker_token_prefix()), "qfhw_test_v1_");
  EXPECT_EQ(claimed_job_secret_id(kCleanJob, kToken), std::nullopt);
  // Ids that are absent are not reported; only a value that is there can be refused.
  EXPECT_EQ(claimed_job_secret_id(json{{"job_id", "job-00000001"}}, kToken), std::nullopt);
  EXPECT_EQ(claimed_job_secret_id(json("Bearer " + kToken), kToken), std::nullopt);  // no job object
  for (const char* key : kIds) {
    for (const Form& form : credential_forms()) {
      // A fresh copy each round leaves exactly one bad field, so the returned name has to be this
      // key and cannot stem from an earlier round.
      json job = kCleanJob;
      job[key] = form.value;
      EXPECT_EQ(claimed_job_secret_id(job, kToken), std::optional<std::string>(key))
          << key << " as " << form.name;
    }
  }
  // The markers hold without the token, its runs only with it.
  json job = kCleanJob;
  job["lease_id"] = "Bearer x";
  EXPECT_EQ(claimed_job_secret_id(job, ""), "lease_id");
  // Half of the token lacks the prefix and holds no marker, so it is recognised only by comparison
  // with the token itself. With an empty token there is nothing to compare.
  job["lease_id"] = "id-" + kToken.substr(kToken.size() / 2);
  EXPECT_EQ(claimed_job_secret_id(job, ""), std::nullopt);
}

TEST(ClaimSummary, AJobWhoseIdsCarryTheTokenIsSummedUpWithoutThem) {
  for (const char* key : kIds) {
    for (const Form& form : credential_forms()) {
      json job = kCleanJob;
      job[key] = form.value;
      ApiResponse answer;
      answer.status = 200;
      answer.json_body = json{{"job", job}};
      // The refused job is not an HTTP failure: http stays 200, while ok turns false and the ids
      // become null, the sound ones included.
      const json summary = claim_summary(answer, kToken);
      EXPECT_EQ(summary, (json{{"ok", false},
                               {"http", 200},
                               {"status", "claim_id_secret"},
                               {"onboarding_status", "available_idle"},
                               {"job_id", nullptr},
                               {"attempt_id", nullptr},
                               {"qualification_id", nullptr}}))
          << key << " as " << form.name;
      EXPECT_EQ(test::token_forms_in(summary.dump(), kToken), std::vector<std::string>()) << key;
    }
  }
  // The counterpart: an unaltered job gives its ids, so the nulls above come from the planted
  // value.
  ApiResponse clean;
  clean.status = 200;
  clean.json_body = json{{"job", kCleanJob}};
  const json summary = claim_summary(clean, kToken);
  EXPECT_EQ(summary["status"], "claimed");
  EXPECT_EQ(summary["job_id"], "job-00000001");
  EXPECT_EQ(summary["attempt_id"], "att-1");
}

}  // namespace
}  // namespace qfh::claimed_job_test
