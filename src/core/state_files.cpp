#include "core/state_files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <system_error>

#include "base/files.h"
#include "base/json_text.h"
#include "base/text.h"
#include "core/data_dir_table.h"
#include "core/secret_guard.h"
#include "core/state_lock.h"
#include "core/state_read_tally.h"
#include "platform/platform.h"

namespace qfh {

namespace fs = std::filesystem;

namespace {

Result<fs::path> create_data_dir(fs::path dir) {
  // The empty path names the working folder, which exists; it is spelt "." so that
  // every use (a parent to create, a canonical form, a join) means that folder.
  if (dir.empty()) return fs::path(".");
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail(io_error_text(ec));
  return dir;
}

// The whole state file, never through a link and never more than the cap; the OS
// message or the refusal of read_file_chunks otherwise.
Result<std::string> read_whole_file(const fs::path& path) {
  std::string text;
  FileReadLimits limits;
  limits.follow_links = false;
  limits.max_bytes = kMaxStateFileBytes;
  // Room for the whole file as its descriptor reports it (within the cap), so the
  // chunks land in one allocation.
  Status read = read_file_chunks(
      path, 65536, [&text](std::string_view chunk) { text.append(chunk); }, limits,
      [&text](std::uint64_t size) { text.reserve(static_cast<std::size_t>(size)); });
  if (!read) return fail(read.error());
  return text;
}


// Every byte to the descriptor (short writes retried); 0 or the error number.
int write_all_errno(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return EIO;  // no progress: never loop on it
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

// write_all_errno, optionally fsync, and close (in every case); 0 or the first
// failing step's error number.
int write_all_and_close_errno(int fd, std::string_view bytes, bool flush_to_disk) {
  int err = write_all_errno(fd, bytes);
  if (err == 0 && flush_to_disk && ::fsync(fd) != 0) err = errno;
  if (::close(fd) != 0 && err == 0) err = errno;
  return err;
}

// The steps of replace_through_temp; 0 or the failing step's error number.
int replace_through_temp_errno(const fs::path& target, std::string_view text, const AtomicWrite& how) {
  const fs::path temp = how.temp.empty() ? temp_path_for(target) : how.temp;
  // Private from its creation when asked: never readable by others, not even
  // before the hardening.
  auto fd = platform::create_fresh_file_errno(temp, how.owner_only);
  if (!fd) return fd.error();
  if (int err = write_all_and_close_errno(*fd, text, how.flush_to_disk); err != 0) {
    (void)::unlink(temp.c_str());  // a torn temporary (a full disk) is nobody's record
    return err;
  }
  // Written whole, it stays when only the rename fails (a staged identity is finished later).
  if (::rename(temp.c_str(), target.c_str()) != 0) return errno;
  return 0;
}

std::atomic<StateReadTally*> g_read_tally{nullptr};

std::string tally_key(const fs::path& path) { return path.lexically_normal().string(); }

bool hardened_after_write(const fs::path& target) {
  const std::string name = target.filename().string();
  if (!is_valid_utf8(name)) return false;
  return is_secret_state_file_name(name) ||
         std::find(kSecretStateFiles.begin(), kSecretStateFiles.end(), name) != kSecretStateFiles.end();
}

}  // namespace

Result<fs::path> resolve_data_dir(const AppDataDirFn& shell_app_data_dir) {
  if (auto override_dir = platform::env_utf8("QUIBB_FH_DATA_DIR"))
    return create_data_dir(fs::path(*override_dir));
  Result<fs::path> app_dir = shell_app_data_dir();
  if (!app_dir) return fail(app_dir.error());
  return create_data_dir(std::move(*app_dir));
}

Result<fs::path> resolve_data_dir_headless() {
  return resolve_data_dir([]() -> Result<fs::path> {
    auto appdata = platform::env_utf8("APPDATA");
    if (!appdata || appdata->empty()) return fail("appdata_missing");
    return fs::path(*appdata) / kAppIdentifier;
  });
}

StateReadTally::StateReadTally() { g_read_tally.store(this); }

StateReadTally::~StateReadTally() { g_read_tally.store(nullptr); }

std::size_t StateReadTally::opens(const fs::path& path) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto it = opens_.find(tally_key(path));
  return it == opens_.end() ? 0 : it->second;
}

void StateReadTally::saw(const fs::path& path) {
  std::lock_guard<std::mutex> lock(mutex_);
  ++opens_[tally_key(path)];
}

Result<std::optional<json>> read_json_file(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::optional<json>();
  if (StateReadTally* tally = g_read_tally.load()) tally->saw(path);
  Result<std::string> text = read_whole_file(path);
  if (!text) return fail(text.error());
  if (!is_valid_utf8(*text)) return fail("stream did not contain valid UTF-8");
  Result<json> value = parse_json_text(*text);
  if (!value) return fail(value.error());
  return std::optional<json>(std::move(*value));
}

std::optional<json> read_state_file(const fs::path& path) {
  auto read = read_json_file(path);
  if (!read || !read->has_value()) return std::nullopt;
  return std::move(**read);
}

void put_write_error(json& reply, std::string_view key, const Status& written) {
  if (!written && reply.is_object()) reply[std::string(key)] = written.error();
}

void put_record_error(json& reply, std::string_view file, const Status& written) {
  if (!written && reply.is_object()) reply["record_errors"][std::string(file)] = written.error();
}

void WriteErrors::add(std::string_view key, const Status& written) {
  if (written || !under(key)) return;
  failed_.emplace_back(std::string(key), written.error());
}

void WriteErrors::put(json& reply) const {
  for (const auto& [key, error] : failed_) put_write_error(reply, key, fail(error));
}

Status WriteErrors::under(std::string_view key) const {
  for (const auto& [kept, error] : failed_)
    if (kept == key) return fail(error);
  return {};
}

Result<std::string> state_file_text(const json& value) {
  try {
    return value.dump(2, ' ', false, json::error_handler_t::strict);
  } catch (const json::exception& e) {
    return fail(json_error_text(e));
  }
}

fs::path temp_path_for(const fs::path& target) {
  fs::path temp = target;
  temp.replace_extension("tmp");
  return temp;
}

Status write_text_atomic(const fs::path& target, std::string_view text, const AtomicWrite& how) {
  const fs::path folder = state_folder_of(target);
  if (!folder.empty()) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return fail(disk_fault_text(ec.value()));
  }
  {
    auto lock = lock_state_folder(folder);
    if (!lock) return fail(lock.error());
    if (int err = replace_through_temp_errno(target, text, how); err != 0) return fail(disk_fault_text(err));
  }
  return {};
}

