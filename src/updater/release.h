#pragma once
// Where releases come from: the manifest URL, the URL policy every updater URL
// must pass, and the transport through which the updater makes its two requests.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace qfh {

inline constexpr std::string_view kManifestPath = "/worker-release/v1/manifests/framehopper/windows/x64/current";
inline constexpr std::string_view kReleasePathPrefix = "/worker-release/";
inline constexpr std::uint64_t kPackageSizeLimit = 536'870'912;
inline constexpr std::uint64_t kManifestBodyLimit = 1'048'576;
inline constexpr int kManifestTimeoutSecs = 20;
inline constexpr int kPackageTimeoutSecs = 120;
inline constexpr std::string_view kUrlForbidden = "UPDATE_URL_FORBIDDEN";
inline constexpr std::string_view kUpdatePackageTooLarge = "UPDATE_PACKAGE_TOO_LARGE";
inline constexpr std::string_view kManifestUnavailable = "manifest_unavailable";

// The release origin followed by the manifest path.
std::string release_manifest_url();

// The maker's API host, then the release host.
std::vector<std::string> allowed_release_hosts();

// The URL as it will be requested when it passes the policy; nullopt otherwise.
// Fail-closed before parsing: bytes outside 0x21-0x7E, a backslash, "@" or "%" in
// the authority, and "%2e" in the path are refused.
std::optional<std::string> normalized_release_url(std::string_view url);
bool release_url_allowed(std::string_view url);

// Receives package bytes in order; false stops the transfer.
using PackageSink = std::function<Status(std::string_view chunk)>;

class ReleaseTransport {
 public:
  virtual ~ReleaseTransport() = default;
  // The body of a 2xx answer; "manifest_unavailable" for any other status.
  virtual Result<std::string> fetch_manifest_text(std::string_view url) = 0;
  // The bytes from `offset` on, handed to `sink` as they arrive. "artifact_unavailable"
  // for a status outside 2xx; "UPDATE_PACKAGE_TOO_LARGE" once offset plus the bytes
  // received pass kPackageSizeLimit (nothing past the limit reaches the sink); a
  // sink's error ends the transfer with that error.
  virtual Status fetch_package_bytes(std::string_view url, std::uint64_t offset, const PackageSink& sink) = 0;
};

// The transport over the shared HTTP client: one GET per operation, no redirect
// followed, no header but Range, the whole-request time-out given.
class HttpReleaseTransport : public ReleaseTransport {
 public:
  explicit HttpReleaseTransport(int timeout_secs) : timeout_secs_(timeout_secs) {}
  Result<std::string> fetch_manifest_text(std::string_view url) override;
  Status fetch_package_bytes(std::string_view url, std::uint64_t offset, const PackageSink& sink) override;

 private:
  int timeout_secs_;
};

}  // namespace qfh
