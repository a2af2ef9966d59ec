#pragma once
// One HTTP exchange over libcurl: a fresh easy handle per request, a whole-request
// time-out, checked header values and origins.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.h"

namespace qfh {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method = "POST";
  std::string url;
  HeaderList headers;                 // sent in this order, duplicates kept
  std::optional<std::string> body;    // no body: no content and no content-type
  int timeout_secs = 30;              // whole request: connect, send, wait, read
  bool follow_redirects = false;      // only ever to https
  std::uint64_t max_body_bytes = 0;   // 0: no cap
};

struct HttpResponse {
  std::uint16_t status = 0;
  HeaderList headers;                 // response headers in arrival order, names lower-cased
  std::string body;
};

// "header_value_invalid" when a header name or value holds CR, LF, NUL or another control byte.
Status check_header_values(const HeaderList& headers);

// "api_origin_insecure" unless the URL is https, or http to a loopback host.
Status check_origin_secure(std::string_view url);

Result<HttpResponse> http_send(const HttpRequest& request);

// Streams the response body to `sink` in chunks; returns status and headers.
// A sink returning false aborts the transfer with "download_aborted".
using BodySink = std::function<bool(std::string_view chunk)>;
Result<HttpResponse> http_send_streaming(const HttpRequest& request, const BodySink& sink);

}  // namespace qfh
