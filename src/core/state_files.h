#pragma once
// The data directory and its JSON state files.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "core/data_dir_table.h"

namespace qfh {

using json = nlohmann::json;

inline constexpr std::string_view kAppIdentifier = "com.quibb.framehopper";

// The window shell's per-user application-data folder for this application.
using AppDataDirFn = std::function<Result<std::filesystem::path>()>;

// QUIBB_FH_DATA_DIR when set (untrimmed; empty means the working folder, returned
// as "."), else the shell's folder. Creates the folder and its parents on every call.
Result<std::filesystem::path> resolve_data_dir(const AppDataDirFn& shell_app_data_dir);

// QUIBB_FH_DATA_DIR, else $APPDATA joined with the identifier, else "appdata_missing".
Result<std::filesystem::path> resolve_data_dir_headless();

// Largest state file read: the records are a few hundred bytes.
inline constexpr std::uint64_t kMaxStateFileBytes = 1 << 20;

// nullopt: no file there (metadata unreadable, links followed). Error: unreadable or
// not JSON; also a link, a FIFO or another entry that is not a regular file
// (kNotRegularFile) and a file over kMaxStateFileBytes (kFileTooLarge), neither of
// them read. Never blocks on what stands at the name.
Result<std::optional<json>> read_json_file(const std::filesystem::path& path);

// The parsed state file; nullopt when it is absent, unreadable or not JSON.
std::optional<json> read_state_file(const std::filesystem::path& path);

// The state-file text: sorted keys, two-space indent, no final newline.
// Error text when the value cannot be rendered.
Result<std::string> state_file_text(const json& value);

// The temporary path of a write: the last extension replaced by "tmp".
std::filesystem::path temp_path_for(const std::filesystem::path& target);

// Writes through the temporary file and renames it over the target; secret-bearing
// targets are created private and hardened after the rename. Serialised with every
// other write in the target's folder, across threads and processes (core/state_lock.h).
Status write_json_atomic(const std::filesystem::path& path, const json& value);

// ---- writes that failed while the step went on --------------------------------------

// The reply keys of such writes.
inline constexpr std::string_view kHardeningError = "hardening_error";  // a secret file left unhardened
inline constexpr std::string_view kCredentialStatusError = "credential_status_error";
inline constexpr std::string_view kRenewStateError = "renew_state_error";
inline constexpr std::string_view kAccountDisplayError = "account_display_error";
inline constexpr std::string_view kGpuUuidError = "gpu_uuid_error";
inline constexpr std::string_view kAvailabilityError = "availability_error";
inline constexpr std::string_view kPromoteError = "promote_error";
inline constexpr std::string_view kStateError = "state_error";
inline constexpr std::string_view kRolloutDeviceError = "rollout_device_error";
inline constexpr std::string_view kDependencyRecordError = "dependency_record_error";

// A write that failed while the step went on: its error text under `key` of an object
// reply. A successful write leaves the reply as it was.
void put_write_error(json& reply, std::string_view key, const Status& written);
// The same for a record named by its file: under `record_errors`, by the file name.
void put_record_error(json& reply, std::string_view file, const Status& written);

// The writes a step went on past, each under its reply key. A step that goes on past
// a failed write takes this list by reference (it cannot be called without one), and
// its caller puts the list into the reply.
class WriteErrors {
 public:
  // Keeps a failed write's error under `key`; the first one under a key stays. A
  // successful write is not kept.
  void add(std::string_view key, const Status& written);
  // Each kept error under its key of an object reply (put_write_error).
  void put(json& reply) const;
  bool empty() const { return failed_.empty(); }
  // The error kept under `key`: a failure, or success when none is kept.
  Status under(std::string_view key) const;

