// The release transport over libcurl through a CONNECT proxy to the TLS double,
// and the signature query against the PowerShell stand-in and the signed fixtures.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include "base/digest.h"
#include "platform/platform.h"
#include "support/service_double.h"
#include "support/standins.h"
#include "support/test_env.h"
#include "support/tls_stream.h"
#include "test_pki_paths.h"
#include "updater/check.h"
#include "updater/release.h"
#include "updater/signature.h"

namespace qfh::updater_transport_signature_test {
namespace {

namespace fs = std::filesystem;
using test::Reply;
using test::ServiceDouble;
using test::TempDir;

// Two groups of tests share this code. The first runs HttpReleaseTransport against a local double:
// the fixture starts the double, points the proxy variables at its port, and a request for the
// release host then travels as CONNECT, TLS inside the tunnel and finally a recorded GET. Replies
// are queued before the calls that consume them, in the same order. The second group keeps a
// StandinEnv in scope, asks for a signature directly, through verify_update_package or through
// running_build_signed, and reads the log of started children. Environment changes are
// process-wide, so scoped objects hold them.
const std::string kPackagePath = "/worker-release/v1/framehopper/Quibb-FrameHopper-setup.exe";
const std::string kPackageUrl = "https://release.quibb.test" + kPackagePath;

// The two options work as a pair: connect_proxy accepts the CONNECT request, and the factory then
// answers the TLS handshake inside that tunnel. The double therefore sees the decrypted GET and
// can record its headers.
ServiceDouble::Options tls_proxy() {
  ServiceDouble::Options options;
  options.connect_proxy = true;
  options.tunnel_factory = test::test_tls_stream_factory();
  return options;
}

class ReleaseTransportTest : public ::testing::Test {
 protected:
  // Both spellings of the proxy variable are set and both spellings of the exclusion list are
  // cleared, because libcurl reads either case. A NO_PROXY value inherited from the machine could
  // otherwise send the request past the double to the real network.
  ReleaseTransportTest()
      : release(tls_proxy()),
        proxy_upper("HTTPS_PROXY", "http://127.0.0.1:" + std::to_string(release.port())),
        proxy_lower("https_proxy", "http://127.0.0.1:" + std::to_string(release.port())),
        no_proxy_upper("NO_PROXY", std::nullopt),
        no_proxy_lower("no_proxy", std::nullopt) {}

  // The sink appends as chunks arrive, so after a failed fetch the string can still hold the bytes
  // delivered before the error. Tests that reuse one string have to clear it or check it before
  // the next call that may deliver data.
  Status fetch(std::uint64_t offset, std::string& got) {
    HttpReleaseTransport transport(kPackageTimeoutSecs);
    return transport.fetch_package_bytes(kPackageUrl, offset, [&](std::string_view chunk) {
      got.append(chunk);
      return Status{};
    });
  }
  // Each reply streams a file of its own.
  Reply file_reply(const std::string& bytes, bool honour_range = true) {
    // The counter is raised before use, giving package-1.bin, package-2.bin and so on. A reply
    // holds the path, not the bytes, so a shared name would let a later reply overwrite the body
    // of one still queued.
    const fs::path file = dir / ("package-" + std::to_string(++files) + ".bin");
    test::write_file(file, bytes);
    Reply reply;
    reply.body_file = file;
    reply.honour_range = honour_range;
    return reply;
  }

