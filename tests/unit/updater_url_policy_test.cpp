// The URL policy of the release check: the manifest URL, the hosts, and the parsed
// form requested.
#include <gtest/gtest.h>

#include "build_settings.h"
#include "updater/release.h"

namespace qfh {
namespace {

// The manifest URL is pinned to the configured origin plus one fixed path, and that same URL has
// to pass release_url_allowed. A build whose origin is not an allowed host therefore fails here
// rather than at its first release check. The host list is compared as a vector, so an added,
// dropped or reordered host fails too.
TEST(ReleaseUrlPolicy, ManifestUrlAndHosts) {
  EXPECT_EQ(release_manifest_url(),
            std::string(build::kReleaseOrigin) + "/worker-release/v1/manifests/framehopper/windows/x64/current");
  EXPECT_TRUE(release_url_allowed(release_manifest_url()));
  EXPECT_EQ(allowed_release_hosts(), (std::vector<std::string>{"127.0.0.1", "release.quibb.test"}));
}

TEST(ReleaseUrlPolicy, OnlyHttpsToTheReleaseHostsIsAllowed) {
  struct Case {
    std::string url;
    bool allowed;
  };
  // A host has to match in full: a subdomain, an added suffix and a trailing dot are all refused,
  // while the port is free. The path must begin with "/worker-release/", slash included. The path
  // "/worker-release/a/../../x" resolves to "/x" and falls outside that prefix. A ".." inside a
  // name, as in "a..b", is refused as well, but dots in the query are not looked at.
  const std::vector<Case> cases = {
      {"https://release.quibb.test/worker-release/v1/x", true},
      {"http://release.quibb.test/worker-release/v1/x", false},
      {"HTTPS://RELEASE.Quibb.TEST/worker-release/v1/x", true},
      {"https://release.quibb.test:8443/worker-release/v1/x", true},
      {"https://127.0.0.1/worker-release/v1/x", true},
      {"https://127.0.0.1:9/worker-release/v1/x", true},
      {"https://user@release.quibb.test/worker-release/v1/x", false},
      {"https://user:pw@release.quibb.test/worker-release/v1/x", false},
      {"https://:pw@release.quibb.test/worker-release/v1/x", false},
      {"https://evil.test/worker-release/v1/x", false},
      {"https://cdn.release.quibb.test/worker-release/v1/x", false},
      {"https://release.quibb.test.evil/worker-release/v1/x", false},
      {"https://release.quibb.test./worker-release/v1/x", false},
      {"https://release.quibb.test/worker-release", false},
      {"https://release.quibb.test/worker-release/", true},
      {"https://release.quibb.test/worker-releasex/a", false},
      {"https://release.quibb.test/worker-release/../x", false},
      {"https://release.quibb.test/worker-release/a/../../x", false},
      {"https://release.quibb.test/worker-release/a..b/setup.exe", false},
      {"https://release.quibb.test/worker-release/setup..exe", false},
      {"https://release.quibb.test/worker-release/%2e%2e/x", false},
      {"https://release.quibb.test/worker-release/%2E%2e/x", false},
      {"https://release.quibb.test/worker-release/.%2e/x", false},
      {"https://release.quibb.test/worker-release/a%2fb", true},
      {"https://release.quibb.test/worker-release/v1\\x", false},
      {"https://release.quibb.test\\worker-release/v1/x", false},
      {"https://release.quibb.test/worker-release/v1/x?q=1#frag", true},
      {"https://release.quibb.test/worker-release/v1/x?p=/../..", true},
      {"https://release.quibb.test/worker-release/v1/x y", false},
      {"https://release.quibb.test/worker-release/v1/\xc3\xa9", false},
      {"https://release.quibb.test/worker-release/v1/x\t", false},
      {"https://rel%65ase.quibb.test/worker-release/v1/x", false},
      {"https://release.quibb.test%40evil.test/worker-release/v1/x", false},
      {"https:release.quibb.test/worker-release/v1/x", false},
      {"https:/release.quibb.test/worker-release/v1/x", false},
      {"//release.quibb.test/worker-release/v1/x", false},
      {"/worker-release/v1/x", false},
      {"", false},
      {"not a url", false},
      {"ftp://release.quibb.test/worker-release/v1/x", false},
      {"https://[::1]/worker-release/v1/x", false},
  };
  for (const auto& c : cases) EXPECT_EQ(release_url_allowed(c.url), c.allowed) << c.url;
}

// The caller gets back the parsed URL, so the text that passed the policy is also the text
// requested. Scheme and host come out in lower case and "/a/./b" becomes "/a/b".
TEST(ReleaseUrlPolicy, RequestsTheParsedForm) {
  EXPECT_EQ(normalized_release_url("HTTPS://Release.Quibb.Test/worker-release/a/./b"),
            "https://release.quibb.test/worker-release/a/b");
  // Here ".." removes "x" and leaves "/worker-release/", still under the prefix, so the URL is
  // accepted in its resolved form.
  EXPECT_EQ(normalized_release_url("https://release.quibb.test/worker-release/x/.."),
            "https://release.quibb.test/worker-release/");
  // A refused URL yields no string at all, which leaves the caller nothing to request by mistake.
  EXPECT_EQ(normalized_release_url("https://evil.test/worker-release/x"), std::nullopt);
}

}  // namespace
}  // namespace qfh
