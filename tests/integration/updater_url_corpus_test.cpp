// The release URL policy never admits a URL that the same policy over the WHATWG
// URL parser (Node's URL class) refuses.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/test_env.h"
#include "updater/release.h"

namespace qfh {
namespace {

namespace fs = std::filesystem;

// A differential test: the same list of URLs is judged by release_url_allowed and by this script,
// and the two verdicts are compared index by index. The script receives the allowed hosts from the
// C++ side, so a difference comes from how a URL is read, not from the list. It checks the path
// after normalisation, so /worker-release/../x is judged as /x. The comparison runs one way:
// refusing a URL that the script admits is not a failure.
constexpr const char* kWhatwgPolicy = R"JS(
const fs = require('fs');
const hosts = JSON.parse(process.argv[2]);
const corpus = JSON.parse(fs.readFileSync(process.argv[1], 'utf8'));
const verdicts = corpus.map((text) => {
  let u;
  try { u = new URL(text); } catch { return false; }
  if (u.username !== '' || u.password !== '') return false;
  if (u.protocol !== 'https:') return false;
  if (!hosts.includes(u.hostname)) return false;
  const p = u.pathname;
  if (p.length < 16 || !p.startsWith('/worker-release/')) return false;
  if (p.includes('..') || p.includes('\\')) return false;
  return true;
});
process.stdout.write(JSON.stringify(verdicts));
)JS";

std::vector<std::string> corpus() {
  std::vector<std::string> urls;
  const std::vector<std::string> hosts = {"release.quibb.test", "RELEASE.quibb.TEST", "127.0.0.1", "127.1",
                                          "0x7f.0.0.1", "2130706433", "release.quibb.test.", "[::1]",
                                          "release.quibb.test:443", "release.quibb.test:8443", "127.0.0.1:9",
                                          "user@release.quibb.test", "release.quibb.test@evil.test",
                                          "evil.test#@release.quibb.test", "rel%65ase.quibb.test",
                                          "release.quibb.test%2f", "xn--release.quibb.test", "evil.test"};
  const std::vector<std::string> paths = {"/worker-release/", "/worker-release/v1/setup.exe", "/worker-release",
                                          "/worker-release/../x", "/worker-release/./v1", "/worker-release/%2e%2e/x",
                                          "/worker-release/.%2E/x", "/worker-release/a/..", "/worker-release/a..b",
                                          "/Worker-Release/x", "/worker-release/a%2fb", "/worker-release/a b",
                                          "/worker-release//x", "/x/../worker-release/y", "/worker-release/\\x",
                                          "/worker-release/x?q=../..", "/worker-release/x#../", "/%77orker-release/x",
                                          "/worker-release/\t/x", "/worker-release/caf\xc3\xa9"};
  for (const char* scheme : {"https://", "HTTPS://", "http://", "https:", "https:/", "https:\\\\", "ftp://"})
    for (const auto& host : hosts)
      for (const auto& path : paths) urls.push_back(std::string(scheme) + host + path);
  for (const char* odd : {"", " https://release.quibb.test/worker-release/x", "https://release.quibb.test\\worker-release/x",
                          "https://release.quibb.test/worker-release/x ", "//release.quibb.test/worker-release/x"})
    urls.emplace_back(odd);
  return urls;
}

TEST(ReleaseUrlCorpus, AdmitsNothingWhatwgRefuses) {
  const std::vector<std::string> urls = corpus();
  test::TempDir dir;
  test::write_file(dir / "corpus.json", nlohmann::json(urls).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  const nlohmann::json hosts = allowed_release_hosts();
  // With -e there is no script file in the argument list, so the corpus path is argv[1] and the
  // host list argv[2]. The corpus goes through a file, which keeps it clear of command-line
  // limits.
  const auto run = test::run_program("/usr/bin/node", {"-e", kWhatwgPolicy, (dir / "corpus.json").string(), hosts.dump()});
  ASSERT_EQ(run.code, 0) << run.err;
  const nlohmann::json verdicts = nlohmann::json::parse(run.out);
  // Verdicts are matched by position alone, so a length mismatch has to stop the test before the
  // loop indexes them.
  ASSERT_EQ(verdicts.size(), urls.size());
  std::size_t admitted = 0;
  for (std::size_t i = 0; i < urls.size(); ++i) {
    if (!release_url_allowed(urls[i])) continue;
    ++admitted;
    EXPECT_TRUE(verdicts[i].get<bool>()) << "admitted here, refused by WHATWG: " << urls[i];
  }
  EXPECT_GT(admitted, 20u);  // the corpus exercises the admitting side too
}

}  // namespace
}  // namespace qfh
