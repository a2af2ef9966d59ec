/*
 * Builds and sends the node's authenticated requests to the worker API. worker_request judges the
 * path, then joins it to the origin and adds the identity's headers; post_worker_api adds the
 * caller's headers and the JSON body, checks origin and header values, sends, and turns the answer
 * into an ApiResponse. post_worker_api_with_identity first finds the data directory and the paired
 * identity, then takes the same route. Failures before or during sending come back as errors,
 * while an HTTP error status is still a successful Result, so callers must look at the status.
 */
#include "core/worker_api.h"

#include <algorithm>
#include <array>

#include "base/json_members.h"
#include "base/json_text.h"
#include "base/text.h"
#include "build_settings.h"
#include "platform/platform.h"

namespace qfh {

namespace {

// Matched as substrings anywhere in the lowered text, so an entry must be written in lower case or
// it can never match. "/credit" also refuses "/credits" and "/node/v1/worker/credit".
constexpr std::array<std::string_view, 8> kDeniedFragments = {
    "/node/v1/heartbeat",
    "/node/v1/lease/next",
    "/node/v1/receipt/probe",
    "/node/v1/framehopper/",
    "/wallet/",
    "/credit",
    "/debit",
    "127.0.0.1:19101",
};

constexpr int kIdentityPostTimeoutSecs = 30;

// A "." or ".." segment before the query or fragment, with "%2e" in any letter case
// counted as a dot: a server or HTTP stack that resolves it would send the request
// elsewhere than the path judged here.
bool has_dot_segment(std::string_view path_or_url) {
  // Dots after the first "?" or "#" do not count: "/a?next=../b" has no dot segment.
  const std::string_view path = path_or_url.substr(0, path_or_url.find_first_of("?#"));
  std::size_t start = 0;
  // The bound is inclusive so that a last segment, even an empty one after a closing "/", gets its
  // turn; `end` is then the path's size and the next `start` passes it.
  while (start <= path.size()) {
    const std::size_t end = std::min(path.find('/', start), path.size());
    std::string_view segment = path.substr(start, end - start);
    // Counts leading dots, raw or encoded, and stops at anything else. "%2E." is used up with two
    // dots and is refused; "..." is used up with three and passes, as does ".x", which leaves "x"
    // over.
    std::size_t dots = 0;
    while (!segment.empty()) {
      if (segment.front() == '.') {
        segment.remove_prefix(1);
      } else if (segment.size() >= 3 && segment[0] == '%' && segment[1] == '2' && (segment[2] | 0x20) == 'e') {
        segment.remove_prefix(3);
      } else {
        break;
      }
      ++dots;
    }
    if (segment.empty() && (dots == 1 || dots == 2)) return true;
    start = end + 1;
  }
  return false;
}

}  // namespace

std::optional<json> parse_response_json(std::string_view body) {
  auto value = parse_json_text(body);
  if (!value) return std::nullopt;
  return std::move(*value);
}

std::string api_base_url() {
  if (auto value = platform::env_utf8("QUIBB_API_BASE")) {
    // Closing slashes are dropped because worker paths bring their own leading "/". A value of
    // only blanks or slashes ends empty here and falls back to the built-in origin.
    std::string origin = trim_unicode(*value);
    while (!origin.empty() && origin.back() == '/') origin.pop_back();
    if (!origin.empty()) return origin;
  }
  return std::string(build::kApiOrigin);
}

bool is_forbidden_api_path(std::string_view path_or_url) {
  if (has_dot_segment(path_or_url)) return true;
  const std::string lowered = lower_unicode(path_or_url);
  for (std::string_view fragment : kDeniedFragments)
    if (contains(lowered, fragment)) return true;
  return false;
}

WorkerAuth worker_auth_from_identity(const json& identity) {
  return WorkerAuth{
      .token = json_member_text(identity, "token"),
      .worker_id = json_member_text(identity, "worker_id"),
      .gpu_uuid = json_member_text(identity, "gpu_uuid"),
  };
}

HeaderList worker_headers(const json& identity, const std::optional<HeaderList>& session) {
  const WorkerAuth auth = worker_auth_from_identity(identity);
  HeaderList headers = {{"authorization", "Bearer " + auth.token}};
  // Presence decides, not content: an empty session list still leaves out the worker id and the
  // renderer.
  if (!session) headers.emplace_back("x-quibb-worker-id", auth.worker_id);
  headers.emplace_back("x-quibb-worker-implementation", std::string(kWorkerImplementation));
  headers.emplace_back("x-quibb-worker-version", std::string(kWorkerVersion));
  if (session)
    headers.insert(headers.end(), session->begin(), session->end());
  else
    headers.emplace_back("x-quibb-renderer", std::string(kWorkerRenderer));
  if (!auth.gpu_uuid.empty()) headers.emplace_back("x-quibb-gpu-uuid", auth.gpu_uuid);
  return headers;
}

Result<HttpRequest> worker_request(const json& identity, std::string_view path,
                                   const WorkerRequestSpec& spec) {
  // The deny-list goes first, so "/wallet/x" reports path_forbidden although it also lies outside
  // the prefix. The prefix alone would not do: "/node/v1/worker/../lease/next" starts with it. The
  // prefix test minds letter case, so "/Node/v1/worker/x" is refused as well.
  if (is_forbidden_api_path(path)) return fail(std::string(kPathForbidden));
  if (!starts_with(path, kWorkerPathPrefix)) return fail("path_not_allowlisted");
  HttpRequest request;
  request.method = spec.method;
  request.url = api_base_url() + std::string(path);
  request.headers = worker_headers(identity, spec.session_headers);
  request.timeout_secs = spec.timeout_secs;
  request.max_body_bytes = spec.reply_cap;
  request.keep_status_over_cap = spec.keep_status_over_cap;
  return request;
}

json raw_len_body(std::uint64_t byte_count) {
  return json{{"raw_len", byte_count}};
}

Result<ApiResponse> post_worker_api(const json& identity, std::string_view path,
                                    const std::optional<json>& body, const HeaderList& extra_headers,
                                    int timeout_secs) {
  std::uint16_t answered_status = 0;
  return post_worker_api(identity, path, body, extra_headers, timeout_secs, answered_status);
}

Result<ApiResponse> post_worker_api(const json& identity, std::string_view path,
                                    const std::optional<json>& body, const HeaderList& extra_headers,
                                    int timeout_secs, std::uint16_t& answered_status,
                                    const std::function<void()>& on_sent) {
  // Cleared before the first early return, so a caller reusing its variable never takes an earlier
  // answer's status for this one's.
  answered_status = 0;
  auto built = worker_request(
      identity, path,
      {.timeout_secs = timeout_secs, .reply_cap = kMaxJsonReplyBytes, .keep_status_over_cap = true});
  if (!built) return std::unexpected(built.error());
  HttpRequest& request = *built;
  // Judged on the finished URL and before sending, so a refused origin is never sent the bearer
  // token.
  if (auto ok = check_origin_secure(request.url); !ok) return std::unexpected(ok.error());

  // The caller's headers join before check_header_values, which therefore sees them along with the
  // identity's and content-type.
  request.headers.insert(request.headers.end(), extra_headers.begin(), extra_headers.end());
  if (body) {
    try {
      // dump() throws on text that is not valid UTF-8; the catch turns that into an ordinary error
      // with nothing sent.
      request.body = body->dump();  // keys sorted, no white space
    } catch (const json::exception& e) {
      return fail(json_error_text(e));
    }
    request.headers.emplace_back("content-type", "application/json");
  }
  if (auto ok = check_header_values(request.headers); !ok) return std::unexpected(ok.error());
  request.on_sent = on_sent;

  auto answer = http_send(request);
  if (!answer) return std::unexpected(answer.error());
  // Stored before the size test: a 200 with a body over the cap fails with kReplyTooLarge, yet the
  // caller still learns 200.
  answered_status = answer->status;
  if (answer->body_over_cap) return fail(std::string(kReplyTooLarge));

  ApiResponse response;
  response.status = answer->status;
  auto parsed = parse_response_json(answer->body);
  // Must come before the body is moved out below, since both the parsing and the raw_len count
  // read it.
  response.json_body = parsed ? std::move(*parsed) : raw_len_body(answer->body.size());
  response.body = std::move(answer->body);
  return response;
}

Result<ApiResponse> post_worker_api_with_identity(const AppDataDirFn& shell_app_data_dir,
                                                  std::string_view path, const std::optional<json>& body,
                                                  const HeaderList& extra_headers) {
  std::uint16_t answered_status = 0;
  return post_worker_api_with_identity(shell_app_data_dir, path, body, extra_headers, answered_status);
}

Result<ApiResponse> post_worker_api_with_identity(const AppDataDirFn& shell_app_data_dir,
                                                  std::string_view path, const std::optional<json>& body,
                                                  const HeaderList& extra_headers, std::uint16_t& answered_status,
                                                  const std::function<void()>& on_sent) {
  // Cleared here too, because a missing data directory or identity returns before post_worker_api
  // can do it.
  answered_status = 0;
  auto data_dir = resolve_data_dir(shell_app_data_dir);
  if (!data_dir) return std::unexpected(data_dir.error());
  auto identity = read_paired_identity(*data_dir);
  if (!identity) return std::unexpected(identity.error());
  return post_worker_api(*identity, path, body, extra_headers, kIdentityPostTimeoutSecs, answered_status,
                         on_sent);
}

}  // namespace qfh
