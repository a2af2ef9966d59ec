// The Blender archive in the per-user cache against the loopback double: reuse,
// adoption, quarantine and the download with its failures.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <regex>

#include "base/digest.h"
#include "job_runtime/archive.h"
#include "job_runtime/runtime.h"
#include "support/runtime_fixtures.h"
#include "support/service_double.h"
#include "support/test_env.h"

namespace qfh {
namespace {

namespace fs = std::filesystem;
using test::Reply;
using test::ServiceDouble;

constexpr const char* kPath = "/release/Blender4.1/blender-4.1.1-linux-x64.tar.xz";

// Each test gets its own temporary per-user folder and its own HTTP double, so no cached archive
// or recorded request carries over. Tests seed cache() or queue replies, call the archive
// functions, then judge the result by the folder listing, the file digest and the double's record.
class ArchiveCache : public ::testing::Test {
 protected:
  // The expected digest is taken from the same fixture file that supplies archive_bytes_, so a
  // reply carrying those bytes verifies, and changing one byte makes it a mismatch. The last value
  // is the time-out in seconds.
  ArchiveCache()
      : local_("LOCALAPPDATA", (dir_.path() / "local").string()),
        archive_bytes_(test::read_file(test::fixture_archive("good"))),
        source_{double_.url(kPath), test::file_sha256(test::fixture_archive("good")), 30} {}

  // Spelled out by hand instead of asking the runtime, so that the path tests compare against an
  // independent value. It creates nothing: a test that seeds files must call create_directories
  // first.
  fs::path cache() const { return dir_.path() / "local" / "Quibb" / "FrameHopper" / "bench-cache"; }
  fs::path target() const { return cache() / runtime_archive_file_name(source_.sha256); }

  // The listing includes folders as well as files, so comparing it with an exact list also proves
  // that no part file, old copy or quarantine folder is present.
  std::vector<std::string> names(const fs::path& folder) const { return test::sorted_names(folder); }

  std::size_t gets() const { return double_.requests_to("GET", kPath).size(); }

  // Declaration order matters here. local_ reads dir_ and source_ reads double_ while they are
  // being constructed, so dir_ must stay above local_, and double_ above source_.
  test::TempDir dir_;
  test::ScopedEnv local_;
  ServiceDouble double_;
  std::string archive_bytes_;
  ArchiveSource source_;
};

TEST_F(ArchiveCache, CachePathIsMadeOnEveryCall) {
  auto path = runtime_archive_cache_path(source_.sha256);
  ASSERT_TRUE(path) << path.error();
  EXPECT_EQ(*path, target());
  EXPECT_TRUE(fs::is_directory(cache()));
  // The name carries the first 16 hex digits of the digest, so archives whose digests differ in
  // that prefix get separate cache files.
  EXPECT_EQ(path->filename().string(), "blender-4.1.1-linux-x64-" + source_.sha256.substr(0, 16) + ".tar.xz");
  // The whole tree is removed between two calls with the same digest. A folder made once and then
  // remembered would fail the check that follows.
  fs::remove_all(dir_.path() / "local");
  ASSERT_TRUE(runtime_archive_cache_path(source_.sha256));
  EXPECT_TRUE(fs::is_directory(cache()));
}

// All three variables are cleared because XDG_DATA_HOME can stand in when LOCALAPPDATA gives
// nothing, and a fallback left set on the test machine could let the call succeed.
TEST_F(ArchiveCache, NoPerUserFolderIsANetworkFailure) {
  test::ScopedEnv no_local("LOCALAPPDATA", std::nullopt);
  test::ScopedEnv no_xdg("XDG_DATA_HOME", std::nullopt);
  test::ScopedEnv no_home("HOME", std::nullopt);
  EXPECT_EQ(runtime_archive_cache_path(source_.sha256).error(), "network_failure");
  // A regular file takes the place of the per-user folder, so no directory can be made beneath it.
  // The caller sees the same code as when no folder is known at all.
  test::write_file(dir_.path() / "blocked", "");
  test::ScopedEnv blocked("LOCALAPPDATA", (dir_.path() / "blocked").string());
  EXPECT_EQ(runtime_archive_cache_path(source_.sha256).error(), "network_failure");
}

TEST_F(ArchiveCache, DownloadsOnceWithIdentityEncodingAndNoCredentials) {
  double_.enqueue("GET", kPath, Reply::text(200, archive_bytes_, "application/x-xz"));
  ASSERT_TRUE(ensure_runtime_archive(target(), source_));
  EXPECT_EQ(test::file_sha256(target()), source_.sha256);
  EXPECT_EQ(names(cache()), std::vector<std::string>{target().filename().string()});  // no part file left

  const auto requests = double_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].path, kPath);
  // The digest covers the archive's own bytes, so the request asks for them without any transfer
  // compression. The count on the next line rules out a second, conflicting header.
  EXPECT_EQ(requests[0].header("accept-encoding"), "identity");
  EXPECT_EQ(requests[0].header_count("accept-encoding"), 1u);
  EXPECT_EQ(requests[0].header_count("authorization"), 0u);
  EXPECT_EQ(requests[0].header_count("range"), 0u);
  EXPECT_TRUE(requests[0].body.empty());

