/*
 * Turns JSON text into values and values back into text. parse_json_text first scans the raw bytes
 * for nesting depth, then lets the library's SAX parser drive StrictJsonBuilder, whose callbacks
 * build the tree in place and stop the parse by returning false. The builder keeps its first
 * error, which parse_json_text reads after a failed parse; take moves the finished tree out, so it
 * comes last.
 */
#include "base/json_text.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace qfh {

std::optional<std::string> compact_json_text(const json& value) {
  try {
    // The strict handler makes dump throw on invalid UTF-8 rather than replace or drop the bytes.
    return value.dump(-1, ' ', false, json::error_handler_t::strict);
  } catch (const json::exception&) {
    return std::nullopt;
  }
}

namespace {

// Deepest nesting of arrays and objects outside strings; stops counting past `limit`.
std::size_t json_nesting_depth(std::string_view text, std::size_t limit) {
  std::size_t depth = 0;
  std::size_t deepest = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        // Skips the escaped byte, so that an escaped quote does not end the string.
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
      // One past the limit is enough for the caller's comparison: with a limit of 128, the 129th
      // open bracket returns 129.
      if (deepest > limit) return deepest;
    } else if ((c == ']' || c == '}') && depth > 0) {
      // A stray closing bracket must not wrap the unsigned depth; the parser reports such text
      // itself.
      --depth;
    }
  }
  return deepest;
}

// Builds the value while the parser reads it, refusing what would be read two ways:
// a key twice in one object (the library keeps the last), and an integer literal
// beyond 64 bits (the library keeps a rounded double).
class StrictJsonBuilder {
 public:
  bool null() { return put(nullptr); }
  bool boolean(bool value) { return put(value); }
  bool number_integer(json::number_integer_t value) { return put(value); }
  bool number_unsigned(json::number_unsigned_t value) { return put(value); }
  bool number_float(json::number_float_t value, const std::string& literal) {
    // The library also sends integers too large for its integer types here, and such a literal has
    // no point or exponent. So 18446744073709551616 is refused, while 1.0 and 1e3 are kept as
    // doubles.
    if (literal.find_first_of(".eE") == std::string::npos) return refuse("json_number_out_of_range");
    return put(value);
  }
  bool string(std::string& value) { return put(std::move(value)); }
  bool binary(json::binary_t& value) { return put(json::binary(std::move(value))); }
  bool start_object(std::size_t) { return open(json::object()); }
  bool key(std::string& name) {
    json& object = *open_.back();
    if (object.contains(name)) return refuse("json_duplicate_key");
    // Creates the member as null and remembers its address; the value that follows is stored there
    // by place.
    slot_ = &object[name];
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(json::array()); }
  bool end_array() { return close(); }
  bool parse_error(std::size_t, const std::string&, const json::exception& error) {
    return refuse(json_error_text(error));
  }

  json take() { return std::move(root_); }
  const std::string& error() const { return error_; }

 private:
  // Stores a value as the root, at the end of the open array, or in the slot the last key chose,
  // and returns where it landed so that open can push it. The pointers in open_ stay valid because
  // an array gets no new element while one of its children is still open.
  json* place(json value) {
    if (open_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    json& parent = *open_.back();
    if (parent.is_array()) {
      parent.push_back(std::move(value));
      return &parent.back();
    }
    *slot_ = std::move(value);
    return slot_;
  }
  bool put(json value) {
    place(std::move(value));
    return true;
  }
  bool open(json container) {
    open_.push_back(place(std::move(container)));
    return true;
  }
  bool close() {
    open_.pop_back();
    return true;
  }
  bool refuse(std::string text) {
    if (error_.empty()) error_ = std::move(text);
    return false;
  }

  json root_;
  std::vector<json*> open_;
  json* slot_ = nullptr;
  std::string error_;
};

}  // namespace

std::string json_error_text(const json::exception& error) {
  std::string text = error.what();
  // Each marker starts the part of a message that quotes input bytes.
  for (std::string_view quoting : {"; last read:", "; last byte:", ": 0x"}) {
    // Each cut runs to the end of the message: "invalid UTF-8 byte at index 1: 0xFF" keeps its
    // text up to the index.
    if (const auto at = text.find(quoting); at != std::string::npos) text.erase(at);
  }
  return text;
}

Result<json> parse_json_text(std::string_view text) {
  // The parser would skip a byte-order mark silently; JSON text carries none.
  if (text.starts_with("\xEF\xBB\xBF")) {
    return fail(
        "[json.exception.parse_error.101] parse error at line 1, column 1: syntax error while parsing value - "
        "unexpected byte-order mark");
  }
  if (json_nesting_depth(text, kMaxJsonDepth) > kMaxJsonDepth) return fail("json_nesting_too_deep");
  StrictJsonBuilder builder;
  try {
    if (!json::sax_parse(text, &builder)) return fail(builder.error().empty() ? "json_parse_failed" : builder.error());
  } catch (const json::exception& e) {
    return fail(json_error_text(e));
  }
  return builder.take();
}

json json_value_or(const Result<json>& outcome, json fallback) {
  return outcome.has_value() ? *outcome : std::move(fallback);
}

}  // namespace qfh
