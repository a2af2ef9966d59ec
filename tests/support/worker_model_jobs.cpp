// Job routes of the worker model: the claim hands out queued jobs under a lease,
// the input route serves the .blend to the lease in force, the complete route
// reads the artifact zip and checks it, the fail route records the report.
//
//   POST /node/v1/worker/claim                {"job": job} or {"job": null}; 401 for an
//                                             unknown or revoked credential
//   GET  /node/v1/worker/jobs/<id>/input      the input; 401, 409 for a stale lease
//   POST /node/v1/worker/jobs/<id>/complete   200 {"receipt": {"id", "verified": true},
//                                             "earned_cents": 1234}; 409 stale lease,
//                                             422 a refused artifact
//   POST /node/v1/worker/jobs/<id>/fail       200 {"recorded": true}
//   POST /__control/jobs                      {"job": {...}, "input": text} queues a job
//   GET  /__control/jobs                      {"jobs", "completions", "failures"}

#include <zip.h>

#include "base/digest.h"
#include "support/worker_model.h"

namespace qfh::test {

using nlohmann::json;

namespace {

std::string header_or_empty(const RecordedRequest& r, std::string_view name) {
  return r.header(name).value_or("");
}

// A value that is missing or not a string becomes empty text, which matches a header that is
// absent or empty.
std::string lease_text(const json& value) {
  if (value.is_string()) return value.get<std::string>();
  return {};
}

// The request carries the lease the job was claimed under.
bool lease_matches(const RecordedRequest& r, const json& job) {
  // The fencing token is compared as JSON text: the number 7 matches the header "7", while a token
  // queued as a string would need its quotes in the header.
  return header_or_empty(r, "x-quibb-attempt-id") == lease_text(job.value("attempt_id", json())) &&
         header_or_empty(r, "x-quibb-lease-id") == lease_text(job.value("lease_id", json())) &&
         header_or_empty(r, "x-quibb-fencing-token") ==
             (job.contains("fencing_token") ? job["fencing_token"].dump() : std::string());
}

// Holds the uncompressed bytes along with the compression method the archive used, because
// artifact_problem checks both.
struct ZipEntry {
  std::string name;
  zip_uint16_t method = 0;
  std::string bytes;
};

// The entries of a zip held in memory, in order; an error text when it is no zip.
Result<std::vector<ZipEntry>> read_zip(const std::string& body) {
  zip_error_t error;
  zip_error_init(&error);
  // The 0 tells libzip not to free the buffer. It reads straight from `body`, which must stay
  // alive and unchanged until the archive is discarded.
  zip_source_t* source = zip_source_buffer_create(body.data(), body.size(), 0, &error);
  if (source == nullptr) return fail("zip source");
  zip_t* archive = zip_open_from_source(source, ZIP_RDONLY, &error);
  if (archive == nullptr) {
    // The archive takes over the source only when opening succeeds, so on this path the source
    // still has to be freed here.
    zip_source_free(source);
    std::string text = zip_error_strerror(&error);
    zip_error_fini(&error);
    return fail(text);
  }
  std::vector<ZipEntry> entries;
  const zip_int64_t count = zip_get_num_entries(archive, 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(archive, static_cast<zip_uint64_t>(i), 0, &st) != 0) break;
    // The name is copied, as st.name belongs to the archive, and the byte string is sized up front
    // so that zip_fread can write into it.
    ZipEntry entry{st.name, st.comp_method, std::string(st.size, '\0')};
    zip_file_t* file = zip_fopen_index(archive, static_cast<zip_uint64_t>(i), 0);
    if (file == nullptr) break;
    const zip_int64_t n = zip_fread(file, entry.bytes.data(), st.size);
    zip_fclose(file);
    // A short read leaves the loop like the other failures do, before the entry is added. The
    // count check after the loop then turns the gap into an error.
    if (n != static_cast<zip_int64_t>(st.size)) break;
    entries.push_back(std::move(entry));
  }
  // Discarding closes the archive without writing and releases the source with it. The entries own
  // their data and outlive it.
  zip_discard(archive);
  if (static_cast<zip_int64_t>(entries.size()) != count) return fail("unreadable zip entry");
  return entries;
}

// Why an artifact is refused; empty when it is sound.
std::string artifact_problem(const RecordedRequest& r, const std::string& job_id) {
  // Checks run from the outside in and the first failure names the problem: content type, zip
  // structure, entry order, compression, then the manifest against the frames. Later steps rely on
  // earlier ones, for example on at least four entries being there.
  if (header_or_empty(r, "content-type") != "application/zip") return "content_type";
  auto entries = read_zip(r.body);
  if (!entries) return "not_a_zip: " + entries.error();
  // Three fixed entries and at least one frame. This also keeps the subtraction of 3 further down
  // from wrapping below zero.
  if (entries->size() < 4) return "too_few_entries";
  const std::vector<std::string> head = {"manifest.json", "job.json", "render-log.txt"};
  for (std::size_t i = 0; i < head.size(); ++i)
    if ((*entries)[i].name != head[i]) return "entry_order";
  for (const auto& e : *entries)
    if (e.method != ZIP_CM_DEFLATE) return "not_deflate: " + e.name;
  json manifest;
  try {
    manifest = json::parse((*entries)[0].bytes);
  } catch (const json::exception&) {
    return "manifest_not_json";
  }
  // Everything after the three fixed entries counts as a frame, so 5 entries mean 2 frames. The
  // manifest's count, the request header and the length of the frame list must all equal this
  // number.
  const std::size_t frames = entries->size() - 3;
  if (manifest.value("job_id", "") != job_id) return "manifest_job_id";
  if (manifest.value("frame_count", 0u) != frames) return "manifest_frame_count";
  if (header_or_empty(r, "x-quibb-rendered-file-count") != std::to_string(frames)) return "file_count_header";
  const json listed = manifest.value("frames", json::array());
  if (listed.size() != frames) return "manifest_frames";
  for (std::size_t i = 0; i < frames; ++i) {
    // Frame i of the manifest describes zip entry 3 + i, so the list must follow the archive's
    // order; the same frames listed in another order are refused with "manifest_path".
    const ZipEntry& e = (*entries)[3 + i];
    if (listed[i].value("path", "") != e.name) return "manifest_path";
    if (listed[i].value("sha256", "") != qfh::sha256_hex(e.bytes)) return "manifest_digest";
    if (listed[i].value("bytes", 0u) != e.bytes.size()) return "manifest_bytes";
  }
  return {};
}

}  // namespace

