// Building the worker identity from a pickup response, and picking the account display.

#include "identity/record.h"

#include <gtest/gtest.h>

#include "core/secret_guard.h"

namespace qfh {
namespace {

// One row of the table below. A set error selects the failure branch, and the expected identity is
// then not looked at.
struct PickupCase {
  // Also becomes part of the test's name, so it must be unique and use only letters, digits and
  // underscores.
  const char* name;
  json pickup;
  std::optional<std::string> error;  // expected failure code
  json expected;                     // expected identity when no error
};

class IdentityFromPickup : public ::testing::TestWithParam<PickupCase> {};

TEST_P(IdentityFromPickup, BuildsTheRecordOrTheCode) {
  const PickupCase& c = GetParam();
  auto identity = identity_from_pickup(c.pickup);
  if (c.error) {
    // The streamed text is evaluated only when the assertion fails, that is when an identity does
    // exist, so the dereference is valid. The success branch relies on the same rule for error().
    ASSERT_FALSE(identity) << identity->dump();
    EXPECT_EQ(identity.error(), *c.error);
  } else {
    ASSERT_TRUE(identity) << identity.error();
    // Whole objects are compared, so a key copied over by mistake, such as "extra" in the first
    // case, fails the test.
    EXPECT_EQ(*identity, c.expected) << identity->dump();
  }
}

// The token is padded on purpose: the record must hold "tok-1" without the spaces.
const json kFullCredential = {{"token", "  tok-1  "},
                              {"credential_id", "cred-1"},
                              {"issued_at", "2030-01-01T00:00:00.000Z"},
                              {"expires_at", "2030-02-01T00:00:00.000Z"},
                              {"scopes", json::array({"render", "bench"})}};

// Absent credential fields become null, but account_display is left out when no name is found. A
// missing node_id takes the worker id, and a blank worker_id falls through to the credential: "
// " gives way to "w-c". Without a credential key the response itself is read, but a credential of
// the wrong type is an error even beside a valid top-level token. The token is checked before the
// worker id, so an empty object, lacking both, reports pickup_credential_missing.
INSTANTIATE_TEST_SUITE_P(
    Cases, IdentityFromPickup,
    ::testing::Values(
        PickupCase{"full_response_token_trimmed",
                   {{"credential", kFullCredential},
                    {"worker_id", " w-1 "},
                    {"node_id", "n-1"},
                    {"account_display_name", "  Ada  "},
                    {"extra", 1}},
                   std::nullopt,
                   {{"worker_id", "w-1"},
                    {"node_id", "n-1"},
                    {"credential_id", "cred-1"},
                    {"token", "tok-1"},
                    {"scopes", json::array({"render", "bench"})},
                    {"issued_at", "2030-01-01T00:00:00.000Z"},
                    {"expires_at", "2030-02-01T00:00:00.000Z"},
                    {"account_display", "Ada"}}},
        PickupCase{"worker_id_only_at_top_is_node_id_too",
                   {{"credential", {{"token", "t"}}}, {"worker_id", "w-2"}},
                   std::nullopt,
                   {{"worker_id", "w-2"},
                    {"node_id", "w-2"},
                    {"credential_id", nullptr},
                    {"token", "t"},
                    {"scopes", nullptr},
                    {"issued_at", nullptr},
                    {"expires_at", nullptr}}},
        PickupCase{
            "blank_top_worker_id_taken_from_credential",
            {{"credential", {{"token", "t"}, {"worker_id", "w-c"}, {"node_id", "n-c"}, {"credential_id", 7}}},
             {"worker_id", "   "}},
            std::nullopt,
            {{"worker_id", "w-c"},
             {"node_id", "n-c"},
             {"credential_id", 7},
             {"token", "t"},
             {"scopes", nullptr},
             {"issued_at", nullptr},
             {"expires_at", nullptr}}},
        PickupCase{"no_credential_key_uses_the_response",
                   {{"token", "t"}, {"worker_id", "w"}, {"owner_display_name", "Bo"}},
                   std::nullopt,
                   {{"worker_id", "w"},
                    {"node_id", "w"},
                    {"credential_id", nullptr},
                    {"token", "t"},
                    {"scopes", nullptr},
                    {"issued_at", nullptr},
                    {"expires_at", nullptr},
                    {"account_display", "Bo"}}},
        PickupCase{"display_from_the_credential_when_the_response_has_none",
                   {{"credential", {{"token", "t"}, {"account", {{"quibb_account_display", "Cy"}}}}},
                    {"worker_id", "w"}},
                   std::nullopt,
                   {{"worker_id", "w"},
                    {"node_id", "w"},
                    {"credential_id", nullptr},
                    {"token", "t"},
                    {"scopes", nullptr},
                    {"issued_at", nullptr},
                    {"expires_at", nullptr},
                    {"account_display", "Cy"}}},
        PickupCase{"credential_as_text_with_top_token",
                   {{"credential", "tok"}, {"token", "t"}, {"worker_id", "w"}},
                   "pickup_credential_missing",
                   {}},
        PickupCase{"blank_token",
                   {{"credential", {{"token", " \t "}}}, {"worker_id", "w"}},
                   "pickup_credential_missing",
                   {}},
        PickupCase{"token_of_wrong_type",
                   {{"credential", {{"token", 12}}}, {"worker_id", "w"}},
                   "pickup_credential_missing",
                   {}},
        PickupCase{"empty_object", json::object(), "pickup_credential_missing", {}},
        PickupCase{"not_an_object", json::array({1, 2}), "pickup_credential_missing", {}},
        PickupCase{"no_worker_id", {{"credential", {{"token", "t"}}}}, "pickup_worker_missing", {}},
        PickupCase{"worker_id_of_wrong_type",
                   {{"credential", {{"token", "t"}}}, {"worker_id", 5}},
                   "pickup_worker_missing",
                   {}}),
    [](const auto& info) { return std::string(info.param.name); });

// An expected value of nullopt means that no acceptable name may be found; it differs from any
// text, even a blank one.
struct DisplayCase {
  const char* name;
  json value;
  std::optional<std::string> expected;
};

class AccountDisplayFrom : public ::testing::TestWithParam<DisplayCase> {};

// Compares the optionals directly, so a name where none is expected fails just like a wrong name.
TEST_P(AccountDisplayFrom, PicksTheFirstAcceptableText) {
  EXPECT_EQ(account_display_from_identity(GetParam().value), GetParam().expected);
}

// The prefix comes from the secret guard, so the case follows it if it changes. The leading "x"
// puts it inside the text, which a check of the beginning alone would miss.
json with_prefix_text() {
  return std::string("x") + std::string(worker_token_prefix()) + "abc";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AccountDisplayFrom,
    ::testing::Values(
        DisplayCase{"trimmed", {{"account_display_name", "  Ada Lovelace \n"}}, "Ada Lovelace"},
        DisplayCase{"key_order_wins", {{"quibb_account_display", "C"}, {"owner_display_name", "B"}}, "B"},
        DisplayCase{"at_sign_top_then_account",
                    {{"account_display_name", "a@b.c"}, {"account", {{"account_display_name", "Nested"}}}},
                    "Nested"},
        DisplayCase{"at_sign_both_levels_next_key",
                    {{"account_display_name", "a@b.c"},
                     {"account", {{"account_display_name", "x@y"}}},
                     {"owner_display_name", "Owner"}},
                    "Owner"},
        DisplayCase{"bearer_refused_at_both_levels",
                    {{"account_display_name", "My BeArEr name"},
                     {"account", {{"account_display_name", "My BeArEr name"}}}},
                    std::nullopt},
        DisplayCase{"bearer_at_top_only", {{"account_display_name", "Bearer x"}}, std::nullopt},
        DisplayCase{
            "token_prefix_refused_at_top", {{"account_display_name", with_prefix_text()}}, std::nullopt},
        DisplayCase{
            "blank_and_wrong_type_skipped",
            {{"account_display_name", "   "}, {"owner_display_name", 3}, {"quibb_account_display", "Q"}},
            "Q"},
        DisplayCase{"account_not_an_object", {{"account", "Name"}}, std::nullopt},
        DisplayCase{"none_of_the_keys", {{"display", "X"}}, std::nullopt},
        DisplayCase{"not_an_object", json("Ada"), std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// The record keeps the same three keys in both forms, so a reader need not test for their
// presence.
TEST(AccountDisplayRecord, KnownAndUnknownForms) {
  EXPECT_EQ(account_display_record(std::string("  Ada ")),
            (json{{"available", true}, {"display", "Ada"}, {"status", "ok"}}));
  const json unavailable = {
      {"available", false}, {"display", ""}, {"status", "ACCOUNT_OWNER_DISPLAY_UNAVAILABLE"}};
  EXPECT_EQ(account_display_record(std::nullopt), unavailable);
  // Text that is blank after trimming is treated just like no name at all.
  EXPECT_EQ(account_display_record(std::string(" \t")), unavailable);
}

TEST(IdentityDisplayText, FallsBackToTheStoredDisplayAsItStands) {
  // The stored text has outer spaces and an @, which the normal search would trim or refuse. The
  // fallback returns it unchanged.
  EXPECT_EQ(identity_display_text({{"account_display", " Stored@x "}}), " Stored@x ");
  // A name found by the normal search wins over the stored one.
  EXPECT_EQ(identity_display_text({{"account_display", "Stored"}, {"owner_display_name", "Owner"}}), "Owner");
  // A stored display that is not text is ignored rather than converted.
  EXPECT_EQ(identity_display_text({{"account_display", 4}}), std::nullopt);
}

TEST(IdentityHasToken, OnlyANonEmptyText) {
  // There is no trimming here: a single space counts as a token, although a pickup response with a
  // blank token is refused.
  EXPECT_TRUE(identity_has_token({{"token", " "}}));
  EXPECT_FALSE(identity_has_token({{"token", ""}}));
  EXPECT_FALSE(identity_has_token({{"token", 1}}));
  EXPECT_FALSE(identity_has_token(json::object()));
  // Parentheses make this a plain JSON string, so the check must also cope with a value that is
  // not an object.
  EXPECT_FALSE(identity_has_token(json("token")));
}

}  // namespace
}  // namespace qfh