Status write_secret_text_atomic(const fs::path& target, std::string_view text, const AtomicWrite& how,
                                WriteErrors& went_on) {
  if (Status written = write_text_atomic(target, text, how); !written) return written;
  went_on.add(kHardeningError, harden_secret_file_acl(target));
  return {};
}

Status replace_through_temp(const fs::path& target, std::string_view text, const AtomicWrite& how) {
  if (int err = replace_through_temp_errno(target, text, how); err != 0) return fail(os_message(err));
  return {};
}

Status write_json_atomic(const fs::path& path, const json& value) {
  Result<std::string> text = state_file_text(value);
  if (!text) return fail(text.error());
  AtomicWrite how;
  if (!hardened_after_write(path)) return write_text_atomic(path, *text, how);
  how.owner_only = true;
  WriteErrors went_on;
  Status written = write_secret_text_atomic(path, *text, how, went_on);
  // The record stands unhardened: this writer's callers answer for the write, and the
  // file's next write hardens it again.
  (void)went_on;
  return written;
}

Status ensure_state_folder(const fs::path& folder) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (::mkdir(folder.c_str(), 0777) == 0) return {};
    if (errno == ENOENT && attempt == 0 && folder.has_parent_path()) {
      std::error_code ec;
      fs::create_directories(folder.parent_path(), ec);
      if (ec) return fail(disk_fault_text(ec.value()));
      continue;
    }
    if (errno != EEXIST) return fail(disk_fault_text(errno));
    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0) return fail(os_message(errno));
    if (S_ISLNK(st.st_mode)) return fail(std::string(kStateFolderLink));
    if (!S_ISDIR(st.st_mode)) return fail(os_message(ENOTDIR));
    return {};
  }
  return fail(os_message(ENOENT));
}

// ---- reserved writes ---------------------------------------------------------------

std::string disk_fault_text(int err) {
  if (err == ENOSPC || err == EDQUOT) return std::string(kInsufficientDisk);
  if (err == EROFS || err == EACCES) return std::string(kDataDirReadOnly);
  return os_message(err);
}

ReservedWrite& ReservedWrite::operator=(ReservedWrite&& other) noexcept {
  if (this != &other) {
    drop();
    fd_ = std::exchange(other.fd_, -1);
    temp_ = std::move(other.temp_);
    dev_ = other.dev_;
    ino_ = other.ino_;
  }
  return *this;
}

ReservedWrite::~ReservedWrite() { drop(); }

namespace {

// The file at `path` is the open file `fd` (not replaced, not removed).
bool same_file_at(int fd, const fs::path& path) {
  struct stat opened {}, named {};
  return ::fstat(fd, &opened) == 0 && ::lstat(path.c_str(), &named) == 0 && opened.st_dev == named.st_dev &&
         opened.st_ino == named.st_ino;
}

// Every byte at `offset` on; the error number on failure.
int pwrite_all(int fd, std::string_view bytes, off_t offset) {
  while (!bytes.empty()) {
    const ssize_t n = ::pwrite(fd, bytes.data(), bytes.size(), offset);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return EIO;
    bytes.remove_prefix(static_cast<std::size_t>(n));
    offset += n;
  }
  return 0;
}

}  // namespace

