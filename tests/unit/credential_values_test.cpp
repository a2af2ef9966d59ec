// What the node takes from the service into its identity: the header-value and time
// checks, and the pickup, renewal and status rules built on them; and the guard that
// keeps credential material out of echoed reply texts.
#include <gtest/gtest.h>

#include <deque>
#include <nlohmann/json.hpp>

#include "base/time_text.h"
#include "core/secret_guard.h"
#include "identity/binding.h"
#include "identity/record.h"
#include "identity/renewal.h"
#include "support/secret_scan.h"
#include "support/test_env.h"

namespace qfh::credential_values_test {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::write_file;

// A one-byte string holding NUL. Joining it as a std::string keeps the bytes after it, where a C
// string literal would end at the NUL: "a" + kNul + "b" has 3 bytes.
const std::string kNul(1, '\0');
// Plain letters throughout, so a refusal can come from the length alone: 10,485,760 bytes against
// a limit of 4096.
const std::string k10MiB(10 * 1024 * 1024, 'a');

// The limit counts bytes and is inclusive: 4096 pass, 4097 do not. Empty text, the control bytes
// below the blank, tab included, and DEL (0x7f) are refused, while bytes from 0x80 up pass.
TEST(HeaderTextSendable, PrintableUpToFourKiB) {
  struct Case {
    std::string text;
    bool sendable;
  };
  const std::vector<Case> cases = {
      {"qfhw_test_v1_abc", true},
      {"a b ~!", true},
      {"Gr\xC3\xBC\xC3\x9F", true},  // UTF-8 is not a control byte
      {std::string(4096, 'x'), true},
      {std::string(4097, 'x'), false},
      {k10MiB, false},
      {"", false},
      {"a\r\nb", false},
      {"a\rb", false},
      {"a\nb", false},
      {"a" + kNul + "b", false},
      {"a\tb", false},
      {"a\x7f", false},
      {"\x01", false},
  };
  // The shown text is cut to 40 bytes so that a failure of the 10 MiB case does not flood the log.
  for (const Case& c : cases) EXPECT_EQ(header_text_sendable(c.text), c.sendable) << c.text.substr(0, 40);
}

// Stricter than parse_utc_timestamp, which takes a time without a zone and lets 31 February run
// over. Here the day must exist in its month, so 29 February passes in 2028 and fails in 2030. T
// and Z may be lower case, a fraction needs at least one digit, an offset needs its colon and an
// hour below 24, and blanks around the text are not trimmed.
TEST(Rfc3339TimeText, DateTimesWithAZone) {
  struct Case {
    std::string text;
    bool valid;
  };
  const std::vector<Case> cases = {
      {"2030-01-02T03:04:05Z", true},
      {"2030-01-02T03:04:05.123Z", true},
      {"2030-01-02t03:04:05z", true},
      {"2030-01-02T03:04:05+02:00", true},
      {"2030-01-02T03:04:05.5-11:30", true},
      {"2028-02-29T00:00:00Z", true},
      {"2030-12-31T23:59:60Z", true},  // a leap second
      {"2030-02-29T00:00:00Z", false},
      {"2030-04-31T00:00:00Z", false},
      {"2030-13-01T00:00:00Z", false},
      {"2030-00-01T00:00:00Z", false},
      {"2030-01-02T24:00:00Z", false},
      {"2030-01-02T03:60:00Z", false},
      {"2030-01-02T03:04:05", false},  // no zone
      {"2030-01-02 03:04:05Z", false},
      {"2030-01-02T03:04:05.Z", false},
      {"2030-01-02T03:04:05Z ", false},
      {" 2030-01-02T03:04:05Z", false},
      {"2030-01-02T03:04:05+0200", false},
      {"2030-01-02T03:04:05+24:00", false},
      {"2030-1-02T03:04:05Z", false},
      {"{\"x\":1}", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(rfc3339_time_text(c.text), c.valid) << c.text;
}

// The result is the key, not the value, so a caller can report it without repeating what may be a
// credential.
TEST(UnstorableIdentityKey, NamesTheFirstValueThatMayNotBeStored) {
  const json good{{"token", "tok"},
                  {"worker_id", "w-1"},
                  {"node_id", "n-1"},
                  {"credential_id", "cred-1"},
                  {"expires_at", "2030-01-02T03:04:05.000Z"},
                  {"fqual_ref", "fq-1"},
                  {"scopes", json::array({"\r\n"})}};  // not a header value: not looked at
  EXPECT_EQ(unstorable_identity_key(good), std::nullopt);
  // A missing key is no fault here; the function judges the values that are present.
  EXPECT_EQ(unstorable_identity_key(json::object()), std::nullopt);

  struct Case {
    const char* key;
    json value;
    std::optional<std::string> bad;
  };
  // The rules differ by key. The token must be a string fit for a header. credential_id may also
  // be a number or null, but not an array. expires_at may be null or a zoned time from 1970 on,
  // and a bare number of seconds is refused.
  const std::vector<Case> cases = {
      {"token", "a\r\nb", "token"},
      {"token", "a" + kNul, "token"},
      {"token", k10MiB, "token"},
      {"token", 5, "token"},
      {"worker_id", "w\r\n1", "worker_id"},
      {"node_id", "n\n", "node_id"},
      {"fqual_ref", std::string(8 * 1024 * 1024, 'q'), "fqual_ref"},
      {"credential_id", "c\r\n", "credential_id"},
      {"credential_id", 7, std::nullopt},
      {"credential_id", nullptr, std::nullopt},
      {"credential_id", json::array({"c"}), "credential_id"},
      {"expires_at", nullptr, std::nullopt},
      {"expires_at", json{{"x", 1}}, "expires_at"},
      {"expires_at", 1'900'000'000, "expires_at"},
      {"expires_at", "soon", "expires_at"},
      {"expires_at", "1960-01-01T00:00:00Z", "expires_at"},  // a form the node cannot read back
      {"expires_at", "2030-01-02T03:04:05+01:00", std::nullopt},
  };
  for (const Case& c : cases) {
    // Each case changes one value of a sound record, so the key returned must be the one just set.
    json record = good;
    record[c.key] = c.value;
    EXPECT_EQ(unstorable_identity_key(record), c.bad) << c.key << " " << c.value.dump().substr(0, 40);
  }
}

// The code tells which side was at fault: a bad token, credential id or expiry gives
// pickup_credential_invalid, and a bad worker or node id gives pickup_worker_invalid.
TEST(IdentityFromPickup, RefusesValuesThatCannotBeSentOrRead) {
  struct Case {
    const char* name;
    json pickup;
    std::string code;
  };
  const auto with = [](json credential, json top = json::object()) {
    json pickup{{"credential", std::move(credential)}, {"worker_id", "w-1"}};
    // update overwrites keys that exist already, so a case with its own worker_id replaces the
    // default "w-1", and a case with node_id adds to it.
    pickup.update(top);
    return pickup;
  };
  const std::vector<Case> cases = {
      {"crlf_token", with({{"token", "tok\r\nX-Evil: 1"}}), "pickup_credential_invalid"},
      {"lf_token", with({{"token", "tok\nmore"}}), "pickup_credential_invalid"},
      {"nul_token", with({{"token", "tok" + kNul + "more"}}), "pickup_credential_invalid"},
      {"ten_mib_token", with({{"token", k10MiB}}), "pickup_credential_invalid"},
      {"crlf_worker_id", with({{"token", "tok"}}, {{"worker_id", "w\r\n1"}}), "pickup_worker_invalid"},
      {"crlf_node_id", with({{"token", "tok"}}, {{"node_id", "n\r\n1"}}), "pickup_worker_invalid"},
      {"crlf_credential_id", with({{"token", "tok"}, {"credential_id", "c\r\n"}}), "pickup_credential_invalid"},
      {"garbage_expiry", with({{"token", "tok"}, {"expires_at", {{"x", 1}}}}), "pickup_credential_invalid"},
  };
  for (const Case& c : cases) {
    auto identity = identity_from_pickup(c.pickup);
    // Fatal on purpose: error() may be read only when there is no identity.
    ASSERT_FALSE(identity) << c.name;
    EXPECT_EQ(identity.error(), c.code) << c.name;
  }
  // A token with blanks around it is trimmed first, as before.
  auto trimmed = identity_from_pickup(with({{"token", "  tok\r\n"}}));
  // Trimming comes before the header check. The line break at the end of "  tok\r\n" goes with the
  // blanks, while one inside the token, as in the cases above, is refused.
  ASSERT_TRUE(trimmed) << trimmed.error();
  EXPECT_EQ((*trimmed)["token"], "tok");
}

// A display that carries a credential marker counts as absent, both when it is chosen from a
// pickup and when it is read back from a stored identity.
TEST(AccountDisplay, CredentialMaterialIsRefusedAtEveryLevel) {
  const std::string bearer = "Bearer " + std::string(worker_token_prefix()) + "secret";
  EXPECT_EQ(account_display_from_identity({{"account", {{"account_display_name", bearer}}}}), std::nullopt);
  EXPECT_EQ(account_display_from_identity({{"account", {{"owner_display_name", "Authorization: x"}}}}),
            std::nullopt);
  // The next key is still tried.
  EXPECT_EQ(account_display_from_identity(
                {{"account", {{"account_display_name", bearer}}}, {"owner_display_name", "Ada"}}),
            "Ada");
  // A display stored before the guard is not shown either.
  EXPECT_EQ(identity_display_text({{"account_display", bearer}}), std::nullopt);
  EXPECT_EQ(identity_display_text({{"account_display", "Ada"}}), "Ada");
}

TEST(RedactSecretTexts, TextsCarryingTheCredentialAreDropped) {
  // With no known prefix or marker in it, this token can be recognised only by comparing texts
  // with the token passed in.
  const std::string token = "Zq7secretW3m9";  // no prefix: found by its own bytes
  struct Case {
    json value;
    json expected;
  };
  // A text that carries the credential becomes null in its place, so its key and its neighbours
  // stay. A member whose key carries the credential is removed whole, and so is one named "token",
  // even with a harmless value. Numbers and booleans pass through, and the same rules hold inside
  // nested lists and for a bare text at the top.
  const std::vector<Case> cases = {
      {{{"error", "Bearer " + token}}, {{"error", nullptr}}},
      {{{"error", "your key " + token + " is bad"}}, {{"error", nullptr}}},
      {{{"error", "boom"}, {"code", 7}}, {{"error", "boom"}, {"code", 7}}},
      {{{"detail", {{"list", {"ok", "authorization: x", 3}}}}}, {{"detail", {{"list", {"ok", nullptr, 3}}}}}},
      {{{token, 1}, {"token", "x"}, {"keep", true}}, {{"keep", true}}},
      {{{"id", std::string(worker_token_prefix()) + "other"}}, {{"id", nullptr}}},
      {json("Bearer x"), json(nullptr)},
      {json::array({"fine"}), json::array({"fine"})},
      {json(12), json(12)},
  };
  for (const Case& c : cases) {
    const json out = redact_secret_texts(c.value, token);
    EXPECT_EQ(out, c.expected) << c.value.dump();
    // Searching the rendered output covers keys as well as values, at whatever depth they stand.
    EXPECT_EQ(out.dump().find(token), std::string::npos);
  }
  // Without a token only the markers count.
  EXPECT_EQ(redact_secret_texts({{"e", token}}, ""), (json{{"e", token}}));
}

// Its std base64 holds "+" and "/" at some offsets, so the URL alphabet differs.
const std::string kGuardToken = "qfhw_test_v1_Zq7~s>cr?3t9W3m9a1b2c3d4e5f6g7h8i9j";

// Base64 turns three bytes into four characters, so the same token encodes to three different
// texts depending on how many bytes stand before it. That is why offsets 0, 1 and 2 are tried
// separately.
TEST(TextCarriesSecret, EveryEncodedFormOfTheTokenIsCaught) {
  const std::string& t = kGuardToken;
  // The token without its prefix, so that a match has to come from the token's own bytes and not
  // from the prefix marker.
  const std::string random = t.substr(worker_token_prefix().size());
  struct Case {
    std::string label, text;
    bool carries;
  };
  // A run of half the token is enough: 24 of its 48 characters are caught, 18 are not. Encodings
  // may cover part of the text or be stacked, as base64 inside percent-encoding is. Ordinary text
  // in the same encodings, and an escape that is cut short, must pass.
  const std::vector<Case> cases = {
      {"base64", "seen " + test::base64_of(t) + " here", true},
      {"base64 at offset 1", test::base64_of("x" + t), true},
      {"base64 at offset 2", test::base64_of("xy" + t), true},
      {"base64 of the header", test::base64_of("Bearer " + t), true},
      {"base64, URL alphabet", test::base64_of("xy" + t, true), true},
      {"base64 without the prefix", test::base64_of(random), true},
      {"percent-encoded", "k=" + test::percent_of(t), true},
      {"percent-encoded, lower case", test::percent_of(t, true), true},
      {"percent-encoded in part", random.substr(0, 10) + test::percent_of(random.substr(10)), true},
      {"u-escaped", "\"" + test::u_escaped_of(t) + "\"", true},
      {"u-escaped, random part only", test::u_escaped_of(random), true},
      {"base64, then percent-encoded", test::percent_of(test::base64_of("xy" + t)), true},
      {"half the token", "id " + t.substr(t.size() / 2), true},
      {"the first half, no prefix marker", random.substr(0, t.size() / 2 + 1), true},
      {"less than half", "id " + random.substr(0, 18), false},
      {"unrelated base64", test::base64_of("a plain reply text of some length"), false},
      {"percent-encoded other text", test::percent_of("nothing secret here at all"), false},
      {"a stray escape", "100% done \\u12 ok", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(text_carries_secret(c.text, t), c.carries) << c.label << ": " << c.text;
}

TEST(RedactSecretTexts, ATokenSplitAcrossFieldsDropsTheEcho) {
  const std::string& t = kGuardToken;
  const std::string random = t.substr(worker_token_prefix().size());
  // Two pieces of this length and a remainder join to the random part again when read in document
  // order, through a nested object and an array.
  const std::size_t third = random.size() / 3;
  // Each piece is shorter than half the token, and none carries the prefix.
  const json split{{"a", random.substr(0, third)},
                   {"b", {{"c", random.substr(third, third)}}},
                   {"d", json::array({random.substr(2 * third)})},
                   {"n", 4}};
  // A split token cannot be pinned to one field, so the echo is emptied whole, the harmless number
  // included. An object becomes an empty object and an array an empty array.
  EXPECT_EQ(redact_secret_texts(split, t), json::object());
  const std::size_t half = random.size() / 2;
  EXPECT_EQ(redact_secret_texts(json::array({random.substr(0, half), random.substr(half)}), t), json::array());
  // Pieces that do not join into it stay.
  const json apart{{"a", random.substr(0, third)}, {"b", "status ok"}};
  // The first third alone is too short to count, and "status ok" does not continue it, so the
  // value comes back unchanged.
  EXPECT_EQ(redact_secret_texts(apart, t), apart);
}

// Two texts holding a run of the token across the end of one and the start of the
// other drop the echo, whatever the keys, the order and what stands between.
TEST(RedactSecretTexts, ATokenSplitInTwoDropsTheEchoWhateverTheKeys) {
  const std::string& t = kGuardToken;  // 48 characters: a run is 24
  const std::string random = t.substr(worker_token_prefix().size());
  // Half of 48 characters: 24 in a row are what counts as carrying the token.
  const std::size_t run = t.size() / 2;
  // These two checks guard the test data. The random part must be long enough to hold a run, while
  // the larger of its two halves must be shorter than one. Otherwise a half would be caught by
  // itself and the join would go untested.
  ASSERT_GE(random.size(), run);
  ASSERT_LT(random.size() - random.size() / 2, run);
  for (const auto& [label, body] : test::split_token_bodies(random)) {
    EXPECT_EQ(redact_secret_texts(body, t), json::object()) << label << ": " << body.dump();
    // The same body one level deeper: the outer array is emptied, not just the object inside it.
    EXPECT_EQ(redact_secret_texts(json::array({body}), t), json::array()) << label;
  }
  // 12 and 12 characters that follow each other in the token, together exactly one run of 24.
  const std::string head = random.substr(0, 12), tail = random.substr(12, run - 12);
  struct Case {
    std::string label;
    json value;
    bool dropped;
  };
  // Keys count as texts just like values. The join needs 24 characters without a gap: 12 + 11
  // falls one short, and leaving out the first byte of the tail breaks the sequence, so both of
  // those values are kept. Other words may stand before the head or after the tail, but not
  // between them.
  const std::vector<Case> cases = {
      {"exactly a run, keys reversed", {{"error", head}, {"detail", tail}}, true},
      {"exactly a run, both keys", {{head, 1}, {"x", {{tail, 2}}}}, true},
      {"a byte short of a run", {{"error", head}, {"detail", tail.substr(0, tail.size() - 1)}}, false},
      {"a byte missing between", {{"error", head}, {"detail", tail.substr(1)}}, false},
      // One text's own end and start are no join: only two texts make one.
      {"one text, its end before its start", {{"e", tail + " and " + head}}, false},
      {"that text twice", {{"e", tail + " and " + head}, {"f", tail + " and " + head}}, true},
      {"halves around other words", {{"error", "see: " + head}, {"detail", tail + " (retry)"}}, true},
  };
  for (const Case& c : cases) {
    const json out = redact_secret_texts(c.value, t);
    // A kept value must come back equal to the input, so a near miss may not be blanked in part
    // either.
    EXPECT_EQ(out, c.dropped ? json::object() : c.value) << c.label << ": " << c.value.dump();
  }
}

TEST(BindQualification, AnIdThatCarriesTheTokenIsNotBound) {
  test::TempDir dir;
  const fs::path file = dir / "worker-identity.json";
  const std::string& t = kGuardToken;
  const std::string stored = json{{"token", t}, {"worker_id", "w"}}.dump(2);
  write_file(file, stored);
  // The piece from position 20 on has 28 characters and counts as a run of the token. The word
  // "authorization" is refused as a marker although it holds nothing of the token.
  for (const std::string& id :
       {"Bearer " + t, t, "fq-" + test::base64_of(t), "fq-" + t.substr(20), std::string("authorization")}) {
    const Status bound = identity_bind_qualification(file, id);
    ASSERT_FALSE(bound) << id;
    EXPECT_EQ(bound.error(), "qualification_id_secret") << id;
    // A refusal leaves the file byte for byte as it was.
    EXPECT_EQ(read_file(file), stored);
  }
  // From position 30 on there are 18 characters, fewer than the 24 that make a run, so this id is
  // bound.
  ASSERT_TRUE(identity_bind_qualification(file, "fq-" + t.substr(30)));
}

TEST(IdentityFromPickup, AWorkerIdThatCarriesTheTokenIsNotKept) {
  const std::string& t = kGuardToken;
  // The third form holds the prefix and nothing else of the token; the prefix alone is enough for
  // a refusal.
  const std::vector<std::pair<std::string, std::string>> forms = {
      {"the token", t},
      {"Bearer <token>", "Bearer " + t},
      {"the prefix", std::string(worker_token_prefix()) + "w-1"},
      {"base64 of the token", "w-" + test::base64_of(t)}};
  for (const auto& [form, id] : forms) {
    for (const char* key : {"worker_id", "node_id"}) {
      // At the top level and inside the credential alike.
      for (const bool top : {true, false}) {
        // The token arrives with blanks around it and the ids hold it without them; they are
        // refused all the same.
        json credential{{"token", "  " + t + " "}};
        json pickup{{"worker_id", "w-1"}};
        (top ? pickup : credential)[key] = id;
        pickup["credential"] = credential;
        // With the default "w-1" gone from the top level, the worker id can come only from the
        // credential, which is the place under test.
        if (!top && std::string(key) == "worker_id") pickup.erase("worker_id");
        auto identity = identity_from_pickup(pickup);
        ASSERT_FALSE(identity) << key << " as " << form << (top ? " (top)" : " (credential)");
        // A separate code from pickup_worker_invalid, which stands for an id that cannot be sent
        // in a header.
        EXPECT_EQ(identity.error(), "pickup_worker_id_secret") << key << " as " << form;
      }
    }
  }
  auto clean = identity_from_pickup({{"credential", {{"token", t}}}, {"worker_id", "w-1"}, {"node_id", "n-1"}});
  ASSERT_TRUE(clean) << clean.error();
  EXPECT_EQ((*clean)["worker_id"], "w-1");
}

// The credential id and the display are echoed in replies like the ids: a pickup whose
// credential id or chosen display carries the credential is refused as a worker id is.
TEST(IdentityFromPickup, ACredentialIdOrDisplayThatCarriesTheTokenIsNotKept) {
  const std::string& t = kGuardToken;
  // Needed for the display case: a display with the known prefix or "Bearer" is passed over for
  // the next one, so only a token without such a marker gets as far as being chosen and then
  // refused.
  const std::string plain = "plain-token-without-prefix";
  struct Case {
    std::string name;
    std::string token;
    json credential_id;  // null: none sent
    json display;        // null: none sent
  };
  const std::vector<Case> cases = {
      {"credential id: the token", t, t, nullptr},
      {"credential id: Bearer <token>", t, "Bearer " + t, nullptr},
      {"credential id: the prefix", t, std::string(worker_token_prefix()) + "cred-1", nullptr},
      {"credential id: the token's second half", t, "cred-" + t.substr(t.size() / 2), nullptr},
      {"credential id: base64 of the token", t, "cred-" + test::base64_of(t), nullptr},
      {"credential id: a secret marker", t, "authorization-1", nullptr},
      {"display: the token", plain, nullptr, "x " + plain},
      {"display: the token's second half", t, nullptr, "Ada " + t.substr(t.size() / 2)},
      {"display: base64 of the token", t, nullptr, "Ada " + test::base64_of(t)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json credential{{"token", c.token}};
    if (!c.credential_id.is_null()) credential["credential_id"] = c.credential_id;
    json pickup{{"credential", credential}, {"worker_id", "w-1"}};
    if (!c.display.is_null()) pickup["account_display_name"] = c.display;
    auto identity = identity_from_pickup(pickup);
    // Not fatal, so the remaining cases still run. The dump is evaluated only when the expectation
    // fails, which is when there is an identity to show.
    EXPECT_FALSE(identity) << identity->dump();
    if (!identity) EXPECT_EQ(identity.error(), "pickup_worker_id_secret");
  }
  // A display that looks like a credential is passed over for the next; a short run is no run.
  auto clean = identity_from_pickup({{"credential", {{"token", t}, {"credential_id", "cred-" + t.substr(30)}}},
                                     {"worker_id", "w-1"},
                                     {"account_display_name", "Bearer " + t},
                                     {"owner_display_name", "Ada " + t.substr(30)}});
  // The first display holds "Bearer" and is skipped without failing the pickup. The credential id
  // and the second display carry 18 characters of the token, too few for a run, and are kept as
  // sent.
  ASSERT_TRUE(clean) << clean.error();
  EXPECT_EQ((*clean)["credential_id"], "cred-" + t.substr(30));
  EXPECT_EQ((*clean)["account_display"], "Ada " + t.substr(30));
}

// These ids hold nothing secret but cannot go into a header, being too long or holding control
// bytes. Their code differs from qualification_id_secret, and the stored file is again untouched.
TEST(BindQualification, AnIdThatCannotBeSentIsNotBound) {
  test::TempDir dir;
  const fs::path file = dir / "worker-identity.json";
  const std::string stored = json{{"token", "t"}, {"worker_id", "w"}}.dump(2);
  write_file(file, stored);
  for (const std::string& id : {std::string(8 * 1024 * 1024, 'q'), std::string("fq\r\n1"), "fq" + kNul}) {
    const Status bound = identity_bind_qualification(file, id);
    ASSERT_FALSE(bound);
    EXPECT_EQ(bound.error(), "qualification_id_invalid");
    EXPECT_EQ(read_file(file), stored);
  }
  ASSERT_TRUE(identity_bind_qualification(file, "fq-1"));
  EXPECT_EQ(json::parse(read_file(file))["fqual_ref"], "fq-1");
}

// ---- the stored identity against the answers to its requests ---------------------

constexpr std::uint64_t kNow = 1'900'000'000;

// A folder with a stored identity, and the means to act as a caller whose own copy may be older
// than that file. The tests set the two apart to see which token an answer is held against.
class StoredCredential : public ::testing::Test {
 protected:
  test::TempDir dir;
  WriteErrors went_on;
  fs::path identity_file() const { return dir / "worker-identity.json"; }
  fs::path status_file() const { return dir / "credential-status.json"; }
  fs::path renew_state_file() const { return dir / "credential-renew-state.json"; }

  // The default expiry, one hour after kNow, is close enough for a renewal to be due; tests that
  // want one not yet due pass a later time.
  json identity(const std::string& token, std::uint64_t expires = kNow + 3600) const {
    return json{{"token", token},
                {"worker_id", "wk_1"},
                {"node_id", "wk_1"},
                {"credential_id", "cred_1"},
                {"expires_at", utc_text_from_unix(expires)}};
  }
  // Returns the exact text written, so a test can show later that the file was not rewritten, not
  // even with equal content.
  std::string store(const json& id) {
    write_file(identity_file(), id.dump(2));
    return id.dump(2);
  }
  // The fixed clock and the given post function stand in for the system time and the network, so
  // the test decides what the service answers and what happens during the request.
  json renew(const json& caller, const WorkerApiPostFn& post) {
    return renew_credential_if_due(dir.path(), caller, [] { return kNow; }, post);
  }
};

// An answer counts only if the token it was sent with is still the stored one, and the return
// value says whether it did. This works both ways: a late 401 must not condemn a new credential,
// and a late 200 must not lift a refusal that concerns the token now in use.
TEST_F(StoredCredential, AnAnswerToAReplacedTokenChangesNoStatus) {
  store(identity("new-token"));
  for (std::uint16_t status : {401, 403}) {
    EXPECT_FALSE(record_credential_response_status(dir.path(), status, identity("old-token"), went_on));
    EXPECT_FALSE(fs::exists(status_file())) << status;
  }
  write_file(status_file(), R"({"schema": "quibb.framehopper-credential-status.v1", "state": "credential_revoked"})");
  EXPECT_FALSE(record_credential_response_status(dir.path(), 200, identity("old-token"), went_on));
  EXPECT_TRUE(fs::exists(status_file()));

  // The token in use: the answer counts.
  EXPECT_TRUE(record_credential_response_status(dir.path(), 200, identity("new-token"), went_on));
  EXPECT_FALSE(fs::exists(status_file()));
  EXPECT_TRUE(record_credential_response_status(dir.path(), 401, identity("new-token"), went_on));
  EXPECT_EQ(json::parse(read_file(status_file()))["state"], "credential_revoked");
}

TEST_F(StoredCredential, ARenewalFindingAFresherTokenSendsNothing) {
  const json caller = identity("old-token");
  // Counts requests. The function also answers with an error, so a request sent by mistake would
  // show in the count.
  int posts = 0;
  const WorkerApiPostFn post = [&](const json&, std::string_view, const std::optional<json>&, const HeaderList&,
                                   int) -> Result<ApiResponse> {
    ++posts;
    return fail("not expected");
  };
  // Renewed elsewhere meanwhile, 30 days left: not due.
  store(identity("renewed-token", kNow + 30 * 86'400));
  EXPECT_EQ(renew(caller, post), (json{{"status", "not_due"}}));
  // Renewed elsewhere and due all the same: nothing is sent either.
  const std::string due = store(identity("renewed-token", kNow + 3600));
  // The stored token is due, but the caller holds another one, so the renewal stands back and
  // reports that the current credential is kept.
  EXPECT_EQ(renew(caller, post), (json{{"status", "backoff"}, {"kept_current", true}}));
  EXPECT_EQ(posts, 0);
  EXPECT_EQ(read_file(identity_file()), due);
  // Standing back is not a failed attempt, so no renewal state is recorded.
  EXPECT_FALSE(fs::exists(renew_state_file()));
  EXPECT_FALSE(fs::exists(status_file()));
}

TEST_F(StoredCredential, ARefusalOfATokenReplacedDuringTheRequestIsNotAuthDead) {
  const json caller = identity("old-token");
  store(caller);
  // The request starts with the stored token, and the file changes before the answer returns. The
  // renewal therefore has to compare tokens again after the call, not just before it.
  const WorkerApiPostFn post = [&](const json&, std::string_view, const std::optional<json>&, const HeaderList&,
                                   int) -> Result<ApiResponse> {
    store(identity("repaired-token"));  // the identity was replaced while the request ran
    return ApiResponse{401, json{{"error", "unauthorized"}}, "{}"};
  };
  // The 401 speaks of a token no longer in use, so it is reported as an ordinary failure and
  // writes no revoked status.
  EXPECT_EQ(renew(caller, post), (json{{"status", "network_or_api_failure"}, {"kept_current", true}}));
  EXPECT_FALSE(fs::exists(status_file()));
}

TEST_F(StoredCredential, ARenewedValueThatMayNotBeStoredKeepsTheIdentity) {
  const std::vector<json> credentials = {
      {{"token", "new\r\ntoken"}},
      {{"token", "new\ntoken"}},
      {{"token", "new" + kNul + "token"}},
      {{"token", k10MiB}},
      {{"token", "new-token"}, {"credential_id", "c\r\n2"}},
      {{"token", "new-token"}, {"expires_at", {{"x", 1}}}},
      {{"token", "new-token"}, {"expires_at", "tomorrow"}},
  };
  for (const json& credential : credentials) {
    SCOPED_TRACE(credential.dump().substr(0, 60));
    // Clears what the previous case recorded, so the last_error read below belongs to this case.
    fs::remove(renew_state_file());
    const json caller = identity("old-token");
    const std::string before = store(caller);
    const WorkerApiPostFn post = [&](const json&, std::string_view, const std::optional<json>&,
                                     const HeaderList&, int) -> Result<ApiResponse> {
      const json body{{"credential", credential}};
      // The service reports success here; the refusal comes from checking the credential in the
      // body before anything is stored.
      return ApiResponse{200, body, ""};
    };
    EXPECT_EQ(renew(caller, post), (json{{"status", "persist_failed"}, {"kept_current", true}}));
    EXPECT_EQ(read_file(identity_file()), before);
    // No staged file may be left either: promote_pending_identity would put it in place of the
    // identity on a later run.
    EXPECT_FALSE(fs::exists(dir / "worker-identity.json.new"));
    EXPECT_EQ(json::parse(read_file(renew_state_file()))["last_error"], "renew_credential_invalid");
  }
}

// A renewed credential id is echoed and sent like the ids: one that carries the new
// token, or the one in use, is refused and the current credential kept.
TEST_F(StoredCredential, ARenewedCredentialIdThatCarriesTheTokenKeepsTheIdentity) {
  // The new token has the known prefix and the current one has none. The halves used as ids below
  // hold no prefix, so they must be found by comparison with each of the two tokens.
  const std::string renewed = std::string(worker_token_prefix()) + "Rn7s3t9W3m9a1b2c3d4e5f6g7h8i9jKLMN";
  const std::string current = "current-Zq7s3t9W3m9a1b2c3d4e5f6g7h8i9j";
  const std::vector<std::pair<std::string, json>> ids = {
      {"the new token", renewed},
      {"Bearer <new token>", "Bearer " + renewed},
      {"the new token's second half", "cred-" + renewed.substr(renewed.size() / 2)},
      {"base64 of the new token", "cred-" + test::base64_of(renewed)},
      {"the current token's second half", "cred-" + current.substr(current.size() / 2)},
  };
  for (const auto& [form, id] : ids) {
    SCOPED_TRACE(form);
    fs::remove(renew_state_file());
    const json caller = identity(current);
    const std::string before = store(caller);
    const WorkerApiPostFn post = [&](const json&, std::string_view, const std::optional<json>&,
                                     const HeaderList&, int) -> Result<ApiResponse> {
      return ApiResponse{200, json{{"credential", {{"token", renewed}, {"credential_id", id}}}}, ""};
    };
    // The new token itself would be acceptable, but the credential is taken whole or not at all: a
    // bad id keeps the old token too.
    EXPECT_EQ(renew(caller, post), (json{{"status", "persist_failed"}, {"kept_current", true}}));
    EXPECT_EQ(read_file(identity_file()), before);
    EXPECT_FALSE(fs::exists(dir / "worker-identity.json.new"));
    EXPECT_TRUE(fs::exists(renew_state_file()));
    // The expectation above is not fatal, so the file is parsed only if it exists.
    if (fs::exists(renew_state_file()))
      EXPECT_EQ(json::parse(read_file(renew_state_file()))["last_error"], "renew_credential_secret");
  }
}

}  // namespace
}  // namespace qfh::credential_values_test