  // A verified target is reused: no second request.
  ASSERT_TRUE(ensure_runtime_archive(target(), source_));
  EXPECT_EQ(double_.request_count(), 1u);
}

TEST_F(ArchiveCache, BodyIsKeptRawWhateverItsDeclaredEncoding) {
  Reply reply = Reply::text(200, archive_bytes_, "application/x-xz");
  // The body is plain xz data although the header claims gzip. A client that tried to decode it
  // would fail or store other bytes, and the digest check would not pass.
  reply.headers.emplace_back("Content-Encoding", "gzip");
  double_.enqueue("GET", kPath, reply);
  ASSERT_TRUE(ensure_runtime_archive(target(), source_));
  EXPECT_EQ(test::file_sha256(target()), source_.sha256);
}

TEST_F(ArchiveCache, DownloadGivesTheDigestOfTheBytesWritten) {
  ASSERT_GT(archive_bytes_.size(), 4 * kArchiveChunkBytes);  // many chunks
  // Same length, different last byte. The two digests differ only if the final chunk is hashed
  // too, so a hash that stops one chunk early is caught.
  const std::string changed = archive_bytes_.substr(0, archive_bytes_.size() - 1) + "!";
  for (const std::string& body : {archive_bytes_, changed}) {
    double_.enqueue("GET", kPath, Reply::text(200, body));
    fs::create_directories(cache());
    const fs::path part = cache() / "download.part";
    // This step reports the digest and does not compare it with source_.sha256: the changed body
    // also returns successfully. The mismatch is raised in ensure_runtime_archive.
    auto digest = download_archive_part(source_, part, {});
    ASSERT_TRUE(digest) << digest.error();
    EXPECT_EQ(*digest, sha256_hex(body));
    EXPECT_EQ(test::file_sha256(part), *digest);
    fs::remove(part);
  }
}

TEST_F(ArchiveCache, FailedDownloadsLeaveNoPartFile) {
  struct Case {
    std::string label;
    Reply reply;
    int timeout_secs;
    std::string code;
  };
  Reply stalled = Reply::text(200, archive_bytes_);
  stalled.stall = std::chrono::seconds(60);  // the double's stop ends the stall
  Reply cut = Reply::text(200, archive_bytes_);
  // Here the connection drops halfway through the body. The next reply differs: it sends 1000
  // bytes but declares the full length, so the shortfall shows against the declared length.
  cut.close_after_bytes = archive_bytes_.size() / 2;
  Reply short_body = Reply::text(200, archive_bytes_.substr(0, 1000));
  short_body.declared_length = archive_bytes_.size();
  Reply huge = Reply::text(200, archive_bytes_);
  // Just the declared length is one byte over the cap; the body stays the ordinary fixture, so the
  // test need not send that much data.
  huge.declared_length = kArchiveMaxBytes + 1;
  Reply to_http = Reply::empty(302);
  // The redirect points back at the double, so following it would leave a request on record for
  // the check after the loop.
  to_http.headers.emplace_back("Location", double_.url("/elsewhere.tar.xz"));

  const std::vector<Case> cases = {
      {"404", Reply::text(404, "not here"), 30, "download_failed"},
      {"500", Reply::text(500, archive_bytes_), 30, "download_failed"},
      {"stall before the answer", stalled, 1, "setup_timeout"},
      {"closed mid-body", cut, 30, "download_failed"},
      {"short body", short_body, 30, "download_failed"},
      {"over the size cap", huge, 30, "download_failed"},
      {"redirect to plain http", to_http, 30, "download_failed"},
  };
  for (const auto& c : cases) {
    // Clearing the record makes the count below cover this case alone. A count of exactly one
    // shows that a failed download is not retried within the call.
    double_.clear_record();
    double_.enqueue("GET", kPath, c.reply);
    ArchiveSource source = source_;
    source.timeout_secs = c.timeout_secs;
    test::BoundWitness witness(std::chrono::seconds(1));
    const auto started = std::chrono::steady_clock::now();
    auto got = ensure_runtime_archive(target(), source);
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(got) << c.label;
    EXPECT_EQ(got.error(), c.code) << c.label;
    EXPECT_EQ(names(cache()), std::vector<std::string>{}) << c.label;
    EXPECT_EQ(gets(), 1u) << c.label;
    // The stall ends at its 1-second time-out; the others wait out no 30-second one.
    if (c.timeout_secs == 1) EXPECT_GE(took, std::chrono::seconds(1)) << c.label;
    EXPECT_LT(took, std::chrono::seconds(1) + witness.slack_for(took)) << c.label;
  }
  // This reads the record of the last case, because each pass clears the previous one. The
  // redirect row must therefore stay last in the table, or the check passes without testing
  // anything.
  EXPECT_TRUE(double_.requests_to("GET", "/elsewhere.tar.xz").empty());
}

