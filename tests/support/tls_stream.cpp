/*
 * Serves TLS through OpenSSL behind the Stream interface. The certificate and key are loaded once
 * into a shared context; the returned factory then handshakes on each socket it is given and wraps
 * the session in a stream, or gives null when the handshake fails. From there plaintext passes
 * through read_some and write_all until the stream's destructor ends the session.
 */
#include "support/tls_stream.h"

#include "test_pki_paths.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <signal.h>

#include <memory>
#include <stdexcept>

namespace qfh::test {

namespace {

using CtxPtr = std::shared_ptr<SSL_CTX>;

class TlsStream : public Stream {
 public:
  explicit TlsStream(SSL* ssl) : ssl_(ssl) {}
  ~TlsStream() override {
    SSL_shutdown(ssl_);
    SSL_free(ssl_);
  }
  long read_some(char* buf, std::size_t len) override {
    std::size_t got = 0;
    if (SSL_read_ex(ssl_, buf, len, &got) == 1) return static_cast<long>(got);
    const int err = SSL_get_error(ssl_, 0);
    // A peer's close_notify ends the data cleanly and reads as 0; any other failure, a connection
    // cut without it included, reads as -1.
    return err == SSL_ERROR_ZERO_RETURN ? 0 : -1;
  }
  bool write_all(std::string_view bytes) override {
    while (!bytes.empty()) {
      std::size_t sent = 0;
      if (SSL_write_ex(ssl_, bytes.data(), bytes.size(), &sent) != 1) return false;
      bytes.remove_prefix(sent);
    }
    return true;
  }

 private:
  SSL* ssl_;
};

}  // namespace

std::filesystem::path test_pki_dir() {
  return std::filesystem::path(QFH_TEST_PKI_DIR);
}

StreamFactory tls_stream_factory(const std::filesystem::path& cert_file, const std::filesystem::path& key_file) {
  // OpenSSL writes with plain write(): a peer gone mid-reply must not raise SIGPIPE.
  ::signal(SIGPIPE, SIG_IGN);
  CtxPtr ctx(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
  if (!ctx || SSL_CTX_use_certificate_chain_file(ctx.get(), cert_file.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx.get(), key_file.c_str(), SSL_FILETYPE_PEM) != 1)
    throw std::runtime_error("tls stream: cannot load " + cert_file.string());
  return [ctx](int fd) -> std::unique_ptr<Stream> {
    SSL* ssl = SSL_new(ctx.get());
    if (ssl == nullptr) return nullptr;
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) != 1) {
      SSL_free(ssl);
      // OpenSSL's error queue belongs to the thread, so a leftover entry could make SSL_get_error
      // misjudge a later session on it.
      ERR_clear_error();
      return nullptr;
    }
    return std::make_unique<TlsStream>(ssl);
  };
}

StreamFactory test_tls_stream_factory() {
  return tls_stream_factory(test_pki_dir() / "server.pem", test_pki_dir() / "server.key");
}

}  // namespace qfh::test
