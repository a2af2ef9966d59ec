// Pure pieces of the Blender runtime: failure texts, setup status records, version
// and loader output rules, argument lists, archive file names.
#include <gtest/gtest.h>

#include "capability/selfproof.h"
#include "core/job_env.h"
#include "job_runtime/archive.h"
#include "job_runtime/install.h"
#include "job_runtime/libs.h"
#include "job_runtime/runtime.h"

namespace qfh {
namespace {

using Args = std::vector<std::string>;

// Codes match exactly and case counts, so "SETUP_TIMEOUT" falls to the general text, as do unknown
// codes and raw system messages. What follows a colon is shown only in some cases: a library name
// after missing_shared_library, and the libSM and libICE files after runtime_hash_mismatch,
// trimmed of spaces. For zstd or lib/libGL.so.1 the detail is dropped and the plain hash text
// remains.
TEST(RuntimeTexts, FailureTextForEveryCode) {
  // As long as a SHA-256 in hex, to check that a digest behind the archive code does not reach the
  // text.
  const std::string digest(64, 'a');
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"setup_timeout", "timeout"},
      {"python3_install_timeout", "timeout"},
      {"SETUP_TIMEOUT", "Blender setup failed"},
      {"network_failure", "download failed"},
      {"download_failed", "download failed"},
      {"extraction_failed", "extraction failed"},
      {"insufficient_disk", "insufficient disk"},
      {"binary_hash_mismatch", "binary hash mismatch"},
      {"version_check_failed", "version check failed"},
      {"version_exec_format", "version check failed"},
      {"version_permission_denied", "version check failed"},
      {"blender_runtime_version_mismatch", "version check failed"},
      {"archive_hash_mismatch", "archive hash mismatch"},
      {"archive_hash_mismatch:", "archive hash mismatch"},
      {"archive_hash_mismatch:" + digest, "archive hash mismatch"},
      {"runtime_hash_mismatch", "runtime hash mismatch"},
      {"blender_runtime_hash_mismatch", "runtime hash mismatch"},
      {"runtime_hash_mismatch:lib/libICE.so.6", "runtime file hash mismatch: lib/libICE.so.6"},
      {"runtime_hash_mismatch: lib/libSM.so.6 ", "runtime file hash mismatch: lib/libSM.so.6"},
      {"runtime_hash_mismatch:lib/libSM.so.6.0.1", "runtime file hash mismatch: lib/libSM.so.6.0.1"},
      {"runtime_hash_mismatch:lib/libICE.so.6.3.0", "runtime file hash mismatch: lib/libICE.so.6.3.0"},
      {"runtime_hash_mismatch:zstd", "runtime hash mismatch"},
      {"runtime_hash_mismatch:", "runtime hash mismatch"},
      {"runtime_hash_mismatch:lib/libGL.so.1", "runtime hash mismatch"},
      {"missing_shared_library", "missing shared library"},
      {"missing_shared_library:", "missing shared library"},
      {"missing_shared_library:libGL.so.1", "missing shared library: libGL.so.1"},
      {"missing_shared_library:unknown", "missing shared library: unknown"},
      {"ldd_missing_dependency", "missing shared library"},
      {"runtime_contains_secrets", "runtime contaminated"},
      {"setup_in_progress", "Blender setup failed"},
      {"blender_runtime_missing", "Blender setup failed"},
      {"wsl_absent", "Blender setup failed"},
      {"No such file or directory", "Blender setup failed"},
      {"", "Blender setup failed"},
  };
  for (const auto& [code, text] : cases) EXPECT_EQ(runtime_failure_text(code), text) << code;
}

TEST(RuntimeTexts, MismatchDetailAndPromoteMapping) {
  // An empty digest still prints its key, as "got=", so the line keeps the same fields in the same
  // order.
  EXPECT_EQ(archive_mismatch_detail("/c/bench-cache/a.tar.xz", "", "ff", "https://h/x.tar.xz"),
            "archive hash mismatch path=/c/bench-cache/a.tar.xz got= expected=ff url=https://h/x.tar.xz");
  EXPECT_EQ(archive_mismatch_detail("bench-cache", "0a", "ff", "u"),
            "archive hash mismatch path=bench-cache got=0a expected=ff url=u");
  // The mapping changes what is shown. Unmapped, this code reads "runtime hash mismatch" in
  // runtime_failure_text; as binary_hash_mismatch it reads "binary hash mismatch". Codes outside
  // the two mapped ones pass through unchanged.
  EXPECT_EQ(map_promote_error("blender_runtime_hash_mismatch"), "binary_hash_mismatch");
  EXPECT_EQ(map_promote_error("blender_runtime_version_mismatch"), "version_check_failed");
  EXPECT_EQ(map_promote_error("blender_runtime_missing"), "blender_runtime_missing");
  EXPECT_EQ(map_promote_error("x"), "x");
}

