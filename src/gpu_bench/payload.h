#pragma once
// The benchmark payloads written, verified, into the data directory's folder
// "bench-payload": zstd, the kit tar, the runtime's two X11 libraries (pinned)
// and the bootstrap script (rewritten on every call).

#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.h"
#include "core/data_dir_table.h"

namespace qfh {

inline constexpr std::string_view kBenchZstdFile = "zstd";
inline constexpr std::string_view kBenchKitFile = "kit-payload.tar";
inline constexpr std::string_view kBenchLibSmFile = "libSM.so.6.0.1";
inline constexpr std::string_view kBenchLibIceFile = "libICE.so.6.3.0";
inline constexpr std::string_view kBenchScriptFile = "bootstrap.sh";

// The bytes to write and the pins they must hash to.
struct BenchPayloadSet {
  std::string_view zstd, zstd_pin;
  std::string_view kit, kit_pin;
  std::string_view libsm, libsm_pin;
  std::string_view libice, libice_pin;
  std::string_view bootstrap;  // carries no pin
};

// The payloads embedded in the program with their pins (payload_pins.h).
BenchPayloadSet embedded_bench_payloads();

// Writes the five files into "bench-payload" in the data directory and returns
// that folder. Errors: "zstd_corrupt" / "kit_hash_mismatch" when the stored bytes
// miss their pin (nothing written), "runtime_hash_mismatch" for a library,
// kStateFolderLink when "bench-payload" is a link (nothing written), or the OS text. Every file is written to a temporary name in the folder and renamed
// over its place, so a reader (or a running script) never sees a half-written
// file and a link in place is replaced rather than written through.
Result<std::filesystem::path> materialize_bench_payload(const std::filesystem::path& data_dir,
                                                        const BenchPayloadSet& payloads = embedded_bench_payloads());

// Leaves an intact regular file (hashing to the pin) alone; else writes the bytes
// through a temporary file in the same folder, checks the written digest and
// renames it into place. A written file that misses the pin is removed, with the
// file it would have replaced, and `code` is returned.
Status write_pinned_payload_file(const std::filesystem::path& target, std::string_view bytes, std::string_view pin,
                                 std::string_view code);

}  // namespace qfh
