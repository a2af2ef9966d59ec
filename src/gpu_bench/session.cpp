/*
 * Handles the service's side of a benchmark: opens the session, uploads the bundle and turns the
 * answer into the run's reply. A session is accepted only when its two hashes equal both the
 * program's pins and the kit's digests; its id and challenge then travel as headers of the upload.
 * The path helpers tie the bundle to one run's work folder, and open_bench_bundle yields an open
 * descriptor, from which the upload reads. judge_bench_submission takes a qualified result on to
 * identity binding and then to capability publishing.
 */
#include "gpu_bench/session.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <utility>

#include "availability/readiness.h"
#include "availability/availability.h"
#include "capability/publish.h"
#include "core/child_process.h"
#include "base/json_members.h"
#include "core/secret_guard.h"
#include "core/state_files.h"
#include "base/text.h"
#include "core/worker_api.h"
#include "core/wsl_bridge.h"
#include "gpu_bench/bootstrap.h"
#include "gpu_bench/failures.h"
#include "identity/binding.h"
#include "identity/record.h"
#include "job_runtime/runtime.h"
#include "payload_pins.h"
#include "platform/platform.h"

namespace qfh {

namespace fs = std::filesystem;

namespace {

// Closes the descriptor when it goes.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// The session's two headers the upload carries.
HeaderList session_headers(const std::string& session_id, const std::string& challenge) {
  return {{"x-quibb-benchmark-session-id", session_id}, {"x-quibb-benchmark-challenge", challenge}};
}

// A service body fit to be echoed in a reply: no text carrying credential material.
json echoed_body(const BenchContext& context, const json& body) {
  // The worker's own token is passed along so that the redaction can look for that exact text.
  return redact_secret_texts(body, json_member_text(context.identity, "token"));
}

}  // namespace

BenchStep<BenchSession> bench_session_from_reply(const BenchContext& context, std::uint16_t status,
                                                 const json& body) {
  // Only 201 opens a session. For any other status the reply keeps the HTTP code and the redacted
  // body, so the service's reason stays visible.
  if (status != 201) {
    json reply = bench_error_result(kBenchSession);
    reply["http"] = status;
    reply["body"] = echoed_body(context, body);
    return std::unexpected(BenchEnd::with_reply(std::move(reply)));
  }
  // The contains test must come first, because operator[] on a const json has no defined result
  // for a missing key. A body without a session becomes an empty object and is refused below.
  const json object = body.is_object() && body.contains("session") ? body["session"] : json::object();
  BenchSession session{json_member_text(object, "benchmark_session_id"), json_member_text(object, "challenge"),
                       json_member_text(object, "contract_hash"), json_member_text(object, "runtime_hash")};
  // 64 is the length of a SHA-256 digest in hex; the exact values are compared further down.
  if (session.benchmark_session_id.empty() || session.challenge.empty() || session.contract_hash.size() != 64 ||
      session.runtime_hash.size() != 64)
    return std::unexpected(bench_stop(kBenchSession));
  // The two values travel as headers of the upload: refused now, before anything renders.
  if (!check_header_values(session_headers(session.benchmark_session_id, session.challenge)))
    return std::unexpected(bench_stop(kBenchSession));
  // The texts are echoed in later replies or sent: none may carry the credential.
  const std::string token = json_member_text(context.identity, "token");
  for (const std::string* text : {&session.benchmark_session_id, &session.challenge, &session.contract_hash,
                                  &session.runtime_hash})
    if (text_carries_secret(*text, token)) return std::unexpected(bench_stop(kBenchSession));
  // Defined after the secret check because it echoes the session's texts: `expected` is the hash
  // the service named and `actual` is the kit's digest.
  auto mismatch = [&](std::string_view code, const std::string& expected, const std::string& actual) {
    json reply = bench_error_result(code);
    reply["expected"] = expected;
    reply["actual"] = actual;
    reply["session_id"] = session.benchmark_session_id;
    return std::unexpected(BenchEnd::with_reply(std::move(reply)));
  };
  // The session's hash must match twice: the pin built into the program and the digest the gates
  // put in the context. Either difference ends the run before the kit renders.
  if (session.contract_hash != pins::kContractSha256 || session.contract_hash != context.kit_contract_digest)
    return mismatch(kBenchKitHashMismatch, session.contract_hash, context.kit_contract_digest);
  if (session.runtime_hash != pinned_blender_digest() || session.runtime_hash != context.kit_runtime_digest)
    return mismatch(kBenchRuntimeHashMismatch, session.runtime_hash, context.kit_runtime_digest);
  return session;
}

BenchStep<BenchSession> open_bench_session(const BenchContext& context) {
  auto answer = post_worker_api(context.identity, kBenchSessionsPath, json::object(), {}, kBenchSessionTimeoutSecs);
  // Only a request without an answer counts as a network failure; an answer with any HTTP status
  // goes on to bench_session_from_reply.
  if (!answer) return std::unexpected(bench_stop(kBenchNetworkFailure));
  return bench_session_from_reply(context, answer->status, answer->json_body);
}

HeaderList bench_upload_headers(const json& identity, const std::string& session_id, const std::string& challenge) {
  return worker_headers(identity, session_headers(session_id, challenge));
}

std::string bench_kit_work_folder(std::string_view home, std::string_view stamp) {
  // An empty result means refusal, and bench_bundle_path_acceptable in turn refuses every path for
  // an empty work folder.
  if (!home.starts_with('/')) return {};
  while (home.ends_with('/')) home.remove_suffix(1);  // "/" itself becomes ""
  // A backslash would read as a separator once the path is in Windows form. The cast matters where
  // char is signed: bytes of UTF-8 names would be negative there and fail the 0x20 test.
  for (char c : home)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f || c == '\\') return {};
  // Walks the parts between slashes. For "/home/u" it takes "home" (at 1, end 5), then "u" (at 6,
  // end 7), and stops at 8. "/a//b" yields an empty part and is refused.
  for (std::size_t at = 1; at <= home.size();) {
    std::size_t end = home.find('/', at);
    if (end == std::string_view::npos) end = home.size();
    const std::string_view part = home.substr(at, end - at);
    if (part.empty() || part == "." || part == "..") return {};
    at = end + 1;
  }
  return std::string(home) + std::string(kBenchKitUnderHome) + "/work-fh-" + std::string(stamp);
}