TEST_F(ArchiveCache, WrongBytesAreQuarantinedWithTheirDigest) {
  const std::string wrong = archive_bytes_.substr(0, archive_bytes_.size() - 1) + "!";
  const std::string wrong_digest = sha256_hex(wrong);
  double_.enqueue("GET", kPath, Reply::text(200, wrong));
  auto got = ensure_runtime_archive(target(), source_);
  ASSERT_FALSE(got);
  // The error carries the full digest of what arrived, while the quarantined file name below holds
  // its first 16 digits.
  EXPECT_EQ(got.error(), "archive_hash_mismatch:" + wrong_digest);
  EXPECT_EQ(names(cache()), std::vector<std::string>{"quarantine"});
  const auto rejected = names(cache() / "quarantine");
  ASSERT_EQ(rejected.size(), 1u);
  // The dots of the target name are escaped so they match literally. The expected shape is target
  // name, number, "part", 16 digest digits, the number again, "rejected".
  const std::regex pattern(std::regex_replace(target().filename().string(), std::regex("\\."), "\\.") +
                           "\\.([0-9]+)\\.part\\." + wrong_digest.substr(0, 16) + "\\.([0-9]+)\\.rejected");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(rejected[0], m, pattern)) << rejected[0];
  EXPECT_EQ(m[1], m[2]);  // one nonce per call
  EXPECT_EQ(test::read_file(cache() / "quarantine" / rejected[0]), wrong);
}

TEST_F(ArchiveCache, WrongTargetIsQuarantinedThenDownloaded) {
  fs::create_directories(cache());
  // The name is right but the content is not, so a check by name or existence alone would accept
  // this file and never send the request counted below.
  test::write_file(target(), "tampered");
  double_.enqueue("GET", kPath, Reply::text(200, archive_bytes_));
  ASSERT_TRUE(ensure_runtime_archive(target(), source_));
  EXPECT_EQ(test::file_sha256(target()), source_.sha256);
  const auto rejected = names(cache() / "quarantine");
  ASSERT_EQ(rejected.size(), 1u);
  // A rejected target has no ".part" section and a single number, unlike a rejected download,
  // whose part name already contains one.
  EXPECT_TRUE(std::regex_match(
      rejected[0], std::regex(std::regex_replace(target().filename().string(), std::regex("\\."), "\\.") +
                              "\\." + sha256_hex("tampered").substr(0, 16) + "\\.[0-9]+\\.rejected")))
      << rejected[0];
  EXPECT_EQ(gets(), 1u);
}

TEST_F(ArchiveCache, LegacyNameIsAdoptedWithoutARequest) {
  fs::create_directories(cache());
  test::write_file(cache() / "blender-4.1.1-linux-x64.tar.xz", archive_bytes_);
  ASSERT_TRUE(ensure_runtime_archive(target(), source_));
  // The old name is gone from the listing, so the file was moved rather than copied. Zero
  // connections below is a stricter check than zero requests.
  EXPECT_EQ(names(cache()), std::vector<std::string>{target().filename().string()});
  EXPECT_EQ(test::file_sha256(target()), source_.sha256);
  EXPECT_EQ(double_.connection_count(), 0u);
}

TEST_F(ArchiveCache, ExtraCopiesAreDeletedAndBadLookalikesQuarantined) {
  fs::create_directories(cache());
  test::write_file(target(), archive_bytes_);
  test::write_file(cache() / "blender-4.1.1-linux-x64.tar.xz", archive_bytes_);
  // Different letter case and a " (copy)" suffix still count as a lookalike. Its bytes verify, so
  // it is deleted as a spare; the next file has wrong bytes and goes to quarantine.
  test::write_file(cache() / "Blender-4.1.1-linux-x64 (copy).TAR.XZ", archive_bytes_);
  test::write_file(cache() / "my-blender-4.1.1-linux-x64.tar.xz", "broken copy");
  test::write_file(cache() / "notes.txt", "kept");
  // This part file is built on the old name, not on the target's, so the cleanup leaves it alone.
  test::write_file(cache() / "blender-4.1.1-linux-x64.tar.xz.1.part", archive_bytes_.substr(0, 10));

  ASSERT_TRUE(ensure_runtime_archive(target(), source_));
  EXPECT_EQ(double_.connection_count(), 0u);
  // The target sorts first because after the shared "blender-4.1.1-linux-x64" it continues with
  // "-", which comes before ".".
  EXPECT_EQ(names(cache()),
            (std::vector<std::string>{target().filename().string(), "blender-4.1.1-linux-x64.tar.xz.1.part",
                                      "notes.txt", "quarantine"}));
  const auto rejected = names(cache() / "quarantine");
  ASSERT_EQ(rejected.size(), 1u);
  EXPECT_TRUE(rejected[0].starts_with("my-blender-4.1.1-linux-x64.tar.xz." +
                                      sha256_hex("broken copy").substr(0, 16)));
}

