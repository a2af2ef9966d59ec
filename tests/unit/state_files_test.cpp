// The data directory's resolution (override, headless, roaming folder) and the
// state-file readers and writers.
#include "core/state_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>

#include "base/digest.h"
#include "base/files.h"
#include "platform/platform.h"
#include "support/file_modes.h"
#include "support/hostile_entries.h"
#include "support/test_env.h"

namespace qfh {
namespace {

namespace fs = std::filesystem;

// "absent", "error: ..." or the compact text of the value read.
std::string outcome(const Result<std::optional<json>>& read) {
  if (!read) return "error: " + read.error();
  // A stored JSON null prints as "null" and so stays distinct from "absent", where the optional
  // itself is empty.
  return *read ? (*read)->dump() : "absent";
}

// Holds its own copy of the path, so the function can be called after the argument is gone.
AppDataDirFn shell_dir(fs::path dir) {
  return [dir] { return Result<fs::path>(dir); };
}

TEST(ResolveDataDir, OverrideIsTakenExactlyAndCreated) {
  test::TempDir tmp;
  // The blanks at the edges of the name would vanish if the override were trimmed, and its parent
  // does not exist yet.
  const fs::path wanted = tmp / " spaced dir " / "deeper";
  test::ScopedEnv env("QUIBB_FH_DATA_DIR", wanted.string());
  // Set only if the resolver calls the shell lookup, which an override must make unnecessary.
  bool shell_asked = false;
  const auto dir = resolve_data_dir([&] {
    shell_asked = true;
    return Result<fs::path>(tmp / "shell");
  });
  ASSERT_TRUE(dir.has_value()) << dir.error();
  // Compared as text, because path equality would overlook a doubled separator.
  EXPECT_EQ(dir->string(), wanted.string());  // not trimmed
  EXPECT_TRUE(fs::is_directory(wanted));
  EXPECT_FALSE(shell_asked);
  EXPECT_EQ(resolve_data_dir(shell_dir(tmp / "shell")), wanted);  // an existing folder is fine
}

TEST(ResolveDataDir, EmptyOverrideIsTheWorkingFolder) {
  // ".", not the empty path: every use (parents, canonical forms, joins) then works.
  test::ScopedEnv env("QUIBB_FH_DATA_DIR", "");
  // The shell path is one the test could not mistake for the working folder.
  const auto dir = resolve_data_dir(shell_dir("/nonexistent/shell"));
  ASSERT_TRUE(dir.has_value()) << dir.error();
  EXPECT_EQ(*dir, fs::path("."));
  // The resolver that works without a shell lookup must treat an empty override the same way.
  const auto headless = resolve_data_dir_headless();
  ASSERT_TRUE(headless.has_value()) << headless.error();
  EXPECT_EQ(*headless, fs::path("."));
  EXPECT_EQ(*headless / "worker-identity.json", fs::path("./worker-identity.json"));
}

TEST(ResolveDataDir, InvalidUtf8OverrideCountsAsUnset) {
  test::TempDir tmp;
  // The byte 0xFF occurs in no valid UTF-8 text.
  test::ScopedEnv env("QUIBB_FH_DATA_DIR", (tmp / "bad\xFF").string());
  const auto dir = resolve_data_dir(shell_dir(tmp / "shell" / "com.quibb.framehopper"));
  ASSERT_TRUE(dir.has_value()) << dir.error();
  EXPECT_EQ(*dir, tmp / "shell" / "com.quibb.framehopper");
  EXPECT_TRUE(fs::is_directory(*dir));
  // The refused name must not have been created before the resolver turned to the shell folder.
  EXPECT_FALSE(fs::exists(tmp / "bad\xFF"));
}

TEST(ResolveDataDir, ShellAndFileSystemErrorsAreReturned) {
  test::TempDir tmp;
  // nullopt removes the variable, so that the result depends on the shell lookup alone.
  test::ScopedEnv env("QUIBB_FH_DATA_DIR", std::nullopt);
  // The lookup's own error text comes through unchanged.
  EXPECT_EQ(resolve_data_dir([] { return Result<fs::path>(fail("no app data folder")); }),
            Result<fs::path>(fail("no app data folder")));
  // A plain file in the place of a parent makes creating the folder fail with the system's error.
  test::write_file(tmp / "file", "x");
  const auto under_file = resolve_data_dir(shell_dir(tmp / "file" / "sub"));
  ASSERT_FALSE(under_file.has_value());
  EXPECT_EQ(under_file.error(), "Not a directory");
}

// Here the resolver appends the application identifier itself, while resolve_data_dir takes the
// shell's folder as it comes.
TEST(ResolveDataDirHeadless, AppDataJoinedWithTheIdentifier) {
  test::TempDir tmp;
  test::ScopedEnv override_env("QUIBB_FH_DATA_DIR", std::nullopt);
  test::ScopedEnv appdata("APPDATA", tmp.path().string());
  const auto dir = resolve_data_dir_headless();
  ASSERT_TRUE(dir.has_value()) << dir.error();
  EXPECT_EQ(*dir, tmp / "com.quibb.framehopper");
  EXPECT_TRUE(fs::is_directory(*dir));
}

TEST(ResolveDataDirHeadless, MissingAppDataCreatesNothing) {
  test::TempDir tmp;
  // Has to be unset: an override would be taken before APPDATA is looked at.
  test::ScopedEnv override_env("QUIBB_FH_DATA_DIR", std::nullopt);
  // Unset, empty and not UTF-8 are one case: there is no usable folder to join the identifier to.
  for (const std::optional<std::string>& value :
       {std::optional<std::string>(), std::optional<std::string>(""), std::optional<std::string>("\xFF")}) {
    test::ScopedEnv appdata("APPDATA", value);
    EXPECT_EQ(resolve_data_dir_headless(), Result<fs::path>(fail("appdata_missing")));
  }
}

TEST(RoamingAppDataDir, AnEmptyAppDataCountsAsUnset) {
  test::TempDir tmp;
  test::ScopedEnv appdata("APPDATA", "");
  test::ScopedEnv xdg("XDG_DATA_HOME", (tmp / "xdg").string());
  // The lookup moves on to XDG_DATA_HOME and returns it without the application identifier.
  EXPECT_EQ(platform::roaming_app_data_dir(), Result<fs::path>(tmp / "xdg"));
}

TEST(ReadJsonFile, AbsentValueOrError) {
  test::TempDir tmp;
  EXPECT_EQ(outcome(read_json_file(tmp / "missing.json")), "absent");
  // A missing parent folder is absence too, not an error.
  EXPECT_EQ(outcome(read_json_file(tmp / "missing-folder" / "x.json")), "absent");

  struct Case {
    std::string bytes;
    std::optional<json> value;  // nullopt: an error is expected
  };
  // Any JSON value is accepted, not only an object. An empty file is an error and not absence, and
  // so is a second value after the first.
  const std::vector<Case> cases = {
      {"null", json(nullptr)},
      {" {\"a\": [1, \"\xC3\xA9\"]}\n", json{{"a", {1, "\xC3\xA9"}}}},
      {"42", json(42)},
      {"", std::nullopt},
      {"{", std::nullopt},
      {"{\"a\": 1", std::nullopt},
      {"[1] [2]", std::nullopt},
      {"\xEF\xBB\xBF{}", std::nullopt},  // byte-order mark
      {"\xEF\xBB\xBF", std::nullopt},
      {"{\"a\": \"\xFF\"}", std::nullopt},  // not UTF-8
  };
  for (const auto& c : cases) {
    test::write_file(tmp / "state.json", c.bytes);
    const auto result = read_json_file(tmp / "state.json");
    // Stops on a mismatch, since the branches below read the value or the error.
    ASSERT_TRUE(result.has_value() == c.value.has_value()) << c.bytes;
    if (c.value) {
      // The first star opens the result, the second the optional inside it.
      EXPECT_EQ(**result, *c.value) << c.bytes;
    } else {
      EXPECT_FALSE(result.error().empty());
    }
  }
}

TEST(ReadJsonFile, DeeplyNestedFileIsAnErrorNotACrash) {
  test::TempDir tmp;
  // The brackets balance, so depth is the only thing wrong with the file. A parser that recursed
  // once per level could run out of stack on 200'000 of them.
  test::write_file(tmp / "state.json", std::string(200000, '[') + std::string(200000, ']'));
  EXPECT_EQ(outcome(read_json_file(tmp / "state.json")), "error: json_nesting_too_deep");
}

TEST(ReadJsonFile, ErrorTexts) {
  test::TempDir tmp;
  // Returns a marker when the read succeeds, so that input accepted by mistake fails with a
  // readable message.
  const auto error_for = [&](const std::string& bytes) {
    test::write_file(tmp / "state.json", bytes);
    const auto result = read_json_file(tmp / "state.json");
    return result.has_value() ? std::string("<no error>") : result.error();
  };
  // This text is not the JSON parser's: the encoding is checked before parsing starts.
  EXPECT_EQ(error_for("\xFF"), "stream did not contain valid UTF-8");
  EXPECT_EQ(
      error_for("\xEF\xBB\xBF{}"),
      "[json.exception.parse_error.101] parse error at line 1, column 1: syntax error while parsing value - "
      "unexpected byte-order mark");
  EXPECT_TRUE(error_for("{").starts_with("[json.exception.parse_error.101] parse error at line 1, column 2"))
      << error_for("{");
  EXPECT_TRUE(error_for("").starts_with("[json.exception.parse_error.101]")) << error_for("");
  // The input is 30 characters long, so column 31 is just past its end. The message gives the
  // place and the reason but does not repeat the token it broke off in.
  EXPECT_EQ(error_for("{\"token\": \"qfhw_test_v1_SECRET"),
            "[json.exception.parse_error.101] parse error at line 1, column 31: syntax error while parsing value - "
            "invalid string: missing closing quote");

  // Opening a folder may succeed on this platform, yet the result is still an error and not
  // absence.
  const auto folder = read_json_file(tmp.path());
  ASSERT_FALSE(folder.has_value());
  EXPECT_EQ(folder.error(), "Is a directory");
}

TEST(ReadJsonFile, WhatIsNotAPlainSmallFileIsUnreadableAndNeverWaitedOn) {
  test::TempDir tmp;
  const fs::path target = tmp / "state.json";
  // The link case points here, and the end of the test checks that the file was left alone.
  test::OutsideFile outside(tmp / "outside.json", R"({"available": true})");
  struct Case {
    std::string label;
    std::function<void()> make;
    std::string want;
  };
  // Two quotes and kMaxStateFileBytes - 2 letters make a valid JSON string of exactly the cap. One
  // blank more is still valid JSON, so only the size can be the reason to refuse it.
  const std::string at_cap = "\"" + std::string(kMaxStateFileBytes - 2, 'a') + "\"";
  // A link is refused even if it leads to a good record, but one that leads nowhere counts as
  // absent.
  const std::vector<Case> cases = {
      {"fifo", [&] { test::make_hostile(test::Hostile::fifo, target, outside.path()); },
       "error: not_a_regular_file"},
      {"link to a readable record", [&] { test::make_hostile(test::Hostile::link_out, target, outside.path()); },
       "error: not_a_regular_file"},
      {"dangling link", [&] { fs::create_symlink(tmp / "nowhere.json", target); }, "absent"},
      {"100 MB", [&] { test::make_hostile(test::Hostile::huge_file, target, outside.path()); },
       "error: file_too_large"},
      {"one byte over the cap", [&] { test::write_file(target, at_cap + " "); }, "error: file_too_large"},
      {"exactly the cap", [&] { test::write_file(target, at_cap); }, json(at_cap.substr(1, at_cap.size() - 2)).dump()},
  };
  for (const Case& c : cases) {
    // Clears the entry of the previous case. On a link this removes the link and not the file
    // behind it.
    fs::remove(target);
    c.make();
    std::string got;
    // Opening a FIFO for reading normally blocks until a writer appears, hence the read runs
    // inside ends_within.
    EXPECT_TRUE(test::ends_within([&] { got = outcome(read_json_file(target)); }, target)) << c.label;
    // Only the first 200 characters are compared, which keeps a failure in the cap-sized case from
    // printing the whole text. The error texts are shorter than that anyway.
    EXPECT_EQ(got.substr(0, 200), c.want.substr(0, 200)) << c.label;
  }
  EXPECT_TRUE(outside.unchanged());
}

TEST(ReadFileChunks, OpensWithoutWaitingAndJudgesTheOpenedFile) {
  test::TempDir tmp;
  test::write_file(tmp / "plain", "abc");
  fs::create_symlink(tmp / "plain", tmp / "link");
  ASSERT_EQ(::mkfifo((tmp / "fifo").c_str(), 0600), 0);
  // With a chunk size of 2 the three bytes of "abc" cannot arrive in one piece, so the callback
  // has to append.
  const auto read = [&](const fs::path& path, const FileReadLimits& limits) {
    std::string bytes;
    Status status;
    EXPECT_TRUE(test::ends_within(
        [&] { status = read_file_chunks(path, 2, [&](std::string_view chunk) { bytes += chunk; }, limits); },
        tmp / "fifo"));
    return status ? bytes : "error: " + status.error();
  };
  FileReadLimits no_links;
  no_links.follow_links = false;
  FileReadLimits two_bytes;
  two_bytes.max_bytes = 2;
  EXPECT_EQ(read(tmp / "plain", {}), "abc");
  EXPECT_EQ(read(tmp / "link", {}), "abc");  // followed unless asked otherwise
  // Refused as a link, although the file behind it is an ordinary one.
  EXPECT_EQ(read(tmp / "link", no_links), "error: not_a_regular_file");
  EXPECT_EQ(read(tmp / "fifo", {}), "error: not_a_regular_file");
  // Three bytes against a limit of two.
  EXPECT_EQ(read(tmp / "plain", two_bytes), "error: file_too_large");
  EXPECT_EQ(read(tmp.path(), {}), "error: Is a directory");
  // Hashing a file obeys the same rule, so a FIFO is refused there as well.
  EXPECT_EQ(sha256_file_hex(tmp / "fifo"), Result<std::string>(fail("not_a_regular_file")));
}

TEST(EnsureStateFolder, CreatesAFolderAndRefusesALink) {
  test::TempDir tmp;
  const fs::path data = tmp / "data";
  ASSERT_TRUE(ensure_state_folder(data / "device-evidence"));  // the parent is made too
  // symlink_status does not follow links, so this shows a real folder and not a link to one.
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(data / "device-evidence")));
  EXPECT_TRUE(ensure_state_folder(data / "device-evidence"));  // an existing folder is fine

