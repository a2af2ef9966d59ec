/*
 * Puts the embedded benchmark payloads on disk so that the script finds files which hash to their
 * pins. materialize_bench_payload checks zstd and the kit in memory, sends each pinned file
 * through write_pinned_payload_file, and writes the script last. Both ways of writing share two
 * steps: a new temporary file beside the target, then a rename over it. Because the two names
 * share a folder, the rename has no other file system to cross.
 */
#include "gpu_bench/payload.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <system_error>

#include "base/digest.h"
#include "base/files.h"
#include "core/state_files.h"
#include "gpu_bench/failures.h"
#include "payload_pins.h"
#include "payloads/payloads.h"

namespace qfh {

namespace fs = std::filesystem;

namespace {

// A name of its own beside the target, unique within and across processes.
fs::path temp_name_beside(const fs::path& target) {
  // The process id keeps processes apart and the counter keeps calls within one process apart: the
  // first call for "zstd" in process 4242 gives ".zstd.4242.0.tmp".
  static std::atomic<unsigned> serial{0};
  return target.parent_path() /
         ("." + target.filename().string() + "." + std::to_string(::getpid()) + "." + std::to_string(serial++) +
          ".tmp");
}

// Writes the bytes to a new temporary file beside the target; its path, or the OS text.
Result<fs::path> write_temp_beside(const fs::path& target, std::string_view bytes) {
  const fs::path temp = temp_name_beside(target);
  // O_EXCL makes the open fail when the name exists already, even as a link, so the bytes land
  // only in a file this call created.
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return fail(os_message(errno));
  if (auto written = write_all_and_close(fd, bytes); !written) {
    std::error_code ignored;
    fs::remove(temp, ignored);
    return fail(written.error());
  }
  return temp;
}

// Takes over the temporary file: when the rename fails it is removed here, so callers have nothing
// to clean up.
Status rename_into_place(const fs::path& temp, const fs::path& target) {
  std::error_code error;
  fs::rename(temp, target, error);
  if (error) {
    std::error_code ignored;
    fs::remove(temp, ignored);
    return fail(io_error_text(error));
  }
  return {};
}

// symlink_status looks at the name itself, so a link to a good copy counts as not intact and is
// replaced. A file that cannot be hashed gives false as well and is written again.
bool intact_regular_file(const fs::path& path, std::string_view pin) {
  std::error_code error;
  if (!fs::is_regular_file(fs::symlink_status(path, error))) return false;
  const auto digest = sha256_file_hex(path);
  return digest && pin.size() == 64 && *digest == pin;
}

}  // namespace

BenchPayloadSet embedded_bench_payloads() {
  return BenchPayloadSet{payloads::zstd_bytes(),   pins::kZstdSha256,   payloads::kit_bytes(),
                         pins::kKitSha256,         payloads::libsm_bytes(), pins::kLibSmSha256,
                         payloads::libice_bytes(), pins::kLibIceSha256, payloads::bootstrap_bytes()};
}

Status write_pinned_payload_file(const fs::path& target, std::string_view bytes, std::string_view pin,
                                 std::string_view code) {
  if (intact_regular_file(target, pin)) return {};
  std::error_code error;
  fs::create_directories(target.parent_path(), error);
  if (error) return fail(io_error_text(error));
  auto temp = write_temp_beside(target, bytes);
  if (!temp) return fail(temp.error());
  // The digest is taken from the file read back, not from `bytes`, so damage done while writing is
  // caught too.
  auto digest = sha256_file_hex(*temp);
  if (!digest) {
    fs::remove(*temp, error);
    return fail(digest.error());
  }
  if (*digest != pin) {
    fs::remove(*temp, error);
    fs::remove(target, error);  // no wrong payload is left for the script
    return fail(std::string(code));
  }
  return rename_into_place(*temp, target);
}

Result<fs::path> materialize_bench_payload(const fs::path& data_dir, const BenchPayloadSet& payloads) {
  // Only zstd and the kit are checked before anything is touched. A library that misses its pin is
  // found after its write, when zstd and the kit are already in place.
  if (sha256_hex(payloads.zstd) != payloads.zstd_pin) return fail(std::string(kBenchZstdCorrupt));
  if (sha256_hex(payloads.kit) != payloads.kit_pin) return fail(std::string(kBenchKitHashMismatch));
  const fs::path folder = data_dir / kBenchPayloadDir;
  // A link at the folder's name is refused: nothing is written where it points.
  if (Status made = ensure_state_folder(folder); !made) return fail(made.error());

  const struct {
    std::string_view name, bytes, pin, code;
  } pinned[] = {
      {kBenchZstdFile, payloads.zstd, payloads.zstd_pin, kBenchZstdCorrupt},
      {kBenchKitFile, payloads.kit, payloads.kit_pin, kBenchKitHashMismatch},
      {kBenchLibSmFile, payloads.libsm, payloads.libsm_pin, kBenchRuntimeHashMismatch},
      {kBenchLibIceFile, payloads.libice, payloads.libice_pin, kBenchRuntimeHashMismatch},
  };
  // The loop stops at the first failure and keeps the files before it; the next call finds them
  // intact and skips them.
  for (const auto& file : pinned) {
    if (auto written = write_pinned_payload_file(folder / file.name, file.bytes, file.pin, file.code); !written)
      return fail(written.error());
  }

  // The script is rewritten whole on every call, without carriage returns, and
  // renamed into place: bash reads a running script as it goes.
  std::string script;
  script.reserve(payloads.bootstrap.size());
  for (char c : payloads.bootstrap)
    if (c != '\r') script.push_back(c);
  const fs::path script_path = folder / kBenchScriptFile;
  auto temp = write_temp_beside(script_path, script);
  if (!temp) return fail(temp.error());
  if (auto renamed = rename_into_place(*temp, script_path); !renamed) return fail(renamed.error());
  return folder;
}

}  // namespace qfh
