#include "core/secret/marker_tables.h"

#include <algorithm>
#include <memory>
#include <string_view>
#include <utility>

#include "build_settings.h"
#include "core/secret/block_pass.h"
#include "core/secret/rendering.h"

namespace qfh {

namespace secret_scan_detail {

// The controls' renderings, the longest marker, and whether the scan can follow them.
void note_markers(MarkerSet::Tables& t) {
  for (unsigned char c = 0; c < 0x20; ++c) t.controls[c] = control_rendering(c);
  for (const std::string& m : t.markers) {
    if (m.empty()) t.followable = false;
    for (unsigned char c : m)
      if (c >= 0x80 || c == '\\') t.followable = false;
    t.longest = std::max(t.longest, m.size());
  }
}

using Children = std::vector<std::array<std::int32_t, 256>>;

// The markers' trie: each state's children (-1: none) and depth, the accepting states.
Children build_trie(MarkerSet::Tables& t, std::vector<std::size_t>& depth) {
  t.next.emplace_back();
  t.next[0].fill(0);
  t.accepting.push_back(0);
  Children child(1);
  depth.assign(1, 0);
  child[0].fill(-1);
  for (const std::string& m : t.markers) {
    std::size_t state = 0;
    for (unsigned char c : m) {
      if (child[state][c] < 0) {
        child[state][c] = static_cast<std::int32_t>(child.size());
        child.emplace_back();
        child.back().fill(-1);
        t.accepting.push_back(0);
        depth.push_back(depth[state] + 1);
      }
      state = static_cast<std::size_t>(child[state][c]);
    }
    t.accepting[state] = 1;
  }
  return child;
}

// The automaton's moves (Aho-Corasick) from the trie: where a state has no child for a
// byte, the move of its failure link.
void link_automaton(MarkerSet::Tables& t, const Children& child) {
  t.next.assign(child.size(), {});
  std::vector<std::size_t> fail(child.size(), 0), queue;
  for (int c = 0; c < 256; ++c) {
    if (child[0][c] > 0) {
      t.next[0][c] = static_cast<std::uint16_t>(child[0][c]);
      queue.push_back(static_cast<std::size_t>(child[0][c]));
    } else {
      t.next[0][c] = 0;
    }
  }
  for (std::size_t head = 0; head < queue.size(); ++head) {
    const std::size_t s = queue[head];
    if (t.accepting[fail[s]]) t.accepting[s] = 1;
    for (int c = 0; c < 256; ++c) {
      const std::int32_t to = child[s][c];
      if (to >= 0) {
        fail[static_cast<std::size_t>(to)] = t.next[fail[s]][c];
        t.next[s][c] = static_cast<std::uint16_t>(to);
        queue.push_back(static_cast<std::size_t>(to));
      } else {
        t.next[s][c] = t.next[fail[s]][c];
      }
    }
  }
}

// The markers' automaton over the rendered bytes; each state's depth.
std::vector<std::size_t> build_automaton(MarkerSet::Tables& t) {
  std::vector<std::size_t> depth;
  link_automaton(t, build_trie(t, depth));
  return depth;
}

// Which escapes of the rendering can begin a marker, and with which next bytes a
// marker begun in one goes on.
void set_escape_tables(MarkerSet::Tables& t, const std::vector<std::size_t>& depth) {
  const auto can_begin = [&](const std::string& escape) {
    for (std::size_t k = 1; k < escape.size(); ++k) {
      const std::string_view rest = std::string_view(escape).substr(k);
      for (const std::string& m : t.markers)
        if (m.starts_with(rest) || rest.find(m) != std::string_view::npos) return true;
    }
    return false;
  };
  for (unsigned char c = 0; c < 0x20; ++c) t.escape_begins_marker[c] = can_begin(t.controls[c]);
  t.escape_begins_marker['"'] = can_begin("\\\"");
  t.escape_begins_marker['\\'] = can_begin("\\\\");
  // A marker begun in an escape goes on with a byte when the automaton's match after
  // the escape and that byte reaches back into the escape (two bytes or more).
  for (unsigned char c = 0; c < 0x80; ++c) {
    if (!t.escape_begins_marker[c]) continue;
    const std::string escape = c < 0x20 ? t.controls[c] : std::string{'\\', static_cast<char>(c)};
    std::size_t state = 0;
    bool found = false;
    for (unsigned char r : escape) {
      state = t.next[state][r];
      found = found || t.accepting[state] != 0;
    }
    if (found) {
      t.escape_goes_on[c].set();
      continue;
    }
    for (int x = 0; x < 256; ++x)
      if (depth[t.next[state][x]] >= 2) t.escape_goes_on[c].set(static_cast<std::size_t>(x));
  }
}

// What a marker begun at the opening quote goes on with, and what one ending with the
// closing quote ends with before it.
void set_quote_tables(MarkerSet::Tables& t, const std::vector<std::size_t>& depth) {
  if (const std::size_t quote = t.next[0]['"']; t.accepting[quote] != 0) {
    t.opening_goes_on.set();
  } else {
    for (int x = 0; x < 256; ++x)
      if (depth[t.next[quote][x]] >= 2) t.opening_goes_on.set(static_cast<std::size_t>(x));
  }
  for (const std::string& m : t.markers)
    for (std::size_t j = 1; j < m.size(); ++j)
      if (m[j] == '"') t.before_closing.set(static_cast<unsigned char>(m[j - 1]));
}

// The bytes that need a look of their own, without and with a token.
void set_looks(MarkerSet::Tables& t) {
  for (int token = 0; token < 2; ++token) {
    auto& looks = t.looks[token];
    for (int c = 0x80; c < 256; ++c) looks[c] = true;
    for (int c = 0; c < 0x20; ++c) looks[c] = t.escape_begins_marker[c];
    looks['"'] = t.escape_begins_marker['"'];
    looks['\\'] = t.escape_begins_marker['\\'] || token == 1;
    looks['%'] = token == 1;
  }
}

// The markers matched byte by byte against the text, and the code points that
// lower-case into a marker's letters.
void set_plain_markers(MarkerSet::Tables& t) {
  for (const std::string& m : t.markers) {
    if (m.find('k') != std::string::npos) t.kelvin = true;
    if (m.find('i') != std::string::npos) t.dotted_i = true;
    if (!std::all_of(m.begin(), m.end(), [](char c) { return plain_marker_byte(static_cast<unsigned char>(c)); }))
      continue;
    t.plain.push_back({m});
    const auto first = static_cast<unsigned char>(m[0]);
    t.plain_first[first] = t.plain_first[ascii_upper_byte(first)] = true;
  }
}

MarkerSet::Tables build_marker_tables(std::vector<std::string> markers) {
  MarkerSet::Tables t;
  t.markers = std::move(markers);
  note_markers(t);
  if (!t.followable) {
    t.looks[1]['\\'] = t.looks[1]['%'] = true;
    set_block_tables(t);
    return t;
  }
  const std::vector<std::size_t> depth = build_automaton(t);
  set_escape_tables(t, depth);
  set_quote_tables(t, depth);
  set_looks(t);
  set_plain_markers(t);
  set_block_tables(t);
  return t;
}

}  // namespace secret_scan_detail

MarkerSet::MarkerSet(std::vector<std::string> markers)
    : tables_(std::make_unique<Tables>(secret_scan_detail::build_marker_tables(std::move(markers)))) {}

MarkerSet::~MarkerSet() = default;

const MarkerSet& secret_markers() {
  static const MarkerSet markers({"\"token\"", "authorization", "bearer ", std::string(build::kWorkerTokenPrefix)});
  return markers;
}

bool rendering_holds_marker(std::string_view text, const MarkerSet& markers) {
  return secret_scan_detail::rendered_holds(text, markers.tables().markers);
}

}  // namespace qfh
