// Readers of a JSON record's members, a state file that does not parse, and file
// existence and removal.
#include "base/json_members.h"
#include "core/state_files.h"

#include <gtest/gtest.h>

#include "base/files.h"
#include "support/test_env.h"

namespace qfh {
namespace {

namespace fs = std::filesystem;

// Pins what each reader answers for a member that is absent, of the wrong type or blank, then
// moves on to real files. The readers differ in how they say "nothing": a null pointer, a JSON
// null, an empty string or nullopt, so a caller's choice of reader decides what it must test for.
// The later cases create files, folders and links in a temporary folder and check that reading,
// looking up and removing report trouble through their results, not by throwing.
TEST(JsonMembers, ReadersOfOneRecord) {
  // One member for each kind of value. The blank one ends in U+3000, a space outside ASCII, so
  // trimming that knows only ASCII spaces would wrongly keep it.
  const json record = {{"text", "a b"},  {"blank", " \t\u3000"}, {"padded", "  x  "}, {"number", 7},
                       {"negative", -1}, {"float", 1.5},         {"null", nullptr},   {"object", {{"k", 1}}}};
  // Compares addresses: the reader points into the record itself, so the pointer is good only
  // while the record lives.
  EXPECT_EQ(json_member(record, "number"), &record["number"]);
  EXPECT_EQ(json_member(record, "missing"), nullptr);
  EXPECT_EQ(json_member_or_null(record, "object"), (json{{"k", 1}}));
  EXPECT_EQ(json_member_or_null(record, "missing"), json(nullptr));
  EXPECT_EQ(json_member_text(record, "text"), "a b");
  // A number is not turned into text: 7 reads as empty, not as "7".
  EXPECT_EQ(json_member_text(record, "number"), "");
  EXPECT_EQ(json_text(json_member(record, "text")), "a b");
  EXPECT_EQ(json_text(json_member(record, "null")), std::nullopt);
  EXPECT_EQ(json_member_nonblank(record, "padded"), "x");
  EXPECT_EQ(json_member_nonblank(record, "blank"), std::nullopt);
  EXPECT_EQ(json_member_nonblank(record, "number"), std::nullopt);
  EXPECT_EQ(json_unsigned(json_member(record, "number")), 7u);
  EXPECT_EQ(json_unsigned(json_member(record, "negative")), std::nullopt);
  EXPECT_EQ(json_unsigned(json_member(record, "float")), std::nullopt);
  EXPECT_EQ(json_unsigned(nullptr), std::nullopt);
  // 2^64 - 1, the top of the range, must come back exactly and not by way of a double.
  const json largest = json::parse("18446744073709551615");
  EXPECT_EQ(json_unsigned(&largest), 18446744073709551615ull);

  // Looking up a key in a const value that is not an object throws in nlohmann::json, so the
  // readers have to check the type first.
  for (const json& not_object : {json(nullptr), json::array({1}), json("text")}) {
    EXPECT_EQ(json_member(not_object, "text"), nullptr);
    EXPECT_EQ(json_member_or_null(not_object, "text"), json(nullptr));
    EXPECT_EQ(json_member_text(not_object, "text"), "");
    EXPECT_EQ(json_member_nonblank(not_object, "text"), std::nullopt);
  }
}

TEST(JsonMembers, StateFileIsNothingUnlessItParses) {
  test::TempDir dir;
  test::write_file(dir / "good.json", R"({"a": 1})");
  test::write_file(dir / "bad.json", "{");
  EXPECT_EQ(read_state_file(dir / "good.json"), (json{{"a", 1}}));
  EXPECT_EQ(read_state_file(dir / "bad.json"), std::nullopt);
  EXPECT_EQ(read_state_file(dir / "missing.json"), std::nullopt);
  EXPECT_EQ(read_state_file(dir.path()), std::nullopt);  // a folder
}

TEST(Files, ExistenceFollowsLinksOrNotAndRemovalIsQuiet) {
  test::TempDir dir;
  test::write_file(dir / "file", "x");
  // The target "gone" is not created, so following the link finds nothing while the link itself is
  // still an entry in the folder.
  fs::create_symlink(dir / "gone", dir / "dangling");
  fs::create_symlink(dir / "file", dir / "link");
  EXPECT_TRUE(path_exists(dir / "file"));
  EXPECT_TRUE(entry_exists(dir / "file"));
  EXPECT_FALSE(path_exists(dir / "dangling"));
  EXPECT_TRUE(entry_exists(dir / "dangling"));
  EXPECT_FALSE(path_exists(dir / "missing"));
  EXPECT_FALSE(entry_exists(dir / "missing"));

  remove_quietly(dir / "link");  // the link goes, its target stays
  EXPECT_FALSE(entry_exists(dir / "link"));
  EXPECT_TRUE(path_exists(dir / "file"));
  remove_quietly(dir / "missing");
  fs::create_directories(dir / "full" / "inner");
  remove_quietly(dir / "full");  // not empty: left alone, no throw
  EXPECT_TRUE(path_exists(dir / "full" / "inner"));
  EXPECT_EQ(os_message(ENOENT), "No such file or directory");
}

}  // namespace
}  // namespace qfh
