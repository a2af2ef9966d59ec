#pragma once
// The worker-API client: origin, path policy, the node's common headers, the one
// request builder every worker-API call starts from, and the JSON POST.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "core/http.h"
#include "core/state_files.h"

namespace qfh {

using json = nlohmann::json;

inline constexpr std::string_view kWorkerImplementation = "quibb-framehopper";
inline constexpr std::string_view kWorkerVersion = "0.1.14";
inline constexpr std::string_view kWorkerRenderer = "blender";
inline constexpr std::string_view kWorkerPathPrefix = "/node/v1/worker/";
// The cap on a JSON reply body the node reads; past it the request fails with
// kReplyTooLarge.
inline constexpr std::uint64_t kMaxJsonReplyBytes = 1024 * 1024;
// is_forbidden_api_path refused the path.
inline constexpr std::string_view kPathForbidden = "path_forbidden";

struct ApiResponse {
  std::uint16_t status = 0;
  json json_body;       // parsed body, or {"raw_len": n} when it is not JSON
  std::string body;     // raw bytes as received
};

struct WorkerAuth {
  std::string token;
  std::string worker_id;
  std::string gpu_uuid;
};

// QUIBB_API_BASE (trimmed, trailing "/" removed) when non-empty, else the built-in origin.
std::string api_base_url();
// True for a text holding a deny-list entry (ignoring letter case) or a "." or ".."
// path segment, raw or percent-encoded in any letter case.
bool is_forbidden_api_path(std::string_view path_or_url);
WorkerAuth worker_auth_from_identity(const json& identity);
// The common headers in their fixed order (x-quibb-gpu-uuid only when known). With a
// benchmark session's headers, those follow the version in place of the worker id
// and the renderer.
HeaderList worker_headers(const json& identity, const std::optional<HeaderList>& session = std::nullopt);
json raw_len_body(std::uint64_t byte_count);

// What differs between the worker-API requests (HttpRequest tells what each does).
struct WorkerRequestSpec {
  std::string method = "POST";
  int timeout_secs = 30;
  std::uint64_t reply_cap = kMaxJsonReplyBytes;  // 0: none
  bool keep_status_over_cap = false;
  std::optional<HeaderList> session_headers = std::nullopt;  // see worker_headers
};

// A request to `path` of the worker API: the origin's URL, the identity's headers
// and the method, time-out and reply cap of `spec`; the caller adds its own headers
// and body. The path policy is judged here, before anything is built:
// "path_forbidden" (is_forbidden_api_path), then "path_not_allowlisted" (not under
// kWorkerPathPrefix).
Result<HttpRequest> worker_request(const json& identity, std::string_view path,
                                   const WorkerRequestSpec& spec);

// The body as one JSON value (parse_json_text); nullopt when it is not JSON, starts
// with a byte-order mark or nests deeper than kMaxJsonDepth. The depth is checked
// before any value is built, so junk costs no memory.
std::optional<json> parse_response_json(std::string_view body);

// The reply body is capped at kMaxJsonReplyBytes; a longer one fails the request with
// kReplyTooLarge.
Result<ApiResponse> post_worker_api(const json& identity, std::string_view path,
                                    const std::optional<json>& body, const HeaderList& extra_headers,
                                    int timeout_secs);
// As above; `answered_status` is set to the answer's status whenever one arrived, also
// when the request then fails with kReplyTooLarge (0 when no answer came). `on_sent`
// as HttpRequest::on_sent.
Result<ApiResponse> post_worker_api(const json& identity, std::string_view path,
                                    const std::optional<json>& body, const HeaderList& extra_headers,
                                    int timeout_secs, std::uint16_t& answered_status,
                                    const std::function<void()>& on_sent = {});

Result<ApiResponse> post_worker_api_with_identity(const AppDataDirFn& shell_app_data_dir,
                                                  std::string_view path, const std::optional<json>& body,
                                                  const HeaderList& extra_headers);
// As above, with the answer's status as post_worker_api gives it.
Result<ApiResponse> post_worker_api_with_identity(const AppDataDirFn& shell_app_data_dir,
                                                  std::string_view path, const std::optional<json>& body,
                                                  const HeaderList& extra_headers, std::uint16_t& answered_status,
                                                  const std::function<void()>& on_sent = {});

}  // namespace qfh
