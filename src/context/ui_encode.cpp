#include "context/ui_encode.h"

#include <brotli/encode.h>
#include <openssl/evp.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <memory>

namespace qfh {

namespace fs = std::filesystem;

Result<std::string> brotli_encode(std::string_view plain) {
  std::string out(BrotliEncoderMaxCompressedSize(plain.size()), '\0');
  if (out.empty()) out.resize(16);
  std::size_t size = out.size();
  const int ok = BrotliEncoderCompress(kUiBrotliQuality, kUiBrotliWindow, BROTLI_MODE_TEXT, plain.size(),
                                       reinterpret_cast<const std::uint8_t*>(plain.data()), &size,
                                       reinterpret_cast<std::uint8_t*>(out.data()));
  if (!ok) return fail("brotli encoder failed");
  out.resize(size);
  return out;
}

std::string script_hash_source(std::string_view script) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(script.data(), script.size(), digest, &length, EVP_sha256(), nullptr);
  unsigned char base64[4 * ((EVP_MAX_MD_SIZE + 2) / 3) + 1];
  const int n = EVP_EncodeBlock(base64, digest, static_cast<int>(length));
  return "'sha256-" + std::string(reinterpret_cast<char*>(base64), static_cast<std::size_t>(n)) + "'";
}

std::string ui_asset_key(const fs::path& relative) { return "/" + relative.generic_string(); }

Result<std::vector<UiSourceFile>> list_ui_folder(const fs::path& dist) {
  std::vector<UiSourceFile> files;
  std::error_code ec;
  if (!fs::is_regular_file(dist / "index.html", ec)) return fail("no index.html in " + dist.string());
  files.push_back({"/index.html", dist / "index.html"});
  if (fs::is_directory(dist / "assets", ec)) {
    for (fs::recursive_directory_iterator it(dist / "assets", ec), end; !ec && it != end; it.increment(ec)) {
      if (it->is_regular_file(ec)) files.push_back({ui_asset_key(fs::relative(it->path(), dist)), it->path()});
    }
    if (ec) return fail("cannot list " + (dist / "assets").string() + ": " + ec.message());
  }
  std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.key < b.key; });
  return files;
}

namespace {
Result<std::string> read_whole(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail("cannot open " + path.string());
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return fail("cannot read " + path.string());
  return bytes;
}
}  // namespace

Result<UiAssetTable> ui_asset_table_from_folder(const fs::path& dist) {
  auto files = list_ui_folder(dist);
  if (!files) return fail(files.error());
  auto storage = std::make_shared<std::vector<std::string>>();
  storage->reserve(files->size());
  std::vector<UiAsset> assets;
  UiScriptHash hash;
  for (const auto& file : *files) {
    auto plain = read_whole(file.path);
    if (!plain) return fail(plain.error());
    if (file.key.starts_with("/assets/") && file.key.ends_with(".js")) hash.value = script_hash_source(*plain);
    auto stream = brotli_encode(*plain);
    if (!stream) return fail(stream.error());
    storage->push_back(std::move(*stream));
    assets.push_back({file.key, storage->back()});
  }
  return UiAssetTable(std::move(assets), std::move(hash), storage);
}

}  // namespace qfh