TEST_F(ArchiveCache, LookalikeIsMovedIntoPlace) {
  fs::create_directories(cache());
  test::write_file(cache() / "Blender-4.1.1-linux-x64 (copy).tar.xz", archive_bytes_);
  ASSERT_TRUE(ensure_runtime_archive(target(), source_));
  EXPECT_EQ(names(cache()), std::vector<std::string>{target().filename().string()});
  EXPECT_EQ(double_.connection_count(), 0u);
}

TEST_F(ArchiveCache, LeftOverPartFilesAreRemovedUnlessADownloadHoldsThem) {
  fs::create_directories(cache());
  const std::string name = target().filename().string();
  const fs::path stale = cache() / (name + ".1.part");
  const fs::path live = cache() / (name + ".2.part");
  const fs::path outside = dir_.path() / "outside";
  const fs::path link = cache() / (name + ".3.part");
  const fs::path other = cache() / "other.tar.xz.4.part";
  for (const fs::path& p : {stale, live, outside, other}) test::write_file(p, archive_bytes_.substr(0, 4096));
  // The link has a part name of this archive but points outside the cache. Neither the link nor
  // the file behind it may be touched.
  fs::create_symlink(outside, link);
  // A download running in another process holds its part file locked.
  const int held = ::open(live.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(held, 0);
  // An flock lock belongs to the open file description, so a separate open of the same file
  // conflicts with it even inside one process. That lets the test play the other process, as long
  // as held stays open until the checks are done.
  ASSERT_EQ(::flock(held, LOCK_EX), 0);

  double_.enqueue("GET", kPath, Reply::text(200, archive_bytes_));
  ASSERT_TRUE(ensure_runtime_archive(target(), source_));
  ASSERT_EQ(gets(), 1u);
  EXPECT_EQ(double_.requests()[0].header_count("range"), 0u);  // never resumed
  EXPECT_EQ(test::file_sha256(target()), source_.sha256);
  EXPECT_FALSE(fs::exists(stale));
  EXPECT_EQ(test::read_file(live).size(), 4096u);
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(test::read_file(outside).size(), 4096u);
  EXPECT_TRUE(fs::exists(other)) << "another archive's part";
  ::close(held);
}

TEST_F(ArchiveCache, AnEmptyLocalAppDataCountsAsUnset) {
  test::ScopedEnv empty("LOCALAPPDATA", "");
  test::ScopedEnv xdg("XDG_DATA_HOME", (dir_.path() / "xdg").string());
  auto path = runtime_archive_cache_path(source_.sha256);
  ASSERT_TRUE(path) << path.error();
  EXPECT_EQ(*path, dir_.path() / "xdg" / "Quibb" / "FrameHopper" / "bench-cache" / target().filename());
}

TEST_F(ArchiveCache, TargetNamedLikeAPartFileIsRefused) {
  // No reply is queued: a target ending in ".part" is refused before any connection is made.
  const fs::path odd = cache() / "blender.tar.xz.part";
  auto got = ensure_runtime_archive(odd, source_);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "download_failed");
  EXPECT_EQ(double_.connection_count(), 0u);
}

TEST_F(ArchiveCache, AcquisitionsAreSerialised) {
  // Two callers at once (the installation and the benchmark): one download, and
  // the second finds the verified archive.
  Reply slow = Reply::text(200, archive_bytes_);
  // The delay keeps the first download running long enough for the second caller to arrive while
  // it is unfinished.
  slow.stall = std::chrono::milliseconds(300);
  double_.enqueue("GET", kPath, slow);
  // The spare reply lets an unserialised second download succeed, so the fault would show as a
  // request count of two instead of an unrelated error.
  double_.enqueue("GET", kPath, Reply::text(200, archive_bytes_));
  // Each thread writes its own result, and both are read after the joins, so the test needs no
  // lock of its own.
  Status a, b;
  std::thread first([&] { a = ensure_runtime_archive(target(), source_); });
  std::thread second([&] { b = ensure_runtime_archive(target(), source_); });
  first.join();
  second.join();
  EXPECT_TRUE(a);
  EXPECT_TRUE(b);
  EXPECT_EQ(gets(), 1u);
  EXPECT_EQ(names(cache()), std::vector<std::string>{target().filename().string()});
}

}  // namespace
}  // namespace qfh
