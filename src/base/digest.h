#pragma once
// SHA-256 digests as 64 lower-case hex characters: of bytes, of a stream of pieces,
// of a file, of a JSON value's compact text.

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/result.h"

namespace qfh {

using json = nlohmann::json;

// No SHA-256 could be computed (the library gave no digest).
inline constexpr std::string_view kSha256Unavailable = "sha256_unavailable";

std::string sha256_hex(std::string_view bytes);

// A SHA-256 digest fed piece by piece, for bytes that stream past once.
class Sha256Stream {
 public:
  Sha256Stream();
  ~Sha256Stream();
  Sha256Stream(Sha256Stream&&) noexcept;
  Sha256Stream& operator=(Sha256Stream&&) noexcept;
  Sha256Stream(const Sha256Stream&) = delete;
  Sha256Stream& operator=(const Sha256Stream&) = delete;

  void update(std::string_view bytes);
  // The digest text of every byte fed so far; "" when the digest is unavailable.
  // Ends the stream: feed nothing after it.
  std::string finish_hex();

 private:
  struct Ctx;
  Ctx* ctx_ = nullptr;
};

// Streams the file through one 256 KiB buffer. Error text when it cannot be opened or read.
Result<std::string> sha256_file_hex(const std::filesystem::path& path);

// Digest of the compact sorted JSON text; a value that cannot be rendered hashes as "".
std::string json_sha256_hex(const json& value);

}  // namespace qfh