TEST(RuntimeSetupStatus, RecordsFollowThePhaseTable) {
  // The bar is indeterminate for one combination: downloading, in progress and no percent. A
  // percent of 0 already counts as known.
  struct Case {
    std::string phase;
    std::optional<int> percent;
    bool in_progress;
    std::string phrase;
    bool indeterminate;
  };
  // An unknown phase borrows the phrase of "idle" but is stored as given. "Ready" with a capital
  // is such a phase, since names are matched by case.
  const std::vector<Case> cases = {
      {"idle", std::nullopt, false, "Preparing Blender runtime", false},
      {"downloading", std::nullopt, true, "Downloading Blender\u2026", true},
      {"downloading", 0, true, "Downloading Blender\u2026", false},
      {"downloading", std::nullopt, false, "Downloading Blender\u2026", false},
      {"verifying", std::nullopt, true, "Verifying download\u2026", false},
      {"installing", std::nullopt, true, "Installing Blender\u2026", false},
      {"checking", std::nullopt, true, "Checking Blender\u2026", false},
      {"ready", 100, false, "Blender runtime ready", false},
      {"failed", std::nullopt, false, "Blender setup failed \u2014 Details", false},
      {"Ready", std::nullopt, false, "Preparing Blender runtime", false},
      {"unpacking", std::nullopt, true, "Preparing Blender runtime", false},
  };
  for (const auto& c : cases) {
    // The last argument gets the same value as in_progress. It feeds the three blocking flags
    // checked at the end of the loop.
    const json r = runtime_setup_status_record(c.phase, c.percent, c.in_progress, "", c.in_progress);
    // The size catches a key that was added without a check here. An unknown percent is stored as
    // null, not left out, so the count stays at ten.
    EXPECT_EQ(r.size(), 10u);
    EXPECT_EQ(r["schema"], "quibb.framehopper-runtime-setup.v1");
    EXPECT_EQ(r["phase"], c.phase);
    EXPECT_EQ(r["phrase"], c.phrase) << c.phase;
    EXPECT_EQ(r["percent"], c.percent ? json(*c.percent) : json(nullptr)) << c.phase;
    EXPECT_EQ(r["indeterminate"], c.indeterminate) << c.phase;
    EXPECT_EQ(r["in_progress"], c.in_progress);
    EXPECT_EQ(r["error"], "");
    for (const char* flag : {"availability_forced_off", "bench_blocked", "claim_blocked"})
      EXPECT_EQ(r[flag], c.in_progress) << c.phase << " " << flag;
  }
}

// The status is shared by the whole process, so the order counts: the idle check has to run before
// the first write.
TEST(RuntimeSetupStatus, SnapshotStartsIdleAndReturnsTheLastWrite) {
  // Nothing else in this test program writes the status.
  const json idle = runtime_setup_snapshot();
  EXPECT_EQ(idle, runtime_setup_status_record("idle", std::nullopt, false, "", false));
  EXPECT_EQ(idle["indeterminate"], false);

  // The setter takes the finished text, not the code, so callers translate with
  // runtime_failure_text first.
  set_runtime_setup_status("failed", std::nullopt, runtime_failure_text("insufficient_disk"), false);
  json failed = runtime_setup_snapshot();
  EXPECT_EQ(failed["error"], "insufficient disk");
  EXPECT_EQ(failed["percent"], nullptr);
  failed["error"] = "changed";  // a copy
  EXPECT_EQ(runtime_setup_snapshot()["error"], "insufficient disk");

  // Replaces the previous record. The one flag passed here turns on both the forced-off field and,
  // with no percent known, the indeterminate bar.
  set_runtime_setup_status("downloading", std::nullopt, "", true);
  EXPECT_EQ(runtime_setup_snapshot()["availability_forced_off"], true);
  EXPECT_EQ(runtime_setup_snapshot()["indeterminate"], true);
}

// No percent is given when the total is unknown or zero, which also avoids a division by zero.
// Otherwise the result is rounded down, so 1 of 3 is 33.
TEST(RuntimeSetupStatus, DownloadPercent) {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  EXPECT_EQ(download_percent(10, std::nullopt), std::nullopt);
  EXPECT_EQ(download_percent(10, 0), std::nullopt);
  EXPECT_EQ(download_percent(0, 10), 0);
  EXPECT_EQ(download_percent(1, 3), 33);
  EXPECT_EQ(download_percent(3, 3), 100);
  EXPECT_EQ(download_percent(5, 3), 100);          // more than announced: capped
  // Half the maximum times 100 does not fit, so the product stops at kMax, and kMax / kMax is 1.
  // In the next line the product still fits but stays just below kMax, which gives 0.
  EXPECT_EQ(download_percent(kMax / 2, kMax), 1);  // the product saturates at the 64-bit maximum
  EXPECT_EQ(download_percent(kMax / 100, kMax), 0);
}

