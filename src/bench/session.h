#pragma once
// The benchmark's two exchanges with the worker API: the session it opens and the
// bundle it uploads into it, and the verdict that turns the upload's answer into
// the run's reply (binding the qualification and publishing the capability).

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "bench/gates.h"
#include "core/http.h"
#include "core/result.h"

namespace qfh {

using json = nlohmann::json;

inline constexpr std::string_view kBenchSessionsPath = "/node/v1/worker/benchmark-sessions";
inline constexpr std::string_view kBenchSubmissionsPath = "/node/v1/worker/benchmark-submissions";
inline constexpr int kBenchSessionTimeoutSecs = 30;
inline constexpr int kBenchUploadTimeoutSecs = 300;
// The most of an upload answer that is read.
inline constexpr std::uint64_t kBenchUploadReplyMaxBytes = 1024 * 1024;

struct BenchSession {
  std::string benchmark_session_id;
  std::string challenge;
  std::string contract_hash;
  std::string runtime_hash;
};

// The session's checks over a session answer (status and body) for the context. Pure.
BenchStep<BenchSession> bench_session_from_reply(const BenchContext& context, std::uint16_t status,
                                                 const json& body);
BenchStep<BenchSession> open_bench_session(const BenchContext& context);

// The upload's headers in their fixed order. Pure.
HeaderList bench_upload_headers(const json& identity, const std::string& session_id, const std::string& challenge);

using BenchUpload = std::pair<std::uint16_t, json>;
// Posts the bundle as the one form part "file". Errors: "path_forbidden", the
// client's text, "bench_bundle_open:<OS text>" (also for a link or a file that is
// not regular), the transport's text.
Result<BenchUpload> upload_bench_submission(const json& identity, const std::string& bundle_windows_path,
                                            const std::string& session_id, const std::string& challenge);

// The run's reply from the upload's outcome; an error text only when the identity
// cannot be read back after a qualification.
Result<json> judge_bench_submission(const BenchContext& context, const BenchSession& session,
                                    const std::string& stamp, const std::string& bundle_windows_path,
                                    const Result<BenchUpload>& upload);

}  // namespace qfh
