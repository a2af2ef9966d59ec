// The last-job record built from a completion reply: receipt, verification and the
// amount earned, exact for every amount given in cents.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "capability/onboarding.h"
#include "core/secret_guard.h"

namespace qfh {
namespace {

// The usd_earned of the record built for job "job-0001"; nullopt when the key is absent.
std::optional<json> usd_of(const json& reply) {
  // Holds no value both for a refused record and for one without the key. The refusal is also
  // recorded as a test failure, so a case that expects no amount can't pass just because the whole
  // record was missing.
  const std::optional<json> record = build_last_job_record("job-0001", reply);
  if (!record) {
    ADD_FAILURE() << "no record for " << reply.dump();
    return std::nullopt;
  }
  // A key stored as JSON null would come back as a json value and not equal nullopt, so the tables
  // below require the key to be truly absent when no amount is found.
  if (!record->contains("usd_earned")) return std::nullopt;
  return record->at("usd_earned");
}

// Compares the complete object, so an added or missing key fails too. Blanks and the tab around
// the job id and the blanks around the receipt id are gone, the state "VERIFIED" alone makes the
// receipt verified, and 1234 cents become the text "12.34", not a number.
TEST(Earnings, ReceiptObjectTrimmedVerifiedAndCents) {
  const json reply = json::parse(R"({"receipt": {"id": " r1 ", "verification_state": "VERIFIED"},
                                     "earned_cents": 1234})");
  EXPECT_EQ(build_last_job_record("  job-0001\t", reply), json({{"schema", "quibb.framehopper-last-job.v1"},
                                                                {"job_id", "job-0001"},
                                                                {"receipt_id", "r1"},
                                                                {"receipt_verified", true},
                                                                {"usd_earned", "12.34"}}));
}

// Cents keys are searched before dollar keys, and a cents value that is negative, fractional, a
// text, a boolean or null passes the search on to the next key. Dollar keys are stricter: a
// negative usd_earned ends the search with no amount, while a text there still lets earned_usd be
// read.
TEST(Earnings, AmountTable) {
  struct Case {
    const char* name;
    const char* reply;  // JSON text, parsed as the service's body would be
    // No value means the key must be absent; an amount of zero is different and is written as
    // "0.00".
    std::optional<std::string> usd;
  };
  // 9007199254740993 is 2^53 + 1, which a double can't hold: it would round to ...992 and the
  // cents would end in .92, so the expected .93 needs integer arithmetic. The 30-digit amount
  // doesn't fit in 64 bits, so the parser makes it a floating-point number and it fails as an
  // integer, just as 1234.0 does.
  const std::vector<Case> cases = {
      {"cents", R"({"earned_cents": 1234})", "12.34"},
      {"seven cents", R"({"earned_cents": 7})", "0.07"},
      {"whole dollars in cents", R"({"earned_cents": 250})", "2.50"},
      {"zero cents", R"({"earned_cents": 0})", "0.00"},
      {"a negative key moves on", R"({"earned_cents": -5, "worker_earned_cents": 7})", "0.07"},
      {"the first usable key wins", R"({"provider_balance_cents": 250, "earned_cents": 99})", "2.50"},
      {"above 2^53 keeps every digit", R"({"earned_cents": 9007199254740993})", "90071992547409.93"},
      {"the largest unsigned amount", R"({"earned_cents": 18446744073709551615})", "184467440737095516.15"},
      {"beyond 64 bits is no integer", R"({"earned_cents": 100000000000000000000000000000})", std::nullopt},
      {"a fraction moves on", R"({"earned_cents": 12.5, "worker_earned_cents": 3})", "0.03"},
      {"a written-out fraction is no integer", R"({"earned_cents": 1234.0})", std::nullopt},
      {"texts and booleans move on", R"({"provider_balance_cents": "700", "earned_cents": true,
                                          "worker_earned_cents": null, "usd_earned": 1.2})",
       "1.20"},
      {"dollars rounded to two places", R"({"usd_earned": 3.456})", "3.46"},
      {"dollars rounded down", R"({"usd_earned": 3.454})", "3.45"},
      {"less than a cent", R"({"usd_earned": 0.004})", "0.00"},
      {"whole dollars", R"({"usd_earned": 12})", "12.00"},
      {"whole dollars above 2^53", R"({"usd_earned": 9007199254740993})", "9007199254740993.00"},
      {"huge dollars stay fixed-point", R"({"usd_earned": 1e21})", "1000000000000000000000.00"},
      {"a negative first dollar key ends the search", R"({"usd_earned": -1, "earned_usd": 2})", std::nullopt},
      {"a negative fraction ends it too", R"({"usd_earned": -0.01, "earned_usd": 2})", std::nullopt},
      {"negative zero is zero", R"({"usd_earned": -0.0})", "0.00"},
      {"a dollar text gives way to earned_usd", R"({"usd_earned": "12.34", "earned_usd": 1.5})", "1.50"},
      {"earned_usd alone", R"({"earned_usd": 0.5})", "0.50"},
      {"a negative earned_usd", R"({"earned_usd": -3})", std::nullopt},
      {"a dollar text alone", R"({"usd_earned": "12.34"})", std::nullopt},
      {"cents before dollars", R"({"usd_earned": 9.99, "worker_earned_cents": 1})", "0.01"},
      {"no amount at all", R"({"receipt_id": "r1"})", std::nullopt},
      {"an empty reply", R"({})", std::nullopt},
      {"a reply that is no object", R"([1, 2])", std::nullopt},
  };
  // Parsing from text lets the spelling decide the number's type: 1234 arrives as an integer,
  // 1234.0 as a floating-point value.
  for (const auto& c : cases) EXPECT_EQ(usd_of(json::parse(c.reply)), c.usd) << c.name;
}

