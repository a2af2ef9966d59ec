#pragma once
// The operating-system seam. Everything the node asks of the OS beyond the
// standard library goes through here; posix.cpp is the Linux side.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qfh::platform {

template <class T>
using Result = std::expected<T, std::string>;

// ---- environment -------------------------------------------------------------

// The variable's value; nullopt when it is unset or its bytes are not valid UTF-8.
std::optional<std::string> env_utf8(const char* name);

// Well-formed UTF-8 (ICU's reading: no overlong forms, surrogates or code points
// above U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// The operating system's message for an error number (errno).
std::string os_message(int err);

// ---- memory --------------------------------------------------------------------

// Asks that the 2 MiB-aligned part of a large buffer be backed by huge pages when it
// is first touched, so it faults in far fewer pages; a hint only, ignored where the
// system has none. Give it before the pages are touched.
void prefer_huge_pages(char* data, std::size_t size);

// ---- per-user folders ----------------------------------------------------------

// The roaming application-data folder: $APPDATA when set and not empty, else $XDG_DATA_HOME,
// else ~/.local/share. Error text when none can be found.
Result<std::filesystem::path> roaming_app_data_dir();

// The local application-data folder: $LOCALAPPDATA when set and not empty, else as above.
Result<std::filesystem::path> local_app_data_dir();

// The file of the running program. Error text when it cannot be found.
Result<std::filesystem::path> running_program_path();

// ---- files ---------------------------------------------------------------------

// Creates a new file for writing, never reusing what stands at the name: a leftover
// entry is removed first (a link goes, its target stays), then the file is created
// exclusively, without following links, close-on-exec. owner_only: mode 0600 whatever
// the umask; else 0666 less the umask. Returns the open descriptor; the caller closes it.
Result<int> create_fresh_file(const std::filesystem::path& path, bool owner_only);
// The same with the failing step's error number instead of its message.
std::expected<int, int> create_fresh_file_errno(const std::filesystem::path& path, bool owner_only);

// An exclusive advisory lock held through an open lock file; released when the
// object goes (or the process ends).
class FileLock {
 public:
  FileLock() = default;
  explicit FileLock(int fd) : fd_(fd) {}
  FileLock(FileLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();

 private:
  int fd_ = -1;
};

// The error text of a lock wait that reached its bound.
inline constexpr std::string_view kLockBusy = "lock_busy";
// The error text of a lock file this user may not use as one: not a regular file
// (a FIFO, a folder, ...) or owned by another user.
inline constexpr std::string_view kLockUnusable = "lock_unusable";
// The error text of a lock file that cannot be created or opened for writing because
// its folder may not be written (EROFS, or EACCES with no file at the name).
inline constexpr std::string_view kLockReadOnly = "lock_read_only";
// The error text of a lock file that cannot be created for want of space (ENOSPC, EDQUOT).
inline constexpr std::string_view kLockNoSpace = "lock_no_space";

// Opens the lock file (a regular file of this user, created when missing; a link at
// the name is removed, never followed) and waits at most `bound` until this caller
// alone holds its lock; kLockBusy past it, kLockUnusable for a file that is not a
// lock file of this user, kLockReadOnly for a folder that may not be written,
// kLockNoSpace for a file that cannot be created for want of space. Every call is a
// holder of its own, so two threads of one
// process exclude each other as two processes do; a second call on the same thread
// while the first is held waits out its bound (callers that nest keep their own
// count). The descriptor is close-on-exec: no child process keeps the lock.
Result<FileLock> lock_file_exclusive(const std::filesystem::path& path, std::chrono::milliseconds bound);

// A Windows path text as this system opens it. On Linux the WSL share paths
// "\\wsl.localhost\<distro>\rest" and "\\wsl$\<distro>\rest" name the host's
// "/rest" (the stand-in distribution is this host); any other text is taken as it is.
std::filesystem::path native_path_from_windows(std::string_view windows_path);


// Tightens an existing file to owner read/write only (the POSIX form of the
// ACL hardening of secret files), on the opened file: a link at the name is refused
// and never followed, and anything but a regular file is left alone (EINVAL).
Result<void> restrict_to_owner(const std::filesystem::path& path);

// Bytes the calling user may still use on the volume holding `path` (statvfs
// f_bavail * f_frsize).
Result<std::uint64_t> disk_free_bytes(const std::filesystem::path& path);

// ---- child processes -----------------------------------------------------------

struct SpawnOptions {
  std::filesystem::path program;   // absolute path, or a bare name looked up on PATH
  std::vector<std::string> args;   // arguments after the program name, passed one by one
  bool capture_output = true;      // two pipes for stdout and stderr; else both to /dev/null
  bool own_console = false;        // Windows opens a console for the child; no-op here
  // Extra environment entries ("NAME=value") added to the inherited environment.
  std::vector<std::string> extra_env;
  // The child is killed (SIGKILL) when the spawning thread ends, the node's death
  // included. Only for children whose caller waits for them on that thread; the
  // Windows form is a job object with JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE that the
  // child is assigned to before it runs.
  bool die_with_parent = false;
};

// A started child in a process group of its own, standard input on /dev/null.
class Child {
 public:
  Child() = default;
  Child(pid_t pid, int out_fd, int err_fd) : pid_(pid), out_fd_(out_fd), err_fd_(err_fd) {}
  Child(Child&& other) noexcept { *this = std::move(other); }
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  pid_t pid() const { return pid_; }

  // The pipe ends; ownership passes to the caller (who must close them). -1 when not captured.
  int take_stdout_fd();
  int take_stderr_fd();

