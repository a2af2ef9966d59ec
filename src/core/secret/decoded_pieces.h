#pragma once
// The decoded view of a text, looked at for a token's forms in pieces.

#include <cstddef>
#include <string>
#include <string_view>

#include "core/secret/escapes.h"
#include "core/secret/token_forms.h"

namespace qfh::secret_scan_detail {

// The decoded view of a text, in the pieces that can hold a form the text as it
// stands does not: the bytes of its escapes with up to a form's length less one of
// the text on either side (an escape that decodes to bytes no form holds parts them).
// Pieces closer than that are joined; a long piece is looked at in parts that overlap
// by that much. No table of where each byte came from.
class DecodedPieces {
 public:
  DecodedPieces(const TokenForms::Parts& f, std::string_view text) : f_(f), text_(text), context_(f.longest - 1) {}

  // An escape at `at`; true when a form is found.
  bool add(std::size_t at, const Escape& e);
  // The last piece looked at; true when a form is found.
  bool finish();

 private:
  static constexpr std::size_t kPart = 256 * 1024;
  const TokenForms::Parts& f_;
  std::string_view text_;
  std::size_t context_;
  std::string piece_;
  std::size_t literal_from_ = 0;  // where the text after the last escape begins
  bool open_ = false;
};

}  // namespace qfh::secret_scan_detail