  fs::create_directories(tmp / "outside");
  // The link leads to an existing folder, so a check that followed it would accept it and later
  // writes would land outside the data directory.
  fs::create_symlink(tmp / "outside", data / "jobs");
  EXPECT_EQ(ensure_state_folder(data / "jobs"), Status(fail(std::string(kStateFolderLink))));
  // A link to nothing gets the same answer, and its target must not be created either.
  fs::create_symlink(tmp / "nowhere", data / "release");
  EXPECT_EQ(ensure_state_folder(data / "release"), Status(fail(std::string(kStateFolderLink))));
  EXPECT_FALSE(fs::exists(tmp / "nowhere"));
  test::write_file(data / "bench-payload", "");
  // A plain file in the way is reported with the system's text, which keeps it apart from the link
  // error.
  EXPECT_EQ(ensure_state_folder(data / "bench-payload"), Status(fail("Not a directory")));
  EXPECT_TRUE(fs::is_empty(tmp / "outside"));
}

TEST(StateFileText, MatchesTheGoldenFileByteForByte) {
  // The members are added out of key order on purpose, since the file must not depend on the order
  // of insertion.
  json value = json::object();
  value["\xC3\xA9"] = "\xC3\xBC";
  value["zeta"] = json::object({{"b", json::array()}, {"a", json::object()}});
  // Quotes, a backslash, control characters and multi-byte letters pin down the escaping. The
  // space after \x01 also ends that escape in the source.
  value["text"] = "caf\xC3\xA9 \"q\" \\ / \n\t\x01 \xE2\x82\xAC";
  value["nested"]["y"]["d"] = 1;
  value["nested"]["y"]["c"] = json::array({json::object({{"k2", 1}, {"k1", 2}})});
  // The smallest signed and, below, the largest unsigned 64-bit integer would lose digits if they
  // passed through a double.
  value["neg"] = std::numeric_limits<std::int64_t>::min();
  value["empty_object"] = json::object();
  value["empty_array"] = json::array();
  value["big"] = std::numeric_limits<std::uint64_t>::max();
  value["alpha"] = json::array({1, -2, 3.5, 0.1, true, false, nullptr, "x"});
  value["Upper"] = 1;
  const std::string golden = test::read_file(test::source_dir() / "tests/unit/golden/state_file.json");
  // Stops here on an empty golden text, as every comparison below would be pointless.
  ASSERT_FALSE(golden.empty());

  EXPECT_EQ(state_file_text(value), golden);

  test::TempDir tmp;
  // The writer must store exactly the rendered text, with nothing before or after it.
  ASSERT_TRUE(write_json_atomic(tmp / "record.json", value).has_value());
  EXPECT_EQ(test::read_file(tmp / "record.json"), golden);
  EXPECT_EQ(outcome(read_json_file(tmp / "record.json")), value.dump());
}

