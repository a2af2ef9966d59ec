#include "context/ui_assets.h"

#include <brotli/decode.h>

#include <memory>

namespace qfh {

UiAssetTable::UiAssetTable(std::vector<UiAsset> assets, UiScriptHash script_hash, std::shared_ptr<const void> storage)
    : assets_(std::move(assets)), script_hash_(std::move(script_hash)), storage_(std::move(storage)) {}

const UiAsset* UiAssetTable::find(std::string_view key) const {
  for (const auto& asset : assets_) {
    if (asset.key == key) return &asset;
  }
  return nullptr;
}

std::optional<std::string> UiAssetTable::get(std::string_view key) const {
  const UiAsset* asset = find(key);
  if (!asset) return std::nullopt;
  auto plain = brotli_decode(asset->brotli);
  if (!plain) return std::nullopt;
  return std::move(*plain);
}

std::string_view ui_content_type(std::string_view key) {
  if (key.ends_with(".html")) return "text/html";
  if (key.ends_with(".js")) return "text/javascript";
  if (key.ends_with(".css")) return "text/css";
  return "application/octet-stream";
}

Result<std::string> brotli_decode(std::string_view stream) {
  std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> state(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
  if (!state) return fail("brotli decoder unavailable");
  std::string out;
  std::size_t avail_in = stream.size();
  const auto* next_in = reinterpret_cast<const std::uint8_t*>(stream.data());
  char buffer[64 * 1024];
  for (;;) {
    std::size_t avail_out = sizeof(buffer);
    auto* next_out = reinterpret_cast<std::uint8_t*>(buffer);
    const auto rc =
        BrotliDecoderDecompressStream(state.get(), &avail_in, &next_in, &avail_out, &next_out, nullptr);
    out.append(buffer, sizeof(buffer) - avail_out);
    if (rc == BROTLI_DECODER_RESULT_SUCCESS) {
      if (avail_in != 0) return fail("brotli stream has trailing bytes");
      return out;
    }
    if (rc == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) continue;
    if (rc == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT) return fail("brotli stream truncated");
    return fail(std::string("brotli stream damaged: ") +
                BrotliDecoderErrorString(BrotliDecoderGetErrorCode(state.get())));
  }
}

}  // namespace qfh
