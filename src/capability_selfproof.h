#pragma once
// The Blender self-proof: version texts read from Blender's output and file names.

#include <optional>
#include <string>
#include <string_view>

namespace qfh {

// The version after the first "blender-" (else "blender ") marker, ignoring ASCII
// case, that is followed by digits and dots; trailing dots removed.
std::optional<std::string> normalize_blender_version(std::string_view text);

// `lowered` is the ASCII-lower-cased copy of `text`; `marker` is searched in it.
std::optional<std::string> version_after_marker(std::string_view text, std::string_view lowered,
                                                std::string_view marker);

}  // namespace qfh