TEST(BlenderVersion, NormalizeFromTexts) {
  // A version is the run of digits and dots after "blender-" or "blender " in any case, without a
  // trailing dot. A marker with no digits behind it does not end the search: in
  // "/opt/Blender-cache/blender-4.1.1" the first one leads to "cache" and the second gives the
  // version. A bare "4.1.1" has no marker and yields nothing.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"blender-4.1.1-linux-x64.tar.xz", "4.1.1"},
      {"Blender 4.1.1 (hash 0123abc)", "4.1.1"},
      {"/opt/Blender-cache/blender-4.1.1", "4.1.1"},
      {"blender-4.1.", "4.1"},
      {"4.1.1", std::nullopt},
      {"BLENDER-4.1.1-LINUX", "4.1.1"},
      {"blender-...", std::nullopt},
      {"blender-x blender 3.6.2", "3.6.2"},
      {"", std::nullopt},
      {"blender-", std::nullopt},
  };
  for (const auto& [text, version] : cases) EXPECT_EQ(normalize_blender_version(text), version) << text;
  // The second argument is the first in lower case, which is how a lower-case marker matches an
  // upper-case name.
  EXPECT_EQ(version_after_marker("xBLENDER-2.9", "xblender-2.9", "blender-"), "2.9");
  // The marker is taken literally: a space does not stand in for the dash.
  EXPECT_EQ(version_after_marker("blender 4", "blender 4", "blender-"), std::nullopt);
}