TEST(StateFileText, KeysSortedAtEveryLevel) {
  json value = json::object();
  value["b"] = 1;
  value["a"]["d"] = 2;
  value["a"]["c"] = 3;
  // Two blanks per level and no line end after the last brace.
  EXPECT_EQ(state_file_text(value), "{\n  \"a\": {\n    \"c\": 3,\n    \"d\": 2\n  },\n  \"b\": 1\n}");
  EXPECT_EQ(state_file_text(json::object()), "{}");
}

TEST(StateFileText, UnrenderableValueIsTheWritersError) {
  // "ok " fills the indexes 0 to 2, which puts the bad byte at index 3.
  const auto text = state_file_text(json{{"k", std::string("ok \xFF")}});
  ASSERT_FALSE(text.has_value());
  // The place of the bad byte, never the byte itself.
  EXPECT_EQ(text.error(), "[json.exception.type_error.316] invalid UTF-8 byte at index 3");
}

TEST(TempPathFor, LastExtensionReplaced) {
  const std::vector<std::pair<fs::path, fs::path>> cases = {
      {"availability.json", "availability.tmp"},
      {"d/a.b.json", "d/a.b.tmp"},
      {"/x/token", "/x/token.tmp"},
      {"worker-identity.json.new", "worker-identity.json.tmp"},
      {".hidden", ".hidden.tmp"},
  };
  for (const auto& [target, temp] : cases) EXPECT_EQ(temp_path_for(target), temp) << target;
}

