// Strict JSON text: parsing, the nesting limit, ambiguous text refused, error texts
// that quote no input.
#include "base/json_text.h"

#include <gtest/gtest.h>

#include <limits>

#include "support/corrupt_identity.h"

namespace qfh {
namespace {

TEST(ParseJsonText, ValuesErrorsAndTheNestingLimit) {
  // Builds balanced arrays: depth 2 gives "[[]]". The limit is inclusive, so kMaxJsonDepth levels
  // parse and one more is refused.
  const auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_EQ(parse_json_text(R"({"a": [1, "x"]})"), (json{{"a", {1, "x"}}}));
  const auto at_limit = parse_json_text(nested(kMaxJsonDepth));
  ASSERT_TRUE(at_limit.has_value()) << at_limit.error();
  // Each level renders as one opening and one closing bracket, so the size shows that no level was
  // lost.
  EXPECT_EQ(at_limit->dump().size(), 2 * kMaxJsonDepth);
  EXPECT_EQ(parse_json_text(nested(kMaxJsonDepth + 1)), Result<json>(fail("json_nesting_too_deep")));
  // "{{" is already a syntax error, yet the nesting error is the one reported: depth is judged
  // ahead of syntax, and a million open braces do not reach a recursive descent.
  EXPECT_EQ(parse_json_text(std::string(1000000, '{')), Result<json>(fail("json_nesting_too_deep")));
  // Brackets inside strings, after escaped quotes too, do not count.
  const std::string in_text = "[\"\\\"" + std::string(500, '[') + "\"]";
  const auto text_value = parse_json_text(in_text);
  ASSERT_TRUE(text_value.has_value()) << text_value.error();
  // The escaped quote decodes to one character, and 500 brackets follow it: 501.
  EXPECT_EQ((*text_value)[0].get<std::string>().size(), 501u);
  const auto broken = parse_json_text("{");
  ASSERT_FALSE(broken.has_value());
  EXPECT_TRUE(broken.error().starts_with("[json.exception.parse_error.101]")) << broken.error();
}

// A key may occur once per object, at any depth; the same key in sibling or nested objects is
// fine. Integers must fit 64 bits: 18446744073709551615 is kept and one more is refused, not
// turned into a rounded floating-point number. 1e30 is written as a floating-point number, so the
// integer range does not apply to it.
TEST(ParseJsonText, AmbiguousTextIsRefused) {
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
    // Comparing the whole Result pins the exact error code, so a message with extra text would
    // fail.
    if (!c.want) {
      EXPECT_EQ(got, Result<json>(fail(c.error))) << c.text;
    } else {
      ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error();
      EXPECT_EQ(*got, *c.want) << c.text;
    }
  }
}

// The unclosed text is 50 bytes long, so its error stands at column 51, one past the end. The
// position and the cause stay in the message, and the part that would repeat the token is cut.
TEST(ParseJsonText, ErrorsKeepThePositionAndQuoteNoInput) {
  // The parser's own message would end with "; last read: '\"qfhw_test_v1_SUPER...'".
  EXPECT_EQ(parse_json_text("{\"token\": \"qfhw_test_v1_SUPERSECRETTOKEN0123456789"),
            Result<json>(fail("[json.exception.parse_error.101] parse error at line 1, column 51: syntax error "
                              "while parsing value - invalid string: missing closing quote")));
  // Column 5 is the closing bracket, where the literal "tru" breaks off.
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
    // No run of the token may show up in the error, and the next check keeps an empty error from
    // passing as a harmless one.
    EXPECT_EQ(test::token_run_in(parsed.error()), "") << c.name << ": " << parsed.error();
    EXPECT_FALSE(parsed.error().empty()) << c.name;
  }
}

TEST(JsonErrorText, WriterErrorsNameThePlaceNotTheBytes) {
  // Renders the value and gives the cleaned text of the exception, or a marker when rendering
  // succeeds, so both outcomes compare as plain strings.
  const auto message_of = [](const json& value) {
    try {
      (void)value.dump();
    } catch (const json::exception& e) {
      return json_error_text(e);
    }
    return std::string("<rendered>");
  };
  // The bad byte follows 'o', 'k' and a blank, hence index 3. The lone 0xC3 in the next case opens
  // a two-byte character that the string ends before completing, which is a different error.
  EXPECT_EQ(message_of(json{{"k", std::string("ok \xFF tail")}}),
            "[json.exception.type_error.316] invalid UTF-8 byte at index 3");
  EXPECT_EQ(message_of(json{{"k", std::string("ok \xC3")}}),
            "[json.exception.type_error.316] incomplete UTF-8 string");
  EXPECT_EQ(message_of(json{{"k", "fine"}}), "<rendered>");
}

TEST(JsonValueOr, ValueOrFallback) {
  EXPECT_EQ(json_value_or(Result<json>(json{{"a", 1}}), json::object()), (json{{"a", 1}}));
  // A parsed null is a value and is kept; the fallback stands in for an error alone.
  EXPECT_EQ(json_value_or(Result<json>(json(nullptr)), json::object()), json(nullptr));
  EXPECT_EQ(json_value_or(Result<json>(fail("body_not_json")), json::object()), json::object());
}

}  // namespace
}  // namespace qfh
