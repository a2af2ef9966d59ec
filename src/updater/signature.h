#pragma once
// Package verification: the installer's digest, its Authenticode signature read
// through PowerShell, the signer, and the release slot's file names.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "updater/manifest.h"

namespace qfh {

inline constexpr std::string_view kUpdateHashMismatch = "UPDATE_HASH_MISMATCH";
inline constexpr int kSignatureQueryTimeoutSecs = 30;

// The one-line script handed to PowerShell (364 characters).
extern const std::string_view kAuthenticodeQueryScript;

struct SignerInfo {
  std::string subject;
  bool valid = false;
  bool timestamped = false;
};

class SignatureVerifier {
 public:
  virtual ~SignatureVerifier() = default;
  virtual Result<SignerInfo> verify(const std::filesystem::path& file) = 0;
};

// The production verifier: query_authenticode_signature.
class PowerShellSignatureVerifier : public SignatureVerifier {
 public:
  Result<SignerInfo> verify(const std::filesystem::path& file) override;
};

// The eight arguments of the query.
const std::vector<std::string>& authenticode_query_args();

// One PowerShell run (at most 30 s) with QUIBB_AUTH_PATH set to the file; a
// SignerInfo only for status "Valid", else "UPDATE_SIGNATURE_INVALID".
Result<SignerInfo> query_authenticode_signature(const std::filesystem::path& file);

// The normalised (upper-case) common name of a subject or publisher text.
std::string signer_common_name(std::string_view subject);
bool signer_matches(std::string_view a, std::string_view b);

// The running program bears a valid, time-stamped signature of the maker.
bool running_build_signed();
bool running_build_signed(SignatureVerifier& verifier);

// A secret-bearing file name anywhere below the folder (links never entered).
bool staging_holds_secrets(const std::filesystem::path& folder);

// Digest, then signature and signer, then the slot scan.
Status verify_update_package(const std::filesystem::path& package, const ReleaseManifest& manifest,
                             SignatureVerifier& verifier);

}  // namespace qfh
