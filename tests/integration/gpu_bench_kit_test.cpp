// The benchmark kit and its bootstrap script on their own: bash and python3 on this
// host, a temporary HOME, the payload folder the program writes, the fixture
// Blender archive, and the WSL nvidia-smi stand-in on PATH.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/digest.h"
#include "gpu_bench/payload.h"
#include "support/runtime_fixtures.h"
#include "support/test_env.h"

namespace qfh {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using test::RunResult;
using testing::HasSubstr;

// The tests pass this one stamp to both "run" and "bundle", and work() builds its folder name from
// it, so all three must agree for a test to find its results.
constexpr const char* kStamp = "20261214T113533000Z";

// One tar member as the tests compare it: the numbers are already decoded from the header's octal
// text, and bytes holds the data without its padding.
struct TarEntry {
  std::string name;
  unsigned long mode = 0, uid = 0, gid = 0, mtime = 0;
  std::string bytes;
};

// Tar headers keep numbers as octal text in fixed-width fields. The text is cut at its first NUL,
// or kept whole when there is none, and stoul stops by itself at a trailing space: "00000001750"
// gives 1000. An empty field is answered with 0 here because stoul throws on an empty string.
unsigned long octal_field(std::string_view block, std::size_t offset, std::size_t len) {
  std::string f(block.substr(offset, len));
  f = f.substr(0, f.find('\0'));
  return f.empty() ? 0 : std::stoul(f, nullptr, 8);
}

// Walks the archive header by header, each header being one 512-byte block followed by its data.
// The type flag is not looked at, so a directory comes back as an entry too, and only the 100-byte
// name field is read, so tests must compare against names that fit in it.
std::vector<TarEntry> tar_entries(std::string_view tar) {
  std::vector<TarEntry> entries;
  for (std::size_t pos = 0; pos + 512 <= tar.size();) {
    const std::string_view block = tar.substr(pos, 512);
    // A block of zeros marks the end of the archive. Without this stop the closing padding would
    // be read as entries with empty names and size 0.
    if (block.find_first_not_of('\0') == std::string_view::npos) break;
    TarEntry e;
    // A name that fills all 100 bytes has no closing NUL; find then returns npos and the next line
    // keeps the whole field.
    std::string name(block.substr(0, 100));
    e.name = name.substr(0, name.find('\0'));
    e.mode = octal_field(block, 100, 8);
    e.uid = octal_field(block, 108, 8);
    e.gid = octal_field(block, 116, 8);
    const unsigned long size = octal_field(block, 124, 12);
    e.mtime = octal_field(block, 136, 12);
    // The loop condition keeps pos + 512 within the archive, so substr cannot throw here; if the
    // data is cut short, it returns what is left.
    e.bytes = std::string(tar.substr(pos + 512, size));
    entries.push_back(e);
    // Steps over the header and the data rounded up to whole blocks: size 0 moves 512 bytes, size
    // 1 and size 512 both move 1024, size 513 moves 1536. A wrong step would make file data be
    // read as a header.
    pos += 512 + (size + 511) / 512 * 512;
  }
  return entries;
}

// Tells whether a file was left alone between two moments. A file replaced by a new one gets
// another inode, and one rewritten in place gets another modification time, so both have to match.
struct FileStamp {
  ino_t inode = 0;
  long mtime_ns = 0;
  bool operator==(const FileStamp&) const = default;
};
// Uses lstat, so a link is stamped itself and not its target. A path that cannot be read gives the
// zero stamp, which makes a file that vanished between two stamps show up as a difference.
FileStamp stamp_of(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return {};
  return {st.st_ino, st.st_mtim.tv_sec * 1'000'000'000L + st.st_mtim.tv_nsec};
}

// A host "distribution": HOME, a PATH folder of links to the host's programs
// (minus the ones a test takes away) and the WSL nvidia-smi stand-in.
class BenchKit : public testing::Test {
 public:
  // Leaves HOME empty, so a test's first "ensure" has everything to install. A failed ASSERT here
  // makes gtest skip the test body, so the tests can rely on payload_ being set.
  void SetUp() override {
    auto payload = materialize_bench_payload(root_ / "data");
    ASSERT_TRUE(payload) << payload.error();
    payload_ = *payload;
    fs::create_directories(home());
    make_path({});
  }

  fs::path home() const { return root_ / "home"; }
  fs::path owned() const { return home() / ".quibb/framehopper/bench-v6"; }
  fs::path kit() const { return owned() / "kit"; }
  fs::path runtime_dir() const { return kit() / "runtime/blender-4.1.1-linux-x64"; }
  // Where "run" with kStamp leaves its results; the name has to match the folder bootstrap.sh
  // makes from its stamp argument. It lies inside the kit because the runner refuses output
  // anywhere else.
  fs::path work() const { return kit() / (std::string("work-fh-") + kStamp); }

  // Builds the PATH folder from nothing each time, so a second call brings back what an earlier
  // one took away. Taking away "python3" also drops names such as python3.11, so that no versioned
  // interpreter is left to be found.
  void make_path(const std::set<std::string>& missing) {
    const fs::path bin = root_ / "bin";
    fs::remove_all(bin);
    fs::create_directories(bin);
    for (const char* folder : {"/usr/bin", "/usr/sbin"}) {
      for (const auto& entry : fs::directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        // The host's own nvidia-smi never stands in for the distribution's.
        if (name == "nvidia-smi" || missing.contains(name) ||
            (name.starts_with("python3") && missing.contains("python3")))
          continue;
        // The same name may turn up in both folders, above all where /usr/sbin is a link to
        // /usr/bin. The second link then fails, the error is dropped, and the entry from /usr/bin
        // stays.
        std::error_code ignored;
        fs::create_symlink(entry.path(), bin / name, ignored);
      }
    }
    // The loop above skipped the host's nvidia-smi, so the name is free here; this overload throws
    // if the link cannot be made.
    if (!missing.contains("nvidia-smi")) fs::create_symlink(test::standins_dir() / "wsl.exe", bin / "nvidia-smi");
  }

  // Environment for every child the fixture starts. The test's own entries go last so that they
  // can override a default: "-QUIBB_BENCH_ARCHIVE" takes away the archive named in the list, and a
  // second "QUIBB_BENCH_ARCHIVE=" replaces it.
  std::vector<std::string> env(const std::vector<std::string>& extra) const {
    std::vector<std::string> entries = {"HOME=" + home().string(),
                                        "PATH=" + (root_ / "bin").string(),
                                        "QUIBB_BENCH_PAYLOAD=" + payload_.string(),
                                        "QUIBB_BENCH_ARCHIVE=" + test::fixture_archive("good").string(),
                                        "QFH_STANDIN_DISTRO=Ubuntu",
                                        "QFH_STANDIN_DISTRO_USER=user",
                                        "-QFH_STANDIN_SCENARIO",
                                        "-QFH_STANDIN_LOG",
                                        "-PYTHONPATH"};
    entries.insert(entries.end(), extra.begin(), extra.end());
    return entries;
  }

  // Runs the payload folder's copy of the script, so it works before anything is installed. The
  // stamp is passed even when empty, which means the script gets two arguments for each action.
  RunResult script(const std::string& action, const std::string& stamp = "",
                   const std::vector<std::string>& extra = {}) const {
    return test::run_program("/bin/bash", {(payload_ / "bootstrap.sh").string(), action, stamp}, env(extra));
  }

  // Runs a script of the installed kit with the kit as its working directory, so an "ensure" must
  // have succeeded first.
  RunResult kit_command(const std::string& program, const std::vector<std::string>& args,
                        const std::vector<std::string>& extra = {}) const {
    std::vector<std::string> all{(kit() / program).string()};
    all.insert(all.end(), args.begin(), args.end());
    return test::run_program("/bin/bash", all, env(extra), kit());
  }

  // Calls the installed validator without the bootstrap. Its verdict is read from stdout, whereas
  // the bootstrap and the runner report their failures on stderr.
  RunResult validator(const std::string& mode, const fs::path& file) const {
    return test::run_program("/usr/bin/python3", {(kit() / "tools/validate_submission.py").string(), mode,
                                                  file.string(), kit().string()},
                             env({}));
  }

  // Runs "ensure" when the kit is not installed yet, then the runner into `folder`.
  RunResult runner(const fs::path& folder, const std::vector<std::string>& knobs = {},
                   const std::string& profile = "single_gpu_primary") {
    // The unpacked Blender binary stands for a finished install. EXPECT is used because ASSERT
    // returns without a value and cannot be used in a function that returns one; after a failed
    // install the runner is therefore still started and fails in its turn.
    if (!fs::exists(runtime_dir() / "blender")) {
      const RunResult ensured = script("ensure");
      EXPECT_EQ(ensured.code, 0) << ensured.err;
    }
    return kit_command("run-benchmark.sh", {folder.string(), profile}, knobs);
  }

  json read_json(const fs::path& path) const { return json::parse(test::read_file(path)); }

  // A file of the kit as the payload folder's tar holds it; empty when it holds none.
  std::string embedded_kit_file(const std::string& name) const {
    // Members of the tar sit below a top folder that the installed kit does not have, so the
    // prefix is added here and callers pass names relative to kit().
    for (const TarEntry& e : tar_entries(test::read_file(payload_ / "kit-payload.tar")))
      if (e.name == "QUIBB-EXTERNAL-BENCHMARK-SUBMISSION-KIT-V2/" + name) return e.bytes;
    return {};
  }

  test::TempDir root_;
  // Public like the rest of the fixture: the cases in FailuresNameTheirCodeAndStatus change it
  // through a BenchKit reference, and a derived test class may not reach a protected member that
  // way.
  fs::path payload_;
};

// Checks the installed tree part by part after the first "ensure", then uses file stamps to show
// that the second leaves those parts untouched. Digests alone could not show that, since unpacking
// the same content again would give equal ones.
TEST_F(BenchKit, EnsureInstallsEverythingAndASecondEnsureUnpacksNothing) {
  const RunResult first = script("ensure");
  ASSERT_EQ(first.code, 0) << first.err;
  EXPECT_EQ(first.out, "PASS:ensure\n");
  EXPECT_EQ(test::file_sha256(owned() / "bin/zstd"), test::file_sha256(payload_ / "zstd"));
  EXPECT_EQ(test::file_sha256(owned() / "cache/blender-4.1.1-linux-x64.tar.xz"),
            test::file_sha256(test::fixture_archive("good")));
  EXPECT_TRUE(fs::is_symlink(kit() / "runtime/blender-4.1.1-linux-x64.tar.xz"));
  // Compares the text stored in the link, which is a bare file name, so the link keeps working if
  // the tree is moved.
  EXPECT_EQ(fs::read_symlink(runtime_dir() / "lib/libSM.so.6"), "libSM.so.6.0.1");
  EXPECT_EQ(fs::read_symlink(runtime_dir() / "lib/libICE.so.6"), "libICE.so.6.3.0");
  EXPECT_TRUE(fs::exists(kit() / "contract/contract.json"));
  EXPECT_FALSE(fs::exists(kit() / "QUIBB-EXTERNAL-BENCHMARK-SUBMISSION-KIT-V2"));
  for (const auto& entry : fs::directory_iterator(owned()))
    EXPECT_FALSE(entry.path().filename().string().starts_with(".stage.")) << entry.path();

  // Files from each separately installed part: two from the kit tar, one from the unpacked
  // runtime, and the cached archive.
  const std::vector<fs::path> kept = {kit() / "tools/run_v6.py", kit() / "contract/contract.json",
                                      runtime_dir() / "blender", owned() / "cache/blender-4.1.1-linux-x64.tar.xz"};
  std::vector<FileStamp> before;
  for (const auto& p : kept) before.push_back(stamp_of(p));
  const RunResult second = script("ensure");
  ASSERT_EQ(second.code, 0) << second.err;
  for (std::size_t i = 0; i < kept.size(); ++i) EXPECT_EQ(stamp_of(kept[i]), before[i]) << kept[i];
}

// Both damages are made to the same install, and the binary's stamp is taken once before them, so
// either repair would be caught if it unpacked the runtime again.
TEST_F(BenchKit, RepairsWhatWasDamagedAndOnlyThat) {
  ASSERT_EQ(script("ensure").code, 0);
  const FileStamp binary = stamp_of(runtime_dir() / "blender");
  fs::remove(runtime_dir() / "lib/libSM.so.6");
  ASSERT_EQ(script("ensure").code, 0);
  EXPECT_EQ(fs::read_symlink(runtime_dir() / "lib/libSM.so.6"), "libSM.so.6.0.1");
  EXPECT_EQ(stamp_of(runtime_dir() / "blender"), binary);  // restored without unpacking

  // A kit file that no longer matches SHA256SUMS is unpacked again.
  test::write_file(kit() / "tools/run_v6.py", "print('edited')\n");
  ASSERT_EQ(script("ensure").code, 0);
  // Looks for a function the edited text does not contain, so it passes only if the file's content
  // was put back.
  EXPECT_NE(test::read_file(kit() / "tools/run_v6.py").find("def run_statistics"), std::string::npos);
  EXPECT_EQ(stamp_of(runtime_dir() / "blender"), binary);
}

// A kit left by another payload: one file differs from the embedded one, its checksum
// list agrees with it, and the contract and the validator's marker are unchanged.
TEST_F(BenchKit, AnInstalledKitThatDiffersFromTheEmbeddedOneIsInstalledAgain) {
  ASSERT_EQ(script("ensure").code, 0);
  const fs::path validator = kit() / "tools/validate_submission.py";
  const std::string embedded = embedded_kit_file("tools/validate_submission.py");
  // Fixes the starting point: the installed file equals the embedded one, so the line appended
  // below is the only difference in it.
  ASSERT_EQ(test::read_file(validator), embedded);
  const std::string older = embedded + "# an older validator\n";
  std::string sums = test::read_file(kit() / "SHA256SUMS");
  // The line as sha256sum writes it: digest, two spaces, path. It must be built before the
  // validator is overwritten, because it is searched for in the list that still describes the old
  // content.
  const std::string listed = test::file_sha256(validator) + "  ./tools/validate_submission.py\n";
  const std::size_t at = sums.find(listed);
  ASSERT_NE(at, std::string::npos) << sums;
  test::write_file(validator, older);
  // By now file_sha256 reads the altered validator. The new line is as long as the old one, 64 hex
  // digits and the same path, so the rest of the list stays as it was.
  sums.replace(at, listed.size(), test::file_sha256(validator) + "  ./tools/validate_submission.py\n");
  test::write_file(kit() / "SHA256SUMS", sums);
  fs::permissions(validator, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
  // Shows that the altered kit passes its own checksum list. Otherwise "ensure" could notice the
  // change through SHA256SUMS, as in the test above, and the comparison with the embedded kit
  // would go untested.
  const RunResult self_check =
      test::run_program("/usr/bin/sha256sum", {"--quiet", "-c", "SHA256SUMS"}, env({}), kit());
  ASSERT_EQ(self_check.code, 0) << self_check.out << self_check.err;
  ASSERT_NE(older.find("v6-precision-v1"), std::string::npos);
  const FileStamp binary = stamp_of(runtime_dir() / "blender");

  const RunResult ensured = script("ensure");
  ASSERT_EQ(ensured.code, 0) << ensured.err;
  EXPECT_EQ(test::read_file(validator), embedded);
  // The list has to come back together with the file; the altered list would no longer match the
  // restored validator.
  EXPECT_EQ(test::read_file(kit() / "SHA256SUMS"), embedded_kit_file("SHA256SUMS"));
  EXPECT_EQ(stamp_of(runtime_dir() / "blender"), binary);  // only the kit is unpacked again
}

// Each kind of failure has its own exit status and its own FAIL line, while wrong arguments share
// status 1 and are told apart by the line alone.
TEST_F(BenchKit, FailuresNameTheirCodeAndStatus) {
  struct Case {
    std::string name;
    std::function<void(BenchKit&)> prepare;
    std::string action;
    std::vector<std::string> extra;
    int code;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"altered zstd", [](BenchKit& k) { test::write_file(k.payload_ / "zstd", "not zstd"); }, "ensure", {}, 42,
       "FAIL:zstd_corrupt"},
      {"no kit tar", [](BenchKit& k) { fs::remove(k.payload_ / "kit-payload.tar"); }, "ensure", {}, 43,
       "FAIL:kit_hash_mismatch"},
      {"no archive anywhere", [](BenchKit&) {}, "ensure", {"-QUIBB_BENCH_ARCHIVE"}, 44, "FAIL:network_failure"},
      {"python3 missing", [](BenchKit& k) { k.make_path({"python3"}); }, "ensure", {}, 46, "FAIL:python3_missing"},
      {"nvidia-smi missing", [](BenchKit& k) { k.make_path({"nvidia-smi"}); }, "gpu", {}, 47,
       "FAIL:gpu_passthrough_absent"},
      {"stamp with a slash", [](BenchKit&) {}, "run", {}, 1, "FAIL:BAD_STAMP"},
      {"unknown action", [](BenchKit&) {}, "install", {}, 1, "FAIL:BAD_ACTION"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // No case may see what an earlier one installed: a cached archive or an unpacked runtime could
    // hide the failure this case is after.
    fs::remove_all(home());
    fs::create_directories(home());
    // Writes the payload afresh, undoing the altered zstd and the removed tar of earlier cases;
    // make_path does the same for the programs. Both must come before prepare, which then does
    // this case's damage.
    ASSERT_TRUE(materialize_bench_payload(root_ / "data"));
    make_path({});
    c.prepare(*this);
    const RunResult run = script(c.action, c.action == "run" ? "a/b" : "", c.extra);
    EXPECT_EQ(run.code, c.code);
    // The line feed closes the code, so a longer code that begins with the same text does not
    // match.
    EXPECT_THAT(run.err, HasSubstr(c.line + "\n"));
    if (c.action == "run") {
      EXPECT_FALSE(fs::exists(owned()));  // refused before anything ran
    }
  }
}

// The first "ensure" leaves a good copy in the cache. The second must still fail with 45 for the
// archive it was told to use, and not pass quietly on the cached one.
TEST_F(BenchKit, ArchiveNamedByTheProgramIsJudgedEvenBesideAGoodCacheCopy) {
  ASSERT_EQ(script("ensure").code, 0);
  const fs::path bad = root_ / "bad-archive.tar.xz";
  test::write_file(bad, "not the pinned archive");
  const RunResult run = script("ensure", "", {"QUIBB_BENCH_ARCHIVE=" + bad.string()});
  EXPECT_EQ(run.code, 45);
  EXPECT_THAT(run.err, HasSubstr("FAIL:runtime_hash_mismatch\n"));
}

// Follows one stamp from "run" to "bundle", then opens the bundle layer by layer: zstd, the outer
// tar with the manifest, and the inner tar with the evidence. No "ensure" is needed first, since
// "run" does it and prints its PASS line.
TEST_F(BenchKit, RunAndBundleGiveADeterministicTwoMemberBundle) {
  const RunResult run = script("run", kStamp);
  ASSERT_EQ(run.code, 0) << run.out << run.err;
  EXPECT_THAT(run.out, HasSubstr("PASS:ensure\n"));
  EXPECT_THAT(run.out, HasSubstr("PASS:" + (work() / "result.json").string() + "\n"));

  const json result = read_json(work() / "result.json");
  EXPECT_EQ(result["median_render_seconds"], 101.0);
  // The figure run_statistics gives for 100, 101 and 102 seconds: the mean is 101, the sample
  // standard deviation 1, and 1 / 101 * 100 is 0.990099 to six decimals. Exact comparison works
  // because the result file holds the rounded number.
  EXPECT_EQ(result["cv_percent"], 0.990099);
  EXPECT_EQ(result["score"], 11881);
  EXPECT_EQ(result["verification_status"], "PASS");
  EXPECT_EQ(result["physical_gpus"][0]["pci_address"], "0000:01:00.0");
  EXPECT_EQ(result["physical_gpus"][0]["vram_mb"], 24564);

  const RunResult bundle = script("bundle", kStamp);
  ASSERT_EQ(bundle.code, 0) << bundle.out << bundle.err;
  const std::string id = result["benchmark_id"];
  const fs::path path = work() / (id + ".submission.tar.zst");
  EXPECT_THAT(bundle.out, HasSubstr("PASS:" + path.string() + "\nSUBMISSION_INTAKE=PENDING; no upload performed.\n"));
  EXPECT_TRUE(fs::exists(fs::path(path.string() + ".sha256")));
  // Kept for the comparison at the end, since the second "bundle" uses the same path.
  const std::string first_bytes = test::read_file(path);

  const RunResult unpacked = test::run_program("/usr/bin/zstd", {"-dc", path.string()}, {});
  ASSERT_EQ(unpacked.code, 0);
  const auto outer = tar_entries(unpacked.out);
  ASSERT_EQ(outer.size(), 2u);
  EXPECT_EQ(outer[0].name, "submission-manifest.json");
  EXPECT_EQ(outer[1].name, "submission-payload.tar");
  const json manifest = json::parse(outer[0].bytes);
  // An exact count, so that a key added to the manifest or dropped from it fails here.
  EXPECT_EQ(manifest.size(), 24u);
  // The digest covers the inner tar as it stands, not the compressed bundle file.
  EXPECT_EQ(manifest["bundle_sha256"], sha256_hex(outer[1].bytes));
  std::vector<std::string> names;
  for (const auto& e : tar_entries(outer[1].bytes)) {
    EXPECT_TRUE(e.name.starts_with("./")) << e.name;
    // Times and owners would differ between runs and hosts; with them at zero and the names
    // sorted, the same evidence gives the same bytes.
    EXPECT_EQ(e.mtime, 0u) << e.name;
    EXPECT_EQ(e.uid, 0u) << e.name;
    EXPECT_EQ(e.gid, 0u) << e.name;
    names.push_back(e.name);
  }
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  EXPECT_THAT(names, testing::IsSupersetOf({"./result.json", "./environment.json", "./passes/warmup.png",
                                            "./passes/measured-3.png", "./passes/measured-1.log"}));

  const RunResult again = script("bundle", kStamp);
  ASSERT_EQ(again.code, 0) << again.err;
  EXPECT_EQ(test::read_file(path), first_bytes);  // byte for byte

  // The same stamp cannot run twice: the evidence of one run is never mixed.
  EXPECT_NE(script("run", kStamp).code, 0);
}

// Calls the kit's bundler directly with nothing but the work folder. The bootstrap's "bundle"
// succeeds on such a folder in the test above, so the refusal is about consent and not about the
// evidence, and the missing manifest shows that it came before any writing.
TEST_F(BenchKit, BundleWithoutConsentWritesNothing) {
  ASSERT_EQ(script("run", kStamp).code, 0);
  const RunResult bundle = kit_command("build-submission-bundle.sh", {work().string()});
  EXPECT_EQ(bundle.code, 1);
  EXPECT_THAT(bundle.err, HasSubstr("FAIL:DISCLOSURE_CONSENT_REQUIRED"));
  EXPECT_FALSE(fs::exists(work() / "submission-manifest.json"));
}

TEST_F(BenchKit, RunnerReadsTimesAndJudgesPixels) {
  struct Case {
    std::string name;
    std::vector<std::string> knobs;
    double changed_percent;
    int delta;
    bool passed;
    std::string status;
  };
  // The fixture image has 14,400 pixels: 7 changed ones are 7 / 14,400 * 100 = 0.048611 percent,
  // one is 0.006944. A difference of 1 passes, but a single pixel off by 2 fails. The times 96.5,
  // 100 and 103.5 have mean 100 and sample deviation 3.5, so the last case fails on variance
  // although its pixels pass.
  const std::vector<Case> cases = {
      {"identical", {}, 0.0, 0, true, "PASS"},
      {"7 of 14,400 off by 1", {"QFH_STANDIN_BLENDER_MEASURED_2_CHANGED=7"}, 0.048611, 1, true, "PASS"},
      {"one off by 2", {"QFH_STANDIN_BLENDER_MEASURED_3_CHANGED=1", "QFH_STANDIN_BLENDER_MEASURED_3_DELTA=2"},
       0.006944, 2, false, "FAIL"},
      {"CV 3.5", {"QFH_STANDIN_BLENDER_MEASURED_1_SECONDS=96.5", "QFH_STANDIN_BLENDER_MEASURED_2_SECONDS=100",
                  "QFH_STANDIN_BLENDER_MEASURED_3_SECONDS=103.5"}, 0.0, 0, true, "FAIL"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A folder for each case, inside the kit as the runner demands, so no case reads another's
    // passes.
    const fs::path folder = kit() / ("work-case-" + std::to_string(n++));
    const RunResult run = runner(folder, c.knobs);
    ASSERT_EQ(run.code, 0) << run.err;  // a failed verification still writes its result
    const json result = read_json(folder / "result.json");
    EXPECT_EQ(result["pixel_equivalence"]["max_changed_pixel_percent"], c.changed_percent);
    EXPECT_EQ(result["pixel_equivalence"]["max_channel_delta"], c.delta);
    EXPECT_EQ(result["pixel_equivalence"]["passed"], c.passed);
    EXPECT_EQ(result["verification_status"], c.status);
  }
  // An hour-long pass makes the log print hours as well: 1 * 3600 + 2 * 60 + 3.5 = 3723.5 seconds.
  const RunResult long_pass = runner(kit() / "work-hours", {"QFH_STANDIN_BLENDER_MEASURED_1_SECONDS=3723.5"});
  ASSERT_EQ(long_pass.code, 0) << long_pass.err;
  const json result = read_json(kit() / "work-hours/result.json");
  EXPECT_EQ(result["measured_passes"][0]["render_seconds"], 3723.5);  // printed as 01:02:03.50
  EXPECT_EQ(result["warmup_pass"]["scored"], false);

  // The time readers and the statistics, as the runner and the validator share them.
  const json texts = {" Time: 01:02:03.50 (Saving: 00:00.01)", "Time:\t01:40.25", "| Time:00:00.01 |",
                      " Time: 00:10.00 (Saving)\n Time: 00:12.50 (Saving)"};
  // With -c, sys.argv[0] is "-c" itself, so argv[1] is the tools folder and argv[2] the JSON list
  // of texts. The folder goes to the front of sys.path so that run_v6 is taken from the installed
  // kit.
  const RunResult read = test::run_program(
      "/usr/bin/python3",
      {"-c",
       "import json, sys; sys.path.insert(0, sys.argv[1]); import run_v6; "
       "print(json.dumps([[run_v6.parse_render_seconds(t) for t in json.loads(sys.argv[2])], "
       "list(run_v6.run_statistics([100.0, 101.0, 102.0]))]))",
       (kit() / "tools").string(), texts.dump()},
      env({}));
  ASSERT_EQ(read.code, 0) << read.err;
  const json values = json::parse(read.out);
  // The second text shows a tab accepted after the colon and 1 * 60 + 40.25 = 100.25; the third,
  // between bars and with no space, gives no time; in the last, the later of two times wins. The
  // time in the Saving brackets is not taken.
  EXPECT_EQ(values[0], json::parse("[3723.5, 100.25, null, 12.5]"));
  EXPECT_EQ(values[1][0], 101.0);
  // Half a unit of the sixth decimal, so the function may return the value rounded or not.
  EXPECT_NEAR(values[1][1].get<double>(), 0.990099, 5e-7);
  EXPECT_EQ(values[1][2], 11881);
}

TEST_F(BenchKit, RunnerRefusals) {
  struct Case {
    std::string name;
    fs::path folder;
    std::vector<std::string> knobs;
    std::string profile;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"dual_gpu on one GPU", kit() / "w1", {}, "dual_gpu", "FAIL:UNSUPPORTED_GPU"},
      {"output folder is the kit", kit(), {}, "single_gpu_primary", "FAIL:OUTPUT_OUTSIDE_KIT"},
      {"output folder outside the kit", root_ / "elsewhere", {}, "single_gpu_primary", "FAIL:OUTPUT_OUTSIDE_KIT"},
      {"no image", kit() / "w2", {"QFH_STANDIN_BLENDER_MEASURED_2_NO_IMAGE=1"}, "single_gpu_primary",
       "FAIL:MISSING_ARTIFACT"},
      {"render exits 1", kit() / "w3", {"QFH_STANDIN_BLENDER_WARMUP_EXIT=1"}, "single_gpu_primary",
       "FAIL:MISSING_ARTIFACT"},
      {"probe without its marker", kit() / "w4", {"QFH_STANDIN_BLENDER_PROBE_NO_MARKER=1"}, "single_gpu_primary",
       "FAIL:APP_ISOLATION_PROOF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const RunResult run = runner(c.folder, c.knobs, c.profile);
    // These refusals share exit status 1, so the FAIL line is what tells them apart.
    EXPECT_EQ(run.code, 1);
    EXPECT_THAT(run.err, HasSubstr(c.line + "\n"));
  }
}

TEST_F(BenchKit, ValidatorRecomputesEveryFigure) {
  ASSERT_EQ(runner(work()).code, 0);
  const json good = read_json(work() / "result.json");
  // The unedited result has to pass first; only then does a FAIL below come from the edit.
  ASSERT_EQ(validator("result", work() / "result.json").out, "PASS\n");

  // An image outside the result's folder, reached through a link inside it.
  fs::copy_file(work() / "passes/measured-1.png", root_ / "outside.png");
  // The link leads to a copy of the first pass's image, so the digest recorded for that pass still
  // matches. The case that uses it can only be refused for where the file lies.
  fs::create_symlink(root_ / "outside.png", work() / "passes/linked.png");

  struct Case {
    std::string name;
    std::function<void(json&)> edit;
    std::string line;
  };
  // Each edit touches one value, and the expected line names the check that has to catch it. The
  // final line feeds matter because in a Python regular expression a dollar sign also matches just
  // before one, so a pattern ending that way would accept them.
  const std::vector<Case> cases = {
      {"score raised by one", [](json& r) { r["score"] = r["score"].get<int>() + 1; }, "FAIL:SCORE_VALIDATION_FAILED"},
      {"output_file climbing out", [](json& r) { r["measured_passes"][1]["output_file"] = "../outside.png"; },
       "FAIL:DISCLOSURE_VIOLATION"},
      {"output_file through a link", [](json& r) { r["measured_passes"][0]["output_file"] = "passes/linked.png"; },
       "FAIL:MISSING_ARTIFACT"},
      {"image digest", [](json& r) { r["measured_passes"][2]["output_sha256"] = std::string(64, '0'); },
       "FAIL:OUTPUT_MISMATCH"},
      {"edited median", [](json& r) { r["median_render_seconds"] = 99.0; }, "FAIL:MALFORMED_RUNTIME_DATA"},
      {"claimed pixel delta", [](json& r) { r["pixel_equivalence"]["max_channel_delta"] = 1; }, "FAIL:OUTPUT_MISMATCH"},
      {"foreign runtime", [](json& r) { r["runtime"]["binary_sha256"] = std::string(64, 'a'); },
       "FAIL:BINARY_HASH_MISMATCH"},
      {"missing key", [](json& r) { r.erase("created_at"); }, "FAIL:INCOMPLETE_PROVENANCE"},
      {"id with a final line feed", [](json& r) { r["benchmark_id"] = r["benchmark_id"].get<std::string>() + "\n"; },
       "FAIL:CONTRACT_HASH_MISMATCH"},
      {"GPU uuid with a final line feed",
       [](json& r) { r["physical_gpus"][0]["uuid"] = r["physical_gpus"][0]["uuid"].get<std::string>() + "\n"; },
       "FAIL:INCOMPLETE_PROVENANCE"},
      {"PCI address with a final line feed",
       [](json& r) {
         r["physical_gpus"][0]["pci_address"] = r["physical_gpus"][0]["pci_address"].get<std::string>() + "\n";
       },
       "FAIL:INCOMPLETE_PROVENANCE"},
      {"probe digest with a final line feed",
       [](json& r) {
         // A reference, so the assignment below changes the result itself; a plain auto would edit
         // a copy and leave the JSON as it was.
         auto& probe = r["application_isolation"]["probe_output_sha256"];
         probe = probe.get<std::string>() + "\n";
       },
       "FAIL:INCOMPLETE_PROVENANCE"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json edited = good;
    c.edit(edited);
    // Written beside the original, because the output_file paths in it are relative and must still
    // lead to the same images.
    test::write_file(work() / "edited.json", edited.dump(2));
    const RunResult run = validator("result", work() / "edited.json");
    EXPECT_EQ(run.code, 1);
    // Compares the whole of stdout, so the first failed check must be the only one reported.
    EXPECT_EQ(run.out, c.line + "\n");
  }

  // The runner writes this result and exits with 0 although its variation is 3.5 percent; refusing
  // it is left to the validator.
  const fs::path cv_work = kit() / "work-cv";
  ASSERT_EQ(runner(cv_work, {"QFH_STANDIN_BLENDER_MEASURED_1_SECONDS=96.5", "QFH_STANDIN_BLENDER_MEASURED_2_SECONDS=100",
                             "QFH_STANDIN_BLENDER_MEASURED_3_SECONDS=103.5"})
                .code,
            0);
  EXPECT_EQ(validator("result", cv_work / "result.json").out, "FAIL:RUNTIME_VARIANCE_EXCEEDED\n");
}

// Takes the manifest of a real bundle and edits one entry at a time, first for what may not be
// disclosed, then for its shape and figures.
TEST_F(BenchKit, ManifestDisclosureRules) {
  ASSERT_EQ(script("run", kStamp).code, 0);
  ASSERT_EQ(script("bundle", kStamp).code, 0);
  const json good = read_json(work() / "submission-manifest.json");
  ASSERT_EQ(validator("manifest", work() / "submission-manifest.json").out, "PASS\n");
  struct Case {
    std::string name;
    std::function<void(json&)> edit;
    std::string line;
  };
  // Forbidden keys are found at depth and in any case of letters, as Hostname inside a nested
  // object shows, and forbidden words likewise. Driver 610.74 must pass: a dotted number alone is
  // not an address. A line feed after the id is reported here as INCOMPLETE_PROVENANCE, where the
  // result validator says CONTRACT_HASH_MISMATCH.
  const std::vector<Case> cases = {
      {"nested Hostname", [](json& m) { m["optional_public_attribution"] = {{"a", {{"Hostname", "box"}}}}; },
       "FAIL:DISCLOSURE_VIOLATION"},
      {"path under /home", [](json& m) { m["gpu_model"] = "/home/owner/gpu"; }, "FAIL:DISCLOSURE_VIOLATION"},
      {"private address", [](json& m) { m["optional_public_attribution"] = "seen at 192.168.1.20"; },
       "FAIL:DISCLOSURE_VIOLATION"},
      {"localhost", [](json& m) { m["optional_public_attribution"] = "LocalHost"; }, "FAIL:DISCLOSURE_VIOLATION"},
      {"driver 610.74", [](json& m) { m["driver_version"] = "610.74"; }, "PASS"},
      {"extra key", [](json& m) { m["note"] = "x"; }, "FAIL:INCOMPLETE_PROVENANCE"},
      {"high CV", [](json& m) { m["calculated_cv"] = 3.5; }, "FAIL:RUNTIME_VARIANCE_EXCEEDED"},
      {"other contract", [](json& m) { m["contract_sha256"] = std::string(64, 'b'); }, "FAIL:CONTRACT_HASH_MISMATCH"},
      {"id with a final line feed", [](json& m) { m["benchmark_id"] = m["benchmark_id"].get<std::string>() + "\n"; },
       "FAIL:INCOMPLETE_PROVENANCE"},
      {"bundle digest with a final line feed",
       [](json& m) { m["bundle_sha256"] = m["bundle_sha256"].get<std::string>() + "\n"; },
       "FAIL:INCOMPLETE_PROVENANCE"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh copy for each case, so the edits do not add up.
    json edited = good;
    c.edit(edited);
    test::write_file(work() / "edited.json", edited.dump(2));
    // Only the printed verdict is compared, since one of the cases expects PASS and the others a
    // FAIL line.
    EXPECT_EQ(validator("manifest", work() / "edited.json").out, c.line + "\n");
  }
}

}  // namespace
}  // namespace qfh
