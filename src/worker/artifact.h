#pragma once
// The render artifact: the frames of one job packed into "artifact.zip" with a
// manifest that digests every frame, a short job record and the head of the log.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/result.h"

namespace qfh {

using json = nlohmann::json;

inline constexpr std::string_view kArtifactSchema = "quibb.render-artifact.v1";
// Unicode characters of the Blender log kept in "render-log.txt".
inline constexpr std::size_t kArtifactLogChars = 16'000;

struct ArtifactPack {
  std::string bytes;  // the whole archive as written
  std::uint64_t frame_count = 0;
};

// The number formed by every ASCII digit of a frame file name, read in order; 1
// when there is none or it exceeds the signed 64-bit range.
std::int64_t frame_number_from_name(std::string_view file_name);

// Packs the frame files of `frames_dir` (regular files, not links, named frame_*.png
// or frame_*.exr in any letter case, in byte order of their names) after
// manifest.json, job.json and render-log.txt into `archive`, every entry Deflate
// level 6, dated 1980-01-01 00:00, Unix mode 0644. The archive's bytes and the
// frame count, or "job_id_required", "INVALID_JOB_ID", "complete_payload_missing",
// an I/O or archive writer text.
Result<ArtifactPack> package_render_artifact(const json& job, const std::filesystem::path& frames_dir,
                                             const std::filesystem::path& archive, std::string_view log);

}  // namespace qfh
