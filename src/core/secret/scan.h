#pragma once
// The scans behind the secret guard: the forms of a token, built once per token;
// one pass over a text for them and for the secret markers; and the checks of a
// reply's texts that hold a token together though none holds it alone.
//
// The pieces, one file each in this folder: text_scan (the one pass over a text, and
// texts joined), token_forms (what a token's forms are and the tables that find them),
// form_search (the windows of a text hashed against them), decoded_pieces (the same
// once escapes are decoded), escapes (%XX and \u escapes), marker_tables and rendering
// (the markers followed through a text's JSON rendering), block_pass and block_tables
// (the vector pass and its tests), spans (masking) and split_across (a run cut between
// two texts).

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qfh {

// Marker texts looked for in a text's lower-cased compact JSON rendering (the text
// between double quotes, with its escapes) without making that rendering: the scan
// follows, byte by byte where it must, what rendering and lower-casing would write.
// A set with a marker it cannot follow (one holding a backslash or a byte of 0x80 or
// more) is tested on the made rendering instead.
class MarkerSet {
 public:
  explicit MarkerSet(std::vector<std::string> markers);
  ~MarkerSet();
  MarkerSet(const MarkerSet&) = delete;
  MarkerSet& operator=(const MarkerSet&) = delete;

  struct Tables;
  const Tables& tables() const { return *tables_; }

 private:
  std::unique_ptr<Tables> tables_;
};

// The markers of the guard: "\"token\"", "authorization", "bearer " and the
// worker-token prefix.
const MarkerSet& secret_markers();

// True when the rendering of the text, made and lower-cased, holds a marker of the
// set, or when the text cannot be rendered (not valid UTF-8).
bool rendering_holds_marker(std::string_view text, const MarkerSet& markers);

// The forms of one token a text must not hold: every run of half its characters or
// more (at least 12; the whole token when shorter) as it stands and as base64 (both
// alphabets, at any offset), with what finds them in one pass.
class TokenForms {
 public:
  explicit TokenForms(std::string_view token);
  ~TokenForms();
  TokenForms(const TokenForms&) = delete;
  TokenForms& operator=(const TokenForms&) = delete;

  const std::string& token() const;

  struct Parts;
  const Parts& parts() const { return *parts_; }

 private:
  std::unique_ptr<Parts> parts_;
};

// The forms of a token, built at its first use and kept (for the last token asked
// for) while it is asked for again; safe from any thread.
std::shared_ptr<const TokenForms> token_forms(std::string_view token);

// True when a text carries credential material: it is not valid UTF-8, its rendering
// holds a marker, or it holds a form of the token as it stands or once its %XX and
// \uXXXX escapes are decoded. `opening` and `closing` say whether the text's first
// and last bytes stand next to the rendering's quotes (false where a piece was cut
// out of a longer text).
bool text_carries(std::string_view text, const TokenForms& forms, const MarkerSet& markers, bool opening = true,
                  bool closing = true);

// Every span [first, second) of the text that holds a form of the token, as it stands
// or decoded (a span of decoded bytes covers the escapes they came from); sorted and
// merged.
std::vector<std::pair<std::size_t, std::size_t>> token_form_spans(std::string_view text, const TokenForms& forms);

// Spans [first, second) sorted, with those that overlap or touch made one.
std::vector<std::pair<std::size_t, std::size_t>> merged_spans(std::vector<std::pair<std::size_t, std::size_t>> spans);

// The first `keep` bytes of a text with every span (sorted, apart) that begins within
// them replaced whole by `mark`.
std::string masked_head(std::string_view text, std::size_t keep,
                        const std::vector<std::pair<std::size_t, std::size_t>>& spans, std::string_view mark);

// True when the texts joined in this order, with nothing between, carry credential
// material (text_carries), for texts none of which carries it alone. Reads each long
// text only near its ends.
bool joined_texts_carry(const std::vector<std::string_view>& texts, const TokenForms& forms,
                        const MarkerSet& markers);

// True when two of the texts (either order) hold a run of the token across the end
// of one and the start of the other: the first ends with token[s, s + a) and the
// second starts with token[s + a, s + run), for texts none of which holds a run.
bool token_split_across(const std::vector<std::string_view>& texts, const TokenForms& forms);

// Whether the scans may use the processor's vector instructions where it has them
// (true unless set otherwise; false makes them take the byte-by-byte path, for tests).
void allow_vector_scan(bool allowed);

}  // namespace qfh
