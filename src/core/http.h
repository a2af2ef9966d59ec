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

#include "base/result.h"

namespace qfh {

// The request's codes that callers read: an insecure origin (check_origin_secure), a
// reply body past its cap, and a time-out before the answer's status arrived.
inline constexpr std::string_view kOriginInsecure = "api_origin_insecure";
inline constexpr std::string_view kReplyTooLarge = "response_body_too_large";
inline constexpr std::string_view kTimeoutBeforeAnswer = "timeout_before_answer";

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// One part of a multipart form ("form-data; name=...; filename=...").
struct HttpFormPart {
  std::string name;
  std::string file_name;
  std::string content_type;
};

// A request body streamed from an open file in bounded chunks: `size` bytes from
// `offset` of the descriptor (which the caller keeps open and closes). Raw, or as
// the one part of a multipart form; a form gets libcurl's multipart content type.
struct HttpBodyFile {
  int fd = -1;
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
  std::optional<HttpFormPart> form;
};

struct HttpRequest {
  std::string method = "POST";
  std::string url;
  HeaderList headers;                // sent in this order, duplicates kept
  std::optional<std::string> body;   // no body: no content and no content-type
  std::optional<HttpBodyFile> body_file;  // instead of `body`
  int timeout_secs = 30;             // whole request: connect, send, wait, read
  bool follow_redirects = false;     // only ever to https
  std::uint64_t max_body_bytes = 0;  // 0: no cap
  // A body beyond `max_body_bytes` ends the transfer, but the answer is returned with
  // its status and headers, its body dropped and `body_over_cap` set, instead of failing.
  bool keep_status_over_cap = false;
  // Told once, as soon as the whole request, its body included, has gone out (a request
  // without a body: once an answer came); never when it did not get that far, nor when
  // an answer came while part of the body was still unsent.
  std::function<void()> on_sent;
};

struct HttpResponse {
  std::uint16_t status = 0;
  HeaderList headers;  // response headers in arrival order, names lower-cased
  std::string body;
  bool body_over_cap = false;  // see HttpRequest::keep_status_over_cap
};

// "header_value_invalid" when a header value holds CR, LF, NUL or another control byte,
// or a name is not an HTTP token (empty, or holding a control byte, blank, ":" or ";").
Status check_header_values(const HeaderList& headers);

// "api_origin_insecure" unless the URL is https, or http to a loopback host.
Status check_origin_secure(std::string_view url);

// One request and its whole answer; the URL's path is sent exactly as given (dot
// segments are not resolved). A request carrying an authorization header must
// pass `check_origin_secure` and never follows a redirect; any other follows redirects
// only when asked, and then only to https.
Result<HttpResponse> http_send(const HttpRequest& request);

// Streams the body of a 2xx answer to `sink` in bounded chunks; the body of any other
// answer is kept in `body`. Returns status and headers. A sink returning false aborts
// the transfer with "download_aborted"; a body beyond `max_body_bytes` (declared or
// received) ends it with "response_body_too_large", after `on_head` below has seen the
// answer's status. Range and other request headers
// go in `headers`.
using BodySink = std::function<bool(std::string_view chunk)>;
Result<HttpResponse> http_send_streaming(const HttpRequest& request, const BodySink& sink);

// The head of the final answer (not an interim 1xx, not a followed redirect).
struct HttpHead {
  std::uint16_t status = 0;
  const HeaderList* headers = nullptr;           // names lower-cased
  std::optional<std::uint64_t> declared_length;  // when the answer gave one
};
using HeadFn = std::function<bool(const HttpHead& head)>;

// As above, and `on_head` is called once, when the final answer's headers have
// arrived and before any of its body is handed over; returning false aborts the
// transfer with "download_aborted". A time-out before any status arrived is
// "timeout_before_answer". Content encodings are never decoded.
Result<HttpResponse> http_send_streaming(const HttpRequest& request, const BodySink& sink,
                                         const HeadFn& on_head);

}  // namespace qfh
