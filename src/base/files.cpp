/*
 * Wraps file-system calls so that failures come back as values or are ignored instead of thrown.
 * The existence tests differ in whether they follow links. read_file_chunks opens first and then
 * judges the descriptor, so the file that was checked is the file that is read. The folder walk
 * builds on read_dir_ok_entries and accepts partial listings.
 */
#include "base/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <memory>
#include <new>
#include <system_error>

namespace qfh {

namespace fs = std::filesystem;

std::string io_error_text(const std::error_code& error) {
  return error.message();
}

void remove_quietly(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
}

bool path_exists(const fs::path& path) {
  std::error_code ec;
  return fs::exists(fs::status(path, ec));
}

bool entry_exists(const fs::path& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

bool is_regular_unfollowed(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(fs::symlink_status(path, ec));
}

namespace {
constexpr std::align_val_t kPageAlign{4096};
}  // namespace

// Must name the same alignment as the operator new[] in page_aligned_buffer; a plain delete[] of
// this memory would be undefined.
void PageBufferFree::operator()(char* bytes) const noexcept {
  ::operator delete[](bytes, kPageAlign);
}

PageBuffer page_aligned_buffer(std::size_t bytes) {
  return PageBuffer(static_cast<char*>(::operator new[](bytes, kPageAlign)));
}

Status read_file_chunks(const fs::path& path, std::size_t chunk_bytes,
                        const std::function<void(std::string_view)>& on_chunk, const FileReadLimits& limits,
                        const std::function<void(std::uint64_t size)>& on_open) {
  // The open happens before the file type is known, so the flags cover odd targets: O_NONBLOCK
  // keeps a FIFO from waiting for a writer, and O_NOCTTY keeps a terminal from becoming the
  // controlling one.
  int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
  if (!limits.follow_links) flags |= O_NOFOLLOW;
  const int fd = ::open(path.c_str(), flags);
  if (fd < 0) {
    // With O_NOFOLLOW, a link as the last path component fails with ELOOP.
    if (errno == ELOOP && !limits.follow_links) return fail(std::string(kNotRegularFile));
    return fail(os_message(errno));
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // close may change errno, so it is saved first.
    const int err = errno;
    ::close(fd);
    return fail(os_message(err));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return fail(S_ISDIR(st.st_mode) ? os_message(EISDIR) : std::string(kNotRegularFile));
  }
  // No limit becomes the largest 64-bit value, so the same comparisons serve both cases.
  const std::uint64_t max_bytes = limits.max_bytes.value_or(std::numeric_limits<std::uint64_t>::max());
  if (static_cast<std::uint64_t>(st.st_size) > max_bytes) {
    ::close(fd);
    return fail(std::string(kFileTooLarge));
  }
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  if (on_open) on_open(static_cast<std::uint64_t>(st.st_size));
  const PageBuffer buffer = page_aligned_buffer(chunk_bytes);
  std::uint64_t total = 0;
  while (true) {
    const ssize_t n = ::read(fd, buffer.get(), chunk_bytes);
    if (n == 0) break;
    if (n < 0) {
      // A signal interrupted the read before any byte arrived; it is simply repeated.
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return fail(os_message(err));
    }
    total += static_cast<std::uint64_t>(n);
    // With a limit of 100, a file of 90 bytes that grows to 104 passes the first check and fails
    // here. Earlier chunks may already have reached on_chunk, so a caller must discard its result
    // on error.
    if (total > max_bytes) {  // grew after the check
      ::close(fd);
      return fail(std::string(kFileTooLarge));
    }
    on_chunk(std::string_view(buffer.get(), static_cast<std::size_t>(n)));
  }
  ::close(fd);
  return {};
}

std::vector<fs::directory_entry> read_dir_ok_entries(const fs::path& dir) {
  std::vector<fs::directory_entry> entries;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return entries;
  // A failed step ends the iterator (the POSIX listing cannot resume past an error);
  // everything read until then is kept.
  for (const fs::directory_iterator end; it != end;) {
    entries.push_back(*it);
    it.increment(ec);
    if (ec) break;
  }
  return entries;
}

bool any_entry_name_below(const std::filesystem::path& folder,
                          const std::function<bool(const std::filesystem::path& name)>& matches) {
  for (const auto& entry : read_dir_ok_entries(folder)) {
    // The name is tested before descending, so a folder's own name can match too.
    if (matches(entry.path().filename())) return true;
    std::error_code ec;
    // symlink_status reports a link as a link, which keeps the recursion out of linked folders; an
    // entry whose status cannot be read is not entered either.
    if (std::filesystem::is_directory(entry.symlink_status(ec)) && any_entry_name_below(entry.path(), matches))
      return true;
  }
  return false;
}

}  // namespace qfh
