#pragma once
// Building Brotli UI assets: shared by the build-time embedder and the test
// shell that serves a folder. Needs only libbrotlienc and OpenSSL.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "context/ui_assets.h"

namespace qfh {

inline constexpr int kUiBrotliQuality = 11;
inline constexpr int kUiBrotliWindow = 24;

// The stream at the embedder's settings; error text when the encoder fails.
Result<std::string> brotli_encode(std::string_view plain);

// "'sha256-" + standard Base64 of the SHA-256 digest + "'", 53 characters.
std::string script_hash_source(std::string_view script);

// The key of a file below the UI folder: "/" + its relative path with '/'.
std::string ui_asset_key(const std::filesystem::path& relative);

struct UiSourceFile {
  std::string key;
  std::filesystem::path path;
};

// The UI files of a built folder (index.html and everything under assets/), by key.
Result<std::vector<UiSourceFile>> list_ui_folder(const std::filesystem::path& dist);

// Encodes every file of the folder at run time into a table that owns its
// bytes; the hash is that of the one ".js" file under assets/.
Result<UiAssetTable> ui_asset_table_from_folder(const std::filesystem::path& dist);

}  // namespace qfh
