/*
 * Builds the release URLs and fetches the manifest text and the package bytes over HTTP. Both
 * fetches pass the caller's URL through normalized_release_url and request its result, not the
 * text they were given, so a refused URL ends in kUrlForbidden before a request is made. The
 * policy tests the text as written first and then the parts libcurl parses from it, and a URL has
 * to satisfy both. Package bytes go from the HTTP callback to the caller's sink, with the size
 * limit counted in between.
 */
#include "updater/release.h"

#include <curl/curl.h>

#include <memory>

#include "base/text.h"
#include "build_settings.h"
#include "core/http.h"

namespace qfh {

namespace {

using UrlHandle = std::unique_ptr<CURLU, decltype(&curl_url_cleanup)>;

// A part the URL does not have and a failed read both give nullopt, which is how the policy tells
// that no user or password is present. The text is copied before curl_free releases libcurl's
// buffer.
std::optional<std::string> url_part(CURLU* url, CURLUPart which) {
  char* value = nullptr;
  if (curl_url_get(url, which, &value, 0) != CURLUE_OK || value == nullptr) return std::nullopt;
  std::string out(value);
  curl_free(value);
  return out;
}

// The host of an origin text "scheme://host[:port]".
std::string origin_host(std::string_view origin) {
  UrlHandle url(curl_url(), curl_url_cleanup);
  if (!url) return {};
  const std::string text(origin);
  if (curl_url_set(url.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) return {};
  return ascii_lower(url_part(url.get(), CURLUPART_HOST).value_or(""));
}

}  // namespace

std::string release_manifest_url() {
  return std::string(build::kReleaseOrigin) + std::string(kManifestPath);
}

std::vector<std::string> allowed_release_hosts() {
  return {origin_host(build::kApiOrigin), origin_host(build::kReleaseOrigin)};
}

std::optional<std::string> normalized_release_url(std::string_view text) {
  for (unsigned char c : text)
    if (c < 0x21 || c > 0x7e || c == '\\') return std::nullopt;

  // The authority as written: after "scheme://", up to the first "/", "?" or "#".
  const auto colon = text.find(':');
  if (colon == std::string_view::npos || text.substr(colon, 3) != "://") return std::nullopt;
  const std::string_view rest = text.substr(colon + 3);
  const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (authority.find_first_of("@%") != std::string_view::npos) return std::nullopt;
  // The path is cut from the raw text because a parser may resolve dot segments, encoded ones
  // included. "/worker-release/%2E%2e/x" is refused here, while its dots can still be seen.
  const std::string_view after_authority = rest.substr(authority.size());
  const std::string_view raw_path = after_authority.substr(0, after_authority.find_first_of("?#"));
  if (contains(ascii_lower(raw_path), "%2e")) return std::nullopt;

  UrlHandle url(curl_url(), curl_url_cleanup);
  if (!url) return std::nullopt;
  const std::string owned(text);
  if (curl_url_set(url.get(), CURLUPART_URL, owned.c_str(), 0) != CURLUE_OK) return std::nullopt;

  if (url_part(url.get(), CURLUPART_USER) || url_part(url.get(), CURLUPART_PASSWORD)) return std::nullopt;
  if (ascii_lower(url_part(url.get(), CURLUPART_SCHEME).value_or("")) != "https") return std::nullopt;
  const std::string host = ascii_lower(url_part(url.get(), CURLUPART_HOST).value_or(""));
  bool host_ok = false;
  // An origin that cannot be parsed leaves an empty entry in the list. Skipping it keeps a URL
  // whose own host came out empty from matching.
  for (const std::string& allowed : allowed_release_hosts())
    if (!allowed.empty() && host == allowed) host_ok = true;
  if (!host_ok) return std::nullopt;

  const std::string path = url_part(url.get(), CURLUPART_PATH).value_or("");
  // The prefix ends in a slash, so "/worker-releases/x" does not pass as a path below it.
  if (path.size() < kReleasePathPrefix.size() || !path.starts_with(kReleasePathPrefix)) return std::nullopt;
  if (contains(path, "..") || contains(path, "\\")) return std::nullopt;

  // Scheme and host are written back in the lower-case form that was compared, so the URL
  // requested carries exactly the host that passed.
  if (curl_url_set(url.get(), CURLUPART_SCHEME, "https", 0) != CURLUE_OK ||
      curl_url_set(url.get(), CURLUPART_HOST, host.c_str(), 0) != CURLUE_OK)
    return std::nullopt;
  return url_part(url.get(), CURLUPART_URL);
}

bool release_url_allowed(std::string_view url) {
  return normalized_release_url(url).has_value();
}

Result<std::string> HttpReleaseTransport::fetch_manifest_text(std::string_view url) {
  const std::optional<std::string> target = normalized_release_url(url);
  if (!target) return fail(std::string(kUrlForbidden));
  HttpRequest request;
  request.method = "GET";
  request.url = *target;
  request.timeout_secs = timeout_secs_;
  request.max_body_bytes = kManifestBodyLimit;
  auto response = http_send(request);
  if (!response) return fail(response.error());
  if (response->status < 200 || response->status > 299) return fail(std::string(kManifestUnavailable));
  return std::move(response->body);
}

Status HttpReleaseTransport::fetch_package_bytes(std::string_view url, std::uint64_t offset,
                                                 const PackageSink& sink) {
  const std::optional<std::string> target = normalized_release_url(url);
  if (!target) return fail(std::string(kUrlForbidden));
  HttpRequest request;
  request.method = "GET";
  request.url = *target;
  request.timeout_secs = timeout_secs_;
  // An offset of 1000 asks for "bytes=1000-"; an offset of 0 sends no Range header.
  if (offset > 0) request.headers.emplace_back("Range", "bytes=" + std::to_string(offset) + "-");

  // Testing the offset first keeps the unsigned subtraction from wrapping. An offset of
  // 536,870,000 leaves room for 912 bytes, and one at or past the limit leaves 0, so the first
  // non-empty chunk is refused.
  const std::uint64_t room = offset >= kPackageSizeLimit ? 0 : kPackageSizeLimit - offset;
  std::uint64_t received = 0;
  bool unavailable = false;
  bool too_large = false;
  std::optional<std::string> sink_error;
  const HeadFn on_head = [&](const HttpHead& head) {
    if (head.status < 200 || head.status > 299) {
      unavailable = true;  // its body is never read
      return false;
    }
    return true;
  };
  const BodySink body = [&](std::string_view chunk) {
    // received never exceeds room, so this subtraction cannot wrap either. With room 912 and 900
    // received, a chunk of 13 is refused whole before the sink sees it.
    if (chunk.size() > room - received) {
      too_large = true;
      return false;
    }
    received += chunk.size();
    if (Status written = sink(chunk); !written) {
      sink_error = written.error();
      return false;
    }
    return true;
  };
  auto response = http_send_streaming(request, body, on_head);
  // The callbacks can only answer false, so their reasons are kept in these variables. They are
  // read before the client's own result, so that a transfer stopped here reports its specific code
  // whatever the client returns for it.
  if (unavailable) return fail("artifact_unavailable");
  if (too_large) return fail(std::string(kUpdatePackageTooLarge));
  if (sink_error) return fail(*sink_error);
  if (!response) return fail(response.error());
  if (response->status < 200 || response->status > 299) return fail("artifact_unavailable");
  return {};
}

}  // namespace qfh
