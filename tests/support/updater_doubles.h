/*
 * Lets updater code run without a network, real signatures or a started installer. A test fills
 * the public fields first to choose the answers, passes the doubles in through their interfaces,
 * then reads the recorded calls. Calls are recorded before a failure is returned, so failed
 * attempts count as well.
 */
#pragma once
// Doubles of the updater's three edges: an in-memory release transport, a table
// signature verifier and a recording installer launcher.

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "updater/apply.h"
#include "updater/release.h"
#include "updater/signature.h"

namespace qfh::test {

class MemoryReleaseTransport : public ReleaseTransport {
 public:
  struct PackageCall {
    std::string url;
    std::uint64_t offset = 0;
  };

  std::optional<std::string> manifest_body;  // nullopt: the fetch fails
  std::string manifest_error = "manifest_unavailable";
  std::string package;                       // the whole installer
  bool honour_range = true;                  // false: the whole file whatever the offset
  std::optional<std::string> package_error;  // e.g. "artifact_unavailable"
  std::optional<std::size_t> cut_after;      // bytes delivered before the transfer fails
  // Must stay above zero, or the send loop would make no progress.
  std::size_t chunk_bytes = 64 * 1024;

  std::vector<std::string> manifest_urls;
  std::vector<PackageCall> package_calls;

  Result<std::string> fetch_manifest_text(std::string_view url) override {
    manifest_urls.emplace_back(url);
    if (!manifest_body) return fail(manifest_error);
    return *manifest_body;
  }

  Status fetch_package_bytes(std::string_view url, std::uint64_t offset, const PackageSink& sink) override {
    package_calls.push_back({std::string(url), offset});
    if (package_error) return fail(*package_error);
    std::string_view body = package;
    // An offset at or past the end leaves an empty body, so the sink is not called.
    if (honour_range) body = offset < body.size() ? body.substr(offset) : std::string_view();
    const std::uint64_t room = offset >= kPackageSizeLimit ? 0 : kPackageSizeLimit - offset;
    std::uint64_t sent = 0;
    while (!body.empty()) {
      // With 100 bytes in chunks of 40 and cut_after 50, the sink gets 40, then 10, and the next
      // pass fails here.
      if (cut_after && sent >= *cut_after) return fail("transfer closed with outstanding read data remaining");
      std::size_t n = std::min(chunk_bytes, body.size());
      if (cut_after) n = std::min<std::size_t>(n, *cut_after - sent);
      // `sent` cannot exceed `room`, since this check precedes each addition, so the subtraction
      // does not wrap.
      if (n > room - sent) return fail("UPDATE_PACKAGE_TOO_LARGE");
      if (Status ok = sink(body.substr(0, n)); !ok) return ok;
      sent += n;
      body.remove_prefix(n);
    }
    // Catches a body that ran out exactly at the cut: from offset 60 of 100 bytes with cut_after
    // 40, all 40 arrive and the transfer still fails.
    if (cut_after && sent >= *cut_after && sent < package.size()) return fail("transfer closed");
    return {};
  }
};

// Answers by file name; an unknown file gets `fallback`.
class TableSignatureVerifier : public SignatureVerifier {
 public:
  // Keyed by the last path component, so equal names in different folders share an answer.
  std::map<std::string, Result<SignerInfo>> by_name;
  Result<SignerInfo> fallback = SignerInfo{"CN=Quibb Test Publisher, O=Quibb Test, C=XX", true, true};
  std::vector<std::filesystem::path> asked;

  Result<SignerInfo> verify(const std::filesystem::path& file) override {
    asked.push_back(file);
    const auto it = by_name.find(file.filename().string());
    return it != by_name.end() ? it->second : fallback;
  }
};

class RecordingLauncher : public InstallerLauncher {
 public:
  struct Launch {
    std::filesystem::path installer;
    std::vector<std::string> args;
  };
  std::vector<Launch> launches;
  std::optional<std::string> error;

  Status launch_installer(const std::filesystem::path& installer, const std::vector<std::string>& args) override {
    launches.push_back({installer, args});
    if (error) return fail(*error);
    return {};
  }
};

}  // namespace qfh::test