TEST(WriteJsonAtomic, CreatesMissingFoldersAndReplacesTheTarget) {
  test::TempDir tmp;
  // Two levels of folders are missing here.
  const fs::path target = tmp / "sub" / "deeper" / "x.json";
  ASSERT_TRUE(write_json_atomic(target, json{{"n", 1}}).has_value());
  EXPECT_EQ(test::read_file(target), "{\n  \"n\": 1\n}");
  EXPECT_FALSE(fs::exists(tmp / "sub" / "deeper" / "x.tmp"));

  // The leftover is longer than the new record, so its tail would end up in the target if the file
  // were not emptied first.
  test::write_file(tmp / "sub" / "deeper" / "x.tmp", "stale leftover that is longer than the record");
  ASSERT_TRUE(write_json_atomic(target, json{{"n", 2}}).has_value());
  EXPECT_EQ(test::read_file(target), "{\n  \"n\": 2\n}");
  EXPECT_FALSE(fs::exists(tmp / "sub" / "deeper" / "x.tmp"));
}

TEST(WriteJsonAtomic, FailuresLeaveTheStoredRecord) {
  test::TempDir tmp;
  const fs::path target = tmp / "x.json";
  ASSERT_TRUE(write_json_atomic(target, json{{"n", 1}}).has_value());

  // A value the writer cannot render: nothing is written, not even the temporary file.
  const auto bad = write_json_atomic(target, json{{"n", std::string("\xC3")}});
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().starts_with("[json.exception.type_error.316]"));
  // The earlier record is still complete after the refused write.
  EXPECT_EQ(test::read_file(target), "{\n  \"n\": 1\n}");
  EXPECT_FALSE(fs::exists(tmp / "x.tmp"));

  // A parent that is a file.
  test::write_file(tmp / "plain", "x");
  // The missing folders cannot be made below a plain file, so the write fails before there is
  // anything to rename.
  const auto no_parent = write_json_atomic(tmp / "plain" / "x.json", json::object());
  ASSERT_FALSE(no_parent.has_value());
  EXPECT_EQ(no_parent.error(), "Not a directory");

  // A rename that fails (the target is a non-empty folder): the temporary file stays.
  fs::create_directories(tmp / "busy.json" / "inside");
  const auto rename_failed = write_json_atomic(tmp / "busy.json", json{{"n", 3}});
  ASSERT_FALSE(rename_failed.has_value());
  EXPECT_FALSE(rename_failed.error().empty());
  // The temporary file already holds the whole new record when the rename fails.
  EXPECT_EQ(test::read_file(tmp / "busy.tmp"), "{\n  \"n\": 3\n}");
}

