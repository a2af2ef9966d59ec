#include "worker/artifact.h"

#include <sys/mman.h>
#include <zip.h>

#include <algorithm>
#include <limits>
#include <list>
#include <memory>
#include <vector>

#include "core/helpers.h"
#include "core/job_env.h"
#include "core/job_ids.h"
#include "core/text.h"

namespace qfh {

namespace fs = std::filesystem;

namespace {

constexpr zip_uint16_t kDosTime = 0;        // 00:00:00
constexpr zip_uint16_t kDosDate = 0x21;     // 1980-01-01
constexpr zip_uint32_t kRegularFile0644 = 0x81A40000;
constexpr zip_uint32_t kDeflateLevel = 6;

struct Frame {
  std::string name;
  fs::path path;
};

bool is_frame_name(const std::string& name) {
  const std::string lowered = ascii_lower(is_valid_utf8(name) ? name : std::string());
  return lowered.size() >= 6 && lowered.starts_with("frame_") &&
         (lowered.ends_with(".png") || lowered.ends_with(".exr"));
}

Result<std::vector<Frame>> collect_frames(const fs::path& dir) {
  std::vector<Frame> frames;
  std::error_code ec;
  if (!fs::is_directory(fs::status(dir, ec))) return frames;
  fs::directory_iterator it(dir, ec);
  if (ec) return fail(io_error_text(ec));
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return fail(io_error_text(ec));
    // By the entry's own type: a link named like a frame is not a frame.
    const auto status = it->symlink_status(ec);
    if (ec) return fail(io_error_text(ec));
    if (!fs::is_regular_file(status)) continue;
    std::string name = it->path().filename().string();
    if (is_frame_name(name)) frames.push_back({std::move(name), it->path()});
  }
  if (ec) return fail(io_error_text(ec));
  std::sort(frames.begin(), frames.end(), [](const Frame& a, const Frame& b) { return a.name < b.name; });
  return frames;
}

// Large frame buffers fault in far fewer pages when backed by huge pages; a hint only.
void prefer_huge_pages(char* data, std::size_t size) {
  constexpr std::uintptr_t kHuge = 2u << 20;
  if (size < 2 * kHuge) return;
  const auto begin = (reinterpret_cast<std::uintptr_t>(data) + kHuge - 1) & ~(kHuge - 1);
  const auto end = (reinterpret_cast<std::uintptr_t>(data) + size) & ~(kHuge - 1);
  if (end > begin) (void)::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

Result<std::string> read_whole(const fs::path& path) {
  std::string bytes;
  // Sized up front: growing a frame-sized string copies and faults in its pages again.
  std::error_code ec;
  if (const auto size = fs::file_size(path, ec); !ec) bytes.reserve(static_cast<std::size_t>(size));
  prefer_huge_pages(bytes.data(), bytes.capacity());
  auto read = read_file_chunks(path, 1 << 20, [&](std::string_view chunk) { bytes.append(chunk); });
  if (!read) return fail(read.error());
  return bytes;
}

struct ArchiveCloser {
  void operator()(zip_t* archive) const {
    if (archive != nullptr) zip_discard(archive);
  }
};

std::string archive_error(zip_t* archive) { return zip_strerror(archive); }

// Adds one entry whose bytes stay alive (in `kept`) until the archive is closed.
Status add_entry(zip_t* archive, const std::string& name, const std::string& bytes) {
  zip_source_t* source = zip_source_buffer(archive, bytes.data(), bytes.size(), 0);
  if (source == nullptr) return fail(archive_error(archive));
  const zip_int64_t index = zip_file_add(archive, name.c_str(), source, ZIP_FL_ENC_GUESS);
  if (index < 0) {
    zip_source_free(source);
    return fail(archive_error(archive));
  }
  const auto i = static_cast<zip_uint64_t>(index);
  if (zip_set_file_compression(archive, i, ZIP_CM_DEFLATE, kDeflateLevel) != 0 ||
      zip_file_set_dostime(archive, i, kDosTime, kDosDate, 0) != 0 ||
      zip_file_set_external_attributes(archive, i, 0, ZIP_OPSYS_UNIX, kRegularFile0644) != 0)
    return fail(archive_error(archive));
  return {};
}

}  // namespace

std::int64_t frame_number_from_name(std::string_view file_name) {
  std::int64_t number = 0;
  bool any = false;
  constexpr std::int64_t max = std::numeric_limits<std::int64_t>::max();
  for (char c : file_name) {
    if (c < '0' || c > '9') continue;
    any = true;
    const int digit = c - '0';
    if (number > (max - digit) / 10) return 1;
    number = number * 10 + digit;
  }
  return any ? number : 1;
}

Result<ArtifactPack> package_render_artifact(const json& job, const fs::path& frames_dir, const fs::path& archive,
                                             std::string_view log) {
  const auto id_member = job.is_object() ? job.find("job_id") : job.end();
  if (!job.is_object() || id_member == job.end() || !id_member->is_string()) return fail("job_id_required");
  auto job_id = validate_job_id(id_member->get_ref<const std::string&>());
  if (!job_id) return fail(job_id.error());

  auto frames = collect_frames(frames_dir);
  if (!frames) return fail(frames.error());
  if (frames->empty()) return fail("complete_payload_missing");

  // Each frame is read once: its bytes give the digest and then the entry.
  std::list<std::string> kept;
  std::vector<const std::string*> frame_bytes;
  json manifest_frames = json::array();
  for (const Frame& frame : *frames) {
    auto bytes = read_whole(frame.path);
    if (!bytes) return fail(bytes.error());
    manifest_frames.push_back(json{{"bytes", bytes->size()},
                                   {"frame", frame_number_from_name(frame.name)},
                                   {"path", "output/" + frame.name},
                                   {"sha256", sha256_hex(*bytes)}});
    kept.push_back(std::move(*bytes));
    frame_bytes.push_back(&kept.back());
  }
  const std::uint64_t count = frames->size();
  const json manifest{{"frame_count", count}, {"frame_end", 1},         {"frame_start", 1},
                      {"frames", manifest_frames}, {"job_id", *job_id}, {"schema", kArtifactSchema}};
  const json record{{"engine", "cycles"}, {"frame_count", count}, {"frame_end", 1},
                    {"frame_start", 1},   {"job_id", *job_id},    {"renderer", "blender"}};
  try {
    kept.push_back(manifest.dump(2));
    kept.push_back(record.dump(2));
  } catch (const json::exception& e) {
    return fail(e.what());
  }
  const std::string& manifest_text = *std::next(kept.rbegin());
  const std::string& record_text = kept.back();
  kept.push_back(first_chars(log, kArtifactLogChars));
  const std::string& log_text = kept.back();

  int error_code = 0;
  std::unique_ptr<zip_t, ArchiveCloser> zip(zip_open(archive.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error_code));
  if (!zip) {
    zip_error_t error;
    zip_error_init_with_code(&error, error_code);
    std::string text = zip_error_strerror(&error);
    zip_error_fini(&error);
    return fail(text);
  }
  if (auto added = add_entry(zip.get(), "manifest.json", manifest_text); !added) return fail(added.error());
  if (auto added = add_entry(zip.get(), "job.json", record_text); !added) return fail(added.error());
  if (auto added = add_entry(zip.get(), "render-log.txt", log_text); !added) return fail(added.error());
  for (std::size_t i = 0; i < frames->size(); ++i) {
    if (auto added = add_entry(zip.get(), "output/" + (*frames)[i].name, *frame_bytes[i]); !added)
      return fail(added.error());
  }
  if (zip_close(zip.get()) != 0) return fail(archive_error(zip.get()));
  (void)zip.release();

  auto bytes = read_whole(archive);
  if (!bytes) return fail(bytes.error());
  return ArtifactPack{std::move(*bytes), count};
}

}  // namespace qfh
