#pragma once
// The completion of a rendered job: the artifact posted under the lease, and the
// answer classified as "complete", "complete_rejected" or "complete_ambiguous".

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "core/http.h"
#include "core/state_files.h"
#include "worker/artifact.h"

namespace qfh {

using json = nlohmann::json;

inline constexpr int kCompletionTimeoutSecs = 600;
// The longest completion answer read: 16 MiB.
inline constexpr std::uint64_t kCompletionReplyLimitBytes = 16 * 1024 * 1024;

// One POST of a zip body (an artifact held open is read from its descriptor):
// worker headers, content-type application/zip, then `extra_headers`. The status and
// the answer parsed ({} when it is not JSON or over 16 MiB), or worker_request's
// path refusal, the client's text.
Result<std::pair<std::uint16_t, json>> post_job_zip(const json& identity, std::string_view path, ArtifactBody body,
                                                    const HeaderList& extra_headers,
                                                    int timeout_secs = kCompletionTimeoutSecs,
                                                    const std::function<void()>& sent = {});

// UI form: the identity of the data directory. `sent` is told once the completion
// has gone out whole (or was answered).
json complete_job(const AppDataDirFn& shell_app_data_dir, const json& job, ArtifactBody artifact,
                  std::uint64_t rendered_file_count, int timeout_secs = kCompletionTimeoutSecs,
                  const std::function<void()>& sent = {});

// Headless form: the identity as given.
json complete_job_cli(const json& identity, const json& job, ArtifactBody artifact,
                      std::uint64_t rendered_file_count, int timeout_secs = kCompletionTimeoutSecs,
                      const std::function<void()>& sent = {});

}  // namespace qfh