TEST(WriteJsonAtomic, SecretBearingNamesArePrivateOthersFollowTheUmask) {
  test::TempDir tmp;
  // With this mask a file asked for with 0666 ends up as 0644, while 0600 is not affected, so the
  // two groups can be told apart.
  test::ScopedUmask mask(022);
  // "worker-identity" counts anywhere in the name but only in lower case. "token" counts in
  // capitals too, but only as the whole name, so "token.json" follows the umask.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"worker-identity.json", true},
      {"worker-identity.json.new", true},
      {"pairing-pending.json", true},
      {"credential-status.json", true},
      {"TOKEN", true},
      {"token", true},
      {"my-worker-identity-copy.json", true},
      {"availability.json", false},
      {"Credential-Status.json", false},
      {"Worker-Identity.json", false},
      {"token.json", false},
  };
  for (const auto& [name, secret] : cases) {
    ASSERT_TRUE(write_json_atomic(tmp / name, json{{"k", name}}).has_value()) << name;
    EXPECT_EQ(test::mode_of(tmp / name), secret ? 0600u : 0644u) << name;
  }
}

TEST(WriteJsonAtomic, SecretTargetStaysPrivateWhenTheHardeningRefuses) {
  test::TempDir tmp;
  // A mask of 0 removes no permission, so a private mode can only come from the writer itself.
  test::ScopedUmask mask(0);
  // A user name that the grant policy refuses makes the hardening fail; the write
  // still succeeds and the file was private from its creation.
  test::ScopedEnv user("USERNAME", "Everyone");
  // An old temporary file, opened to everyone below, must not pass its mode on to the record
  // through the rename.
  test::write_file(tmp / "credential-status.tmp", "old");
  ::chmod((tmp / "credential-status.tmp").c_str(), 0666);
  ASSERT_TRUE(
      write_json_atomic(tmp / "credential-status.json", json{{"state", "re_pair_required"}}).has_value());
  EXPECT_EQ(test::mode_of(tmp / "credential-status.json"), 0600u);
  EXPECT_EQ(outcome(read_json_file(tmp / "credential-status.json")), R"({"state":"re_pair_required"})");
}

