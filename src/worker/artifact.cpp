/*
 * Packs a job's rendered frames into a zip with a manifest, a job record and the log, and returns
 * the archive as an open descriptor with its size, digest and frame count. The frame folder is
 * listed and each frame opened, checked and digested before the archive is created. The frames
 * stay open, and libzip reads them through those same descriptors when the archive is closed. The
 * finished file is then reopened and digested for the upload. Sorted names and fixed entry times,
 * modes and compression keep packing order and metadata independent of the folder's listing order
 * and file times.
 */
#include "worker/artifact.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <memory>
#include <span>
#include <system_error>
#include <utility>
#include <vector>

#include "base/digest.h"
#include "base/files.h"
#include "base/text.h"
#include "core/job_env.h"
#include "core/job_ids.h"

namespace qfh {

namespace fs = std::filesystem;

namespace {

constexpr zip_uint16_t kDosTime = 0;        // 00:00:00
// Packed as years since 1980 in bits 9 and up, month in bits 5 to 8, day in bits 0 to 4: 0x21 is
// year 0, month 1, day 1.
constexpr zip_uint16_t kDosDate = 0x21;     // 1980-01-01
// The Unix mode sits in the upper 16 bits: octal 100644 is 0x81A4.
constexpr zip_uint32_t kRegularFile0644 = 0x81A40000;
constexpr zip_uint32_t kDeflateLevel = 6;
// One read buffer per frame being hashed or packed.
constexpr std::size_t kReadChunkBytes = 1 << 20;

// Closes the descriptor when it goes.
struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int value) : fd(value) {}
  // The source is left at -1, so only one object closes the descriptor when a Frame moves into the
  // vector.
  Fd(Fd&& other) noexcept : fd(std::exchange(other.fd, -1)) {}
  Fd& operator=(Fd&&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

struct Frame {
  std::string name;
  Fd file;
  // The length seen when the file was opened. frame_digest holds the content to it, and libzip is
  // told the same number.
  std::uint64_t size = 0;
};

bool is_frame_middle_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// Returns 0 at the end of the file and may return less than asked for, so callers loop until 0.
Result<std::size_t> read_some(int fd, char* buffer, std::size_t size) {
  for (;;) {
    const ssize_t got = ::read(fd, buffer, size);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return fail(os_message(errno));
    return static_cast<std::size_t>(got);
  }
}

// The frame names of the folder open at `dir`, in byte order. Only regular files
// (by the entry itself, no link followed) whose names are frame candidates count.
Result<std::vector<std::string>> list_frame_names(int dir) {
  // closedir also closes the descriptor the stream was made from, so the stream gets a duplicate
  // and `dir` stays usable for fstatat here and openat later.
  const int listing = ::dup(dir);
  if (listing < 0) return fail(os_message(errno));
  std::unique_ptr<DIR, int (*)(DIR*)> stream(::fdopendir(listing), ::closedir);
  if (!stream) {
    // Saved first because close may overwrite errno. The stream is null here, so its deleter does
    // not run and the duplicate has to be closed by hand.
    const int error = errno;
    ::close(listing);
    return fail(os_message(error));
  }
  std::vector<std::string> names;
  for (;;) {
    // readdir returns null both at the end and on an error; only an errno cleared beforehand tells
    // them apart.
    errno = 0;
    const dirent* entry = ::readdir(stream.get());
    if (entry == nullptr) {
      if (errno != 0) return fail(os_message(errno));
      break;
    }
    const std::string name = entry->d_name;
    if (name == "." || name == ".." || !is_frame_candidate_name(name)) continue;
    struct stat st {};
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return fail(os_message(errno));
    if (!S_ISREG(st.st_mode)) continue;
    names.push_back(name);
  }
  // readdir promises no order. Byte order puts frame_10.png before frame_2.png, and manifest and
  // archive both follow it.
  std::sort(names.begin(), names.end());
  return names;
}

// Opens a frame in the folder without following a link and checks it on the
// descriptor: a regular file with one link, on the folder's device, within the cap.
Result<Frame> open_frame(int dir, dev_t device, const std::string& name) {
  // O_NONBLOCK keeps the open from waiting for a writer if a FIFO has taken the name since the
  // listing; the fstat below then refuses it.
  Fd file(::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (file.fd < 0) return fail(std::string(kArtifactFrameRefused));
  struct stat st {};
  if (::fstat(file.fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1 || st.st_dev != device ||
      st.st_size < 0 || static_cast<std::uint64_t>(st.st_size) > kArtifactMaxFrameBytes)
    return fail(std::string(kArtifactFrameRefused));
  return Frame{name, std::move(file), static_cast<std::uint64_t>(st.st_size)};
}

// The digest of a frame's bytes, read once through one buffer; a length other than
// the one its descriptor showed means the file changed under us.
Result<std::string> frame_digest(const Frame& frame, std::span<char> buffer) {
  // Reads from the descriptor's current position, so it works once per freshly opened frame and
  // leaves the position at the end.
  Sha256Stream digest;
  std::uint64_t total = 0;
  for (;;) {
    auto got = read_some(frame.file.fd, buffer.data(), buffer.size());
    if (!got) return fail(got.error());
    if (*got == 0) break;
    total += *got;
    // Tested inside the loop so that a file that keeps growing cannot keep the loop going; one
    // that shrank is caught after it.
    if (total > frame.size) return fail(std::string(kArtifactFrameRefused));
    digest.update(std::string_view(buffer.data(), *got));
  }
  if (total != frame.size) return fail(std::string(kArtifactFrameRefused));
  return digest.finish_hex();
}

// A libzip source that streams one checked frame from its descriptor. It states
// what a buffer source states (size, stored, unencrypted), so the archive's bytes
// are those of a frame handed over whole.
struct FrameSource {
  // Borrowed from the Frame, which must stay open until the archive is closed or discarded.
  int fd = -1;
  std::uint64_t size = 0;
  std::uint64_t pos = 0;
  zip_error_t error{};
};

zip_int64_t frame_source_callback(void* user, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
  auto* s = static_cast<FrameSource*>(user);
  switch (cmd) {
    case ZIP_SOURCE_OPEN:
      // Each open starts again at the first byte, so libzip can read the source more than once.
      s->pos = 0;
      return 0;
    case ZIP_SOURCE_READ: {
      // Never asks beyond the checked size, so bytes appended after the digest are not packed. For
      // a size of 100 with pos 90 and len 64, 10 bytes are wanted.
      const std::uint64_t want = std::min<std::uint64_t>(len, s->size - s->pos);
      if (want == 0) return 0;
      for (;;) {
        // pread takes its own offset, which matters because frame_digest left the descriptor at
        // its end.
        const ssize_t got = ::pread(s->fd, data, static_cast<std::size_t>(want), static_cast<off_t>(s->pos));
        if (got < 0 && errno == EINTR) continue;
        // A read of 0 here comes before the promised size is reached, so it is an error and not an
        // end; it has no errno, hence EIO.
        if (got <= 0) {  // an error, or the frame shrank under us
          zip_error_set(&s->error, ZIP_ER_READ, got < 0 ? errno : EIO);
          return -1;
        }
        s->pos += static_cast<std::uint64_t>(got);
        return got;
      }
    }
    case ZIP_SOURCE_CLOSE:
      return 0;
    case ZIP_SOURCE_STAT: {
      auto* st = static_cast<zip_stat_t*>(data);
      zip_stat_init(st);
      // This describes the bytes the source delivers, not the finished entry: they arrive
      // uncompressed, and add_entry asks for deflate on the entry.
      st->valid = ZIP_STAT_SIZE | ZIP_STAT_MTIME | ZIP_STAT_COMP_SIZE | ZIP_STAT_COMP_METHOD |
                  ZIP_STAT_ENCRYPTION_METHOD;
      st->size = s->size;
      st->comp_size = s->size;
      st->mtime = 0;
      st->comp_method = ZIP_CM_STORE;
      st->encryption_method = ZIP_EM_NONE;
      return sizeof(*st);
    }
    case ZIP_SOURCE_ERROR:
      return zip_error_to_data(&s->error, data, len);
    case ZIP_SOURCE_FREE:
      zip_error_fini(&s->error);
      // libzip ends the source's life with this command, whether the archive is closed, discarded
      // or the source freed after a failed add.
      delete s;
      return 0;
    case ZIP_SOURCE_SUPPORTS:
      // Seeking is not offered, so libzip reads the frame front to back; -1 ends the list.
      return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                                            ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, -1);
    default:
      zip_error_set(&s->error, ZIP_ER_OPNOTSUPP, 0);
      return -1;
  }
}

// Runs on every early return and drops the pending entries without writing the archive. A
// successful zip_close frees the handle itself, so the pointer must then be released and not
// discarded a second time.
struct ArchiveCloser {
  void operator()(zip_t* archive) const {
    if (archive != nullptr) zip_discard(archive);
  }
};

std::string archive_error(zip_t* archive) { return zip_strerror(archive); }

// Adds one entry with the fixed options; the source is the archive's once added.
Status add_entry(zip_t* archive, const std::string& name, zip_source_t* source) {
  // Both callers pass the result of a libzip source call straight in; a null one has left its
  // reason in the archive's error.
  if (source == nullptr) return fail(archive_error(archive));
  const zip_int64_t index = zip_file_add(archive, name.c_str(), source, ZIP_FL_ENC_GUESS);
  if (index < 0) {
    // A failed add leaves the source with the caller. After a successful add it belongs to the
    // archive and must not be freed here, even if setting an option fails.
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

// The bytes stay alive (held by the caller) until the archive is closed.
Status add_text_entry(zip_t* archive, const std::string& name, const std::string& bytes) {
  return add_entry(archive, name, zip_source_buffer(archive, bytes.data(), bytes.size(), 0));
}

Status add_frame_entry(zip_t* archive, const Frame& frame) {
  // On the heap because libzip reads it long after this function returns, during zip_close.
  auto* state = new FrameSource{frame.file.fd, frame.size, 0, {}};
  zip_error_init(&state->error);
  zip_source_t* source = zip_source_function(archive, frame_source_callback, state);
  // No source was made, so no free command will come and the state is released here; add_entry
  // then reports the null source.
  if (source == nullptr) {
    zip_error_fini(&state->error);
    delete state;
  }
  return add_entry(archive, "output/" + frame.name, source);
}

// The closed archive opened again (no link followed) and digested in one pass; the
// descriptor is left at its start for the upload.
Result<ArtifactPack> read_back(const fs::path& archive, std::uint64_t count, std::span<char> buffer) {
  Fd file(::open(archive.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (file.fd < 0) return fail(os_message(errno));
  struct stat st {};
  if (::fstat(file.fd, &st) != 0) return fail(os_message(errno));
  if (!S_ISREG(st.st_mode)) return fail(os_message(EINVAL));
  Sha256Stream digest;
  std::uint64_t total = 0;
  for (;;) {
    auto got = read_some(file.fd, buffer.data(), buffer.size());
    if (!got) return fail(got.error());
    if (*got == 0) break;
    total += *got;
    digest.update(std::string_view(buffer.data(), *got));
  }
  // The digest loop left the position at the end, and the upload would otherwise read nothing.
  if (::lseek(file.fd, 0, SEEK_SET) != 0) return fail(os_message(errno));
  // The descriptor passes to the body, and -1 keeps `file` from closing it. The size is the count
  // of bytes digested, not the one fstat gave.
  return ArtifactPack{ArtifactBody::of_file(std::exchange(file.fd, -1), total), digest.finish_hex(), count};
}

}  // namespace

// Takes ownership of `fd`; the body closes it when destroyed or assigned over.
ArtifactBody ArtifactBody::of_file(int fd, std::uint64_t size) {
  ArtifactBody body;
  body.fd_ = fd;
  body.file_size_ = size;
  return body;
}

ArtifactBody::ArtifactBody(ArtifactBody&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), file_size_(other.file_size_), bytes_(std::move(other.bytes_)) {}

ArtifactBody& ArtifactBody::operator=(ArtifactBody&& other) noexcept {
  // Without this test, moving a body onto itself would close its own descriptor.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    file_size_ = other.file_size_;
    bytes_ = std::move(other.bytes_);
  }
  return *this;
}

ArtifactBody::~ArtifactBody() {
  if (fd_ >= 0) ::close(fd_);
}

// Joins all digits in the name: frame_0012.png and frame_a1_2.exr both give 12, so numbers need
// not be unique. A name without digits, or with a number too large for 64 bits, gives 1.
std::int64_t frame_number_from_name(std::string_view file_name) {
  std::int64_t number = 0;
  bool any = false;
  constexpr std::int64_t max = std::numeric_limits<std::int64_t>::max();
  for (char c : file_name) {
    if (c < '0' || c > '9') continue;
    any = true;
    const int digit = c - '0';
    // Tests number * 10 + digit against the maximum without overflowing. The maximum ends in 7, so
    // 922337203685477580 may still take a 7, but an 8 returns 1.
    if (number > (max - digit) / 10) return 1;
    number = number * 10 + digit;
  }
  return any ? number : 1;
}

// Letter case is ignored, so Frame_7.PNG counts. A name that is not valid UTF-8 is replaced by an
// empty one and does not match.
bool is_frame_candidate_name(std::string_view file_name) {
  const std::string lowered = ascii_lower(is_valid_utf8(file_name) ? file_name : std::string_view());
  return lowered.size() >= 6 && lowered.starts_with("frame_") &&
         (lowered.ends_with(".png") || lowered.ends_with(".exr"));
}

// Stricter than the candidate test. list_frame_names skips names that are not candidates, but a
// candidate that fails here, such as "frame_a b.png", refuses the whole package instead of going
// missing unnoticed.
bool is_exact_frame_name(std::string_view file_name) {
  if (!is_frame_candidate_name(file_name) || file_name.size() < 10) return false;
  // Cuts the 6 characters of the prefix and the 4 of the extension: frame_0012.png has 14, leaving
  // the 4 in "0012". An empty middle passes.
  const std::string_view middle = file_name.substr(6, file_name.size() - 10);
  return std::all_of(middle.begin(), middle.end(), is_frame_middle_char);
}

Result<ArtifactPack> package_render_artifact(const json& job, const fs::path& frames_dir, const fs::path& archive,
                                             std::string_view log) {
  const auto id_member = job.is_object() ? job.find("job_id") : job.end();
  if (!job.is_object() || id_member == job.end() || !id_member->is_string()) return fail("job_id_required");
  auto job_id = validate_job_id(id_member->get_ref<const std::string&>());
  if (!job_id) return fail(job_id.error());

  // Only a folder is listed; a missing one holds no frame, a link in its place is refused.
  std::error_code ec;
  // A status that cannot be read is neither a link nor a folder, so it ends as
  // complete_payload_missing too.
  const auto folder_status = fs::symlink_status(frames_dir, ec);
  if (fs::is_symlink(folder_status)) return fail(std::string(kArtifactFrameRefused));
  if (!fs::is_directory(folder_status)) return fail("complete_payload_missing");
  // The folder could be swapped after the check above, so the open itself refuses links and
  // non-folders. From here on, frames are reached through this descriptor and not by path.
  Fd dir(::open(frames_dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (dir.fd < 0) return fail(os_message(errno));
  struct stat dir_st {};
  if (::fstat(dir.fd, &dir_st) != 0) return fail(os_message(errno));
  auto names = list_frame_names(dir.fd);
  if (!names) return fail(names.error());
  if (names->empty()) return fail("complete_payload_missing");
  // Checked before any frame is opened; as all of them stay open together, this also bounds the
  // descriptors in use.
  if (names->size() > kArtifactMaxFrames) return fail(std::string(kArtifactFrameRefused));

  // Every frame is checked and digested before anything is written; each stays open
  // so that the bytes packed come from the descriptor that was checked.
  std::vector<Frame> frames;
  frames.reserve(names->size());
  const PageBuffer read_buffer = page_aligned_buffer(kReadChunkBytes);
  const std::span<char> buffer(read_buffer.get(), kReadChunkBytes);
  json manifest_frames = json::array();
  for (const std::string& name : *names) {
    if (!is_exact_frame_name(name)) return fail(std::string(kArtifactFrameRefused));
    auto frame = open_frame(dir.fd, dir_st.st_dev, name);
    if (!frame) return fail(frame.error());
    auto digest = frame_digest(*frame, buffer);
    if (!digest) return fail(digest.error());
    manifest_frames.push_back(json{{"bytes", frame->size},
                                   {"frame", frame_number_from_name(name)},
                                   {"path", "output/" + name},
                                   {"sha256", *digest}});
    frames.push_back(std::move(*frame));
  }
  const std::uint64_t count = frames.size();
  const json manifest{{"frame_count", count}, {"frame_end", 1},         {"frame_start", 1},
                      {"frames", manifest_frames}, {"job_id", *job_id}, {"schema", kArtifactSchema}};
  const json record{{"engine", "cycles"}, {"frame_count", count}, {"frame_end", 1},
                    {"frame_start", 1},   {"job_id", *job_id},    {"renderer", "blender"}};
  std::string manifest_text, record_text;
  // dump throws on text that is not valid UTF-8; the exception becomes an ordinary error here.
  try {
    manifest_text = manifest.dump(2);
    record_text = record.dump(2);
  } catch (const json::exception& e) {
    return fail(e.what());
  }
  const std::string log_text = first_chars(log, kArtifactLogChars);

  int error_code = 0;
  // Declared after the texts and the frames, so an early return discards the archive before they
  // are destroyed. libzip only points at those buffers and descriptors, and needs them until
  // zip_close has finished.
  std::unique_ptr<zip_t, ArchiveCloser> zip(zip_open(archive.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error_code));
  if (!zip) {
    // There is no archive to ask when opening fails, only a code. The text is copied before
    // zip_error_fini because the error object owns it.
    zip_error_t error;
    zip_error_init_with_code(&error, error_code);
    std::string text = zip_error_strerror(&error);
    zip_error_fini(&error);
    return fail(text);
  }
  if (auto added = add_text_entry(zip.get(), "manifest.json", manifest_text); !added) return fail(added.error());
  if (auto added = add_text_entry(zip.get(), "job.json", record_text); !added) return fail(added.error());
  if (auto added = add_text_entry(zip.get(), "render-log.txt", log_text); !added) return fail(added.error());
  for (const Frame& frame : frames) {
    if (auto added = add_frame_entry(zip.get(), frame); !added) return fail(added.error());
  }
  // The entries stream from their sources here, one at a time.
  if (zip_close(zip.get()) != 0) return fail(archive_error(zip.get()));
  (void)zip.release();

  return read_back(archive, count, buffer);
}

}  // namespace qfh
