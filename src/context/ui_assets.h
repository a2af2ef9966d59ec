#pragma once
// The embedded web UI: Brotli streams keyed by absolute path, and the script's
// hash-source text.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

struct BrotliDecoderStateStruct;  // libbrotlidec's decoder

namespace qfh {

struct UiAsset {
  std::string key;           // absolute path, "/index.html"
  std::string_view brotli;   // one complete Brotli stream
};

// Decodes one complete Brotli stream into the caller's buffers, a block at a
// time, so no buffer of the whole body is ever made. The stream's bytes must
// outlive the reader.
class BrotliReader {
 public:
  explicit BrotliReader(std::string_view stream);
  BrotliReader(BrotliReader&&) noexcept = default;
  BrotliReader& operator=(BrotliReader&&) noexcept = default;

  // Up to `size` plain bytes written to `out`; how many. 0 only once the whole
  // stream has been decoded (and for size 0). An error text when the stream is
  // damaged, truncated or followed by other bytes: the body is then incomplete,
  // and every later read gives the same text.
  Result<std::size_t> read(char* out, std::size_t size);
  // The whole stream has been decoded and checked.
  bool finished() const { return finished_; }

 private:
  struct Free {
    void operator()(BrotliDecoderStateStruct* state) const;
  };
  Result<std::size_t> failed(std::string text);

  std::unique_ptr<BrotliDecoderStateStruct, Free> state_;
  const std::uint8_t* next_in_ = nullptr;
  std::size_t avail_in_ = 0;
  bool finished_ = false;
  std::string error_;
};

struct UiScriptHash {
  std::string kind = "script";
  std::string value;  // "'sha256-" + Base64(SHA-256(plain script)) + "'"
};

class UiAssetTable {
 public:
  UiAssetTable() = default;
  // `storage` keeps the bytes the assets point into alive (null for static data).
  UiAssetTable(std::vector<UiAsset> assets, UiScriptHash script_hash, std::shared_ptr<const void> storage = nullptr);

  // Exact key lookup; the stored stream, or nullptr.
  const UiAsset* find(std::string_view key) const;
  // A reader decoding the entry afresh as it is read (what the window serves
  // from); nullopt when the key is not in the table. The table must outlive it.
  std::optional<BrotliReader> open(std::string_view key) const;
  // The plain bytes of the entry, decoded afresh; nullopt when the key is not in
  // the table (or its stream does not decode).
  std::optional<std::string> get(std::string_view key) const;

  const std::vector<UiAsset>& assets() const { return assets_; }
  // The one hash, for every page.
  const UiScriptHash& script_hash() const { return script_hash_; }

 private:
  std::vector<UiAsset> assets_;
  UiScriptHash script_hash_;
  std::shared_ptr<const void> storage_;
};

// "text/html", "text/javascript" or "text/css" by the key's extension;
// "application/octet-stream" for anything else.
std::string_view ui_content_type(std::string_view key);

// One complete Brotli stream decoded whole; an error text when it is damaged or truncated.
Result<std::string> brotli_decode(std::string_view stream);

// The table the build embedded into the program (see tools/embed_ui).
UiAssetTable embedded_ui_assets();

}  // namespace qfh