// The writes a step went on past: a failure is kept under its key (the first one a
// key gets stays), a success is not, and each lands under its key of an object reply
// as put_write_error puts it; a reply that is not an object is left as it is.
TEST(WriteErrors, KeepsEachKeysFirstFailureAndPutsThemUnderTheirKeys) {
  WriteErrors went_on;
  EXPECT_TRUE(went_on.empty());
  // An empty Status is a success and must leave no entry, or empty() would report a failure.
  went_on.add(kHardeningError, {});
  EXPECT_TRUE(went_on.empty());
  went_on.add(kHardeningError, fail("acl_policy_invalid"));
  // Comes second under the same key, so it must not replace the first error.
  went_on.add(kHardeningError, fail("acl_apply_failed"));
  went_on.add(kAvailabilityError, {});
  went_on.add(kGpuUuidError, fail("insufficient_disk"));
  EXPECT_FALSE(went_on.empty());
  EXPECT_EQ(went_on.under(kHardeningError), Status(fail("acl_policy_invalid")));
  EXPECT_EQ(went_on.under(kGpuUuidError), Status(fail("insufficient_disk")));
  // A key without a failure reads as success, even though a success was added under it.
  EXPECT_TRUE(went_on.under(kAvailabilityError));

  json reply{{"ok", true}};
  went_on.put(reply);
  // Built with put_write_error directly, to show that put does the same for each kept failure.
  json by_hand{{"ok", true}};
  put_write_error(by_hand, kHardeningError, fail("acl_policy_invalid"));
  put_write_error(by_hand, kGpuUuidError, fail("insufficient_disk"));
  EXPECT_EQ(reply, by_hand);
  // Spells out the key texts, since a reader of the reply depends on them and not on the
  // constants.
  EXPECT_EQ(reply, (json{{"ok", true}, {"hardening_error", "acl_policy_invalid"}, {"gpu_uuid_error", "insufficient_disk"}}));

  json not_object = json::array();
  // Setting a member by key on an array would throw in this JSON library, so put has to check the
  // type first.
  went_on.put(not_object);
  EXPECT_EQ(not_object, json::array());
}

