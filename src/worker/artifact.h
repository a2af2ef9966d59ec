#pragma once
// The render artifact: the frames of one job packed into "artifact.zip" with a
// manifest that digests every frame, a short job record and the head of the log.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.h"

namespace qfh {

using json = nlohmann::json;

inline constexpr std::string_view kArtifactSchema = "quibb.render-artifact.v1";
// Unicode characters of the Blender log kept in "render-log.txt".
inline constexpr std::size_t kArtifactLogChars = 16'000;

// A frame file that is not the render's own output: a name outside the frame
// pattern, a hard link, a file on another device, too large, too many frames, or a
// file that changed while it was packed.
inline constexpr std::string_view kArtifactFrameRefused = "artifact_frame_refused";
// A job renders frame 1 alone; a few more files are room for an output format that
// writes one file per pass, never thousands.
inline constexpr std::size_t kArtifactMaxFrames = 64;
// One frame: a 16-bit multi-layer EXR at 8K stays well below this; with at most
// kArtifactMaxFrames frames it also keeps the whole archive inside the completion's
// 600-second upload.
inline constexpr std::uint64_t kArtifactMaxFrameBytes = 1024ull * 1024 * 1024;

// The archive as the completion sends it: an open read-only descriptor of the
// written file (closed when the body goes), or bytes held in memory.
class ArtifactBody {
 public:
  ArtifactBody() = default;
  ArtifactBody(std::string bytes) : bytes_(std::move(bytes)) {}  // NOLINT(google-explicit-constructor)
  ArtifactBody(const char* bytes) : bytes_(bytes) {}              // NOLINT(google-explicit-constructor)
  // Takes over `fd`; the body is `size` bytes from its start.
  static ArtifactBody of_file(int fd, std::uint64_t size);
  ArtifactBody(ArtifactBody&& other) noexcept;
  ArtifactBody& operator=(ArtifactBody&& other) noexcept;
  ArtifactBody(const ArtifactBody&) = delete;
  ArtifactBody& operator=(const ArtifactBody&) = delete;
  ~ArtifactBody();

  bool in_file() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  std::uint64_t size() const { return in_file() ? file_size_ : bytes_.size(); }
  std::string& bytes() { return bytes_; }

 private:
  int fd_ = -1;
  std::uint64_t file_size_ = 0;
  std::string bytes_;
};

struct ArtifactPack {
  ArtifactBody archive;  // the written archive, read back from disk
  std::string sha256;    // digest of the archive's bytes
  std::uint64_t frame_count = 0;
};

// The number formed by every ASCII digit of a frame file name, read in order; 1
// when there is none or it exceeds the signed 64-bit range.
std::int64_t frame_number_from_name(std::string_view file_name);

// A frame candidate: valid UTF-8, lower-cased at least 6 characters, beginning
// "frame_" and ending ".png" or ".exr". Pure.
bool is_frame_candidate_name(std::string_view file_name);
// A frame name exactly: "frame_" in any letter case, ASCII letters, digits, "_" or
// "-", then ".png" or ".exr" in any letter case. Pure.
bool is_exact_frame_name(std::string_view file_name);

// Packs the frame files of `frames_dir` (regular files, not links, named frame_*.png
// or frame_*.exr in any letter case, in byte order of their names) after
// manifest.json, job.json and render-log.txt into `archive`, every entry Deflate
// level 6, dated 1980-01-01 00:00, Unix mode 0644. Every frame is opened without
// following a link and checked on its descriptor (a regular file with one link,
// on the folder's device, at most kArtifactMaxFrameBytes), then streamed from that
// descriptor into the archive; a candidate outside the exact frame pattern, or more
// than kArtifactMaxFrames frames, is refused too. The archive held open, its digest
// and the frame count, or "job_id_required", "INVALID_JOB_ID",
// "complete_payload_missing", "artifact_frame_refused", an I/O or archive writer text.
Result<ArtifactPack> package_render_artifact(const json& job, const std::filesystem::path& frames_dir,
                                             const std::filesystem::path& archive, std::string_view log);

}  // namespace qfh