bool bench_bundle_path_acceptable(std::string_view path, std::string_view work_folder) {
  // The size test comes first so that the index of the separator is in range. The separator itself
  // is needed because "work-fh-S2/x" also starts with "work-fh-S".
  if (work_folder.empty() || path.size() <= work_folder.size() + 1 || !path.starts_with(work_folder) ||
      path[work_folder.size()] != '/')
    return false;
  const std::string_view name = path.substr(work_folder.size() + 1);
  if (!name.ends_with(kBundleSuffix)) return false;
  // "FHBENCH-V6-" 8 digits "T" 6 digits "Z-" 6 lower-case hex
  const std::string_view id = name.substr(0, name.size() - kBundleSuffix.size());
  // The id has exactly 34 characters, which keeps every index below in range. Its fixed form has
  // no room for a slash, so no subfolder can be named in it.
  if (id.size() != 11 + 8 + 1 + 6 + 2 + 6 || !id.starts_with("FHBENCH-V6-")) return false;
  auto all = [&](std::size_t from, std::size_t n, auto pred) {
    return std::all_of(id.begin() + static_cast<long>(from), id.begin() + static_cast<long>(from + n), pred);
  };
  const auto digit = [](char c) { return c >= '0' && c <= '9'; };
  // Positions: date digits 11 to 18, "T" at 19, time digits 20 to 25, "Z-" at 26 and 27, hex
  // digits 28 to 33.
  return all(11, 8, digit) && id[19] == 'T' && all(20, 6, digit) && id[26] == 'Z' && id[27] == '-' &&
         all(28, 6, is_lower_hex_digit);
}

bool bench_windows_path_matches(std::string_view windows_path, std::string_view distro,
                                std::string_view linux_path) {
  if (distro.empty() || !linux_path.starts_with('/')) return false;
  for (std::string_view share : {std::string_view("\\\\wsl.localhost\\"), std::string_view("\\\\wsl$\\")}) {
    if (!windows_path.starts_with(share)) continue;
    const std::string_view rest = windows_path.substr(share.size());
    // The lengths must agree exactly, so nothing can be added at either end. The distro name is
    // compared without regard to ASCII case, the rest byte by byte.
    if (rest.size() != distro.size() + linux_path.size() || ascii_lower(rest.substr(0, distro.size())) != ascii_lower(distro))
      return false;
    const std::string_view tail = rest.substr(distro.size());
    for (std::size_t i = 0; i < tail.size(); ++i) {
      const char want = linux_path[i] == '/' ? '\\' : linux_path[i];
      // A backslash within a Linux name would look just like a converted slash, so such a path is
      // refused.
      if (linux_path[i] == '\\' || tail[i] != want) return false;
    }
    return true;
  }
  return false;
}

Result<std::string> bench_distro_home(const std::string& distro) {
  auto options = wsl_command();
  options.args = wsl_exec_args(distro, {"printenv", "HOME"});
  // A child that cannot be run, a non-zero exit and an empty HOME all end as kWslAbsent, so
  // callers have one error to handle.
  auto ran = run_with_timeout(options, child_policy(ChildStep::BenchHome, kWslAbsent));
  if (!ran || ran->code != 0) return fail(std::string(kWslAbsent));
  // Only line ends are cut from the end; spaces stay, as they may belong to the folder's name.
  std::string home = ran->out;
  while (!home.empty() && (home.back() == '\n' || home.back() == '\r')) home.pop_back();
  if (home.empty()) return fail(std::string(kWslAbsent));
  return home;
}

