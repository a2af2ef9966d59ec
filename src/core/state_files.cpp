#include "core/state_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>

#include "core/helpers.h"
#include "core/secret_guard.h"
#include "core/text.h"
#include "platform/platform.h"

namespace qfh {

namespace fs = std::filesystem;

namespace {

std::string os_message(int err) {
  return std::system_category().message(err);
}

Result<fs::path> create_data_dir(fs::path dir) {
  // The empty path names the working folder, which exists; it is spelt "." so that
  // every use (a parent to create, a canonical form, a join) means that folder.
  if (dir.empty()) return fs::path(".");
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail(ec.message());
  return dir;
}

// The whole file; the OS message when it cannot be opened or read.
Result<std::string> read_whole_file(const fs::path& path) {
  std::string text;
  Status read = read_file_chunks(path, 65536, [&text](std::string_view chunk) { text.append(chunk); });
  if (!read) return fail(read.error());
  return text;
}


bool hardened_after_write(const fs::path& target) {
  const std::string name = target.filename().string();
  if (!is_valid_utf8(name)) return false;
  return is_secret_state_file_name(name) || name == "pairing-pending.json" ||
         name == "credential-status.json";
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
    if (!appdata) return fail("appdata_missing");
    return fs::path(*appdata) / kAppIdentifier;
  });
}

Result<std::optional<json>> read_json_file(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::optional<json>();
  Result<std::string> text = read_whole_file(path);
  if (!text) return fail(text.error());
  if (!is_valid_utf8(*text)) return fail("stream did not contain valid UTF-8");
  Result<json> value = parse_json_text(*text);
  if (!value) return fail(value.error());
  return std::optional<json>(std::move(*value));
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

Status write_json_atomic(const fs::path& path, const json& value) {
  if (const fs::path parent = path.parent_path(); !parent.empty()) {
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) return fail(ec.message());
  }
  const fs::path temp = temp_path_for(path);
  Result<std::string> text = state_file_text(value);
  if (!text) return fail(text.error());

  const bool secret = hardened_after_write(path);
  int fd = -1;
  if (secret) {
    // Private from its creation: the record is never readable by others, not even
    // before the hardening below.
    Result<int> opened = platform::open_private_file_for_write(temp);
    if (!opened) return fail(opened.error());
    fd = *opened;
  } else {
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return fail(os_message(errno));
  }
  if (Status written = write_all_and_close(fd, *text); !written) return written;

  if (::rename(temp.c_str(), path.c_str()) != 0) return fail(os_message(errno));
  if (secret) (void)harden_secret_file_acl(path);
  return {};
}

bool has_worker_identity(const fs::path& data_dir) {
  struct stat st {};
  return ::stat((data_dir / "worker-identity.json").c_str(), &st) == 0;
}

Status write_all_and_close(int fd, std::string_view bytes, bool flush_to_disk) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return fail(os_message(err));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  if (flush_to_disk && ::fsync(fd) != 0) {
    const int err = errno;
    ::close(fd);
    return fail(os_message(err));
  }
  if (::close(fd) != 0) return fail(os_message(errno));
  return {};
}

}  // namespace qfh
