#pragma once
// Small file-system helpers shared by every module.

#include <filesystem>
#include <string>

#include "platform/platform.h"

namespace qfh {

// The operating system's message for an error number (errno).
using platform::os_message;

// Removes a file, an empty folder or a link (not its target); errors are ignored.
void remove_quietly(const std::filesystem::path& path);

// The path's metadata can be read, links followed: a dangling link counts as absent.
bool path_exists(const std::filesystem::path& path);

// The entry itself is there, links not followed: a dangling link counts as present.
bool entry_exists(const std::filesystem::path& path);

// A regular file itself, links not followed: a link to a file does not count.
bool is_regular_unfollowed(const std::filesystem::path& path);

}  // namespace qfh
