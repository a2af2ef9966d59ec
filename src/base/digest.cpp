/*
 * Computes SHA-256 through OpenSSL's EVP interface and renders it as hex. Sha256Stream owns the
 * context, and the byte, file and JSON helpers all run through it. A context that could not be set
 * up is held as null, which turns update into a no-op and finish_hex into "".
 */
#include "base/digest.h"

#include <openssl/evp.h>

#include <memory>
#include <utility>

#include "base/files.h"
#include "base/json_text.h"

namespace qfh {

namespace fs = std::filesystem;

// Outside the anonymous namespace: Sha256Stream::Ctx, a member of a public class, holds one.
struct DigestCtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
using DigestCtx = std::unique_ptr<EVP_MD_CTX, DigestCtxFree>;

namespace {

constexpr std::size_t kDigestBufferBytes = 262144;

// Null when the allocation or the initialisation fails, so a non-null context is ready for
// updates.
DigestCtx new_sha256() {
  DigestCtx ctx(EVP_MD_CTX_new());
  if (ctx && EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) ctx.reset();
  return ctx;
}

std::string finish_hex_of(EVP_MD_CTX* ctx) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(ctx, digest, &length);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(static_cast<std::size_t>(length) * 2, '0');
  for (unsigned int i = 0; i < length; ++i) {
    // High half first: the byte 0xA7 becomes "a7".
    out[2 * i] = kHex[digest[i] >> 4];
    out[2 * i + 1] = kHex[digest[i] & 0x0F];
  }
  return out;
}

}  // namespace

struct Sha256Stream::Ctx {
  DigestCtx digest = new_sha256();
};

Sha256Stream::Sha256Stream() : ctx_(new Ctx) {}
Sha256Stream::~Sha256Stream() {
  delete ctx_;
}
// The moved-from stream is left with a null ctx_, which update, finish_hex and the destructor all
// accept.
Sha256Stream::Sha256Stream(Sha256Stream&& other) noexcept : ctx_(std::exchange(other.ctx_, nullptr)) {}
Sha256Stream& Sha256Stream::operator=(Sha256Stream&& other) noexcept {
  // The old context goes to other, whose destructor frees it.
  std::swap(ctx_, other.ctx_);
  return *this;
}

void Sha256Stream::update(std::string_view bytes) {
  if (ctx_ != nullptr && ctx_->digest) EVP_DigestUpdate(ctx_->digest.get(), bytes.data(), bytes.size());
}

std::string Sha256Stream::finish_hex() {
  if (ctx_ == nullptr || !ctx_->digest) return {};
  std::string hex = finish_hex_of(ctx_->digest.get());
  // Dropping the finished context makes a second finish_hex return "" and a later update do
  // nothing.
  ctx_->digest.reset();
  return hex;
}

std::string sha256_hex(std::string_view bytes) {
  Sha256Stream digest;
  digest.update(bytes);
  return digest.finish_hex();
}

Result<std::string> sha256_file_hex(const fs::path& path) {
  Sha256Stream digest;
  Status read =
      read_file_chunks(path, kDigestBufferBytes, [&](std::string_view chunk) { digest.update(chunk); });
  if (!read) return fail(read.error());
  std::string hex = digest.finish_hex();
  // Even an empty file has a 64-character digest, so an empty text can only mean that none was
  // computed.
  if (hex.empty()) return fail(std::string(kSha256Unavailable));
  return hex;
}

std::string json_sha256_hex(const json& value) {
  return sha256_hex(compact_json_text(value).value_or(""));
}

}  // namespace qfh