 private:
  std::vector<std::pair<std::string, std::string>> failed_;
};

// How write_text_atomic writes.
struct AtomicWrite {
  std::filesystem::path temp;  // the temporary file; empty: temp_path_for(target)
  bool owner_only = false;     // the temporary file is created with mode 0600
  bool flush_to_disk = false;  // fsync before the rename
};

// The one writer of state files. Creates the target's folder, then under the folder's
// lock creates the temporary file fresh (a leftover is removed, no link followed),
// writes the text and renames it over the target. Error: disk_fault_text of the
// failing step (a full disk, a read-only folder by their codes), or the lock's. The
// temporary of a failed write (a full disk) is removed; one written whole whose
// rename failed stays.
Status write_text_atomic(const std::filesystem::path& target, std::string_view text, const AtomicWrite& how = {});
// write_text_atomic, then harden_secret_file_acl on the target after the rename. A
// hardening that failed does not fail the write: it goes to `went_on` (kHardeningError).
Status write_secret_text_atomic(const std::filesystem::path& target, std::string_view text, const AtomicWrite& how,
                                WriteErrors& went_on);
// The writer's own step, for a file outside the data directory: the temporary is
// created fresh beside the target, written and renamed over it; no folder is made
// and no lock taken. Error: the OS message of the failing step.
Status replace_through_temp(const std::filesystem::path& target, std::string_view text, const AtomicWrite& how = {});

// ---- reserved writes ---------------------------------------------------------------

// A write that failed for want of space (ENOSPC, EDQUOT) or of write access to the
// data directory (EROFS, EACCES); no other error number gives either.
inline constexpr std::string_view kInsufficientDisk = "insufficient_disk";
inline constexpr std::string_view kDataDirReadOnly = "data_dir_read_only";

// kInsufficientDisk or kDataDirReadOnly for their error numbers, else the OS message.
std::string disk_fault_text(int err);

// The space of one coming write of a file, held before the request whose answer it
// will keep is sent: the write's temporary, created fresh and private, filled to the
// size asked for with a record that holds nothing (an empty JSON object and blanks),
// synced, and locked while the object lives, so that a finisher of interrupted
// writes tells it from a leftover. Dropped without a commit, the temporary is removed.
// A reservation whose temporary another writer replaced (ReservedWrite::commit).
inline constexpr std::string_view kReservationLost = "reservation_lost";

class ReservedWrite {
 public:
  ReservedWrite() = default;
  ReservedWrite(ReservedWrite&& other) noexcept { *this = std::move(other); }
  ReservedWrite& operator=(ReservedWrite&& other) noexcept;
  ReservedWrite(const ReservedWrite&) = delete;
  ReservedWrite& operator=(const ReservedWrite&) = delete;
  ~ReservedWrite();

  bool held() const { return fd_ >= 0; }
  const std::filesystem::path& temp() const { return temp_; }

  // Writes the text into the reserved file in place, syncs it and renames it over
  // `target`, under the folder's lock, then tightens the target (harden_secret_file_acl);
  // a hardening that failed goes to `went_on` (kHardeningError: the write stands). A
  // temporary that another writer replaced meanwhile is not used: the error
  // "reservation_lost". A failed write removes the temporary. Error: disk_fault_text or
  // the OS message.
  Status commit(const std::filesystem::path& target, std::string_view text, WriteErrors& went_on);

 private:
  friend Result<ReservedWrite> reserve_write(const std::filesystem::path& temp, std::size_t bytes);
  void drop();

  int fd_ = -1;
  std::filesystem::path temp_;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
};

// Reserves `bytes` at the temporary `temp` under its folder's lock. Error:
// disk_fault_text of the failing step (nothing is left at the name), or the lock's.
Result<ReservedWrite> reserve_write(const std::filesystem::path& temp, std::size_t bytes);

// A live reservation (another holder's or this process's) stands at the name.
bool reservation_held_at(const std::filesystem::path& temp);

// Writes every byte to the descriptor (retrying short writes). Error: the OS message.
Status write_all(int fd, std::string_view bytes);

// write_all, optionally fsync, and close. Error: the OS message of the first failing
// step (the descriptor is closed in every case).
Status write_all_and_close(int fd, std::string_view bytes, bool flush_to_disk = false);

// Refusal of a state folder in the data directory that is a link.
inline constexpr std::string_view kStateFolderLink = "state_folder_link";

// Makes sure `folder` (a folder the node writes in, inside the data directory) is a
// real folder, creating it when missing (and its parent, as create_directories
// would). A link at the name, whatever it points to, gives kStateFolderLink and is
// left alone; another entry that is not a folder gives the OS message for ENOTDIR;
// a folder that cannot be made, disk_fault_text.
Status ensure_state_folder(const std::filesystem::path& folder);

// The path of kWorkerIdentityFile in the data directory (its record: identity/record.h).
std::filesystem::path worker_identity_path(const std::filesystem::path& data_dir);

// The identity file in the data directory exists (not read, not parsed).
bool has_worker_identity(const std::filesystem::path& data_dir);

// What a request that needs the identity reports when the data directory holds none.
inline constexpr std::string_view kNotPaired = "not_paired";
// The stored identity of the data directory: read_json_file's error, or kNotPaired
// when there is no identity file.
Result<json> read_paired_identity(const std::filesystem::path& data_dir);

}  // namespace qfh