  // Non-blocking: the exit code when the child has ended, nullopt while it runs.
  // A child ended by a signal reports 128 + the signal number.
  Result<std::optional<int>> try_wait();

  // As try_wait, but an ended child is left unreaped: its pid and its process
  // group stay reserved until wait or try_wait reaps it, so kill_tree still
  // reaches only this child's group.
  Result<std::optional<int>> ended();

  // Blocks until the child ends; the exit code as in try_wait.
  Result<int> wait();

  // Waits at most `limit` for the child to end, without reaping it first; then as
  // try_wait. Returns as soon as the child has ended.
  Result<std::optional<int>> wait_for(std::chrono::milliseconds limit);

  // SIGKILL to the child's whole process group (the child and everything it started).
  // Does nothing once the child is reaped: its id is free for another process then.
  void kill_tree();

 private:
  pid_t pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  bool reaped_ = false;
};

// Starts the program. Error text (the OS message) when it cannot be started,
// including a program that does not exist or is not executable. A program path
// holding a slash must be absolute (a relative one is refused unstarted), and a
// bare name is looked for only in the absolute folders of PATH: nothing is ever
// started from the working folder.
Result<Child> spawn(const SpawnOptions& options);

// The text of a refused relative program path.
inline constexpr std::string_view kProgramPathNotAbsolute = "program path is not absolute";

// Starts the program fully detached (own session, all streams on /dev/null) and
// does not keep track of it; it never gets die_with_parent. Paths as for spawn.
Result<void> spawn_detached(const SpawnOptions& options);

// Reads the descriptor until end of file or a read error, then closes it. The
// bytes read before an error are kept. fd -1 yields no bytes.
std::string read_fd_to_end(int fd);

// ---- the processes of a job ----------------------------------------------------

// On Linux every process a render starts, in any group or session, inherits an
// entry of the render's environment, by which it is found and ended when the job
// ends and at the next tick after the node was killed; while the render runs the
// node is the subreaper of what it starts, and reaps what it adopted. The Windows
// build uses a job object with JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE instead, to which
// every child of a job is assigned before it runs: closing it (at the job's end, or
// with the node) ends them all.

// Makes this process the subreaper of its descendants (`on`), or no longer: while it
// is, a grandchild whose parent ends is re-parented here, not to init, so it stays
// within reach and its end comes here (reap_adopted_children).
Result<void> set_child_subreaper(bool on);

// A process as /proc shows it: its parent, group, session and start (clock ticks
// after boot).
struct ProcessStat {
  pid_t ppid = 0;
  pid_t pgid = 0;
  pid_t session = 0;
  std::uint64_t start_ticks = 0;
  bool zombie = false;
};
std::optional<ProcessStat> process_stat(pid_t pid);

// Now, in the ticks of ProcessStat::start_ticks: no process started later has an
// earlier start.
std::uint64_t boot_clock_ticks();

// This boot's id (/proc/sys/kernel/random/boot_id); "" when unknown.
std::string boot_id();

// Whether the environment the process started with holds `entry` ("NAME=value") as
// one of its entries; false when it cannot be read (another user's, a zombie).
bool process_env_has(pid_t pid, std::string_view entry);

// Live processes (this one aside) whose environment holds `entry`.
std::vector<pid_t> processes_with_env_entry(std::string_view entry);

// SIGKILL to `pid` through a pidfd, only when the process the pidfd names carries
// `entry` and started no earlier than `not_before`. False when nothing was sent.
bool kill_marked_process(pid_t pid, std::string_view entry, std::uint64_t not_before);

// Reaps, without waiting, the ended children of this process that it adopted as
// their subreaper and that started no earlier than `not_before`: those in a session
// of their own, or in a group of this session that is neither this process's nor
// one they lead. A child that spawn starts leads a group of this session, so none
// of those is touched; one that spawn_detached starts has a session of its own and
// may be reaped here (its own reaper then just ends).
void reap_adopted_children(std::uint64_t not_before);

// Live (not zombie) processes of the group, from /proc.
std::vector<pid_t> process_group_members(pid_t pgid);

// The process's arguments as /proc gives them; empty when it cannot be read.
std::vector<std::string> process_args(pid_t pid);

// SIGKILL to `pid` through a pidfd, only when the process the pidfd names still is
// in group `pgid` and started no earlier than `not_before` (so a reused pid is never
// hit). False when nothing was sent.
bool kill_group_member(pid_t pid, pid_t pgid, std::uint64_t not_before);

// Reaps, without waiting, children of this process in group `pgid` that have ended.
void reap_group(pid_t pgid);

// ---- process and desktop -----------------------------------------------------------

enum class InstanceLock { Acquired, Held, Unopenable };

// The per-user instance lock: an exclusive flock on
// $XDG_RUNTIME_DIR/com.quibb.framehopper.instance.lock (else in the roaming
// application-data folder), opened without following links, mode 0600. Once
// acquired it is held until the process ends.
InstanceLock instance_lock();

// Runs `fn` on a new thread with a stack of `bytes` and joins it. Error text
// when the thread cannot be started.
Result<void> run_on_thread_with_stack(std::size_t bytes, void (*fn)(void*), void* arg);

// Flushes the standard streams and ends the process with `code` at once: no
// exit handlers, no static destructors, every other thread stops.
[[noreturn]] void end_process_now(int code);

// The children of this process whose command name (as /proc shows it, at most 15
// bytes) starts with `prefix` and that still run: an ended child not yet reaped
// does not count. The Windows form asks the job object of the window's processes.
std::vector<pid_t> running_children_named(std::string_view prefix);

// Opens the address in the user's browser (xdg-open, detached).
Result<void> open_in_browser(const std::string& url);

}  // namespace qfh::platform
