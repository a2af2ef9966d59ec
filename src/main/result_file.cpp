#include "main/result_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>
#include <system_error>

#include "base/files.h"
#include "core/data_dir_table.h"
#include "core/state_files.h"
#include "platform/platform.h"

namespace qfh {

std::filesystem::path cli_result_target(const std::vector<std::string>& args, std::size_t p) {
  if (p + 1 < args.size()) return std::filesystem::path(args[p + 1]);
  if (auto env = platform::env_utf8("QUIBB_WORKER_TICK_OUT")) return std::filesystem::path(*env);
  return std::filesystem::path(kWorkerTickResultFile);
}

namespace {

// Replaces the target in one step: the text goes to a temporary file beside it,
// which is then renamed over it. The folder is the caller's and is not created.
Status replace_result_file(const std::filesystem::path& target, std::string_view text) {
  const std::filesystem::path folder = target.has_parent_path() ? target.parent_path() : std::filesystem::path(".");
  std::error_code ec;
  if (!std::filesystem::is_directory(folder, ec)) return fail(os_message(ENOENT));
  AtomicWrite how;
  how.temp = target;
  how.temp += "." + std::to_string(::getpid()) + ".tmp";
  Status written = replace_through_temp(target, text, how);
  if (!written) (void)::unlink(how.temp.c_str());  // a result file is never finished later
  return written;
}

// After a failed write the file there holds an older run's reply: it goes, or,
// when its folder does not let it go, it is emptied.
void drop_stale_result(const std::filesystem::path& target) {
  struct stat st {};
  if (::lstat(target.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  if (::unlink(target.c_str()) == 0) return;
  const int fd = ::open(target.c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) ::close(fd);
}

// Writes into what stands at the name (a link is followed; a dangling one gets the
// file it names) without replacing it. Opened without blocking, so a FIFO with no
// reader fails at once; the writes then block as usual. A failed write leaves a
// plain file behind the name empty, not torn.
Status write_through(const std::filesystem::path& target, std::string_view text) {
  const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NONBLOCK | O_CLOEXEC, 0666);
  if (fd < 0) return fail(os_message(errno));
  Status written;
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0)
    written = fail(os_message(errno));
  else
    written = write_all(fd, text);
  struct stat st {};
  if (!written && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) (void)::ftruncate(fd, 0);  // the error stands
  if (::close(fd) != 0 && written) written = fail(os_message(errno));
  return written;
}

// Only an absent name or a plain file is replaced; a link, a device, a FIFO or a
// folder stays what it is.
bool replaced_at(const std::filesystem::path& target) {
  struct stat st {};
  if (::lstat(target.c_str(), &st) != 0) return errno == ENOENT;
  return S_ISREG(st.st_mode);
}

}  // namespace

Status write_cli_result(const std::vector<std::string>& args, std::size_t p, const json& reply) {
  const auto target = cli_result_target(args, p);
  if (target.empty()) return fail(os_message(ENOENT));
  auto text = state_file_text(reply);
  if (!replaced_at(target)) {
    // A reply that cannot be rendered still empties what is there.
    Status written = write_through(target, text ? std::string_view(*text) : std::string_view());
    return text ? written : Status(fail(text.error()));
  }
  Status written = text ? replace_result_file(target, *text) : Status(fail(text.error()));
  if (!written) drop_stale_result(target);
  return written;
}

}  // namespace qfh
