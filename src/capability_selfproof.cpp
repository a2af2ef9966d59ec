/*
 * Finds a version number behind a Blender marker in free text. The search runs over the
 * lower-cased copy, but the digits are cut from the original, so both views must match byte for
 * byte in length.
 */
#include "capability_selfproof.h"

#include "core/text.h"

namespace qfh {

std::optional<std::string> version_after_marker(std::string_view text, std::string_view lowered,
                                                std::string_view marker) {
  std::size_t from = 0;
  while (from <= lowered.size()) {
    const std::size_t at = lowered.find(marker, from);
    if (at == std::string_view::npos) return std::nullopt;
    std::size_t end = at + marker.size();
    while (end < text.size() && ((text[end] >= '0' && text[end] <= '9') || text[end] == '.')) ++end;
    // "Blender 4.2.1." gives the run "4.2.1.", then "4.2.1" once the final dot goes.
    std::string_view run = text.substr(at + marker.size(), end - (at + marker.size()));
    while (!run.empty() && run.back() == '.') run.remove_suffix(1);
    if (!run.empty()) return std::string(run);
    from = at + 1;
  }
  return std::nullopt;
}

std::optional<std::string> normalize_blender_version(std::string_view text) {
  const std::string lowered = ascii_lower(text);
  // A hyphen match anywhere beats an earlier one with a space.
  if (auto v = version_after_marker(text, lowered, "blender-")) return v;
  return version_after_marker(text, lowered, "blender ");
}

}  // namespace qfh
