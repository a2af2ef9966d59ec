// The secret guard: the token prefix, the markers, the secret state files, and the
// ACL commands and policy of a secret file.
#include "core/secret_guard.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/text.h"
#include "support/file_modes.h"
#include "support/test_env.h"

namespace qfh {
namespace {

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;

// Shifts only the bytes 'a' to 'z', so digits, punctuation and multi-byte UTF-8 pass through
// unchanged: 'b' (98) becomes 98 - 97 + 65 = 66, which is 'B'.
std::string ascii_upper(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

TEST(SecretGuard, WorkerTokenPrefixIsThirteenLowerCaseCharacters) {
  EXPECT_EQ(worker_token_prefix().size(), 13u);
  EXPECT_EQ(ascii_lower(worker_token_prefix()), worker_token_prefix());
}

TEST(SecretGuard, TokenKeysAndSecretMarkersAreCaughtInAnyCase) {
  const std::string prefix(worker_token_prefix());
  struct Case {
    json value;
    bool secret;
  };
  // The quotes of the rendered JSON are part of the token marker: {"Token":"x"} holds "token" with
  // both quotes once lower-cased, while "access_token" and "tokens" each lack one of them. The
  // bearer marker needs its trailing space, so neither the end of the text nor a tab completes it.
  // Twelve of the prefix's 13 characters are not enough.
  const std::vector<Case> cases = {
      {{{"Token", "x"}}, true},
      {{{"TOKEN", 1}}, true},
      {{{"access_token", "abc"}}, false},
      {{{"status", "token"}}, true},  // a text value exactly "token" is caught too
      {{{"status", "tokens"}}, false},
      {{{"note", "Bearer abc"}}, true},
      {{{"note", "ends with bearer"}}, false},
      {{{"note", "bearer\tabc"}}, false},
      {{{"Authorization", 1}}, true},
      {{{"note", "no AUTHORIZATION here"}}, true},
      {{{"id", prefix + "abc"}}, true},
      {{{"id", ascii_upper(prefix) + "ABC"}}, true},
      {{{"id", prefix.substr(0, 12)}}, false},
      {{{"a", json::array({json::object({{"b", {{"c", "x bearer y"}}}})})}}, true},
      {{{"to\xE2\x84\xAA"
         "en",
         1}},
       true},  // KELVIN SIGN lower-cases to k
      {{{"worker_id", "w-1"}, {"gpu_uuid", "GPU-1"}}, false},
      {json::object(), false},
      {json(nullptr), false},
      {json(5), false},
      {json("token"), true},
  };
  // Keep invalid UTF-8 out of this table: dump() throws on it when a failure message is built.
  for (const auto& c : cases) EXPECT_EQ(json_contains_secret_material(c.value), c.secret) << c.value.dump();
}

TEST(SecretGuard, UnrenderableValueCountsAsSecret) {
  // The byte FF never occurs in UTF-8, and the text holds no marker, so the verdict can only come
  // from the failed rendering.
  EXPECT_TRUE(json_contains_secret_material(json{{"note", std::string("harmless \xFF")}}));
}

TEST(SecretGuard, SecretStateFileNames) {
  // Two rules meet here: "token" must be the whole name, in any case, while the identity and
  // pairing names match case-sensitively, the identity one also inside a longer name.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"token", true},
      {"TOKEN", true},
      {"ToKeN", true},
      {"worker-identity.json", true},
      {"worker-identity.json.new", true},
      {"my-worker-identity-copy.json", true},
      {"pairing-pending.json", true},
      {"token.json", false},
      {"Worker-Identity.json", false},
      {"Pairing-Pending.json", false},
      {"credential-status.json", false},  // hardened by the writer's own list, not by this name rule
      {"", false},
      {" token", false},
  };
  for (const auto& [name, secret] : cases) EXPECT_EQ(is_secret_state_file_name(name), secret) << name;
}

TEST(SecretGuard, IcaclsCommandLines) {
  EXPECT_EQ(icacls_grant_args("C:\\d\\worker-identity.json", "alice"),
            (Strings{"C:\\d\\worker-identity.json", "/inheritance:r", "/grant:r", "alice:(F)", "/grant:r",
                     "SYSTEM:(F)"}));
  EXPECT_EQ(icacls_remove_args("C:\\d\\token"),
            (Strings{"C:\\d\\token", "/remove:g", "Users", "Everyone", "Authenticated Users"}));
}

TEST(SecretGuard, GrantPolicy) {
  struct Case {
    std::string path, user;
    bool ok;
  };
  // The policy judges the path as well as the user, so a directory named Everyone is refused even
  // for alice. A plain Users directory passes, but BUILTIN\Users does not, and "users(" without
  // the colon is no grant to that group.
  const std::vector<Case> cases = {
      {"C:\\Users\\alice\\AppData\\Roaming\\com.quibb.framehopper\\token", "alice", true},
      {"C:\\Everyone\\token", "alice", false},
      {"C:\\d\\token", "EVERYONE", false},
      {"C:\\d\\token", "PowerUsers", false},  // its grant reads powerusers:(f)
      {"C:\\d\\token", "Users", false},
      {"C:\\BUILTIN\\Users\\token", "alice", false},
      {"C:\\d\\token", "*S-1-1-0", false},
      {"C:\\d\\token", "%USERNAME%", true},
      {"C:\\d\\users(\\token", "alice", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(icacls_grant_policy_ok(icacls_grant_args(c.path, c.user)), c.ok) << c.path << " " << c.user;
  }
}

TEST(SecretGuard, AclUserName) {
  {
    test::ScopedEnv user("USERNAME", std::nullopt);
    EXPECT_EQ(acl_user_name(), "%USERNAME%");
  }
  {
    // A name that is not valid UTF-8 gets the same placeholder as an unset one.
    test::ScopedEnv user("USERNAME", "bad\xFF");
    EXPECT_EQ(acl_user_name(), "%USERNAME%");
  }
  test::ScopedEnv user("USERNAME", "alice");
  EXPECT_EQ(acl_user_name(), "alice");
}

TEST(HardenSecretFileAcl, MissingPathSucceedsAndCreatesNothing) {
  test::TempDir tmp;
  // Absence counts as success, so the result alone would not reveal a file created by the call.
  EXPECT_TRUE(harden_secret_file_acl(tmp / "token").has_value());
  EXPECT_FALSE(fs::exists(tmp / "token"));
}

TEST(HardenSecretFileAcl, MakesTheFileOwnerOnly) {
  test::TempDir tmp;
  // The placeholder name passes the grant policy, so the outcome does not depend on the account
  // running the test.
  test::ScopedEnv user("USERNAME", std::nullopt);
  test::write_file(tmp / "token", "secret");
  ::chmod((tmp / "token").c_str(), 0664);
  EXPECT_TRUE(harden_secret_file_acl(tmp / "token").has_value());
  EXPECT_EQ(test::mode_of(tmp / "token"), 0600u);
}

TEST(HardenSecretFileAcl, PolicyRefusalChangesNothing) {
  test::TempDir tmp;
  fs::create_directory(tmp / "everyone");
  test::write_file(tmp / "everyone" / "token", "secret");
  test::write_file(tmp / "token", "secret");
  ::chmod((tmp / "everyone" / "token").c_str(), 0644);
  ::chmod((tmp / "token").c_str(), 0644);
  {
    test::ScopedEnv user("USERNAME", "alice");
    // The policy accepts alice, so the directory name alone causes this refusal; below, the user
    // name alone does.
    EXPECT_EQ(harden_secret_file_acl(tmp / "everyone" / "token"), Status(fail("acl_policy_invalid")));
  }
  test::ScopedEnv user("USERNAME", "PowerUsers");
  EXPECT_EQ(harden_secret_file_acl(tmp / "token"), Status(fail("acl_policy_invalid")));
  // Modes still at 0644 show that the policy is checked before any mode is changed.
  EXPECT_EQ(test::mode_of(tmp / "everyone" / "token"), 0644u);
  EXPECT_EQ(test::mode_of(tmp / "token"), 0644u);
}

TEST(HardenSecretFileAcl, ApplyFailure) {
  // Mode changes on sysctl files are refused by the kernel, even for root.
  const fs::path unchangeable = "/proc/sys/kernel/ostype";
  // Without the skip, a missing file would count as success and fail the expectation below.
  if (test::mode_of(unchangeable) == test::kNoFile) GTEST_SKIP() << "no " << unchangeable;
  test::ScopedEnv user("USERNAME", "alice");
  EXPECT_EQ(harden_secret_file_acl(unchangeable), Status(fail("acl_apply_failed")));
}

}  // namespace
}  // namespace qfh