  // Declaration order matters here: the double must exist before the proxy variables can be built
  // from its port, and on the way out the variables are restored before the double goes away.
  TempDir dir;
  int files = 0;
  ServiceDouble release;
  test::ScopedEnv proxy_upper, proxy_lower, no_proxy_upper, no_proxy_lower;
};

TEST_F(ReleaseTransportTest, ManifestThroughTheTunnelWithoutWorkerHeaders) {
  release.enqueue("GET", std::string(kManifestPath), Reply::json(200, {{"schema", "x"}}));
  HttpReleaseTransport transport(kManifestTimeoutSecs);
  auto body = transport.fetch_manifest_text(release_manifest_url());
  ASSERT_TRUE(body.has_value()) << body.error();
  EXPECT_EQ(json::parse(*body), (json{{"schema", "x"}}));
  // The URL names no port, so the tunnel request must carry the https default, 443. Finding it
  // here also proves that the fetch went through the proxy.
  const auto connects = release.requests_to("CONNECT", "release.quibb.test:443");
  ASSERT_EQ(connects.size(), 1u);
  const auto gets = release.requests_to("GET", std::string(kManifestPath));
  ASSERT_EQ(gets.size(), 1u);
  EXPECT_EQ(gets[0].header("host"), "release.quibb.test");
  // The release host is not the worker API, so neither the bearer token nor a worker header may
  // reach it. The absent range header shows that the manifest is asked for whole.
  for (const std::string& name : gets[0].header_names()) {
    EXPECT_NE(name, "authorization");
    EXPECT_FALSE(name.starts_with("x-quibb-")) << name;
    EXPECT_NE(name, "range");
  }
}

TEST_F(ReleaseTransportTest, ManifestFailures) {
  Reply redirect = Reply::empty(302);
  redirect.headers.emplace_back("Location", "https://release.quibb.test/worker-release/other");
  release.enqueue("GET", std::string(kManifestPath), redirect);
  release.enqueue("GET", std::string(kManifestPath), Reply::text(404, "missing"));
  // Two mebibytes of blanks arrive with status 200, so the status alone does not explain the
  // refusal. The assertion for this reply checks that the call fails, without pinning the error
  // text.
  release.enqueue("GET", std::string(kManifestPath), Reply::text(200, std::string(2 * 1024 * 1024, ' ')));
  HttpReleaseTransport transport(kManifestTimeoutSecs);
  EXPECT_EQ(transport.fetch_manifest_text(release_manifest_url()).error(), "manifest_unavailable");
  EXPECT_EQ(transport.fetch_manifest_text(release_manifest_url()).error(), "manifest_unavailable");
  EXPECT_FALSE(transport.fetch_manifest_text(release_manifest_url()).has_value());
  // The redirect target lies on the same host and under the same path prefix, so this shows that
  // redirects are not followed at all, not merely that foreign ones are refused.
  EXPECT_TRUE(release.requests_to("GET", "/worker-release/other").empty());
  // No reply is queued for this call: the host in the URL decides the result, with an error
  // distinct from that of an unavailable manifest.
  EXPECT_EQ(transport.fetch_manifest_text("https://evil.test/worker-release/x").error(), "UPDATE_URL_FORBIDDEN");
}

TEST_F(ReleaseTransportTest, RangeOnlyAfterAnOffset) {
  const std::string bytes = "0123456789abcdef";
  release.enqueue("GET", kPackagePath, file_reply(bytes));
  release.enqueue("GET", kPackagePath, file_reply(bytes));
  std::string whole, tail;
  ASSERT_TRUE(fetch(0, whole).has_value());
  // Offset 5 must become the open-ended range bytes=5-, for which the double returns the 11 bytes
  // from "5" to "f". Offset 0 sends no range header at all.
  ASSERT_TRUE(fetch(5, tail).has_value());
  EXPECT_EQ(whole, bytes);
  EXPECT_EQ(tail, bytes.substr(5));
  const auto gets = release.requests_to("GET", kPackagePath);
  ASSERT_EQ(gets.size(), 2u);
  EXPECT_FALSE(gets[0].header("range").has_value());
  EXPECT_EQ(gets[1].header("range"), "bytes=5-");
}

TEST_F(ReleaseTransportTest, PackageFailures) {
  release.enqueue("GET", kPackagePath, Reply::text(404, "gone"));
  Reply redirect = Reply::empty(302);
  redirect.headers.emplace_back("Location", kPackageUrl + "2");
  release.enqueue("GET", kPackagePath, redirect);
  Reply cut = file_reply(std::string(100'000, 'x'));
  // The file is 100,000 bytes long but the connection closes after 1,000, so the transfer starts
  // with a good status and fails midway.
  cut.close_after_bytes = 1000;
  release.enqueue("GET", kPackagePath, cut);
  std::string got;
  EXPECT_EQ(fetch(0, got).error(), "artifact_unavailable");
  EXPECT_EQ(fetch(0, got).error(), "artifact_unavailable");
  // This has to be checked before the third fetch. The 404 and the redirect must not pass their
  // bodies to the sink, whereas the cut transfer may deliver some bytes before it fails.
  EXPECT_TRUE(got.empty());
  EXPECT_FALSE(fetch(0, got).has_value());
}

TEST_F(ReleaseTransportTest, SizeLimitCountsTheOffset) {
  // The limit is 536,870,912 bytes for offset plus body. From offset 536,870,000 a body of 912
  // bytes lands exactly on it and passes, while 913 is one too many. Ranges are not honoured here
  // because the small file has nothing at such an offset.
  release.enqueue("GET", kPackagePath, file_reply(std::string(912, 'a'), false));
  release.enqueue("GET", kPackagePath, file_reply(std::string(913, 'a'), false));
  std::string got;
  const Status at_limit = fetch(536'870'000, got);
  ASSERT_TRUE(at_limit.has_value()) << at_limit.error();
  EXPECT_EQ(got.size(), 912u);
  got.clear();
  EXPECT_EQ(fetch(536'870'000, got).error(), "UPDATE_PACKAGE_TOO_LARGE");
  // The sink may have received data before the refusal, but never the byte that crosses the limit.
  EXPECT_LE(got.size(), 912u);
}

TEST_F(ReleaseTransportTest, UntrustedServerIsRefused) {
  ServiceDouble::Options options;
  options.connect_proxy = true;
  options.tunnel_factory = test::tls_stream_factory(test::test_pki_dir() / "untrusted-publisher.pem",
                                                    test::test_pki_dir() / "untrusted-publisher.key");
  ServiceDouble impostor(options);
  // This shadows the fixture's lower-case variable alone. That is enough, since libcurl looks at
  // https_proxy before HTTPS_PROXY, so the request goes to the impostor.
  test::ScopedEnv proxy("https_proxy", "http://127.0.0.1:" + std::to_string(impostor.port()));
  impostor.enqueue("GET", std::string(kManifestPath), Reply::json(200, {{"schema", "x"}}));
  HttpReleaseTransport transport(kManifestTimeoutSecs);
  EXPECT_FALSE(transport.fetch_manifest_text(release_manifest_url()).has_value());
  // A good reply was queued, so the failure cannot come from a missing answer. The absent GET
  // shows that the connection ended before the request was sent inside the tunnel.
  EXPECT_TRUE(impostor.requests_to("GET", std::string(kManifestPath)).empty());
}

// ---- signature query -----------------------------------------------------------------

fs::path fixture(const std::string& name) {
  return fs::path(QFH_UPDATER_FIXTURES_DIR) / name;
}

TEST(SignatureQuery, FixturesThroughTheStandin) {
  test::StandinEnv env;
  struct Case {
    std::string file;
    std::optional<SignerInfo> want;  // nullopt: refused
  };
  const std::vector<Case> cases = {
      {"signed-timestamped.exe", SignerInfo{"CN=Quibb Test Publisher, O=Quibb Test, C=XX", true, true}},
      {"signed-only.exe", SignerInfo{"CN=Quibb Test Publisher, O=Quibb Test, C=XX", true, false}},
      {"foreign.exe", SignerInfo{"CN=Foreign Test Publisher, O=Foreign Test, C=XX", true, true}},
      {"untrusted.exe", std::nullopt},
      {"tampered.exe", std::nullopt},
      {"unsigned.exe", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = query_authenticode_signature(fixture(c.file));
    // An unacceptable signature is an error, not a SignerInfo with valid set to false. A missing
    // timestamp is different: the query reports it as a field and leaves the decision to the
    // caller.
    if (!c.want) {
      ASSERT_FALSE(got.has_value()) << c.file;
      EXPECT_EQ(got.error(), "UPDATE_SIGNATURE_INVALID") << c.file;
      continue;
    }
    ASSERT_TRUE(got.has_value()) << c.file;
    EXPECT_EQ(got->subject, c.want->subject) << c.file;
    EXPECT_TRUE(got->valid) << c.file;
    EXPECT_EQ(got->timestamped, c.want->timestamped) << c.file;
  }
  const auto runs = env.runs_of("powershell");
  // Refused files count too: each of the six cases starts one child, so no verdict is reached
  // without asking and none is asked for twice.
  ASSERT_EQ(runs.size(), cases.size());
  EXPECT_EQ(runs[0].args, authenticode_query_args());
  // The length pins the script text, so an edit to the script has to be matched here.
  EXPECT_EQ(kAuthenticodeQueryScript.size(), 364u);
  const auto asked = env.runs_of("powershell:auth_path");
  ASSERT_EQ(asked.size(), cases.size());
  EXPECT_EQ(asked[0].args, (std::vector<std::string>{fixture("signed-timestamped.exe").string()}));
}

TEST(SignatureQuery, VerifyPackageNeedsDigestSignatureAndCleanSlot) {
  test::StandinEnv env;
  TempDir slot;
  ReleaseManifest manifest;
  PowerShellSignatureVerifier verifier;
  struct Case {
    std::string file;
    std::string publisher;
    std::string want;
  };
  // An empty want means accepted. The accepted rows show that the publisher may be a bare name in
  // another letter case, and that a differing O part does not matter. The foreign.exe row shows
  // the opposite limit: a manifest naming the actual signer does not make that signer acceptable.
  // The signed-only.exe row shows that a timestamp is required.
  const std::vector<Case> cases = {
      {"signed-timestamped.exe", std::string(expected_signer_subject()), ""},
      {"signed-timestamped.exe", "quibb test publisher", ""},
      {"signed-timestamped.exe", "CN=Quibb Test Publisher, O=Elsewhere", ""},
      {"signed-timestamped.exe", "", "UPDATE_SIGNATURE_INVALID"},
      {"signed-timestamped.exe", "CN=Foreign Test Publisher", "UPDATE_SIGNATURE_INVALID"},
      {"signed-only.exe", std::string(expected_signer_subject()), "UPDATE_SIGNATURE_INVALID"},
      {"foreign.exe", "CN=Foreign Test Publisher", "UPDATE_SIGNATURE_INVALID"},
      {"untrusted.exe", std::string(expected_signer_subject()), "UPDATE_SIGNATURE_INVALID"},
      {"tampered.exe", std::string(expected_signer_subject()), "UPDATE_SIGNATURE_INVALID"},
      {"unsigned.exe", std::string(expected_signer_subject()), "UPDATE_SIGNATURE_INVALID"},
  };
  const fs::path installer = slot / "Quibb-FrameHopper-setup.exe";
  for (const auto& c : cases) {
    fs::copy_file(fixture(c.file), installer, fs::copy_options::overwrite_existing);
    // The digest is taken from the copied file, so the hash check passes in every row and the
    // signature or publisher decides the result.
    manifest.sha256 = *sha256_file_hex(installer);
    manifest.publisher = c.publisher;
    const Status got = verify_update_package(installer, manifest, verifier);
    EXPECT_EQ(got ? std::string() : got.error(), c.want) << c.file << " / " << c.publisher;
  }
  fs::copy_file(fixture("signed-timestamped.exe"), installer, fs::copy_options::overwrite_existing);
  manifest.publisher = std::string(expected_signer_subject());
  manifest.sha256 = std::string(64, '0');
  // The loop above has already started children. Without clearing the log, the check for no
  // PowerShell run after the digest mismatch would fail on those earlier entries.
  env.clear_log();
  EXPECT_EQ(verify_update_package(installer, manifest, verifier).error(), "UPDATE_HASH_MISMATCH");
  EXPECT_TRUE(env.runs_of("powershell").empty());  // no child for a wrong digest
  manifest.sha256 = *sha256_file_hex(installer);
  // Digest and signature are right again, so the extra file alone causes the refusal. It sits one
  // folder down and has a mixed-case name, so a look at the top level or an exact lower-case match
  // would miss it.
  test::write_file(slot / "sub" / "Token.TXT", "x");
  EXPECT_EQ(verify_update_package(installer, manifest, verifier).error(), "UPDATE_SECRETS_IN_STAGING");
}

TEST(SignatureQuery, PreambleAndMissingPowershellReadAsUnsigned) {
  {
    test::StandinEnv env(test::Scenario().authenticode_preamble("WARNING: profile\r\n"));
    EXPECT_EQ(query_authenticode_signature(fixture("signed-timestamped.exe")).error(), "UPDATE_SIGNATURE_INVALID");
  }
  {
    test::StandinEnv::Options options;
    options.powershell = false;
    test::StandinEnv env(test::Scenario(), options);
    // A powershell on PATH is never asked: the query starts the System32 one only.
    fs::create_symlink(test::standins_dir() / "powershell", env.root() / "win-bin" / "powershell");
    EXPECT_EQ(query_authenticode_signature(fixture("signed-timestamped.exe")).error(), "UPDATE_SIGNATURE_INVALID");
    EXPECT_TRUE(env.runs_of("powershell").empty());
  }
}

// An answer that names a key twice is read by nobody: no signature.
TEST(SignatureQuery, AnswerNamingAKeyTwiceIsInvalid) {
  const std::string subject = "\"subject\":\"CN=Quibb Test Publisher, O=Quibb Test, C=XX\"";
  struct Case {
    std::string name, out;
    // In each of the three refused rows the last value of the doubled key is the good one. A
    // parser that keeps the last value would see Valid, the right subject or a timestamp and
    // accept the answer. The last row is the control.
    bool valid;
  } cases[] = {
      {"status twice", "{\"status\":\"NotSigned\",\"status\":\"Valid\"," + subject + ",\"timestamped\":true}",
       false},
      {"subject twice", "{\"status\":\"Valid\",\"subject\":\"CN=Foreign\"," + subject + ",\"timestamped\":true}",
       false},
      {"timestamped twice", "{\"status\":\"Valid\"," + subject + ",\"timestamped\":false,\"timestamped\":true}",
       false},
      {"each once", "{\"status\":\"Valid\"," + subject + ",\"timestamped\":true}", true},
  };
  for (const auto& c : cases) {
    test::StandinEnv env(test::Scenario().powershell(test::Behaviour::answers(c.out + "\r\n")));
    const auto got = query_authenticode_signature(fixture("unsigned.exe"));
    EXPECT_EQ(got.has_value(), c.valid) << c.name;
    if (!c.valid) {
      EXPECT_EQ(got.error(), "UPDATE_SIGNATURE_INVALID") << c.name;
    }
    EXPECT_EQ(env.runs_of("powershell").size(), 1u) << c.name;
  }
}

TEST(SignatureQuery, RunningBuildSignedByLentVerdict) {
  auto self = platform::running_program_path();
  ASSERT_TRUE(self.has_value());
  {
    test::StandinEnv env;
    EXPECT_FALSE(running_build_signed());
  }
  {
    // The test program carries no signature, as the first block shows, so the scenario lends its
    // path the verdict of a fixture. The last block lends one without a timestamp, and that does
    // not count as signed.
    test::StandinEnv env(test::Scenario().authenticode_signed_as(*self, fixture("signed-timestamped.exe")));
    EXPECT_TRUE(running_build_signed());
  }
  {
    test::StandinEnv env(test::Scenario().authenticode_signed_as(*self, fixture("signed-only.exe")));
    EXPECT_FALSE(running_build_signed());
  }
}

}  // namespace
}  // namespace qfh::updater_transport_signature_test

namespace qfh::updater_transport_signature_test {
namespace {

// Processes whose environment names the folder (the stand-ins' children inherit it).
std::vector<std::string> processes_naming(const std::string& text) {
  // The text must not be empty, or every process would match. The environ file shows the
  // environment a process was started with, so variables set later inside the test process do not
  // make it match itself.
  std::vector<std::string> found;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string pid = entry.path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    // A process that has ended meanwhile, or whose file may not be read, yields an empty string
    // here and is passed over without an error.
    std::ifstream in(entry.path() / "environ", std::ios::binary);
    const std::string environ((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (environ.find(text) != std::string::npos) found.push_back(pid);
  }
  return found;
}

// One wait of the full bound: a PowerShell that never answers reads as unsigned,
// even for a package whose signature would pass, and leaves nothing running.
TEST(SignatureQuery, HungPowershellIsEndedAtTheBoundAndReadsAsInvalid) {
  TempDir slot;
  const fs::path installer = slot / "Quibb-FrameHopper-setup.exe";
  fs::copy_file(fixture("signed-timestamped.exe"), installer);
  test::StandinEnv env(test::Scenario()
                           .authenticode_signed_as(installer, fixture("signed-timestamped.exe"))
                           .powershell(test::Behaviour::hangs()));
  ReleaseManifest manifest;
  manifest.sha256 = *sha256_file_hex(installer);
  manifest.publisher = std::string(expected_signer_subject());
  PowerShellSignatureVerifier verifier;

  // While it hangs, the stand-in and its child are seen by their environment.
  std::vector<std::string> while_hung;
  std::atomic<bool> returned{false};
  // The watcher must run beside the call, because verify_update_package blocks this thread until
  // the bound is reached. It stops once it has seen two processes or the call has returned.
  std::thread look([&] {
    test::wait_until([&] {
      while_hung = processes_naming(env.root().string());
      return while_hung.size() >= 2 || returned.load();
    });
  });
  test::BoundWitness witness{std::chrono::seconds(kSignatureQueryTimeoutSecs)};
  const auto start = std::chrono::steady_clock::now();
  const Status got = verify_update_package(installer, manifest, verifier);
  const auto waited = std::chrono::steady_clock::now() - start;
  // Set before the join: if two processes were never seen, the watcher would otherwise keep
  // polling after the call had ended.
  returned = true;
  look.join();
  EXPECT_GE(while_hung.size(), 2u);
  EXPECT_EQ(got ? std::string() : got.error(), "UPDATE_SIGNATURE_INVALID");
  EXPECT_EQ(env.runs_of("powershell").size(), 1u);
  // It hung until the bound, not failed at once, and was ended there.
  EXPECT_GE(waited, std::chrono::seconds(kSignatureQueryTimeoutSecs));
  EXPECT_LT(waited, std::chrono::seconds(kSignatureQueryTimeoutSecs) + witness.slack());
  // The stand-in and the child it waits on are both gone: the child, killed with its
  // group, may still be ending when the call returns.
  EXPECT_EQ(test::wait_until_none([&] { return env.live_processes(); }), std::vector<pid_t>{});
}

}  // namespace
}  // namespace qfh::updater_transport_signature_test