void WorkerModel::add_job_routes() {
  add_route("POST", "/node/v1/worker/claim", [this](const RecordedRequest& request) {
    const auto token = bearer_token(request);
    ModelWorker* worker = token ? find_worker_by_token_locked(*token) : nullptr;
    if (!worker || worker->credential.revoked) return error_reply(401, "unauthorized");
    // Jobs go out in the order they were queued, one per claim. Nothing here clears `claimed`, so
    // a job is handed out once.
    for (auto& queued : jobs_) {
      if (queued.claimed) continue;
      queued.claimed = true;
      // A reference, so the lease values filled in below are stored in the queued job, where
      // lease_matches later reads them.
      json& job = queued.job;
      // One serial number serves all three lease values: if serial_ was 4, the job gets "att-5",
      // "lease-5" and fencing token 5. Values the test queued with the job are kept, which lets it
      // fix a lease in advance.
      const std::string n = std::to_string(++serial_);
      if (!job.contains("attempt_id")) job["attempt_id"] = "att-" + n;
      if (!job.contains("lease_id")) job["lease_id"] = "lease-" + n;
      if (!job.contains("fencing_token")) job["fencing_token"] = serial_;
      if (!job.contains("renderer")) job["renderer"] = "blender";
      return Reply::json(200, json{{"job", job}});
    }
    return Reply::json(200, json{{"job", nullptr}});
  });

  add_route("POST", std::string(kControlPrefix) + "jobs", [this](const RecordedRequest& request) {
    const json body = json_body(request).value_or(json::object());
    if (!body.contains("job") || !body["job"].is_object()) return error_reply(400, "job_required");
    queue_job_locked(body["job"], body.value("input", std::string()));
    return Reply::json(200, json{{"queued", true}});
  });

  add_route("GET", std::string(kControlPrefix) + "jobs", [this](const RecordedRequest&) {
    json jobs = json::array(), completions = json::array(), failures = json::array();
    for (const auto& j : jobs_) jobs.push_back(json{{"job", j.job}, {"claimed", j.claimed}});
    for (const auto& c : completions_)
      completions.push_back(json{{"job_id", c.job_id}, {"status", c.status}, {"problem", c.problem},
                                 {"request", request_to_json(c.request)}});
    for (const auto& f : failures_)
      failures.push_back(json{{"job_id", f.job_id}, {"body", f.body}, {"request", request_to_json(f.request)}});
    return Reply::json(200, json{{"jobs", jobs}, {"completions", completions}, {"failures", failures}});
  });
}