// JSON text has no spelling for NaN or infinity, so these replies are built as values and not
// parsed.
TEST(Earnings, NonFiniteDollarsEndTheSearch) {
  for (double bad : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                     -std::numeric_limits<double>::infinity()}) {
    // The 2 in earned_usd would give "2.00" if the search went on, so an absent amount shows that
    // it stopped at usd_earned.
    EXPECT_EQ(usd_of(json{{"usd_earned", bad}, {"earned_usd", 2}}), std::nullopt) << bad;
  }
  // The largest double is about 1.8e308, which has 309 digits before the point; the point and two
  // decimals add 3, so 312 characters show that nothing was cut and no exponent was used.
  EXPECT_EQ(usd_of(json{{"earned_usd", std::numeric_limits<double>::max()}})->get<std::string>().size(),
            309u + 3u);
}

// A receipt counts as verified only when a usable id was found, whatever the flags say. A
// top-level id that is a text is final even when blank, so the object's "r11" isn't used; a number
// there isn't a text and gives way to the object's id.
TEST(Earnings, ReceiptTable) {
  struct Case {
    const char* name;
    const char* reply;
    // A nullptr here becomes JSON null: a record without a receipt id still carries the key.
    json receipt_id;
    bool verified;
  };
  const std::vector<Case> cases = {
      {"verified without a receipt id", R"({"verified": true, "receipt_verified": true})", nullptr, false},
      {"a top-level id and flag", R"({"receipt_id": " r5 ", "verified": true})", "r5", true},
      {"receipt_verified", R"({"receipt_id": "r6", "receipt_verified": true})", "r6", true},
      {"a text flag is no flag", R"({"receipt_id": "r7", "receipt_verified": "true"})", "r7", false},
      {"the receipt object's flag", R"({"receipt": {"id": "r8", "verified": true}})", "r8", true},
      {"verification state compares exactly",
       R"({"receipt": {"id": "r9", "verification_state": "verified"}})", "r9", false},
      {"a top-level flag for the object's id", R"({"receipt": {"id": "r10"}, "receipt_verified": true})",
       "r10", true},
      {"a blank top-level id wins over the object", R"({"receipt_id": "  ", "receipt": {"id": "r11",
                                                       "verified": true}})",
       nullptr, false},
      {"a numeric top-level id gives way", R"({"receipt_id": 5, "receipt": {"id": "r12"}})", "r12", false},
      {"a numeric object id is none", R"({"receipt": {"id": 12, "verified": true}})", nullptr, false},
      {"a receipt that is no object", R"({"receipt": "r13", "verified": true})", nullptr, false},
      {"an unverified receipt", R"({"receipt_id": "r14"})", "r14", false},
  };
  for (const auto& c : cases) {
    const std::optional<json> record = build_last_job_record("job-0001", json::parse(c.reply));
    // Stops the test here, because the next two lines dereference the record.
    ASSERT_TRUE(record) << c.name;
    // at() throws on a missing key, so a null receipt id has to be stored, not left out.
    EXPECT_EQ(record->at("receipt_id"), c.receipt_id) << c.name;
    EXPECT_EQ(record->at("receipt_verified"), c.verified) << c.name;
  }
}

// The amount in this reply is valid, so the first three refusals can come only from the job id.
TEST(Earnings, NoRecordForABlankJobIdOrSecretMaterial) {
  const json reply{{"earned_cents", 1234}};
  EXPECT_EQ(build_last_job_record("", reply), std::nullopt);
  // U+00A0, the no-break space, counts as blank along with the space and the tab, so nothing is
  // left of this id after trimming.
  EXPECT_EQ(build_last_job_record(" \t\u00a0", reply), std::nullopt);
  EXPECT_EQ(build_last_job_record("Bearer abcdef", reply), std::nullopt);
  // Lower case here and a capital in the job id above: both spellings are refused, and the check
  // covers the receipt id as well as the job id.
  EXPECT_EQ(build_last_job_record("job-0001", json{{"receipt_id", "bearer x"}}), std::nullopt);
  EXPECT_EQ(
      build_last_job_record("job-0001", json{{"receipt_id", std::string(worker_token_prefix()) + "abc"}}),
      std::nullopt);
  // The bare word, with no blank and value after it, is an ordinary receipt id, so the check must
  // not match on "bearer" alone.
  EXPECT_TRUE(build_last_job_record("job-0001", json{{"receipt_id", "bearer"}}));
}

}  // namespace
}  // namespace qfh
