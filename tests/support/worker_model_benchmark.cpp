// Benchmark routes of the worker model: sessions for a worker whose credential is in
// force, and submissions whose bundle libarchive reads and checks against the
// session before the test's verdict is given.

#include <archive.h>
#include <archive_entry.h>

#include <memory>

#include "base/digest.h"
#include "base/json_text.h"
#include "job_runtime/runtime.h"
#include "payload_pins.h"
#include "support/worker_model.h"

namespace qfh::test {

using nlohmann::json;

namespace {

// Lets unique_ptr free the reader on every return path, including the early ones for unreadable
// input.
struct ArchiveDeleter {
  void operator()(archive* a) const { archive_read_free(a); }
};

// With keep_bytes false, bytes stays empty and only the name is filled in.
struct Member {
  std::string name;
  std::string bytes;
};

// Every entry of an archive in memory (any format and filter libarchive knows);
// nullopt when it cannot be read.
std::optional<std::vector<Member>> read_archive(std::string_view bytes, bool keep_bytes) {
  std::unique_ptr<archive, ArchiveDeleter> a(archive_read_new());
  // Every compression filter is accepted, but tar is the only container format enabled.
  archive_read_support_filter_all(a.get());
  archive_read_support_format_tar(a.get());
  // The reader works on the caller's memory, so bytes must stay alive until the loop is done.
  if (archive_read_open_memory(a.get(), bytes.data(), bytes.size()) != ARCHIVE_OK) return std::nullopt;
  std::vector<Member> members;
  archive_entry* entry = nullptr;
  for (;;) {
    const int rc = archive_read_next_header(a.get(), &entry);
    if (rc == ARCHIVE_EOF) break;
    // Anything but OK counts as unreadable, even a libarchive warning, and the members read so far
    // are dropped.
    if (rc != ARCHIVE_OK) return std::nullopt;
    Member m{archive_entry_pathname(entry), {}};
    // When the data is not wanted it is left unread; the next header call skips over it.
    if (keep_bytes) {
      char buffer[64 * 1024];
      for (;;) {
        const la_ssize_t n = archive_read_data(a.get(), buffer, sizeof buffer);
        if (n < 0) return std::nullopt;
        if (n == 0) break;
        m.bytes.append(buffer, static_cast<std::size_t>(n));
      }
    }
    members.push_back(std::move(m));
  }
  return members;
}

struct FormFile {
  std::string name;
  std::string file_name;
  std::string bytes;
};

// The parts of a multipart/form-data body; empty when it is not one.
std::vector<FormFile> form_parts(const RecordedRequest& request) {
  const std::string type = request.header("content-type").value_or("");
  const auto at = type.find("boundary=");
  if (!type.starts_with("multipart/form-data") || at == std::string::npos) return {};
  // The 9 is the length of "boundary=". Everything after it is taken as the boundary, so it must
  // be unquoted and the last parameter: boundary=abc gives the delimiter --abc.
  const std::string delimiter = "--" + type.substr(at + 9);
  std::vector<FormFile> parts;
  const std::string& body = request.body;
  std::size_t pos = body.find(delimiter);
  while (pos != std::string::npos) {
    pos += delimiter.size();
    // Two dashes right after a delimiter mark the end of the form. This is the only way out of the
    // loop that keeps the parts.
    if (body.compare(pos, 2, "--") == 0) break;
    const std::size_t head_end = body.find("\r\n\r\n", pos);
    // The line break before a delimiter belongs to the delimiter, not to the content. The search
    // starts at the end of the part's headers so that it finds the delimiter closing this part.
    const std::size_t next = body.find("\r\n" + delimiter, head_end == std::string::npos ? pos : head_end);
    // A part without a header end or a closing delimiter voids the whole form, including parts
    // already read.
    if (head_end == std::string::npos || next == std::string::npos) return {};
    const std::string head = body.substr(pos, head_end - pos);
    auto quoted = [&](const std::string& key) {
      const auto k = head.find(key + "=\"");
      if (k == std::string::npos) return std::string();
      const auto start = k + key.size() + 2;
      return head.substr(start, head.find('"', start) - start);
    };
    // Content starts after the four bytes of the blank line. With head_end 100 and next 150 it is
    // the 46 bytes from 104 on.
    parts.push_back({quoted("name"), quoted("filename"), body.substr(head_end + 4, next - head_end - 4)});
    // Skips the line break so that pos stands on the delimiter, as the top of the loop expects.
    pos = next + 2;
  }
  return parts;
}

bool has(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

}  // namespace

void WorkerModel::add_benchmark_routes() {
  add_route("POST", "/node/v1/worker/benchmark-sessions", [this](const RecordedRequest& request) {
    const auto token = bearer_token(request);
    ModelWorker* worker = token ? find_worker_by_token_locked(*token) : nullptr;
    if (!worker || worker->credential.revoked) return error_reply(401, "unauthorized");
    // Braced initialisers run left to right, so the session id gets the lower number and the
    // challenge the next. The digests are fixed here, and a submission is later held against these
    // stored values.
    ModelBenchSession session{next_id_locked("bsess_"), next_id_locked("chal_"), worker->worker_id,
                              options_.bench_contract_hash.empty() ? std::string(pins::kContractSha256)
                                                                   : options_.bench_contract_hash,
                              options_.bench_runtime_hash.empty() ? std::string(pinned_blender_digest())
                                                                  : options_.bench_runtime_hash};
    bench_sessions_.push_back(session);
    return Reply::json(201, json{{"session",
                                  {{"benchmark_session_id", session.session_id},
                                   {"challenge", session.challenge},
                                   {"contract_hash", session.contract_hash},
                                   {"runtime_hash", session.runtime_hash}}}});
  });

  add_route("POST", "/node/v1/worker/benchmark-submissions", [this](const RecordedRequest& request) {
    ModelBenchSubmission record;
    // Captures the record by reference, so a refused submission is kept with whatever fields were
    // filled in before the refusal.
    auto refuse = [&](int status, std::string error) {
      record.status = status;
      record.error = error;
      bench_submissions_.push_back(record);
      return error_reply(status, error);
    };
    const auto token = bearer_token(request);
    ModelWorker* worker = token ? find_worker_by_token_locked(*token) : nullptr;
    if (!worker || worker->credential.revoked) return refuse(401, "unauthorized");
    record.worker_id = worker->worker_id;
    record.session_id = request.header("x-quibb-benchmark-session-id").value_or("");
    const std::string challenge = request.header("x-quibb-benchmark-challenge").value_or("");
    ModelBenchSession* session = nullptr;
    // Id, challenge, worker and unused state must all match. A failure of any of them gives the
    // same 409.
    for (auto& s : bench_sessions_)
      if (s.session_id == record.session_id && s.challenge == challenge && s.worker_id == worker->worker_id &&
          !s.used)
        session = &s;
    if (!session) return refuse(409, "session_not_open");

    const auto parts = form_parts(request);
    if (parts.size() != 1 || parts[0].name != "file") return refuse(400, "one_file_part_required");
    record.file_name = parts[0].file_name;
    record.bytes = parts[0].bytes.size();
    // The session is spent once the form is well shaped, before the bundle is opened. A 400 above
    // leaves it open for another try, whereas a bundle refused with 422 uses it up and a repeat
    // gets 409.
    session->used = true;

    const auto outer = read_archive(parts[0].bytes, true);
    // Order matters: the manifest must come first and the payload second, with nothing else beside
    // them.
    if (!outer || outer->size() != 2 || (*outer)[0].name != "submission-manifest.json" ||
        (*outer)[1].name != "submission-payload.tar")
      return refuse(422, "bundle_invalid");
    for (const auto& m : *outer) record.members.push_back(m.name);
    auto manifest = parse_json_text((*outer)[0].bytes);
    // The manifest must have exactly 24 top-level members; an extra one is refused just like a
    // missing one.
    if (!manifest || !manifest->is_object() || manifest->size() != 24) return refuse(422, "bundle_invalid");
    record.manifest = *manifest;
    // Only the names are needed from the payload; its digest is taken over the raw tar bytes kept
    // from the outer archive.
    const auto payload = read_archive((*outer)[1].bytes, false);
    if (!payload) return refuse(422, "bundle_invalid");
    for (const auto& m : *payload) record.payload.push_back(m.name);
    int images = 0, logs = 0;
    for (const auto& name : record.payload) {
      // Names must carry the leading "./": ./passes/a.png counts, passes/a.png does not.
      if (name.starts_with("./passes/") && name.ends_with(".png")) ++images;
      if (name.starts_with("./passes/") && name.ends_with(".log")) ++logs;
    }
    // A manifest member that is absent reads as null, which differs from any digest text, so it is
    // refused without a separate check. Payload entries beyond the required ones are allowed, as
    // long as the image and log counts stay at four each.
    if ((*manifest)["bundle_sha256"] != sha256_hex((*outer)[1].bytes) ||
        (*manifest)["contract_sha256"] != session->contract_hash ||
        (*manifest)["runtime_binary_sha256"] != session->runtime_hash || !has(record.payload, "./result.json") ||
        !has(record.payload, "./environment.json") || images != 4 || logs != 4)
      return refuse(422, "bundle_invalid");

    // The default is built even when the test has set a verdict, so a valid bundle always takes
    // two numbers from the serial counter.
    const auto verdict = bench_verdict_.value_or(
        std::pair{201, json{{"submission",
                             {{"submission_id", next_id_locked("bsub_")},
                              {"state", "VERIFIED"},
                              {"qualification_id", next_id_locked("fq_")}}}}});
    // The error text stays empty even if the test's verdict has a failing status; it is filled
    // only by refuse.
    record.status = verdict.first;
    bench_submissions_.push_back(record);
    return Reply::json(verdict.first, verdict.second);
  });
}

std::vector<ModelBenchSession> WorkerModel::bench_sessions() const {
  std::lock_guard lock(mutex_);
  return bench_sessions_;
}

std::vector<ModelBenchSubmission> WorkerModel::bench_submissions() const {
  std::lock_guard lock(mutex_);
  return bench_submissions_;
}

void WorkerModel::set_bench_verdict(int status, json body) {
  std::lock_guard lock(mutex_);
  // Stays in force for all later valid bundles. Refusals made before the verdict, such as 401 or
  // 422, are not affected.
  bench_verdict_ = std::pair{status, std::move(body)};
}

}  // namespace qfh::test