// Takes the mutex for callers outside the routes. The work is in queue_job_locked, which does not
// lock and which the control route calls directly.
void WorkerModel::queue_job(json job, std::string input) {
  std::lock_guard lock(mutex_);
  queue_job_locked(std::move(job), std::move(input));
}

void WorkerModel::queue_job_locked(json job, std::string input) {
  const std::string id = job.value("job_id", std::string());
  // The routes capture this index and not a reference, since a later push_back may move the
  // elements. It stays right as long as jobs are only appended.
  const std::size_t index = jobs_.size();
  jobs_.push_back(ModelJob{std::move(job), std::move(input), false});
  // The id becomes one segment of the route paths. A job whose id is empty or contains a slash is
  // still queued and can be claimed, but gets no input, complete or fail route.
  if (id.empty() || id.find('/') != std::string::npos) return;
  const std::string base = "/node/v1/worker/jobs/" + id + "/";

  add_route("GET", base + "input", [this, index](const RecordedRequest& request) {
    const ModelJob& j = jobs_[index];
    const auto token = bearer_token(request);
    ModelWorker* worker = token ? find_worker_by_token_locked(*token) : nullptr;
    if (!worker || worker->credential.revoked) return error_reply(401, "unauthorized");
    // The claimed test is needed beside the lease test: before a claim the job may have no lease
    // values, and a request without lease headers would then match.
    if (!j.claimed || !lease_matches(request, j.job)) return error_reply(409, "stale_lease");
    return Reply::text(200, j.input, "application/octet-stream");
  });

  add_route("POST", base + "complete", [this, index, id](const RecordedRequest& request) {
    const ModelJob& j = jobs_[index];
    // Starts out as accepted with status 200; the checks below only downgrade it. The artifact is
    // read only when the lease matches, so a stale lease is reported even if the zip is bad too.
    ModelCompletion completion{id, request, 200, {}};
    if (!j.claimed || !lease_matches(request, j.job)) {
      completion.status = 409;
      completion.problem = "stale_lease";
    } else if (std::string problem = artifact_problem(request, id); !problem.empty()) {
      completion.status = 422;
      completion.problem = problem;
    }
    // Recorded before the answer and for refusals as well, so a test can read the status, the
    // problem and the full request of every attempt.
    completions_.push_back(completion);
    if (completion.status != 200) return error_reply(completion.status, completion.problem);
    return Reply::json(200, json{{"receipt", {{"id", "rcpt-" + id}, {"verified", true}}}, {"earned_cents", 1234}});
  });

  add_route("POST", base + "fail", [this, id](const RecordedRequest& request) {
    // A body that does not parse is stored as JSON null, with the raw request kept beside it.
    failures_.push_back(ModelFailure{id, request, json_body(request).value_or(json())});
    return Reply::json(200, json{{"recorded", true}});
  });
}

// Returns a copy made under the lock, so the caller can walk it while requests keep arriving.
std::vector<ModelCompletion> WorkerModel::completions() const {
  std::lock_guard lock(mutex_);
  return completions_;
}

std::vector<ModelFailure> WorkerModel::failures() const {
  std::lock_guard lock(mutex_);
  return failures_;
}

std::vector<ModelJob> WorkerModel::jobs() const {
  std::lock_guard lock(mutex_);
  return jobs_;
}

}  // namespace qfh::test
