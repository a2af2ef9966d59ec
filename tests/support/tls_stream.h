#pragma once
// A TLS server stream for the service double (OpenSSL), with the test PKI's paths.

#include <filesystem>

#include "support/service_double.h"

namespace qfh::test {

// The test PKI the build made (root CA, TLS leaf for the dev hosts, signing leaves).
std::filesystem::path test_pki_dir();

// Handshakes as a server with this certificate chain and key on every accepted
// socket; a failed handshake drops the connection.
StreamFactory tls_stream_factory(const std::filesystem::path& cert_file, const std::filesystem::path& key_file);

// The leaf for "release.quibb.test" and 127.0.0.1.
StreamFactory test_tls_stream_factory();

}  // namespace qfh::test
