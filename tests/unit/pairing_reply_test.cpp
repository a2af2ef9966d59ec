// The pure parts of pairing replies: ui and ok, and the paired reply.

#include <gtest/gtest.h>

#include "identity/pairing.h"

namespace qfh {
namespace {

// Checks two functions that shape pairing replies without touching files or the network. The first
// takes a status, a reply and two facts about the saved credential, and sets ui and ok from them;
// each UiCase is one row of that table, run as a test of its own. The second builds the paired
// reply from the stored identity, copying selected members and leaving out the rest.
struct UiCase {
  const char* name;
  std::string status;
  bool present;
  bool token;
  std::string ui;
};

// An empty fixture: it ties the test body to the table of cases through the suite name.
class PairingUiState : public ::testing::TestWithParam<UiCase> {};

TEST_P(PairingUiState, UiAndOkFollowTheStatusAndTheSavedCredential) {
  const UiCase& c = GetParam();
  // The reply goes in with old ui and ok values, which have to be overwritten and not kept.
  const json reply = pairing_ui_state(c.status, json{{"status", c.status}, {"ui", "stale"}, {"ok", "stale"}},
                                      c.present, c.token);
  EXPECT_EQ(reply["ui"], c.ui);
  // Waiting counts as ok, so only a failed ui turns ok off.
  EXPECT_EQ(reply["ok"], c.ui != "failed");
  // Paired without a usable credential is the one combination that changes the status. The whole
  // reply is compared, so nothing that still says paired can remain. In every other row the status
  // passes through, even when ui is failed.
  if (c.status == "paired" && c.ui == "failed") {
    EXPECT_EQ(reply, (json{{"status", "pairing_failed"},
                           {"reason", "Credential was not saved."},
                           {"ui", "failed"},
                           {"ok", false}}));
  } else {
    EXPECT_EQ(reply["status"], c.status);
  }
}

// A saved credential does not rescue an offline or empty status, and "Pending" with a capital is
// not pending. The names become parts of test names, so they must be unique and hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, PairingUiState,
                         ::testing::Values(UiCase{"pending", "pending", false, false, "waiting"},
                                           UiCase{"pending_while_paired", "pending", true, true, "waiting"},
                                           UiCase{"paired_saved", "paired", true, true, "connected"},
                                           UiCase{"paired_no_file", "paired", false, false, "failed"},
                                           UiCase{"paired_empty_token", "paired", true, false, "failed"},
                                           UiCase{"offline", "pairing_offline", true, true, "failed"},
                                           UiCase{"expired", "pairing_expired", false, false, "failed"},
                                           UiCase{"failed", "pairing_failed", false, false, "failed"},
                                           UiCase{"no_status", "", true, true, "failed"},
                                           UiCase{"case_counts", "Pending", false, false, "failed"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(PairedReply, CopiesIdsAndTheDisplayButNeverTheToken) {
  // The token, scopes and GPU uuid are in the input but not in the expected reply; the numeric
  // credential id keeps its type and the display name loses its outer spaces.
  const json identity = {
      {"token", "qfh-secret-token"}, {"worker_id", "w-1"},           {"node_id", "n-1"},
      {"credential_id", 42},         {"scopes", json::array({"a"})}, {"account_display", " Ada "},
      {"gpu_uuid", "GPU-1"}};
  const json reply = paired_reply(identity);
  EXPECT_EQ(reply, (json{{"status", "paired"},
                         {"worker_id", "w-1"},
                         {"node_id", "n-1"},
                         {"credential_id", 42},
                         {"account_display", "Ada"},
                         {"account_display_status", "ok"}}));
  // Searching the written-out text would also find the token nested under another key.
  EXPECT_EQ(reply.dump().find("qfh-secret-token"), std::string::npos);

  // Missing ids are sent as null, not left out, and a missing display name is explained by its
  // status code.
  EXPECT_EQ(paired_reply(json{{"token", "t"}}),
            (json{{"status", "paired"},
                  {"worker_id", nullptr},
                  {"node_id", nullptr},
                  {"credential_id", nullptr},
                  {"account_display", ""},
                  {"account_display_status", "ACCOUNT_OWNER_DISPLAY_UNAVAILABLE"}}));
  // A display key of the pairing data wins over the stored text.
  EXPECT_EQ(
      paired_reply(json{{"account_display", "Stored"}, {"owner_display_name", "Owner"}})["account_display"],
      "Owner");
}

}  // namespace
}  // namespace qfh
