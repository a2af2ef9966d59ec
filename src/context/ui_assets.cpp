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

std::optional<BrotliReader> UiAssetTable::open(std::string_view key) const {
  const UiAsset* asset = find(key);
  if (!asset) return std::nullopt;
  return BrotliReader(asset->brotli);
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

void BrotliReader::Free::operator()(BrotliDecoderStateStruct* state) const { BrotliDecoderDestroyInstance(state); }

BrotliReader::BrotliReader(std::string_view stream)
    : state_(BrotliDecoderCreateInstance(nullptr, nullptr, nullptr)),
      next_in_(reinterpret_cast<const std::uint8_t*>(stream.data())),
      avail_in_(stream.size()) {
  if (!state_) error_ = "brotli decoder unavailable";
}

Result<std::size_t> BrotliReader::failed(std::string text) {
  error_ = std::move(text);
  state_.reset();
  return fail(error_);
}

Result<std::size_t> BrotliReader::read(char* out, std::size_t size) {
  if (!error_.empty()) return fail(error_);
  if (finished_ || size == 0) return 0;
  auto* next_out = reinterpret_cast<std::uint8_t*>(out);
  std::size_t avail_out = size;
  for (int stalled = 0;;) {
    const auto rc =
        BrotliDecoderDecompressStream(state_.get(), &avail_in_, &next_in_, &avail_out, &next_out, nullptr);
    const std::size_t produced = size - avail_out;
    if (rc == BROTLI_DECODER_RESULT_SUCCESS) {
      if (avail_in_ != 0) return failed("brotli stream has trailing bytes");
      finished_ = true;
      state_.reset();
      return produced;
    }
    if (rc == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
      if (produced > 0) return produced;
      // The output is never full here, so the decoder owes progress; 0 would read as the end.
      if (++stalled > 1) return failed("brotli decoder made no progress");
      continue;
    }
    if (rc == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT) return failed("brotli stream truncated");
    return failed(std::string("brotli stream damaged: ") +
                  BrotliDecoderErrorString(BrotliDecoderGetErrorCode(state_.get())));
  }
}

Result<std::string> brotli_decode(std::string_view stream) {
  BrotliReader reader(stream);
  std::string out;
  char buffer[64 * 1024];
  for (;;) {
    auto n = reader.read(buffer, sizeof(buffer));
    if (!n) return fail(n.error());
    if (*n == 0) return out;
    out.append(buffer, *n);
  }
}

}  // namespace qfh