TEST(HasWorkerIdentity, ExistenceOnly) {
  test::TempDir tmp;
  EXPECT_FALSE(has_worker_identity(tmp.path()));
  // Even an empty file counts: the content is left to the functions that read it.
  test::write_file(tmp / "worker-identity.json", "");
  EXPECT_TRUE(has_worker_identity(tmp.path()));
  test::write_file(tmp / "worker-identity.json", "{ not json");
  EXPECT_TRUE(has_worker_identity(tmp.path()));
  // A missing folder simply means no identity and raises no error.
  EXPECT_FALSE(has_worker_identity(tmp / "missing"));
}

TEST(ReadPairedIdentity, TheStoredValueNotPairedOrTheReadError) {
  test::TempDir tmp;
  EXPECT_EQ(worker_identity_path(tmp.path()), tmp / "worker-identity.json");
  EXPECT_EQ(read_paired_identity(tmp.path()).error(), "not_paired");
  // A missing data folder gives the same answer as a missing file.
  EXPECT_EQ(read_paired_identity(tmp / "missing").error(), "not_paired");

  test::write_file(tmp / "worker-identity.json", R"({"token": "t", "worker_id": "w"})");
  EXPECT_EQ(read_paired_identity(tmp.path()).value(), (json{{"token", "t"}, {"worker_id", "w"}}));

  // A file that cannot be read is its read error, never "not paired".
  test::write_file(tmp / "worker-identity.json", "{ not json");
  const auto broken = read_paired_identity(tmp.path());
  ASSERT_FALSE(broken);
  // The read error is passed on unchanged, so a damaged identity can be told from a PC that was
  // never paired.
  EXPECT_EQ(broken.error(), read_json_file(tmp / "worker-identity.json").error());
  EXPECT_NE(broken.error(), "not_paired");
}

}  // namespace
}  // namespace qfh
