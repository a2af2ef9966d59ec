/*
 * Opens a benchmark session with the worker API, uploads the bundle into it and turns the upload's
 * answer into the run's JSON reply. A session passes only when its hashes agree with the pins and
 * the context's kit digests; its id and challenge then travel in the upload's headers. The upload
 * returns status and body unjudged. The verdict changes local state only for a qualified answer,
 * and in a fixed order: bind the qualification, read the identity back, publish the capability.
 * Most refusals are finished replies carrying an error code, not error results.
 */
#include "bench/session.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "availability/availability.h"
#include "bench/bootstrap.h"
#include "bench/failures.h"
#include "capability/binding.h"
#include "capability/publish.h"
#include "core/state_files.h"
#include "core/worker_api.h"
#include "identity/record.h"
#include "job_runtime/runtime.h"
#include "payload_pins.h"
#include "platform/platform.h"

namespace qfh {

namespace fs = std::filesystem;

namespace {

// A missing key, a value of another type and a non-object all give the empty text, so callers need
// only test for empty.
std::string text_of(const json& object, std::string_view key) {
  if (!object.is_object()) return {};
  const auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

BenchEnd stop(std::string_view code) {
  return BenchEnd::with_reply(bench_error_result(code));
}

// Closes the descriptor when it goes.
struct Fd {
  // -1 means nothing to close, which is also what a failed open leaves here. The struct can still
  // be copied, and a copy would close the same descriptor a second time, so keep a single holder.
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

// The checks run from cheap to specific: status, the four fields, header values, contract hash,
// runtime hash. The first that fails decides the error code, and the session is handed out only
// after the last.
BenchStep<BenchSession> bench_session_from_reply(const BenchContext& context, std::uint16_t status,
                                                 const json& body) {
  if (status != 201) {
    // The service's status and body go into the reply, so its own explanation of the refusal is
    // kept.
    json reply = bench_error_result(kBenchSession);
    reply["http"] = status;
    reply["body"] = body;
    return std::unexpected(BenchEnd::with_reply(std::move(reply)));
  }
  // The const lookup needs the key to exist, hence the contains test. Without a "session" member
  // the empty object makes all four texts empty, and the field check below refuses them.
  const json object = body.is_object() && body.contains("session") ? body["session"] : json::object();
  BenchSession session{text_of(object, "benchmark_session_id"), text_of(object, "challenge"),
                       text_of(object, "contract_hash"), text_of(object, "runtime_hash")};
  // 64 is the length of a SHA-256 digest in hex. Only the length is tested here; the content is
  // settled by the comparisons further down.
  if (session.benchmark_session_id.empty() || session.challenge.empty() || session.contract_hash.size() != 64 ||
      session.runtime_hash.size() != 64)
    return std::unexpected(stop(kBenchSession));
  // The two values travel as headers of the upload: refused now, before anything renders.
  if (!check_header_values({{"x-quibb-benchmark-session-id", session.benchmark_session_id},
                            {"x-quibb-benchmark-challenge", session.challenge}}))
    return std::unexpected(stop(kBenchSession));
  // "expected" is the session's value and "actual" the kit's. When only the pin differs, both show
  // the same text.
  auto mismatch = [&](std::string_view code, const std::string& expected, const std::string& actual) {
    json reply = bench_error_result(code);
    reply["expected"] = expected;
    reply["actual"] = actual;
    reply["session_id"] = session.benchmark_session_id;
    return std::unexpected(BenchEnd::with_reply(std::move(reply)));
  };
  // Pin, session and kit must all agree: a session equal to the kit but not to the pin is refused
  // as well.
  if (session.contract_hash != pins::kContractSha256 || session.contract_hash != context.kit_contract_digest)
    return mismatch(kBenchKitHashMismatch, session.contract_hash, context.kit_contract_digest);
  if (session.runtime_hash != pinned_blender_digest() || session.runtime_hash != context.kit_runtime_digest)
    return mismatch(kBenchRuntimeHashMismatch, session.runtime_hash, context.kit_runtime_digest);
  return session;
}

BenchStep<BenchSession> open_bench_session(const BenchContext& context) {
  auto answer = post_worker_api(context.identity, kBenchSessionsPath, json::object(), {}, kBenchSessionTimeoutSecs);
  if (!answer) return std::unexpected(stop(kBenchNetworkFailure));
  return bench_session_from_reply(context, answer->status, answer->json_body);
}

HeaderList bench_upload_headers(const json& identity, const std::string& session_id, const std::string& challenge) {
  const WorkerAuth auth = worker_auth_from_identity(identity);
  HeaderList headers = {{"authorization", "Bearer " + auth.token},
                        {"x-quibb-worker-implementation", std::string(kWorkerImplementation)},
                        {"x-quibb-worker-version", std::string(kWorkerVersion)},
                        {"x-quibb-benchmark-session-id", session_id},
                        {"x-quibb-benchmark-challenge", challenge}};
  // Without a GPU UUID the header is left out instead of being sent empty.
  if (!auth.gpu_uuid.empty()) headers.emplace_back("x-quibb-gpu-uuid", auth.gpu_uuid);
  return headers;
}

Result<BenchUpload> upload_bench_submission(const json& identity, const std::string& bundle_windows_path,
                                            const std::string& session_id, const std::string& challenge) {
  if (is_forbidden_api_path(kBenchSubmissionsPath)) return fail("path_forbidden");
  HttpRequest request;
  request.url = api_base_url() + std::string(kBenchSubmissionsPath);
  request.timeout_secs = kBenchUploadTimeoutSecs;
  request.max_body_bytes = kBenchUploadReplyMaxBytes;
  request.headers = bench_upload_headers(identity, session_id, challenge);

  // The bundle is opened without following a link, and must be a regular file.
  const fs::path path = platform::native_path_from_windows(bundle_windows_path);
  // O_NOFOLLOW covers only the last path component: a link there makes the open fail, while linked
  // parent folders are still followed. The holder keeps the descriptor open until the function
  // returns, so it is still valid during the send.
  Fd file{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW)};
  if (file.fd < 0) return fail("bench_bundle_open:" + std::string(std::strerror(errno)));
  // Type and size are taken from the open descriptor, not from the path, so they describe the very
  // file that is sent even if the path is replaced meanwhile.
  struct stat st {};
  if (::fstat(file.fd, &st) != 0) return fail("bench_bundle_open:" + std::string(std::strerror(errno)));
  if (!S_ISREG(st.st_mode)) return fail("bench_bundle_open:not a regular file");
  // Either separator ends the folder part: "C:\out\a.submission.tar.zst" gives
  // "a.submission.tar.zst". A path without a separator is used whole.
  const std::size_t cut = bundle_windows_path.find_last_of("\\/");
  const std::string file_name = cut == std::string::npos ? bundle_windows_path : bundle_windows_path.substr(cut + 1);
  request.body_file = HttpBodyFile{file.fd, 0, static_cast<std::uint64_t>(st.st_size),
                                   HttpFormPart{"file", file_name, "application/octet-stream"}};

  auto answer = http_send(request);
  if (!answer) return fail(answer.error());
  auto parsed = parse_response_json(answer->body);
  // An answer that is not JSON becomes an empty object and keeps its status. With a 201 the
  // verdict then finds no state and reports a rejection.
  return BenchUpload{answer->status, parsed ? std::move(*parsed) : json::object()};
}

Result<json> judge_bench_submission(const BenchContext& context, const BenchSession& session,
                                    const std::string& stamp, const std::string& bundle_windows_path,
                                    const Result<BenchUpload>& upload) {
  // A failed upload is still a normal reply for the caller; the transport's or file's error text
  // is not carried into it.
  if (!upload) return bench_error_result(kBenchNetworkFailure);
  const auto& [status, body] = *upload;
  // The submission may be wrapped in a "submission" member or be the body itself.
  const json submission = body.is_object() && body.contains("submission") ? body["submission"] : body;
  const std::string state = text_of(submission, "state");
  const std::string qualification_id = text_of(submission, "qualification_id");
  // Both conditions must hold: a 200 with "VERIFIED" is rejected just like a 201 with an unknown
  // state.
  if (status != 201 || (state != "QUEUED" && state != "VERIFIED")) {
    json reply = bench_error_result(kBenchSubmissionRejection);
    reply["http"] = status;
    reply["state"] = state;
    reply["session_id"] = session.benchmark_session_id;
    reply["body"] = body;
    return reply;
  }
  // An empty code means qualified. A GPU mismatch gets its own refusal below; any other code leads
  // to the plain "submitted" reply.
  const auto code =
      qualification_state_code(state, qualification_id, context.expected_gpu_uuid, context.wsl_gpu_uuid);
  if (code && *code == kWslGpuMismatch) {
    json reply = bench_error_result(kBenchWslGpuMismatch);
    reply["windows_gpu_uuid"] = context.expected_gpu_uuid;
    reply["wsl_gpu_uuid"] = context.wsl_gpu_uuid;
    reply["session_id"] = session.benchmark_session_id;
    reply["onboarding_status"] = "paired_unqualified";
    return reply;
  }
  // The reply starts with every qualification field at its unqualified value, so an early return
  // cannot claim too much. The qualified path overwrites these fields at the end.
  json reply = {{"ok", true},
                {"stage", "submitted"},
                {"http", status},
                {"session_id", session.benchmark_session_id},
                {"contract_hash", session.contract_hash},
                {"runtime_hash", session.runtime_hash},
                {"kit_runtime_hash", context.kit_runtime_digest},
                {"work_dir", "work-fh-" + stamp},
                {"bundle", bundle_windows_path},
                {"submission_id", submission.is_object() && submission.contains("submission_id")
                                      ? submission["submission_id"]
                                      : json(nullptr)},
                {"state", state},
                {"qualification_id", nullptr},
                {"auto_verified", false},
                {"trusted_validator", false},
                {"onboarding_status", "paired_unqualified"},
                {"capability_published", false},
                {"may_claim", false},
                {"owned_kit", kOwnedKitText},
                {"reason", "Bench submitted"},
                {"body", body}};
  if (code) return reply;  // queued or not verified: nothing is bound or published

  // Qualified: bind, read the identity back, publish.
  // A bind that fails, or an identity without the granted reference, publishes nothing.
  const Status bound = identity_bind_qualification(context.identity_path, qualification_id);
  // The read comes before the bind's outcome is examined, so an unreadable file gives its own
  // error even when the bind failed too.
  auto stored = read_json_file(context.identity_path);
  if (!stored) return fail(stored.error());
  // With no identity file the context's identity stands in, and it passes the next check only if
  // it already holds this qualification id.
  const json identity = *stored ? **stored : context.identity;
  if (!bound || text_of(identity, "fqual_ref") != qualification_id) return fail("identity_bind_failed");
  auto published = publish_capability(identity, context.data_dir);
  // A failed publication does not end the run: it shows as status 0, and the qualification already
  // bound stays.
  const std::uint16_t capability_http = published ? published->status : 0;
  const bool capability_published =
      published && published->published && capability_http >= 200 && capability_http < 300;
  const bool available = availability_effective(context.data_dir);

  reply["qualification_id"] = qualification_id;
  reply["auto_verified"] = true;
  reply["trusted_validator"] = true;
  reply["capability_published"] = capability_published;
  reply["capability_http"] = capability_http;
  reply["may_claim"] = capability_published && available;
  // Publication is tested first. Published but not available gives "qualified_unavailable" with
  // may_claim false; both together give "available_idle" with may_claim true.
  reply["onboarding_status"] = !capability_published ? "qualified_capability_unpublished"
                               : available           ? "available_idle"
                                                     : "qualified_unavailable";
  if (capability_published) {
    reply["reason"] = "Blender qualified";
  } else {
    // "ok" stays true next to the error, because the submission and the binding succeeded and only
    // the publication is lacking.
    reply["reason"] = bench_error_message(kBenchCapabilityPublishFailed);
    reply["error"] = kBenchCapabilityPublishFailed;
  }
  return reply;
}

}  // namespace qfh
