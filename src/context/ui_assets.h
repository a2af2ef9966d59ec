#pragma once
// The embedded web UI: Brotli streams keyed by absolute path, and the script's
// hash-source text.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace qfh {

struct UiAsset {
  std::string key;           // absolute path, "/index.html"
  std::string_view brotli;   // one complete Brotli stream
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
  // The plain bytes of the entry, decoded afresh; nullopt when the key is not in the table.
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

// One complete Brotli stream decoded; an error text when it is damaged or truncated.
Result<std::string> brotli_decode(std::string_view stream);

// The table the build embedded into the program (see tools/embed_ui).
UiAssetTable embedded_ui_assets();

}  // namespace qfh
