/*
 * Pins the exact results of the common helpers for digests, JSON, time, quoting and text scanning,
 * largely with tables of input and expected value. The tests share no changing state, and those
 * that need files make their own temporary folder. Several helpers are checked against each other:
 * a file digest against the digest of the same bytes, a JSON digest against that of its compact
 * text, and the current time against its own text parsed back. Failures come back as Result errors
 * or empty optionals.
 */
#include "core/helpers.h"

#include <gtest/gtest.h>

#include <limits>

#include <regex>

#include "support/corrupt_identity.h"
#include "support/test_env.h"

namespace qfh {
namespace {

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;

// Also expected for an empty file, for a stream that was fed nothing and for a JSON value that
// cannot be rendered.
constexpr const char* kEmptyDigest = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

TEST(Sha256, KnownDigests) {
  EXPECT_EQ(sha256_hex(""), kEmptyDigest);
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // These 56 bytes plus the 9 that padding needs at least make 65, one more than a 64-byte block
  // holds, so the padding spills into a second block.
  EXPECT_EQ(sha256_hex("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
  // A million bytes fill exactly 15625 blocks, so the padding gets a block to itself.
  EXPECT_EQ(sha256_hex(std::string(1000000, 'a')),
            "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

TEST(Sha256, FileDigestMatchesTheBytesAcrossBufferBoundaries) {
  test::TempDir dir;
  test::write_file(dir / "empty", "");
  EXPECT_EQ(sha256_file_hex(dir / "empty"), kEmptyDigest);
  for (std::size_t size : {std::size_t{262144}, std::size_t{262145}, std::size_t{3 * 262144 - 7}}) {
    std::string bytes(size, '\0');
    // The i / 7 term keeps the pattern from repeating every 256 bytes. With i * 131 alone, the
    // full chunks of 262144 bytes would be identical, and one read twice in place of the next
    // would go unnoticed.
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + i / 7) & 0xFF);
    test::write_file(dir / "data", bytes);
    EXPECT_EQ(sha256_file_hex(dir / "data"), sha256_hex(bytes)) << size;
  }
}

TEST(Sha256, StreamOfPiecesGivesTheDigestOfTheWhole) {
  std::string bytes(200000, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 37 + i / 5) & 0xFF);
  // Pieces of 1 and 63 bytes leave a 64-byte block part-filled between calls, while 64 fits it
  // exactly. The last piece may be short: 200000 bytes in steps of 65536 are three full pieces and
  // one of 3392, where substr stops at the end.
  for (std::size_t piece :
       {std::size_t{1}, std::size_t{63}, std::size_t{64}, std::size_t{65536}, bytes.size()}) {
    Sha256Stream digest;
    for (std::size_t at = 0; at < bytes.size(); at += piece)
      digest.update(std::string_view(bytes).substr(at, piece));
    EXPECT_EQ(digest.finish_hex(), sha256_hex(bytes)) << piece;
  }
  Sha256Stream nothing;
  EXPECT_EQ(nothing.finish_hex(), kEmptyDigest);
  Sha256Stream moved = std::move(nothing);
  EXPECT_EQ(moved.finish_hex(), "");  // already finished
}

TEST(Sha256, FileErrorsAreOsMessages) {
  test::TempDir dir;
  const auto missing = sha256_file_hex(dir / "missing");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "No such file or directory");
  // A folder must give an error; taken for an empty file it would get kEmptyDigest.
  const auto folder = sha256_file_hex(dir.path());
  ASSERT_FALSE(folder.has_value());
  EXPECT_EQ(folder.error(), "Is a directory");
}

TEST(JsonDigest, CompactSortedTextWhateverTheBuildOrder) {
  // Both values hold the same data with the keys put in opposite order, in the outer and the inner
  // object. The library keeps object keys sorted, so they render to the same text and share a
  // digest.
  json a = json::object();
  a["b"] = json::array({1, "x"});
  a["a"] = {{"d", 2}, {"c", 1}};
  json b = json::object();
  b["a"] = {{"c", 1}, {"d", 2}};
  b["b"] = json::array({1, "x"});
  const std::string text = R"({"a":{"c":1,"d":2},"b":[1,"x"]})";
  EXPECT_EQ(compact_json_text(a), text);
  EXPECT_EQ(json_sha256_hex(a), sha256_hex(text));
  EXPECT_EQ(json_sha256_hex(a), json_sha256_hex(b));
  EXPECT_EQ(compact_json_text(json("\xC3\xA9/\n")), "\"\xC3\xA9/\\n\"");  // only required escapes
}

TEST(JsonDigest, UnrenderableValueHashesAsEmptyText) {
  // A lone 0xFF is not UTF-8. The digest alone does not reveal the failure, as it equals that of
  // empty text; compact_json_text shows it as nullopt.
  const json bad = {{"k", std::string("\xFF")}};
  EXPECT_EQ(compact_json_text(bad), std::nullopt);
  EXPECT_EQ(json_sha256_hex(bad), kEmptyDigest);
}

TEST(ParseJsonText, ValuesErrorsAndTheNestingLimit) {
  const auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_EQ(parse_json_text(R"({"a": [1, "x"]})"), (json{{"a", {1, "x"}}}));
  const auto at_limit = parse_json_text(nested(kMaxJsonDepth));
  ASSERT_TRUE(at_limit.has_value()) << at_limit.error();
  EXPECT_EQ(at_limit->dump().size(), 2 * kMaxJsonDepth);
  EXPECT_EQ(parse_json_text(nested(kMaxJsonDepth + 1)), Result<json>(fail("json_nesting_too_deep")));
  // The second brace is already a syntax error, so getting the depth error instead shows that
  // nesting is measured before the parser's own verdict.
  EXPECT_EQ(parse_json_text(std::string(1000000, '{')), Result<json>(fail("json_nesting_too_deep")));
  // Brackets inside strings, after escaped quotes too, do not count.
  const std::string in_text = "[\"\\\"" + std::string(500, '[') + "\"]";
  const auto text_value = parse_json_text(in_text);
  ASSERT_TRUE(text_value.has_value()) << text_value.error();
  EXPECT_EQ((*text_value)[0].get<std::string>().size(), 501u);
  const auto broken = parse_json_text("{");
  ASSERT_FALSE(broken.has_value());
  EXPECT_TRUE(broken.error().starts_with("[json.exception.parse_error.101]")) << broken.error();
}

// Text the library would read one way while another reader reads it another is refused.
TEST(ParseJsonText, AmbiguousTextIsRefused) {
  // A key may recur in different objects, nested or side by side, but not within one object,
  // however deep it lies. Integers must fit 64 bits: 18446744073709551615 is accepted and one more
  // is refused, because the library would turn it into a floating-point number, which can lose
  // digits. 1e30 is written as a floating-point number and passes.
  struct Case {
    std::string text;
    std::optional<json> want;  // nullopt: refused with `error`
    std::string error;
  } cases[] = {
      {R"({"job":null,"job":{"job_id":"x"}})", std::nullopt, "json_duplicate_key"},
      {R"({"status":"NotSigned","status":"Valid"})", std::nullopt, "json_duplicate_key"},
      {R"([{"a":{"b":1,"c":2,"b":3}}])", std::nullopt, "json_duplicate_key"},
      {R"({"v":"0.1.13","v":"0.1.15"})", std::nullopt, "json_duplicate_key"},
      {R"({"a":{"k":1},"b":{"k":2},"k":[{"k":3}]})", json::parse(R"({"a":{"k":1},"b":{"k":2},"k":[{"k":3}]})"), ""},
      {R"({"t":18446744073709551616})", std::nullopt, "json_number_out_of_range"},
      {R"({"t":123456789012345678901234567890})", std::nullopt, "json_number_out_of_range"},
      {R"([-9223372036854775809])", std::nullopt, "json_number_out_of_range"},
      {R"({"t":18446744073709551615})", json{{"t", 18446744073709551615ull}}, ""},
      {R"([-9223372036854775808, 1.5, 1e30, 0])",
       json::array({std::numeric_limits<std::int64_t>::min(), 1.5, 1e30, 0}), ""},
  };
  for (const auto& c : cases) {
    const auto got = parse_json_text(c.text);
    if (!c.want) {
      EXPECT_EQ(got, Result<json>(fail(c.error))) << c.text;
    } else {
      ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error();
      EXPECT_EQ(*got, *c.want) << c.text;
    }
  }
}

TEST(ParseJsonText, ErrorsKeepThePositionAndQuoteNoInput) {
  // The parser's own message would end with "; last read: '\"qfhw_test_v1_SUPER...'".
  EXPECT_EQ(parse_json_text("{\"token\": \"qfhw_test_v1_SUPERSECRETTOKEN0123456789"),
            Result<json>(fail("[json.exception.parse_error.101] parse error at line 1, column 51: syntax error "
                              "while parsing value - invalid string: missing closing quote")));
  // Column 5 is the closing bracket, where the literal breaks off. In the text above, column 51 is
  // one past its 50 characters; in the one below, column 11 is the quote that closes "b".
  EXPECT_EQ(parse_json_text("[tru]"),
            Result<json>(fail("[json.exception.parse_error.101] parse error at line 1, column 5: syntax error "
                              "while parsing value - invalid literal")));
  // A message that quotes nothing stays whole.
  EXPECT_EQ(parse_json_text("{\"a\": 1 \"b\": 2}"),
            Result<json>(fail("[json.exception.parse_error.101] parse error at line 1, column 11: syntax error "
                              "while parsing object - unexpected string literal; expected '}'")));
  for (const auto& c : test::corrupt_identities()) {
    const auto parsed = parse_json_text(c.bytes);
    ASSERT_FALSE(parsed.has_value()) << c.name;
    EXPECT_EQ(test::token_run_in(parsed.error()), "") << c.name << ": " << parsed.error();
    // An empty message would pass the token check above, so it is ruled out separately.
    EXPECT_FALSE(parsed.error().empty()) << c.name;
  }
}

TEST(JsonErrorText, WriterErrorsNameThePlaceNotTheBytes) {
  // Rendering throws on invalid UTF-8; the text returned after the try marks a value that
  // rendered.
  const auto message_of = [](const json& value) {
    try {
      (void)value.dump();
    } catch (const json::exception& e) {
      return json_error_text(e);
    }
    return std::string("<rendered>");
  };
  // Index 3 counts within the string value: o, k and the blank are 0 to 2. In the next case 0xC3
  // opens a two-byte character that the end of the string cuts off.
  EXPECT_EQ(message_of(json{{"k", std::string("ok \xFF tail")}}),
            "[json.exception.type_error.316] invalid UTF-8 byte at index 3");
  EXPECT_EQ(message_of(json{{"k", std::string("ok \xC3")}}),
            "[json.exception.type_error.316] incomplete UTF-8 string");
  EXPECT_EQ(message_of(json{{"k", "fine"}}), "<rendered>");
}

TEST(TimeText, FromUnixSeconds) {
  // Years beyond 9999 take more digits, and the largest 64-bit value converts without wrapping.
  // 951868799 falls on 29 February 2000, a leap day because 2000 is divisible by 400.
  const std::vector<std::pair<std::uint64_t, std::string>> cases = {
      {0, "1970-01-01T00:00:00.000Z"},
      {1772874300, "2026-03-07T09:05:00.000Z"},
      {951868799, "2000-02-29T23:59:59.000Z"},
      {253402300799, "9999-12-31T23:59:59.000Z"},
      {253402300800, "10000-01-01T00:00:00.000Z"},
      {1000000000000, "33658-09-27T01:46:40.000Z"},
      {18446744073709551615ull, "584554051223-11-09T07:00:15.000Z"},
  };
  for (const auto& [secs, text] : cases) EXPECT_EQ(utc_text_from_unix(secs), text) << secs;
}

TEST(TimeText, ClockBefore1970CountsAsZero) {
  using std::chrono::system_clock;
  // Converted straight to unsigned, -5 would become a huge number and a date far in the future.
  EXPECT_EQ(unix_secs_at(system_clock::time_point(std::chrono::seconds(-5))), 0u);
  EXPECT_EQ(utc_text_from_unix(unix_secs_at(system_clock::time_point(std::chrono::hours(-1000)))),
            "1970-01-01T00:00:00.000Z");
  EXPECT_EQ(unix_secs_at(system_clock::time_point(std::chrono::milliseconds(1999))),
            1u);  // dropped, not rounded
}

TEST(TimeText, NowIsAWellFormedTextOfTheCurrentSecond) {
  // The text drops fractions of a second as these two readings do, so the parsed value lies
  // between them even if the second changes during the test.
  const std::uint64_t before = now_unix_secs();
  const std::string text = now_utc_text();
  const std::uint64_t after = now_unix_secs();
  EXPECT_TRUE(std::regex_match(text, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.000Z)"))) << text;
  const auto parsed = parse_utc_timestamp(text);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_GE(*parsed, before);
  EXPECT_LE(*parsed, after);
  // A clock clamped to 0 would satisfy both bounds above.
  EXPECT_GT(before, 1700000000u);
}

TEST(ParseUtcTimestamp, Table) {
  const std::uint64_t jan1 = 1767225600;  // 2026-01-01T00:00:00Z
  // Fields are read at fixed places after trimming, which takes 19 bytes. Month and day must lie
  // in 1-12 and 1-31, whatever the month's length: 31 February is 61 days after 1 January, hence 3
  // March. The time of day is not capped, so 99:99:99 adds 356400 + 5940 + 99 = 362439 seconds.
  const std::vector<std::pair<std::string, std::optional<std::uint64_t>>> cases = {
      {"2026-01-01T00:00:00Z", jan1},
      {"2026-01-01T00:00:00.123+05:00", jan1},  // offset ignored
      {"2026-01-01 00:00:00", jan1},
      {"  2026-01-01T00:00:00Z \t\n", jan1},
      {"\xC2\xA0"
       "2026-01-01T00:00:00Z\xE3\x80\x80",
       jan1},  // Unicode white space trimmed
      {"2026-01-01T00:00:00", jan1},
      {"2026/01/01x00-00-00junk", jan1},  // separators are not examined
      {"2026-1-01T00:00:00Z", std::nullopt},
      {"2026-02-31T00:00:00Z", 1772496000},  // runs over into 3 March
      {"1969-12-31T23:59:59Z", std::nullopt},
      {"1970-01-01T00:00:00Z", 0},
      {"2026-01-01T99:99:99Z", jan1 + 99 * 3600 + 99 * 60 + 99},
      {"2026-00-01T00:00:00Z", std::nullopt},
      {"2026-13-01T00:00:00Z", std::nullopt},
      {"2026-01-00T00:00:00Z", std::nullopt},
      {"2026-01-32T00:00:00Z", std::nullopt},
      {"2026-+1-01T00:00:00Z", jan1},  // a leading plus takes one place
      {"+999-01-01T00:00:00Z", std::nullopt},
      {"2026--1-01T00:00:00Z", std::nullopt},
      {"2026-01-01T-1:00:00Z", std::nullopt},
      {"2026-01-01T00:00:0", std::nullopt},  // 18 bytes
      {"", std::nullopt},
      {"2026-01-01T00:00:\xC3\xA9Z", std::nullopt},
      {"2026-01-01T00:00:0\xC3\xA9", std::nullopt},  // field boundary inside a character
      {"2026-01-01T0 :00:00Z", std::nullopt},
  };
  for (const auto& [text, secs] : cases) EXPECT_EQ(parse_utc_timestamp(text), secs) << text;
}

TEST(PublicationUnixTime, Table) {
  const std::uint64_t jan1 = 1767225600;
  // A positive integer in published_unix wins, even over a later reported_at. Zero, a negative
  // number or a fraction falls through to reported_at, which is held to a stricter form than in
  // parse_utc_timestamp: a leading blank is refused. A null pointer or a record that is not an
  // object gives nullopt.
  const std::vector<std::pair<json, std::optional<std::uint64_t>>> cases = {
      {{{"published_unix", 1700000000}}, 1700000000},
      {{{"published_unix", 1700000000}, {"reported_at", "2026-01-01T00:00:00Z"}}, 1700000000},
      {{{"published_unix", 0}, {"reported_at", "2026-01-01T00:00:00Z"}}, jan1},
      {{{"published_unix", -5}, {"reported_at", "2026-01-01T00:00:00.000Z"}}, jan1},
      {{{"published_unix", 17.5}, {"reported_at", "2026-01-01T00:00:00Z"}}, jan1},
      {{{"published_unix", "1700000000"}}, std::nullopt},
      {{{"reported_at", " 2026-01-01T00:00:00Z"}}, std::nullopt},  // not trimmed
      {{{"reported_at", "2026-01-01"}}, std::nullopt},
      {{{"reported_at", 5}}, std::nullopt},
      {json::object(), std::nullopt},
      {json::array({1}), std::nullopt},
  };
  for (const auto& [record, secs] : cases) EXPECT_EQ(publication_unix_time(&record), secs) << record.dump();
  EXPECT_EQ(publication_unix_time(nullptr), std::nullopt);
}

TEST(SameTrimmedNonempty, Table) {
  struct Case {
    std::string a, b;
    bool same;
  };
  // Two blank values do not count as the same, so one unknown id cannot match another.
  const std::vector<Case> cases = {
      {" GPU-1234 ", "GPU-1234", true},
      {"GPU-1234", "GPU-1234\xC2\xA0", true},
      {"", "", false},
      {"  ", "\t", false},
      {"gpu-1234", "GPU-1234", false},
      {"GPU-1234", "", false},
  };
  for (const auto& c : cases) EXPECT_EQ(same_trimmed_nonempty(c.a, c.b), c.same) << c.a << "|" << c.b;
}

TEST(QuoteCommandArgs, DoublesEverySingleQuoteCharacter) {
  EXPECT_EQ(quote_command_args({}), Strings{});
  // An empty argument becomes a pair of quotes; left bare it would vanish from the command line
  // and shift those after it.
  EXPECT_EQ(quote_command_args({"--install", "", "C:\\Program Files\\x"}),
            (Strings{"'--install'", "''", "'C:\\Program Files\\x'"}));
  EXPECT_EQ(quote_command_args({"O'Brien"}), Strings{"'O''Brien'"});
  EXPECT_EQ(quote_command_args({"''"}), Strings{"''''''"});
  // U+2018, U+2019, U+201A, U+201B are read as quotes by the command language too.
  EXPECT_EQ(quote_command_args({"a\xE2\x80\x98"
                                "b\xE2\x80\x99"
                                "c\xE2\x80\x9A"
                                "d\xE2\x80\x9B"
                                "e"}),
            Strings{"'a\xE2\x80\x98\xE2\x80\x98"
                    "b\xE2\x80\x99\xE2\x80\x99"
                    "c\xE2\x80\x9A\xE2\x80\x9A"
                    "d\xE2\x80\x9B\xE2\x80\x9B"
                    "e'"});
  // Neighbours of those characters are left alone: U+2017, U+201C, and a truncated sequence.
  EXPECT_EQ(quote_command_args({"\xE2\x80\x97\xE2\x80\x9C\xE2\x80"}),
            Strings{"'\xE2\x80\x97\xE2\x80\x9C\xE2\x80'"});
  // Inside single quotes these are plain characters, so they pass through without an escape.
  EXPECT_EQ(quote_command_args({"$(x) `y` \"z\""}), Strings{"'$(x) `y` \"z\"'"});
}

TEST(ParseVersionNumbers, Table) {
  using Numbers = std::vector<std::uint32_t>;
  // Each run of digits is one number and other characters separate. A run above 4294967295 is left
  // out without a gap, so 12345678901.1 yields just 1, moved up to first place.
  const std::vector<std::pair<std::string, Numbers>> cases = {
      {"4.1.1", {4, 1, 1}},
      {"v2.10-rc3", {2, 10, 3}},
      {"12345678901.1", {1}},
      {"4294967295.4294967296", {4294967295u}},
      {"", {}},
      {"...", {}},
      {"007.08", {7, 8}},
      {"1\xC3\xA9"
       "2",
       {1, 2}},
  };
  for (const auto& [text, numbers] : cases) EXPECT_EQ(parse_version_numbers(text), numbers) << text;
}

TEST(NextMissingLibrary, YieldsEveryMissingLibraryInLineOrder) {
  // The cursor keeps its place, so each call goes on after the line that gave the last result. The
  // words not found match in either case of letters, and the name is returned without the arrow or
  // the colon.
  LineCursor lines(
      "\tlinux-vdso.so.1 (0x00007ffd)\r\n"
      "\tlibSM.so.6 => not found\r\n"
      "\tlibc.so.6 => /lib/x86_64-linux-gnu/libc.so.6\n"
      ": NOT FOUND\n"
      "libfoo.so: not found\n"
      "\tlibICE.so.6 => Not Found");
  EXPECT_EQ(next_missing_library(lines), "libSM.so.6");
  EXPECT_EQ(next_missing_library(lines), "libfoo.so");  // a line left empty by the colons is passed over
  EXPECT_EQ(next_missing_library(lines), "libICE.so.6");
  EXPECT_EQ(next_missing_library(lines), std::nullopt);
  EXPECT_EQ(next_missing_library(lines), std::nullopt);
}

TEST(NextMissingLibrary, NothingWithoutNotFound) {
  LineCursor lines("libc.so.6 => /lib/libc.so.6\nstatically linked\n");
  EXPECT_EQ(next_missing_library(lines), std::nullopt);
  LineCursor empty("");
  EXPECT_EQ(next_missing_library(empty), std::nullopt);
}

TEST(LineCursor, SplitsAtNewlineAndDropsOneCarriageReturn) {
  // The second line loses one of its two carriage returns. An empty line is a line and not the
  // end, and the last line counts even without a newline.
  LineCursor lines("a\r\nb\r\r\n\nc\r");
  Strings seen;
  while (auto line = lines.next_line()) seen.push_back(*line);
  EXPECT_EQ(seen, (Strings{"a", "b\r", "", "c"}));
}

TEST(ReadDirOkEntries, ListsEveryEntryAndNothingForAMissingFolder) {
  test::TempDir dir;
  test::write_file(dir / "a.json", "{}");
  test::write_file(dir / "b", "");
  fs::create_directory(dir / "sub");
  Strings names;
  for (const auto& entry : read_dir_ok_entries(dir.path())) names.push_back(entry.path().filename().string());
  // Folder entries come in no fixed order, so the names are sorted before the comparison.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (Strings{"a.json", "b", "sub"}));
  // A missing folder and a plain file both look like an empty folder to the caller; neither raises
  // an error.
  EXPECT_TRUE(read_dir_ok_entries(dir / "missing").empty());
  EXPECT_TRUE(read_dir_ok_entries(dir / "b").empty());
}

TEST(JsonValueOr, ValueOrFallback) {
  EXPECT_EQ(json_value_or(Result<json>(json{{"a", 1}}), json::object()), (json{{"a", 1}}));
  // A parsed null is a value and is kept; the fallback is for errors.
  EXPECT_EQ(json_value_or(Result<json>(json(nullptr)), json::object()), json(nullptr));
  EXPECT_EQ(json_value_or(Result<json>(fail("body_not_json")), json::object()), json::object());
}

}  // namespace
}  // namespace qfh