// The source is left with -1, so its destructor closes nothing and the descriptor has one owner.
BenchBundleFile::BenchBundleFile(BenchBundleFile&& other) noexcept
    : fd(std::exchange(other.fd, -1)), size(other.size), file_name(std::move(other.file_name)) {}

BenchBundleFile::~BenchBundleFile() {
  // This also closes the file when open_bench_bundle refuses it after opening.
  if (fd >= 0) ::close(fd);
}

Result<BenchBundleFile> open_bench_bundle(const fs::path& folder, const std::string& file_name) {
  const auto refused = [] { return fail(std::string(kBenchBundleRefused)); };
  // The file name must be a single part: O_NOFOLLOW guards only the last part of a path, so a
  // slash here would let a link in an earlier part be followed.
  if (!folder.is_absolute() || file_name.empty() || file_name.find('/') != std::string::npos ||
      file_name == "." || file_name == "..")
    return refused();
  // Each folder on the way is opened by name in its parent without following a
  // link, so the folder reached is the one named, whatever links lie around it.
  Fd dir{::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC)};
  if (dir.fd < 0) return refused();
  for (const auto& part : folder.relative_path()) {
    const std::string name = part.string();
    if (name.empty()) continue;  // a trailing separator
    if (name == "." || name == "..") return refused();
    // One name is opened at a time, for the same reason. O_PATH with O_NOFOLLOW can open a link
    // itself, so O_DIRECTORY and the S_ISDIR test make sure that a real folder was reached.
    Fd next{::openat(dir.fd, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
    struct stat st {};
    if (next.fd < 0 || ::fstat(next.fd, &st) != 0 || !S_ISDIR(st.st_mode)) return refused();
    // After the swap `next` holds the parent, which is closed at the end of this pass; the walk
    // never has more than two folders open.
    std::swap(dir.fd, next.fd);
  }
  struct stat folder_st {};
  if (::fstat(dir.fd, &folder_st) != 0) return refused();
  // Non-blocking: a FIFO in the bundle's place must not hold the open.
  BenchBundleFile bundle;
  bundle.fd = ::openat(dir.fd, file_name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (bundle.fd < 0) return refused();
  struct stat st {};
  // The checks run on the open descriptor, so they describe the very file that will be sent. A
  // second hard link, or a file on another device than its folder, is refused; a size of exactly
  // kBenchBundleMaxBytes is still accepted.
  if (::fstat(bundle.fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1 || st.st_dev != folder_st.st_dev ||
      st.st_size < 0 || static_cast<std::uint64_t>(st.st_size) > kBenchBundleMaxBytes)
    return refused();
  bundle.size = static_cast<std::uint64_t>(st.st_size);
  bundle.file_name = file_name;
  return bundle;
}

Result<BenchUpload> upload_bench_submission(const json& identity, const BenchBundleFile& bundle,
                                            const std::string& session_id, const std::string& challenge) {
  // The request carries its own time limit and a cap on the reply's size, along with the two
  // session headers.
  auto built = worker_request(identity, kBenchSubmissionsPath,
                              {.timeout_secs = kBenchUploadTimeoutSecs,
                               .reply_cap = kBenchUploadReplyMaxBytes,
                               .session_headers = session_headers(session_id, challenge)});
  if (!built) return fail(built.error());
  HttpRequest& request = *built;
  // The bytes come from the descriptor that was checked, never from the name again.
  request.body_file =
      HttpBodyFile{bundle.fd, 0, bundle.size, HttpFormPart{"file", bundle.file_name, "application/octet-stream"}};
  // `bundle` still owns the descriptor and must stay alive until this call returns.
  auto answer = http_send(request);
  if (!answer) return fail(answer.error());
  // A body that is not JSON becomes an empty object, and the status is kept, so the answer can
  // still be judged.
  auto parsed = parse_response_json(answer->body);
  return BenchUpload{answer->status, parsed ? std::move(*parsed) : json::object()};
}

Result<BenchUpload> upload_bench_submission(const json& identity, const std::string& bundle_windows_path,
                                            const std::string& session_id, const std::string& challenge) {
  const fs::path path = platform::native_path_from_windows(bundle_windows_path);
  // The opened bundle lives in this scope, so its descriptor stays open for the whole upload and
  // is closed on return.
  auto bundle = open_bench_bundle(path.parent_path(), path.filename().string());
  if (!bundle) return fail(bundle.error());
  return upload_bench_submission(identity, *bundle, session_id, challenge);
}

Result<json> judge_bench_submission(const BenchContext& context, const BenchSession& session,
                                    const std::string& stamp, const std::string& bundle_windows_path,
                                    const Result<BenchUpload>& upload) {
  // The cases are settled in order: no answer, rejected, GPU mismatch, not yet qualified,
  // qualified. Each block below relies on the earlier ones having returned.
  if (!upload) return bench_error_result(kBenchNetworkFailure);
  const auto& [status, body] = *upload;
  // The fields are read from a "submission" member when there is one, otherwise from the body
  // itself.
  const json submission = body.is_object() && body.contains("submission") ? body["submission"] : body;
  const std::string state = json_member_text(submission, "state");
  const std::string qualification_id = json_member_text(submission, "qualification_id");
  // Both the status and the state must fit: a 201 with an unknown state is still a rejection. Past
  // this point `state` is one of two known words, so it needs no redaction.
  if (status != 201 || (state != "QUEUED" && state != "VERIFIED")) {
    json reply = bench_error_result(kBenchSubmissionRejection);
    reply["http"] = status;
    reply["state"] = echoed_body(context, state);
    reply["session_id"] = session.benchmark_session_id;
    reply["body"] = echoed_body(context, body);
    return reply;
  }
  // No code means the submission is qualified; any code other than the GPU mismatch leads to the
  // plain "submitted" reply.
  const auto code =
      qualification_state_code(state, qualification_id, context.expected_gpu_uuid, context.wsl_gpu_uuid);
  // Answered as an error although the service took the submission; both GPU ids are given so that
  // the difference can be seen.
  if (code && *code == kWslGpuMismatch) {
    json reply = bench_error_result(kBenchWslGpuMismatch);
    reply["windows_gpu_uuid"] = context.expected_gpu_uuid;
    reply["wsl_gpu_uuid"] = context.wsl_gpu_uuid;
    reply["session_id"] = session.benchmark_session_id;
    reply["onboarding_status"] = kReadyPairedUnqualified;
    return reply;
  }
  // Starts out with the values of an unqualified submission. The qualified path below raises them
  // one by one, so the early return cannot claim too much.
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
                                      ? echoed_body(context, submission["submission_id"])
                                      : json(nullptr)},
                {"state", state},
                {"qualification_id", nullptr},
                {"auto_verified", false},
                {"trusted_validator", false},
                {"onboarding_status", kReadyPairedUnqualified},
                {"capability_published", false},
                {"may_claim", false},
                {"owned_kit", kOwnedKitText},
                {"reason", "Bench submitted"},
                {"body", echoed_body(context, body)}};
  if (code) return reply;  // queued or not verified: nothing is bound or published

  // Qualified: bind, read the identity back, publish.
  // A bind that fails, or an identity without the granted reference, publishes nothing.
  const Status bound = identity_bind_qualification(context.identity_path, qualification_id);
  // Read back after the bind so that publishing uses the identity as stored, with the reference
  // just granted, and not the copy loaded before the run.
  auto stored = read_json_file(context.identity_path);
  if (!stored) return fail(stored.error());
  // With no identity file the context's copy stands in; it passes the next check only if it
  // already holds this qualification id.
  const json identity = *stored ? **stored : context.identity;
  if (!bound || json_member_text(identity, "fqual_ref") != qualification_id) return fail("identity_bind_failed");
  auto published = publish_capability(identity, context.data_dir);
  // 0 marks a publish call that gave no HTTP status, and it fails the 2xx test below.
  const std::uint16_t capability_http = published ? published->status : 0;
  // The publisher's own verdict and a 2xx status must both hold.
  const bool capability_published =
      published && published->published && capability_http >= 200 && capability_http < 300;
  // Availability is the worker's local switch: it decides `may_claim` and the onboarding status
  // but does not affect what was published.
  const bool available = availability_effective(context.data_dir);

  reply["qualification_id"] = qualification_id;
  reply["auto_verified"] = true;
  reply["trusted_validator"] = true;
  reply["capability_published"] = capability_published;
  reply["capability_http"] = capability_http;
  reply["may_claim"] = capability_published && available;
  // A failed publish outranks availability: unpublished gives kReadyCapabilityUnpublished either
  // way. Once published, available gives kReadyAvailableIdle and not available gives
  // kReadyQualifiedUnavailable.
  reply["onboarding_status"] = std::string(!capability_published ? kReadyCapabilityUnpublished
                                           : available           ? kReadyAvailableIdle
                                                                 : kReadyQualifiedUnavailable);
  // `ok` stays true when publishing failed, since the submission itself was verified; `error` and
  // `reason` tell the caller what is still open.
  if (capability_published) {
    reply["reason"] = "Blender qualified";
  } else {
    reply["reason"] = bench_error_message(kBenchCapabilityPublishFailed);
    reply["error"] = kBenchCapabilityPublishFailed;
  }
  return reply;
}

}  // namespace qfh
