/*
 * Feeds the markers' automaton the bytes that a text's lower-cased JSON rendering would contain,
 * without building it. RenderingFollower keeps its automaton state and position between calls, so
 * overlapping stretches are not fed twice. The slower rendered_holds builds the rendering and
 * searches it for each marker.
 */
#include "core/secret/rendering.h"

#include <algorithm>
#include <cstdio>
#include <optional>

#include <nlohmann/json.hpp>

#include "base/json_text.h"
#include "base/text.h"
#include "core/secret/bytes.h"

namespace qfh::secret_scan_detail {

std::string control_rendering(unsigned char c) {
  switch (c) {
    case '\b': return "\\b";
    case '\t': return "\\t";
    case '\n': return "\\n";
    case '\f': return "\\f";
    case '\r': return "\\r";
    default: {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      return buf;
    }
  }
}

bool rendered_holds(std::string_view text, const std::vector<std::string>& markers) {
  const std::optional<std::string> rendering = compact_json_text(nlohmann::json(std::string(text)));
  // A text that cannot be rendered counts as holding a marker.
  if (!rendering) return true;
  const std::string lowered = lower_unicode(*rendering);
  return std::any_of(markers.begin(), markers.end(), [&](const std::string& m) { return contains(lowered, m); });
}

bool RenderingFollower::follow(std::size_t from, std::size_t to) {
  // A gap after pos_ or a start before this run makes the kept state useless, so matching
  // restarts.
  if (!started_ || from > pos_ || from < run_from_) {
    started_ = true;
    run_from_ = pos_ = from;
    state_ = 0;
    closed_ = false;
    if (from == 0 && opening_ && feed('"')) return true;
  }
  const unsigned char* p = bytes_of(text_);
  const std::size_t n = text_.size();
  while (pos_ < to && pos_ < n) {
    const unsigned char c = p[pos_];
    if (c < 0x20) {
      // An escape's letter can begin a marker: a backspace followed by "earer " feeds \bearer and
      // a space, which holds "bearer ".
      for (char r : t_.controls[c])
        if (feed(static_cast<unsigned char>(r))) return true;
      ++pos_;
    } else if (c == '"' || c == '\\') {
      if (feed('\\') || feed(c)) return true;
      ++pos_;
    } else if (c < 0x80) {
      if (feed(ascii_lower_byte(c))) return true;
      ++pos_;
    } else {
      std::uint32_t cp = 0;
      const std::size_t length = utf8_sequence_at(text_, pos_, cp);
      if (length == 0) {
        if (feed(kOther)) return true;
        ++pos_;
        continue;
      }
      if (cp == kKelvinSign) {
        if (feed('k')) return true;
      } else if (cp == kCapitalIWithDot) {
        if (feed('i') || feed(kOther)) return true;
      } else if (feed(kOther)) {
        return true;
      }
      pos_ += length;
    }
  }
  // closed_ keeps a repeated call at the end from feeding the quote twice.
  if (pos_ >= n && to >= n && closing_ && !closed_) {
    closed_ = true;
    if (feed('"')) return true;
  }
  return false;
}

}  // namespace qfh::secret_scan_detail