void ReservedWrite::drop() {
  if (fd_ < 0) return;
  {
    // Under the folder's lock, so that no writer's new temporary is removed instead.
    auto lock = lock_state_folder(state_folder_of(temp_));
    if (lock && same_file_at(fd_, temp_)) (void)::unlink(temp_.c_str());
  }
  ::close(std::exchange(fd_, -1));
}

Result<ReservedWrite> reserve_write(const fs::path& temp, std::size_t bytes) {
  const fs::path folder = state_folder_of(temp);
  if (!folder.empty()) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return fail(disk_fault_text(ec.value()));
  }
  auto lock = lock_state_folder(folder);
  if (!lock) return fail(lock.error());
  if (::unlink(temp.c_str()) != 0 && errno != ENOENT && errno != EISDIR) return fail(disk_fault_text(errno));
  const int fd = ::open(temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return fail(disk_fault_text(errno));
  ReservedWrite reserved;
  reserved.fd_ = fd;
  reserved.temp_ = temp;
  // Holds nothing: a finisher that meets it after a crash discards it.
  std::string filler = "{}";
  filler.resize(std::max<std::size_t>(bytes, filler.size()), ' ');
  int err = ::fchmod(fd, 0600) != 0 ? errno : 0;
  if (err == 0) err = pwrite_all(fd, filler, 0);
  if (err == 0 && ::fsync(fd) != 0) err = errno;
  if (err == 0 && ::flock(fd, LOCK_EX | LOCK_NB) != 0) err = errno;
  struct stat st {};
  if (err == 0 && ::fstat(fd, &st) != 0) err = errno;
  if (err != 0) {
    (void)::unlink(temp.c_str());
    ::close(std::exchange(reserved.fd_, -1));
    return fail(disk_fault_text(err));
  }
  reserved.dev_ = st.st_dev;
  reserved.ino_ = st.st_ino;
  return reserved;
}

Status ReservedWrite::commit(const fs::path& target, std::string_view text, WriteErrors& went_on) {
  if (fd_ < 0) return fail(std::string(kReservationLost));
  {
    auto lock = lock_state_folder(state_folder_of(temp_));
    if (!lock) return fail(lock.error());
    if (!same_file_at(fd_, temp_)) return fail(std::string(kReservationLost));
    // In place: the blocks are the reserved ones, so a full disk cannot fail it
    // unless the text outgrows the reservation.
    int err = pwrite_all(fd_, text, 0);
    if (err == 0 && ::ftruncate(fd_, static_cast<off_t>(text.size())) != 0) err = errno;
    if (err == 0 && ::fsync(fd_) != 0) err = errno;
    if (err != 0) {
      (void)::unlink(temp_.c_str());
      ::close(std::exchange(fd_, -1));
      return fail(disk_fault_text(err));
    }
    if (::rename(temp_.c_str(), target.c_str()) != 0) {
      // Written whole: it stays for the finisher of interrupted writes.
      err = errno;
      ::close(std::exchange(fd_, -1));
      return fail(disk_fault_text(err));
    }
    ::close(std::exchange(fd_, -1));  // renamed: the lock goes with the descriptor
  }
  went_on.add(kHardeningError, harden_secret_file_acl(target));
  return {};
}

bool reservation_held_at(const fs::path& temp) {
  const int fd = ::open(temp.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  bool held = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ::flock(fd, LOCK_SH | LOCK_NB) != 0 &&
              errno == EWOULDBLOCK;
  ::close(fd);
  return held;
}

fs::path worker_identity_path(const fs::path& data_dir) {
  return data_dir / kWorkerIdentityFile;
}

bool has_worker_identity(const fs::path& data_dir) {
  return path_exists(worker_identity_path(data_dir));
}

Result<json> read_paired_identity(const fs::path& data_dir) {
  auto read = read_json_file(worker_identity_path(data_dir));
  if (!read) return fail(read.error());
  if (!read->has_value()) return fail(std::string(kNotPaired));
  return std::move(**read);
}

Status write_all(int fd, std::string_view bytes) {
  if (int err = write_all_errno(fd, bytes); err != 0) return fail(os_message(err));
  return {};
}

Status write_all_and_close(int fd, std::string_view bytes, bool flush_to_disk) {
  if (int err = write_all_and_close_errno(fd, bytes, flush_to_disk); err != 0) return fail(os_message(err));
  return {};
}

}  // namespace qfh
