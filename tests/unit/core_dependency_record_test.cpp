// The dependency record: its defaults, the fields a loaded file may set, the
// selected distribution, and the restart record.
#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include "build_settings.h"
#include "core/dependency_record.h"
#include "support/test_env.h"

namespace qfh {
namespace {

namespace fs = std::filesystem;

// GoogleTest builds a new fixture object for each test, so each one starts with its own folder and
// no stored record.
class DependencyRecord : public ::testing::Test {
 protected:
  fs::path file() const { return dir_ / "dependency.json"; }
  void store(const std::string& text) const { test::write_file(file(), text); }
  std::string stored() const { return test::read_file(file()); }
  // Builds a complete record with the values taken as given. Blanks around a name or a foreign
  // distribution can therefore be stored raw, and the same helper also gives the expected result.
  json record(const std::string& distro, bool required, const std::string& reason) const {
    return json{{"schema", "quibb.framehopper-dependency.v1"},
                {"selected_distro", distro},
                {"restart_required", required},
                {"restart_reason", reason}};
  }
  test::TempDir dir_;
  // Handed to the calls that go on past a failed save. The tests of this fixture do not look into
  // it; DependencyRecordSaveFails checks what such a call reports.
  WriteErrors went_on_;
};

TEST_F(DependencyRecord, DefaultsAreWrittenByEnsureInStateFileForm) {
  // With no file in the folder, loading answers with the defaults instead of failing.
  EXPECT_EQ(load_dependency_config(dir_.path()), default_dependency_config());
  EXPECT_EQ(ensure_dependency_config(dir_.path(), went_on_), default_dependency_config());
  // The comparison is on exact text: two blanks of indent, keys in alphabetical order and no
  // newline after the closing brace. A change to any of these in the writer fails here even though
  // the parsed record would be equal.
  EXPECT_EQ(stored(),
            "{\n"
            "  \"restart_reason\": \"\",\n"
            "  \"restart_required\": false,\n"
            "  \"schema\": \"quibb.framehopper-dependency.v1\",\n"
            "  \"selected_distro\": \"Ubuntu\"\n"
            "}");
  // A successful write leaves no temporary behind next to the record.
  EXPECT_FALSE(fs::exists(dir_ / "dependency.tmp"));
}

// The file is held as raw text rather than json, so that a case can carry cut-off JSON, a byte
// order mark or bytes that are not UTF-8.
struct LoadCase {
  const char* name;
  std::string file;
  json expected;  // null: the defaults
};

// GoogleTest finds this overload by argument-dependent lookup and prints the case name in
// messages. Without it the parameter would be shown as a dump of its bytes.
void PrintTo(const LoadCase& c, std::ostream* os) {
  *os << c.name;
}

// Joins the folder helpers with the case parameter. WithParamInterface is used because
// DependencyRecord already derives from ::testing::Test; TestWithParam would bring in a second
// Test base.
class LoadDependencyConfig : public DependencyRecord, public ::testing::WithParamInterface<LoadCase> {};

TEST_P(LoadDependencyConfig, TakesOverOnlyValidFields) {
  store(GetParam().file);
  const json expected = GetParam().expected.is_null() ? default_dependency_config() : GetParam().expected;
  EXPECT_EQ(load_dependency_config(dir_.path()), expected);
  // The text is compared byte for byte, so even a file whose content was refused must stay as it
  // was found.
  EXPECT_EQ(stored(), GetParam().file) << "loading never rewrites the file";
}

// A file without this exact schema is dropped as a whole, so a case about a single field has to
// carry it. Otherwise it would yield the defaults for the wrong reason.
const std::string kSchema = R"("schema": "quibb.framehopper-dependency.v1")";

// Takes the base by value, so the caller's record stays unchanged and the copy comes back with one
// key overwritten.
json with(json base, const char* key, json value) {
  base[key] = std::move(value);
  return base;
}

// Two kinds of refusal are told apart. In the byte order mark and the wrong or missing schema
// cases the file says restart_required is true, yet the defaults are expected, which shows that
// the whole file was dropped. With a valid schema the fields are judged one by one: "PASSWORD" in
// the reason costs only the reason, while restart_required stays true. Texts are trimmed ("
// Debian " gives "Debian"), blank ones fall back to the default, the text "true" is not taken as a
// boolean, and the unknown key "extra" disappears.
INSTANTIATE_TEST_SUITE_P(
    Cases, LoadDependencyConfig,
    ::testing::Values(
        LoadCase{"empty_file", "", nullptr}, LoadCase{"truncated_json", "{\"schema\": \"quibb.fr", nullptr},
        LoadCase{"not_an_object", "[1, 2]", nullptr},
        LoadCase{"byte_order_mark", "\xEF\xBB\xBF{" + kSchema + R"(, "restart_required": true})", nullptr},
        LoadCase{"not_utf8", "{" + kSchema + ", \"selected_distro\": \"\xFF\"}", nullptr},
        LoadCase{"other_schema", R"({"schema": "quibb.framehopper-dependency.v2", "restart_required": true})",
                 nullptr},
        LoadCase{"schema_not_text", R"({"schema": 1, "restart_required": true})", nullptr},
        LoadCase{"no_schema", R"({"restart_required": true})", nullptr},
        LoadCase{"all_fields", "{" + kSchema + R"(, "selected_distro": "  Debian ", "restart_required": true,
                  "restart_reason": " WSL install requires restart ", "extra": 1})",
                 json{{"schema", "quibb.framehopper-dependency.v1"},
                      {"selected_distro", "Debian"},
                      {"restart_required", true},
                      {"restart_reason", "WSL install requires restart"}}},
        LoadCase{"required_as_text", "{" + kSchema + R"(, "restart_required": "true"})", nullptr},
        LoadCase{"blank_reason_and_distro",
                 "{" + kSchema + R"(, "selected_distro": " ", "restart_reason": "  "})", nullptr},
        LoadCase{"reason_with_secret_word",
                 "{" + kSchema + R"(, "restart_required": true, "restart_reason": "reset your PASSWORD"})",
                 with(default_dependency_config(), "restart_required", true)},
        LoadCase{"distro_not_text", "{" + kSchema + R"(, "selected_distro": ["Ubuntu"]})", nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

// Loading would keep "Debian", as the all_fields case shows. Asking for the selected distribution
// goes further: it answers "Ubuntu" and writes that name back into the file.
TEST_F(DependencyRecord, SelectedDistroReplacesAForeignName) {
  store(record("  Debian  ", false, "").dump(2));
  EXPECT_EQ(selected_distro(dir_.path(), went_on_), "Ubuntu");
  EXPECT_EQ(json::parse(stored())["selected_distro"], "Ubuntu");
}

// The answer is trimmed but keeps its capitals. Since the name already counts as Ubuntu, the file
// is not rewritten and still holds the blanks around it.
TEST_F(DependencyRecord, SelectedDistroKeepsUbuntuInItsLetterCase) {
  const std::string text = record("  UBUNTU ", false, "").dump(2);
  store(text);
  EXPECT_EQ(selected_distro(dir_.path(), went_on_), "UBUNTU");
  EXPECT_EQ(stored(), text);
}

// The default name is returned without creating the file, unlike ensure_dependency_config and
// clear_restart_required, which do create it.
TEST_F(DependencyRecord, SelectedDistroWithoutAFileWritesNothing) {
  EXPECT_EQ(selected_distro(dir_.path(), went_on_), "Ubuntu");
  EXPECT_FALSE(fs::exists(file()));
}

TEST_F(DependencyRecord, OtherSchemaSurvivesEnsureAndIsReplacedByTheNextRestartRecord) {
  const std::string text = R"({"schema": "quibb.framehopper-dependency.v0", "selected_distro": "Ubuntu"})";
  store(text);
  // Ensure writes where no file exists but does not overwrite one with a foreign schema. The
  // caller works with the defaults while the old text stays on disk.
  EXPECT_EQ(ensure_dependency_config(dir_.path(), went_on_), default_dependency_config());
  EXPECT_EQ(stored(), text);

  // The foreign file loads as the defaults, so the new record starts from "Ubuntu" and replaces
  // the old text completely, schema included.
  auto recorded = record_restart_required(dir_.path(), true, "WSL install requires restart");
  ASSERT_TRUE(recorded) << recorded.error();
  EXPECT_EQ(*recorded, record("Ubuntu", true, "WSL install requires restart"));
  EXPECT_EQ(json::parse(stored()), *recorded);
}

// With required false, both the passed reason "ignored" and the reason stored earlier give way to
// an empty text, and "Debian" becomes "Ubuntu" in the same write.
TEST_F(DependencyRecord, RestartRecordNormalisesTheDistroAndDropsTheReasonWhenNotRequired) {
  store(record("Debian", true, "Ubuntu install requires restart").dump(2));
  auto recorded = record_restart_required(dir_.path(), false, "ignored");
  ASSERT_TRUE(recorded) << recorded.error();
  EXPECT_EQ(*recorded, record("Ubuntu", false, ""));
  EXPECT_EQ(load_dependency_config(dir_.path()), *recorded);
}

// Both ways of writing are tried: saving a ready record and recording a restart. Each must fail
// with the same error code and leave the stored text untouched, so the check has to come before
// the file is replaced. "Bearer abc" counts because of the blank after the word.
TEST_F(DependencyRecord, SecretWordsAreNeverWritten) {
  const std::string text = record("Ubuntu", false, "").dump(2);
  store(text);
  auto saved = save_dependency_config(dir_.path(), record("Ubuntu", true, "password expired"));
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(), "dependency_config_secret");
  auto recorded = record_restart_required(dir_.path(), true, "Bearer abc");
  ASSERT_FALSE(recorded);
  EXPECT_EQ(recorded.error(), "dependency_config_secret");
  EXPECT_EQ(stored(), text);
}

TEST_F(DependencyRecord, WritesGoThroughDependencyTmp) {
  const std::string text = record("Ubuntu", true, "WSL install requires restart").dump(2);
  store(text);
  // A folder in the temporary file's place makes the write fail before the rename.
  fs::create_directories(dir_ / "dependency.tmp" / "busy");
  // The new record differs from the stored one just in its reason, so a write that bypassed the
  // temporary would show up in the text comparison below. The blocking folder holds "busy" and is
  // not empty, so a plain remove cannot clear it out of the way.
  auto recorded = record_restart_required(dir_.path(), true, "Ubuntu install requires restart");
  EXPECT_FALSE(recorded);
  EXPECT_EQ(stored(), text);
}

TEST_F(DependencyRecord, SaveIntoAnImpossibleFolderReportsTheSystemError) {
  // A regular file named "plain" stands where a parent folder would be needed, so "plain/data"
  // cannot be created. The error text comes from the system, so the test asks only that it is not
  // empty. Loading from the same path still gives the defaults.
  test::write_file(dir_ / "plain", "x");
  auto saved = save_dependency_config(dir_ / "plain" / "data", default_dependency_config());
  ASSERT_FALSE(saved);
  EXPECT_FALSE(saved.error().empty());
  EXPECT_EQ(load_dependency_config(dir_ / "plain" / "data"), default_dependency_config());
}

// Clearing resets both the flag and its reason, and keeps the name "ubuntu" in its stored letter
// case because it already counts as Ubuntu.
TEST_F(DependencyRecord, ClearRestartRequiredClearsAStoredRestart) {
  store(record("ubuntu", true, "WSL install requires restart").dump(2));
  EXPECT_EQ(clear_restart_required(dir_.path(), true, went_on_), record("ubuntu", false, ""));
  EXPECT_EQ(json::parse(stored()), record("ubuntu", false, ""));
}

TEST_F(DependencyRecord, ClearRestartRequiredKeepsTheNormalisedDistro) {
  store(record(" Debian ", true, "WSL install requires restart").dump(2));
  EXPECT_EQ(clear_restart_required(dir_.path(), true, went_on_), record("Ubuntu", false, ""));
}

// Two reasons for not writing are covered. First the flag passed is true but no restart is stored;
// then a restart is stored but the flag passed is false, and the pending record comes back
// unchanged. The byte comparison proves that nothing was rewritten in either case.
TEST_F(DependencyRecord, ClearRestartRequiredWritesNothingWhenNothingIsPending) {
  const std::string text = record("Ubuntu", false, "").dump(2);
  store(text);
  EXPECT_EQ(clear_restart_required(dir_.path(), true, went_on_), record("Ubuntu", false, ""));
  EXPECT_EQ(stored(), text);

  const std::string pending = record("Ubuntu", true, "WSL install requires restart").dump(2);
  store(pending);
  EXPECT_EQ(clear_restart_required(dir_.path(), false, went_on_),
            record("Ubuntu", true, "WSL install requires restart"));
  EXPECT_EQ(stored(), pending);
}

// Although there is no restart to clear, a missing file is still created with the defaults.
TEST_F(DependencyRecord, ClearRestartRequiredCreatesTheFile) {
  EXPECT_EQ(clear_restart_required(dir_.path(), true, went_on_), default_dependency_config());
  EXPECT_EQ(json::parse(stored()), default_dependency_config());
}

// Each change that goes on past a failed save (its temporary blocked by a folder):
// what it returns, the save's error in the write errors, and the file left as it was.
struct GoingOnCase {
  const char* name;
  // An empty optional means the test starts without a file, and then also checks that a failed
  // save does not leave one behind.
  std::optional<json> before;  // the stored record; none for no file
  // Brings calls with different parameters and return types to one signature, so that a single
  // test body can run them.
  std::function<json(const fs::path&, WriteErrors&)> change;
  // The value expected while the save is blocked. It need not hold when the save succeeds:
  // clear_pending_restart would then return a record without the restart.
  json returned;
};

void PrintTo(const GoingOnCase& c, std::ostream* os) {
  *os << c.name;
}

// Does the same as the fixture's record(), as a free function, because the case list below is
// built without a fixture object to call it on.
json dependency_record(const std::string& distro, bool required, const std::string& reason) {
  return json{{"schema", "quibb.framehopper-dependency.v1"},
              {"selected_distro", distro},
              {"restart_required", required},
              {"restart_reason", reason}};
}

class DependencyRecordSaveFails : public ::testing::TestWithParam<GoingOnCase> {};

TEST_P(DependencyRecordSaveFails, TheChangeGoesOnAndReportsTheSave) {
  const GoingOnCase& c = GetParam();
  // The unblocked pass is the control: it must report no error, which ties the error of the second
  // pass to the blocked temporary.
  for (bool blocked : {false, true}) {
    SCOPED_TRACE(blocked ? "save fails" : "save succeeds");
    // A new folder for each pass. With a shared one, the second pass would start from what the
    // first had already saved, and could find nothing left to change.
    test::TempDir dir;
    const fs::path file = dir / "dependency.json";
    if (c.before) test::write_file(file, c.before->dump(2));
    // The temporary's path becomes a folder with something in it, so the save fails before the
    // record itself is touched.
    if (blocked) fs::create_directories(dir / "dependency.tmp" / "in-the-way");
    WriteErrors went_on;
    const json returned = c.change(dir.path(), went_on);
    // The returned value is not compared here, because the case describes the result of the
    // blocked pass.
    if (!blocked) {
      EXPECT_TRUE(went_on.empty());
      continue;
    }
    EXPECT_EQ(returned, c.returned);
    // The error is looked up under the key of the dependency record. A status that tests false
    // holds an error, so this is asserted before its text is read.
    const Status error = went_on.under(kDependencyRecordError);
    ASSERT_FALSE(error);
    EXPECT_NE(error.error(), "");
    if (c.before)
      EXPECT_EQ(test::read_file(file), c.before->dump(2));
    else
      EXPECT_FALSE(fs::exists(file));
    // Again with the save still blocked: the change still goes on.
    WriteErrors again;
    // The failed save left the file as it was, so the second call meets the same starting state
    // and must return the same value.
    EXPECT_EQ(c.change(dir.path(), again), c.returned);
  }
}

// Most results are what the caller would also get from a successful save: settle_foreign returns
// "Ubuntu" with the restart and its reason kept, although " Debian " is still on disk. The
// exception is clear_pending_restart, which returns the restart as still required, because
// reporting it as cleared would contradict the file. selected_distro returns text, so its lambda
// wraps the result in json to fit the common signature.
INSTANTIATE_TEST_SUITE_P(
    Changes, DependencyRecordSaveFails,
    ::testing::Values(
        GoingOnCase{"ensure_without_file", std::nullopt,
                    [](const fs::path& d, WriteErrors& e) { return ensure_dependency_config(d, e); },
                    default_dependency_config()},
        GoingOnCase{"selected_distro_foreign", dependency_record("Debian", false, ""),
                    [](const fs::path& d, WriteErrors& e) { return json(selected_distro(d, e)); },
                    json("Ubuntu")},
        GoingOnCase{"settle_without_file", std::nullopt,
                    [](const fs::path& d, WriteErrors& e) { return settle_dependency_config(d, e); },
                    default_dependency_config()},
        GoingOnCase{"settle_foreign", dependency_record(" Debian ", true, "WSL install requires restart"),
                    [](const fs::path& d, WriteErrors& e) { return settle_dependency_config(d, e); },
                    dependency_record("Ubuntu", true, "WSL install requires restart")},
        GoingOnCase{"clear_pending_restart",
                    dependency_record("Ubuntu", true, "WSL install requires restart"),
                    [](const fs::path& d, WriteErrors& e) { return clear_restart_required(d, true, e); },
                    // The fresh load: the restart stays stored until a save succeeds.
                    dependency_record("Ubuntu", true, "WSL install requires restart")},
        GoingOnCase{"clear_without_file", std::nullopt,
                    [](const fs::path& d, WriteErrors& e) { return clear_restart_required(d, true, e); },
                    default_dependency_config()}),
    [](const auto& info) { return std::string(info.param.name); });

// The value is json rather than text, so that cases can place a word in an object's key, in an
// object's value or in a bare string.
struct SecretCase {
  const char* name;
  json value;
  bool secret;
};

void PrintTo(const SecretCase& c, std::ostream* os) {
  *os << c.name;
}

class ContainsSecretWords : public ::testing::TestWithParam<SecretCase> {};

TEST_P(ContainsSecretWords, Detects) {
  EXPECT_EQ(contains_secret_words(GetParam().value), GetParam().secret);
}

// Takes the prefix from the build settings, so the case follows whatever the build defines. The
// upper case checks that letter case is ignored, and the added "abc" that the prefix is found at
// the start of a longer text.
std::string upper_prefix() {
  std::string text(build::kWorkerTokenPrefix);
  // The cast to unsigned char is needed because std::toupper has undefined behaviour for negative
  // values, which a plain char can hold.
  for (auto& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text + "abc";
}

// Words match inside longer ones ("tokens" counts) and in keys as well as values. "Bearer" is the
// special case: "Bearer x" counts, but the word alone without a following blank does not. The
// string "\xFF" is not valid UTF-8, so json's default dump throws on it; the check must answer
// false there instead of letting the exception out.
INSTANTIATE_TEST_SUITE_P(Cases, ContainsSecretWords,
                         ::testing::Values(SecretCase{"plain_record", json{{"selected_distro", "Ubuntu"}},
                                                      false},
                                           SecretCase{"token_key", json{{"TOKEN", 1}}, true},
                                           SecretCase{"bare_token_word", json("tokens were rotated"), true},
                                           SecretCase{"authorization", json("Authorization failed"), true},
                                           SecretCase{"credential", json("credential"), true},
                                           SecretCase{"secret", json{{"x", "Secret"}}, true},
                                           SecretCase{"password", json("PassWord"), true},
                                           SecretCase{"worker_token_prefix", json(upper_prefix()), true},
                                           SecretCase{"bearer_with_blank", json("Bearer x"), true},
                                           SecretCase{"bearer_without_blank", json("bearer"), false},
                                           SecretCase{"worker_identity", json("worker-identity.json"), true},
                                           SecretCase{"unrenderable_value", json("\xFF"), false}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- output tests ------------------------------------------------------------------

TEST(IsCanonicalDistro, OnlyUbuntuInAnyCase) {
  // Surrounding white space is ignored, including the no-break space, which is the two bytes C2 A0
  // in UTF-8. The rest must be the whole name: a release suffix such as "Ubuntu-22.04" is a
  // different distribution, and so is the shortened "Ubunt".
  for (const char* yes : {"Ubuntu", "ubuntu", "UBUNTU", " Ubuntu\t", "\xC2\xA0ubuntu "})
    EXPECT_TRUE(is_canonical_distro(yes)) << yes;
  for (const char* no : {"", "Debian", "Ubuntu-22.04", "Ubuntu 22.04", "Ubunt", "ubuntu2"})
    EXPECT_FALSE(is_canonical_distro(no)) << no;
}

// Blanks are ignored when the name is checked, but the command carries it exactly as passed: "
// ubuntu " stays " ubuntu " after "-d". The list ends with "--exec", so a caller can append the
// program and its arguments.
TEST(WslRootCommandBase, RootPrefixWithExecOrRefusal) {
  EXPECT_EQ(wsl_root_command_base(" ubuntu "),
            (std::vector<std::string>{"-d", " ubuntu ", "-u", "root", "--exec"}));
  EXPECT_EQ(wsl_root_command_base("Ubuntu"),
            (std::vector<std::string>{"-d", "Ubuntu", "-u", "root", "--exec"}));
  // A name that is not Ubuntu yields an error instead of a command, so no root prefix exists for
  // another distribution or for an empty name.
  for (const char* name : {"Debian", "Ubuntu-22.04", ""}) {
    auto base = wsl_root_command_base(name);
    ASSERT_FALSE(base) << name;
    EXPECT_EQ(base.error(), "distro_not_canonical");
  }
}

struct InstalledCase {
  const char* name;
  bool succeeded;
  std::string text;
  bool installed;
};

void PrintTo(const InstalledCase& c, std::ostream* os) {
  *os << c.name;
}

class WslOutputSaysInstalled : public ::testing::TestWithParam<InstalledCase> {};

TEST_P(WslOutputSaysInstalled, Reads) {
  EXPECT_EQ(wsl_output_says_installed(GetParam().succeeded, GetParam().text), GetParam().installed);
}

// A failed run is never taken as installed, whatever it printed: the same list gives true or false
// depending on the success flag. A successful run still counts as not installed when its text
// holds one of the refusing phrases, in any letter case. An empty text holds none of them and
// therefore reads as installed.
INSTANTIATE_TEST_SUITE_P(
    Cases, WslOutputSaysInstalled,
    ::testing::Values(
        InstalledCase{"list", true, "  NAME STATE VERSION\n* Ubuntu Running 2\n", true},
        InstalledCase{"empty_text", true, "", true},
        InstalledCase{"failed_run", false, "  NAME STATE VERSION\n* Ubuntu Running 2\n", false},
        InstalledCase{
            "not_installed_sentence", true,
            "Windows Subsystem for Linux is not installed. You can install by running 'wsl.exe --install'.",
            false},
        InstalledCase{"wsl_not_installed_capitals", true, "WSL IS NOT INSTALLED", false},
        InstalledCase{"missing_file", true, "The system cannot find the file specified.", false},
        InstalledCase{"not_recognized", true, "'wsl' is not recognized as an internal or external command",
                      false},
        InstalledCase{"error_code", true, "Error code: Wsl/0x80040326", false}),
    [](const auto& info) { return std::string(info.param.name); });

struct RestartCase {
  const char* name;
  std::string text;
  bool restart;
};

void PrintTo(const RestartCase& c, std::ostream* os) {
  *os << c.name;
}

class MentionsRestart : public ::testing::TestWithParam<RestartCase> {};

TEST_P(MentionsRestart, Reads) {
  EXPECT_EQ(mentions_restart(GetParam().text), GetParam().restart);
}

// Two things must come together: a word for restarting and a companion that makes it about the
// machine. "A REBOOT is Required" has both, in any letter case. "restart the service now" has only
// the first and "required system changes" only the second, so both give false.
INSTANTIATE_TEST_SUITE_P(
    Cases, MentionsRestart,
    ::testing::Values(RestartCase{"restart_the_computer", "Please restart the computer.", true},
                      RestartCase{"reboot_required", "A REBOOT is Required", true},
                      RestartCase{"to_complete", "Reboot to complete setup", true},
                      RestartCase{"must", "you must restart", true},
                      RestartCase{"windows", "Restart Windows", true},
                      RestartCase{"restart_alone", "restart", false},
                      RestartCase{"restart_with_other_words", "restart the service now", false},
                      RestartCase{"companion_alone", "required system changes", false},
                      RestartCase{"empty", "", false}),
    [](const auto& info) { return std::string(info.param.name); });

struct ListedCase {
  const char* name;
  std::string list;
  std::string distro;
  bool listed;
};

void PrintTo(const ListedCase& c, std::ostream* os) {
  *os << c.name;
}

class DistroListedAsWsl2 : public ::testing::TestWithParam<ListedCase> {};

TEST_P(DistroListedAsWsl2, Reads) {
  EXPECT_EQ(distro_listed_as_wsl2(GetParam().list, GetParam().distro), GetParam().listed);
}

// Ends in a carriage return and a newline, while some rows below end in a newline alone, so the
// cases cover both line endings.
const std::string kHeader = "  NAME                   STATE           VERSION\r\n";

// A row is read from its end. In "  Ubuntu 22.04 LTS  Stopped  2" the last word is the version,
// the one before it the state, and the rest the name, so it matches "ubuntu 22.04 lts" but not
// "Ubuntu". Leading stars are dropped. "Ubuntu 2" has too few words for a row, and "20" is not
// version 2 because the whole word is compared. The header is no match for "NAME", as its last
// word is not "2". The name asked for is not trimmed, so "Ubuntu " finds nothing.
INSTANTIATE_TEST_SUITE_P(
    Cases, DistroListedAsWsl2,
    ::testing::Values(
        ListedCase{"default_row_version_2", kHeader + "* Ubuntu    Running   2\r\n", "ubuntu", true},
        ListedCase{"capitals", kHeader + "* Ubuntu    Running   2\r\n", "UBUNTU", true},
        ListedCase{"version_1", kHeader + "* Ubuntu    Running   1\r\n", "Ubuntu", false},
        ListedCase{"second_row", kHeader + "* Debian Stopped 2\n  Ubuntu Stopped 2\n", "Ubuntu", true},
        ListedCase{"name_with_release_suffix", kHeader + "  Ubuntu 22.04 LTS  Stopped  2\n", "Ubuntu", false},
        ListedCase{"suffix_matches_whole_name", kHeader + "  Ubuntu 22.04 LTS  Stopped  2\n",
                   "ubuntu 22.04 lts", true},
        ListedCase{"several_stars", "**Ubuntu Running 2\n", "Ubuntu", true},
        ListedCase{"short_row", "Ubuntu 2\n", "Ubuntu", false},
        ListedCase{"header_only", kHeader, "NAME", false},
        ListedCase{"name_with_blank_differs", "Ubuntu Running 2\n", "Ubuntu ", false},
        ListedCase{"version_20", "Ubuntu Running 20\n", "Ubuntu", false},
        ListedCase{"empty", "", "Ubuntu", false}),
    [](const auto& info) { return std::string(info.param.name); });

// Both output streams are kept apart because the version line may arrive on either one.
struct PythonCase {
  const char* name;
  bool succeeded;
  std::string out;
  std::string err;
  bool ok;
};

void PrintTo(const PythonCase& c, std::ostream* os) {
  *os << c.name;
}

class Python3VersionOk : public ::testing::TestWithParam<PythonCase> {};

TEST_P(Python3VersionOk, Reads) {
  EXPECT_EQ(python3_version_ok(GetParam().succeeded, GetParam().out, GetParam().err), GetParam().ok);
}

// The run must have succeeded and one of the streams must hold a line with "Python", a blank and a
// version starting with 3. The line need not come first: "warning\n\nPython 3.11\n" passes.
// "Python3.10" fails for want of the blank, and "Python 2.7.18" for its major version.
INSTANTIATE_TEST_SUITE_P(Cases, Python3VersionOk,
                         ::testing::Values(PythonCase{"stdout", true, "Python 3.10.12\n", "", true},
                                           PythonCase{"stderr_only", true, "", "Python 3.8.10\r\n", true},
                                           PythonCase{"lower_case", true, "  python 3.12.1  ", "", true},
                                           PythonCase{"capitals", true, "PYTHON 3.9", "", true},
                                           PythonCase{"after_other_lines", true, "warning\n\nPython 3.11\n",
                                                      "", true},
                                           PythonCase{"python_2", true, "Python 2.7.18\n", "", false},
                                           PythonCase{"no_blank", true, "Python3.10\n", "", false},
                                           PythonCase{"failed_run", false, "Python 3.10.12\n", "", false},
                                           PythonCase{"nothing", true, "", "", false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qfh