// The first non-empty token after "Blender " decides, and it must equal the wanted version as a
// whole. A prefix test would let 4.1.10 and 4.1.1-rc through. Either stream may carry the line,
// but a failed exit is a mismatch whatever was printed.
TEST(RuntimeChecks, VersionOutputMatches) {
  struct Case {
    bool exit_ok;
    std::string out;
    std::string err;
    bool matches;
  };
  const std::vector<Case> cases = {
      {true, "Blender 4.1.1\nbuild date: 2024\n", "", true},
      {true, "Blender 4.1.1 (hash e1743a0317bc built 2024-04-15)\n", "", true},
      {true, "Blender 4.1.10\n", "", false},
      {true, "Blender 4.1.1-rc\n", "", false},
      {true, "blender 4.1.1\n", "", false},
      {true, "", "Blender 4.1.1\n", true},
      {false, "Blender 4.1.1\n", "", false},
      {true, "noise\r  Blender 4.1.1,extra\r\n", "", true},
      {true, "Blender  4.1.1\nBlender 4.1.1\n", "", true},  // first token empty: skipped
      {true, "Blender 4.0.2\nBlender 4.1.1\n", "", false},  // the first token decides
      {true, "Blender\n", "", false},
      {true, "Blender 4.1.1\u00a0(x)\n", "", true},  // NBSP ends the token
      {true, "", "", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(version_output_matches(c.exit_ok, c.out, c.err, "4.1.1"), c.matches) << c.out << "|" << c.err;
}

// Turns the output of a failed version run into a code that runtime_failure_text understands. The
// loader message is found in any case and gives the library name up to the next colon, without
// quotes. With no name, or with a line break before that colon, the library is "unknown". Output
// that fits no known message stays version_check_failed.
TEST(RuntimeChecks, ClassifyVersionFailure) {
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {"", "", "version_check_failed"},
      {"Blender 4.1.1\n", "", "version_check_failed"},
      {"",
       "/r/blender: error while loading shared libraries: libXrender.so.1: cannot open shared object file: "
       "No such "
       "file or directory\n",
       "missing_shared_library:libXrender.so.1"},
      {"", "/r/blender: error while loading shared libraries: `libXrender.so.1': cannot open\n",
       "missing_shared_library:libXrender.so.1"},
      {"", "x: ERROR WHILE LOADING SHARED LIBRARIES: libA.so\n", "missing_shared_library:libA.so"},
      {"", "x: error while loading shared libraries:", "missing_shared_library:unknown"},
      {"", "x: error while loading shared libraries: libA\nlibB: cannot open",
       "missing_shared_library:unknown"},
      {"", "env: '/r/blender': Permission denied\n", "version_permission_denied"},
      {"", "bash: /r/blender: cannot execute binary file: Exec format error\n", "version_exec_format"},
      {"Exec format error\n", "", "version_exec_format"},
      {"", "/r/blender: 1: Syntax error: EOF in backquote substitution\n", "version_check_failed"},
  };
  for (const auto& [out, err, code] : cases) EXPECT_EQ(classify_version_failure(out, err), code) << err;
}

TEST(RuntimeChecks, CountMissingLibraries) {
  // Lines of both streams are added up and case is ignored, so two on stdout and one on stderr
  // make 3. A "not found" straight after a colon is not counted, so that form does not pass as a
  // missing library.
  const std::vector<std::tuple<std::string, std::string, std::size_t>> cases = {
      {"\tlibGLU.so.1 => not found\n\tlibc.so.6 => /lib/libc.so.6 (0x1)\n", "", 1},
      {"not found\n", "", 1},
      {": not found\n", "", 0},
      {"\tnot a dynamic executable\n", "", 0},
      {"\tlibA.so => not found\r\n\tlibB.so => NOT FOUND\n", "\tlibC.so => not found", 3},
      {"", "", 0},
  };
  for (const auto& [out, err, count] : cases) EXPECT_EQ(count_missing_libraries(out, err), count) << out;
}

// Each list element reaches the program as one argument. Without a shell in between, the space in
// "/a b/blender" does not split the path and "$x" is not expanded, so paths need no quoting.
TEST(RuntimeChecks, ArgumentListsRunWithoutAShell) {
  // The same five arguments open the version and ldd lists below, so both checks run with the
  // library folder that is passed in.
  EXPECT_EQ(blender_env_prefix("Ubuntu", "/d/lib"),
            (Args{"-d", "Ubuntu", "--exec", "env", "LD_LIBRARY_PATH=/d/lib"}));
  EXPECT_EQ(chmod_args("Ubuntu", {"/a b/blender", "/a b/lib/libSM.so.6"}),
            (Args{"-d", "Ubuntu", "--exec", "chmod", "755", "/a b/blender", "/a b/lib/libSM.so.6"}));
  EXPECT_EQ(version_check_args("Ubuntu", "/$x/lib", "/$x/blender"),
            (Args{"-d", "Ubuntu", "--exec", "env", "LD_LIBRARY_PATH=/$x/lib", "/$x/blender", "--version"}));
  EXPECT_EQ(ldd_check_args("Ubuntu", "/l", "/b"),
            (Args{"-d", "Ubuntu", "--exec", "env", "LD_LIBRARY_PATH=/l", "ldd", "/b"}));
  // The archive is unpacked into the folder after -C, here a staging folder.
  EXPECT_EQ(extract_args("Ubuntu", "/c/a.tar.xz", "/d/.staging-1"),
            (Args{"-d", "Ubuntu", "--exec", "tar", "-xJf", "/c/a.tar.xz", "-C", "/d/.staging-1"}));
  // The code fits runtime_failure_text, which shows this one as "runtime file hash mismatch:
  // lib/libSM.so.6".
  EXPECT_EQ(lib_hash_mismatch_code("libSM.so.6"), "runtime_hash_mismatch:lib/libSM.so.6");
}

TEST(RuntimeArchive, FileNames) {
  // 16 distinct digits and 48 filler characters make the 64 of a digest. The name below ends after
  // the first 16, so none of the filler may appear in it.
  const std::string digest = "0123456789abcdef" + std::string(48, 'e');
  EXPECT_EQ(runtime_archive_file_name(digest), "blender-4.1.1-linux-x64-0123456789abcdef.tar.xz");
  // The tag goes between the archive name and ".part", so downloads with different tags write to
  // different files.
  EXPECT_EQ(archive_download_path("/c/x.tar.xz", "17"), std::filesystem::path("/c/x.tar.xz.17.part"));
  // The byte 0xff is not valid UTF-8. Such a name is replaced by a fixed one in the same folder,
  // while tag and ending are kept.
  EXPECT_EQ(archive_download_path("/c/bad\xff.tar.xz", "0"),
            std::filesystem::path("/c/blender-4.1.1-linux-x64.tar.xz.0.part"));
  // The last extension counts, and its case matters: ".partial" is accepted, ".PART" and ".part.x"
  // are not. A name that is not valid UTF-8 is refused even with the right ending.
  const std::vector<std::pair<std::string, bool>> parts = {
      {"/c/a.part", true},    {"/c/a.partial", true}, {"/c/a.PART", false},
      {"/c/a.tar.xz", false}, {"/c/a.part.x", false}, {"/c/\xff.part", false},
  };
  for (const auto& [path, part] : parts) EXPECT_EQ(is_part_file_name(path), part) << path;
  // The flag tells whether the download ran out of time. Through runtime_failure_text the two
  // codes become "timeout" and "download failed".
  EXPECT_EQ(download_error_code(true), "setup_timeout");
  EXPECT_EQ(download_error_code(false), "download_failed");
}

}  // namespace
}  // namespace qfh
