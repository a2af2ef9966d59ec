#pragma once
// Small file-system helpers shared by every module: OS messages, existence tests,
// bounded file reads and folder listings.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/result.h"

#include "platform/platform.h"

namespace qfh {

// The operating system's message for an error number (errno).
using platform::os_message;
// The operating system's message for an error code (a std::filesystem call's).
std::string io_error_text(const std::error_code& error);

// Removes a file, an empty folder or a link (not its target); errors are ignored.
void remove_quietly(const std::filesystem::path& path);

// The path's metadata can be read, links followed: a dangling link counts as absent.
bool path_exists(const std::filesystem::path& path);

// The entry itself is there, links not followed: a dangling link counts as present.
bool entry_exists(const std::filesystem::path& path);

// A regular file itself, links not followed: a link to a file does not count.
bool is_regular_unfollowed(const std::filesystem::path& path);

// A read buffer that starts on a page boundary. A fresh large allocation starts 16
// bytes into its page, and the kernel copies a file's cached pages into a target
// that lies just past their own offset at a third of the speed or less, so every
// large read buffer comes from here.
struct PageBufferFree {
  void operator()(char* bytes) const noexcept;
};
using PageBuffer = std::unique_ptr<char[], PageBufferFree>;
PageBuffer page_aligned_buffer(std::size_t bytes);

// How read_file_chunks opens and bounds a file.
struct FileReadLimits {
  bool follow_links = true;  // false: a link at the name is refused, never followed
  std::optional<std::uint64_t> max_bytes;  // a larger file is refused before any byte is read
};
// Error texts of read_file_chunks besides the OS messages.
inline constexpr std::string_view kNotRegularFile = "not_a_regular_file";
inline constexpr std::string_view kFileTooLarge = "file_too_large";

// Reads the file through one buffer of `chunk_bytes`, handing each read's bytes to
// `on_chunk`. The file is opened without waiting (a FIFO never blocks) and judged on
// the open descriptor: a folder gives the OS message "Is a directory", anything else
// that is not a regular file (FIFO, device, socket, a link when not followed)
// kNotRegularFile, a file over `limits.max_bytes` kFileTooLarge (also when it grows
// while read). Error: otherwise the OS message when it cannot be opened or read.
// `on_open`, when given, is told the size the open descriptor reports before the
// first chunk (for a reader that reserves room for the whole file).
Status read_file_chunks(const std::filesystem::path& path, std::size_t chunk_bytes,
                        const std::function<void(std::string_view)>& on_chunk,
                        const FileReadLimits& limits = {},
                        const std::function<void(std::uint64_t size)>& on_open = {});

// The readable entries of a folder; entries the OS fails to read are skipped.
// An unopenable folder yields nothing.
std::vector<std::filesystem::directory_entry> read_dir_ok_entries(const std::filesystem::path& dir);

// True when an entry at any depth below `folder` has a name `matches` accepts. Links
// are judged by name and never entered, so a cycle of links cannot recurse forever.
bool any_entry_name_below(const std::filesystem::path& folder,
                          const std::function<bool(const std::filesystem::path& name)>& matches);

}  // namespace qfh
