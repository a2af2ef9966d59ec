/*
 * Searches a text for a token's forms as it reads with its escapes decoded, without building the
 * whole decoded text. `add` takes the escapes in ascending order and grows one piece from their
 * bytes and the text between them; `finish` must follow, as the last piece is still unsearched.
 */
#include "core/secret/decoded_pieces.h"

#include <algorithm>

#include "core/secret/form_search.h"

namespace qfh::secret_scan_detail {

// True when the text holds a form.
bool holds_form(std::string_view text, const TokenForms::Parts& f) {
  FormSearch search(f, text, [](std::size_t, std::size_t) { return true; });
  return search.samples(text.size());
}

bool DecodedPieces::add(std::size_t at, const Escape& e) {
  bool in_forms = false;
  for (std::size_t k = 0; k < e.count; ++k) in_forms = in_forms || f_.source_bytes[static_cast<unsigned char>(e.bytes[k])];
  if (!in_forms) {
    // No form holds a byte of it: the decoded text parts there.
    if (open_) {
      piece_.append(text_.substr(literal_from_, std::min(context_, at - literal_from_)));
      if (holds_form(piece_, f_)) return true;
      open_ = false;
    }
    // Later pieces start after this escape and never reach back over it.
    literal_from_ = at + e.length;
    return false;
  }
  // Up to this gap the two contexts would meet or overlap: with a longest form of 41 bytes, gaps
  // up to 80 are kept whole.
  if (open_ && at - literal_from_ <= 2 * context_) {
    piece_.append(text_.substr(literal_from_, at - literal_from_));
  } else {
    if (open_) {
      piece_.append(text_.substr(literal_from_, std::min(context_, at - literal_from_)));
      if (holds_form(piece_, f_)) return true;
    }
    piece_.clear();
    const std::size_t from = at - std::min(context_, at - literal_from_);
    piece_.append(text_.substr(from, at - from));
  }
  piece_.append(e.bytes, e.count);
  literal_from_ = at + e.length;
  open_ = true;
  if (piece_.size() >= kPart) {
    if (holds_form(piece_, f_)) return true;
    // The kept tail lets a form lying across the cut be found in the next part.
    piece_.erase(0, piece_.size() - context_);
  }
  return false;
}
bool DecodedPieces::finish() {
  if (!open_) return false;
  piece_.append(text_.substr(literal_from_, std::min(context_, text_.size() - literal_from_)));
  return holds_form(piece_, f_);
}

}  // namespace qfh::secret_scan_detail
