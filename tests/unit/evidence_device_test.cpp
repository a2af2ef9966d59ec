// Device evidence: one record per job in "device-evidence", named by the validated id.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "capability/evidence.h"
#include "core/state_lock.h"
#include "support/pairing_files.h"
#include "support/test_env.h"

namespace qfh {
namespace {

namespace fs = std::filesystem;
using test::read_json;

// A selection that passed, with every field set. Its uuid and name equal the host values that
// write() passes, so the record shows the same GPU on both sides.
DeviceSelection proven() {
  return DeviceSelection{.proven = true,
                         .reason = "",
                         .backend = "CUDA",
                         .gpu_uuid = "GPU-1",
                         .gpu_index = 0,
                         .gpu_name = "NVIDIA GeForce RTX 4090",
                         .cpu_fallback = false};
}

// The test framework builds a new fixture for each test, so each starts with its own temporary
// folder and no evidence in it.
class DeviceEvidence : public ::testing::Test {
 protected:
  // Only names the path. Nothing in the fixture creates it, so a record appears there only if the
  // write makes the folder itself.
  fs::path folder() const { return dir / "device-evidence"; }
  // The digest comes last here but third in the real call, so that most tests can leave it out.
  // The result is dropped on purpose: the tests judge a write by what is on disk afterwards.
  void write(std::string_view job_id, std::string_view log, const DeviceSelection& s = proven(),
             std::string_view sha = "") {
    (void)write_device_evidence(dir.path(), job_id, sha, log, s, "GPU-1", "NVIDIA GeForce RTX 4090");
  }
  std::vector<std::string> files() const {
    std::vector<std::string> names;
    // A refused id may leave the folder uncreated, and iterating a missing folder would throw;
    // both states count as no evidence.
    if (!fs::exists(folder())) return names;
    for (const auto& e : fs::directory_iterator(folder())) {
      // The folder's lock file of its writes is no evidence.
      if (e.path().filename() != kStateLockFile) names.push_back(e.path().filename().string());
    }
    // Directory order is unspecified, so the names are sorted before a test compares them with a
    // fixed list.
    std::sort(names.begin(), names.end());
    return names;
  }
  test::TempDir dir;
};

// The blanks around the id appear neither in the file name nor in job_id. The whole object is
// compared, so a new key in the record has to be added here too.
TEST_F(DeviceEvidence, ProvenRenderRecordIsWrittenUnderTheTrimmedId) {
  const std::string sha(64, 'a');
  write(" abc12345 ", "Blender 4.1.1\nQUIBB_CYCLES_DEVICE {}\n", proven(), sha);
  EXPECT_EQ(files(), std::vector<std::string>{"abc12345.json"});
  EXPECT_EQ(read_json(folder() / "abc12345.json"),
            (json{{"schema", "quibb.framehopper-device-evidence.v1"},
                  {"job_id", "abc12345"},
                  {"output_sha256", sha},
                  {"proof", "pass"},
                  {"reason", ""},
                  {"backend", "CUDA"},
                  {"gpu_uuid", "GPU-1"},
                  {"gpu_index", 0},
                  {"gpu_name", "NVIDIA GeForce RTX 4090"},
                  {"cpu_fallback", false},
                  {"host_gpu_uuid", "GPU-1"},
                  {"host_gpu_model", "NVIDIA GeForce RTX 4090"},
                  {"blender_report", "Blender 4.1.1\nQUIBB_CYCLES_DEVICE {}\n"}}));
}

// Starts from a default selection and sets only what a CPU fallback knows. The index, never set,
// is written as null and not as 0, which would name a real GPU; the uuid and the digest stay empty
// texts.
TEST_F(DeviceEvidence, UnprovenRenderRecordsTheReasonAndAnUnknownIndexAsNull) {
  DeviceSelection s;
  s.reason = "cpu_fallback";
  s.backend = "CPU";
  s.cpu_fallback = true;
  write("job-fallback", "Falling back to CPU", s);
  const json record = read_json(folder() / "job-fallback.json");
  EXPECT_EQ(record["proof"], "fail");
  EXPECT_EQ(record["reason"], "cpu_fallback");
  EXPECT_EQ(record["backend"], "CPU");
  EXPECT_TRUE(record["gpu_index"].is_null());
  EXPECT_EQ(record["cpu_fallback"], true);
  EXPECT_EQ(record["output_sha256"], "");
  EXPECT_EQ(record["gpu_uuid"], "");
}

// The refused forms are path separators of both kinds, "..", a five-character id, an empty one and
// one with a dot. An accepted id becomes a file name, so any of these could lead out of the folder
// or to a wrong name.
TEST_F(DeviceEvidence, RefusedIdsWriteNothing) {
  for (const char* id :
       {"abc/12345", "../abc12345", "abc..12345", "short", "", "abc\\12345", "abc12345.json"}) {
    write(id, "log");
    // Checked inside the loop, so that a failure names the id that got through.
    EXPECT_TRUE(files().empty()) << id;
  }
  // Joined to the temporary folder, "../abc12345" would land in that folder's parent, where
  // files() doesn't look.
  EXPECT_FALSE(fs::exists(dir.path().parent_path() / "abc12345.json"));
}

// The limit counts characters, not bytes, and cuts the end of the log, keeping its start.
TEST_F(DeviceEvidence, LogIsCutAtEightThousandCharacters) {
  struct Case {
    const char* name;
    std::string log;
    std::string kept;
  };
  const std::string euro = "\u20ac";  // three bytes
  std::string euros;
  // 9,000 signs are 27,000 bytes, of which 24,000 must stay. A cut at 8,000 bytes would keep 2,666
  // signs and split the next one.
  for (int i = 0; i < 9'000; ++i) euros += euro;
  std::string euros_kept;
  for (int i = 0; i < 8'000; ++i) euros_kept += euro;
  // The 7,999 letters leave room for one character: \xff takes it as U+FFFD, and \xfe and "tail"
  // fall away.
  const std::string invalid = std::string(7'999, 'x') + "\xff\xfe" + "tail";
  const std::vector<Case> cases = {
      {"short", "a few lines\n", "a few lines\n"},
      {"exactly 8000", std::string(8'000, 'z'), std::string(8'000, 'z')},
      {"10000", std::string(10'000, 'y'), std::string(8'000, 'y')},
      {"multi-byte", euros, euros_kept},
      // An invalid byte counts as one character and is kept as U+FFFD.
      {"invalid UTF-8", invalid, std::string(7'999, 'x') + "\xef\xbf\xbd"},
      {"flood", std::string(5'000'000, 'f'), std::string(8'000, 'f')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case writes under the same id, so each record also has to replace the one before it,
    // down to a short text after a long one.
    write("job-cut-01", c.log);
    ASSERT_TRUE(fs::exists(folder() / "job-cut-01.json"));
    EXPECT_EQ(read_json(folder() / "job-cut-01.json")["blender_report"].get<std::string>(), c.kept);
  }
}

// The JSON library's dump throws on invalid UTF-8 by default, so a single bad byte in any of these
// texts could cost the whole record.
TEST_F(DeviceEvidence, EveryCopiedTextWithABadByteIsKeptWithAReplacement) {
  const std::string bad = "\xff";
  const std::string kept = "\xef\xbf\xbd";  // U+FFFD
  DeviceSelection s;
  s.reason = "gpu_name_mismatch" + bad;
  s.backend = "CU" + bad + "DA";
  s.gpu_uuid = "GPU-" + bad;
  // Ends in two separate errors, a byte that is never valid and a lead byte with nothing after it;
  // each gets its own replacement, hence kept twice below.
  s.gpu_name = "NVIDIA GeForce RTX 4090 " + bad + "\xc3";
  (void)write_device_evidence(dir.path(), "job-bytes-1", "ab" + bad, "log", s, "GPU-1" + bad, "Model " + bad);
  ASSERT_EQ(files(), std::vector<std::string>{"job-bytes-1.json"});
  const json record = read_json(folder() / "job-bytes-1.json");
  EXPECT_EQ(record["gpu_name"], "NVIDIA GeForce RTX 4090 " + kept + kept);
  EXPECT_EQ(record["reason"], "gpu_name_mismatch" + kept);
  EXPECT_EQ(record["backend"], "CU" + kept + "DA");
  EXPECT_EQ(record["gpu_uuid"], "GPU-" + kept);
  EXPECT_EQ(record["output_sha256"], "ab" + kept);
  EXPECT_EQ(record["host_gpu_uuid"], "GPU-1" + kept);
  EXPECT_EQ(record["host_gpu_model"], "Model " + kept);
  EXPECT_EQ(record["job_id"], "job-bytes-1");
  EXPECT_EQ(record["blender_report"], "log");
}

TEST_F(DeviceEvidence, SecondRecordForAnIdReplacesTheFirst) {
  write("job-again-1", "first");
  DeviceSelection s;
  s.reason = "gpu_name_mismatch";
  // The leading blank is trimmed before the file is named, so this hits the first record's file
  // and doesn't make a second one.
  write(" job-again-1", "second", s);
  EXPECT_EQ(files(), std::vector<std::string>{"job-again-1.json"});
  const json record = read_json(folder() / "job-again-1.json");
  EXPECT_EQ(record["blender_report"], "second");
  EXPECT_EQ(record["reason"], "gpu_name_mismatch");
}

// The write must fail without throwing, since an exception would fail this test.
TEST_F(DeviceEvidence, FailedWriteLeavesNoFileAndReportsNothing) {
  // A regular file takes the folder's path, so the folder can't be created and no record can be
  // placed under it.
  test::write_file(folder(), "a file where the folder should be");
  write("abc12345", "log");
  // The obstacle is still a plain file: the failed write neither removed nor replaced it. The next
  // check shows that the record wasn't put one level higher instead.
  EXPECT_TRUE(fs::is_regular_file(folder()));
  EXPECT_FALSE(fs::exists(dir / "abc12345.json"));
}

}  // namespace
}  // namespace qfh
