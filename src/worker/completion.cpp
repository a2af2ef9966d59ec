/*
 * Uploads a job's archive and turns the outcome into a JSON reply whose status member the caller
 * reads, since failures come back as replies too. The two public forms differ only in where the
 * identity comes from; both run complete_with, which checks the job id, gets the identity and
 * hands the archive to post_job_zip. An HTTP answer gives complete or complete_rejected, and an
 * error without one gives complete_ambiguous.
 */
#include "worker/completion.h"

#include <optional>

#include "core/secret_guard.h"
#include "core/worker_api.h"
#include "worker/claimed_job.h"
#include "worker/job_api.h"

namespace qfh {

namespace {

// Covers a failed identity read, where nothing was sent, as well as a failed send, after which the
// service may or may not have the archive.
json ambiguous(std::string error) { return json{{"error", std::move(error)}, {"status", "complete_ambiguous"}}; }

// Steps shared by both forms; `identity` is asked for only once the job id passed.
template <class IdentityFn>
json complete_with(const IdentityFn& identity, const json& job, ArtifactBody artifact, std::uint64_t count,
                   int timeout_secs, const std::function<void()>& sent) {
  auto job_id = claimed_job_id(job);
  // Ends before the identity is asked for, so a bad id costs no file read and no request.
  if (!job_id) return json{{"status", "INVALID_JOB_ID"}};
  HeaderList extra = lease_headers(job);
  extra.emplace_back("x-quibb-rendered-file-count", std::to_string(count));
  const std::string path = job_api_path(*job_id, "complete");
  Result<json> who = identity();
  if (!who) return ambiguous(who.error());
  auto answer = post_job_zip(*who, path, std::move(artifact), extra, timeout_secs, sent);
  if (!answer) return ambiguous(answer.error());
  // The answer is echoed on (result file, reply): nothing in it may carry the credential.
  json body = redact_secret_texts(answer->second, worker_auth_from_identity(*who).token);
  // Only 200 counts as complete; a 201, say, is reported as complete_rejected with http 201.
  if (answer->first == 200) return json{{"body", std::move(body)}, {"status", "complete"}};
  return json{{"body", std::move(body)}, {"http", answer->first}, {"status", "complete_rejected"}};
}

}  // namespace

Result<std::pair<std::uint16_t, json>> post_job_zip(const json& identity, std::string_view path, ArtifactBody body,
                                                    const HeaderList& extra_headers, int timeout_secs,
                                                    const std::function<void()>& sent) {
  // The status decides; a body over the cap is dropped unread and counts as no body.
  auto built = worker_request(
      identity, path,
      {.timeout_secs = timeout_secs, .reply_cap = kCompletionReplyLimitBytes, .keep_status_over_cap = true});
  if (!built) return fail(built.error());
  HttpRequest& request = *built;
  request.headers.emplace_back("content-type", "application/zip");
  request.headers.insert(request.headers.end(), extra_headers.begin(), extra_headers.end());
  // The request gets just the descriptor number, and body keeps owning it; body lives until this
  // function returns, so the file stays open throughout http_send.
  if (body.in_file())
    request.body_file = HttpBodyFile{body.fd(), 0, body.size(), std::nullopt};
  else
    request.body = std::move(body.bytes());
  request.on_sent = sent;
  auto answer = http_send(request);
  if (!answer) return fail(answer.error());
  // A body that is over the cap or does not parse becomes an empty object, so a 200 with an
  // unreadable body still ends as complete, with body {}.
  auto parsed = answer->body_over_cap ? std::nullopt : parse_response_json(answer->body);
  return std::pair<std::uint16_t, json>{answer->status, parsed ? std::move(*parsed) : json::object()};
}

json complete_job(const AppDataDirFn& shell_app_data_dir, const json& job, ArtifactBody artifact,
                  std::uint64_t rendered_file_count, int timeout_secs, const std::function<void()>& sent) {
  // Read at completion time, so a credential stored since the claim is the one used. The captured
  // references stay valid because complete_with calls this before complete_job returns.
  const auto identity = [&]() -> Result<json> {
    auto data_dir = resolve_data_dir(shell_app_data_dir);
    if (!data_dir) return fail(data_dir.error());
    return read_paired_identity(*data_dir);
  };
  return complete_with(identity, job, std::move(artifact), rendered_file_count, timeout_secs, sent);
}

json complete_job_cli(const json& identity, const json& job, ArtifactBody artifact,
                      std::uint64_t rendered_file_count, int timeout_secs, const std::function<void()>& sent) {
  // Hands back a copy of the caller's identity without touching the data directory.
  const auto given = [&]() -> Result<json> { return identity; };
  return complete_with(given, job, std::move(artifact), rendered_file_count, timeout_secs, sent);
}

}  // namespace qfh
