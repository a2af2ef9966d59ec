#include "worker/tick.h"

#include "availability/availability.h"
#include "capability/publish.h"
#include "capability/selfproof.h"
#include "core/child_process.h"
#include "core/flags.h"
#include "core/gpu.h"
#include "core/job_ids.h"
#include "core/job_phase.h"
#include "core/secret_guard.h"
#include "core/time_text.h"
#include "deps/plan.h"
#include "identity/binding.h"
#include "identity/renewal.h"
#include "job_runtime/runtime.h"
#include "worker/claimed_job.h"
#include "worker/failure_report.h"
#include "worker/job_dirs.h"

namespace qfh {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kQualifiedUnavailable = "qualified_unavailable";
constexpr std::string_view kAvailableIdle = "available_idle";
constexpr std::string_view kRePairRequired = "re_pair_required";
constexpr std::string_view kUnpublished = "qualified_capability_unpublished";
constexpr std::string_view kStale = "capability_stale";
// Ticks further apart than this count as a gap, after which the next eligible
// tick republishes; otherwise a publication is renewed once 300 s old.
constexpr std::uint64_t kTickGapSecs = 89;
constexpr std::uint64_t kRepublishAgeSecs = 300;

json gate_reply(bool ok, std::string_view status, std::string_view onboarding, bool may_claim) {
  return json{{"ok", ok},
              {"status", std::string(status)},
              {"onboarding_status", std::string(onboarding)},
              {"may_claim", may_claim}};
}

bool is_blocking_code(std::string_view code) {
  return code == "restart_required" || code == "blocked_dependency" ||
         code == "gpu_identity_changed_requalification_required";
}

GpuInfo query_gpu(const TickEdges& edges) { return edges.gpu ? edges.gpu() : query_windows_gpu(); }

// The tick's edges once it has asked the Windows GPU: every later step that asks about
// it (the readiness, the dependency probes, the evidence, the publication, the job's
// device check) gets this one answer, a failed or timed-out query included; and the
// publication gets the GPU evidence the tick read.
TickEdges with_tick_answers(const TickEdges& given, const GpuInfo& gpu, const fs::path& data_dir,
                            ReadinessCarry& carry) {
  TickEdges edges = given;
  const GpuQueryFn answer = [gpu] { return gpu; };
  edges.gpu = answer;
  edges.readiness.gpu = answer;
  edges.publish.gpu = answer;
  if (!edges.readiness.dependency_plan) {
    edges.readiness.dependency_plan = [uuid = gpu.uuid](const fs::path& dir) {
      DependencyProbes probes = default_dependency_probes();
      probes.windows_gpu_uuid = [uuid] { return uuid; };
      return evaluate_dependency_plan(dir, probes);
    };
  }
  if (!edges.job.render.gpu_identity) {
    edges.job.render.gpu_identity = [gpu] { return std::pair(gpu.uuid, gpu.name); };
  }
  if (!edges.publish.evidence) {
    edges.publish.evidence = [data_dir, answer, &carry](const json& identity) {
      return carried_self_proof_evidence(data_dir, identity, answer, &carry).loaded;
    };
  }
  return edges;
}

// What the claim gate judges besides the stored switch, which it reads itself.
TickClaimRecords claim_records(const fs::path& data_dir, const json& identity, const TickEdges& edges,
                               ReadinessCarry& carry) {
  return TickClaimRecords{identity, carried_self_proof_evidence(data_dir, identity, edges.gpu, &carry).loaded,
                          edges.gpu()};
}

std::string runtime_code(const TickEdges& edges, const fs::path& data_dir) {
  return edges.readiness.runtime_code ? edges.readiness.runtime_code(data_dir) : runtime_state_code(data_dir);
}

std::string readiness(const fs::path& data_dir, const std::optional<json>& identity, std::string_view live,
                      const TickEdges& edges, ReadinessCarry& carry) {
  return capability_readiness_reason(data_dir, identity, live, edges.readiness, &carry);
}

// The job edges with the distribution the tick's dependency evaluation settled on.
JobEdges job_edges(const TickEdges& edges, const ReadinessCarry& carry) {
  JobEdges job = edges.job;
  if (job.render.distro.empty() && carry.plan) job.render.distro = carry.plan->selected_distro;
  return job;
}

bool fqual_ref_is_text(const json& identity) { return !job_text(identity, "fqual_ref").empty(); }

std::uint64_t minus_floored(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

// The capability upkeep of the UI tick: republishes when due and returns the code.
std::string capability_upkeep(const fs::path& data_dir, const json& identity, std::string code,
                              std::string_view live, std::uint64_t now, std::uint64_t previous,
                              const TickEdges& edges, ReadinessCarry& carry) {
  auto record = read_json_file(capability_publication_path(data_dir));
  const json* publication = record && record->has_value() ? &**record : nullptr;
  const std::optional<std::uint64_t> published = publication_unix_time(publication);

  const bool proof =
      self_proof_valid(identity, carried_self_proof_evidence(data_dir, identity, edges.gpu, &carry).loaded);
  const bool eligible =
      fqual_ref_is_text(identity) && proof && credential_usable(data_dir, identity, edges.readiness.now_unix);

  bool publish = false;
  if (eligible) {
    if (code == kUnpublished || code == kStale) {
      publish = true;
    } else {
      const std::uint64_t gap = minus_floored(now, previous);
      publish = previous == 0 || gap > kTickGapSecs || !published || *published == 0 ||
                minus_floored(now, *published) >= kRepublishAgeSecs;
    }
  } else {
    publish = code == kUnpublished;
  }
  if (!publish) return code;
  auto published_now = publish_capability(identity, data_dir, edges.publish);
  if (eligible && published_now && (published_now->status == 401 || published_now->status == 403))
    return std::string(kRePairRequired);
  return readiness(data_dir, identity, live, edges, carry);
}

json job_echo(const json& job, bool with_lease) {
  json echo{{"job_id", job_member_or_null(job, "job_id")}, {"attempt_id", job_member_or_null(job, "attempt_id")}};
  if (with_lease) echo["lease_id"] = job_member_or_null(job, "lease_id");
  return echo;
}

json claim_job_member(const json& answer) {
  if (!answer.is_object()) return nullptr;
  const auto it = answer.find("job");
  return it == answer.end() ? json(nullptr) : *it;
}

// A reply text of the service, fit to be echoed: nothing in it carries credential material.
json echo_safe(const json& value, const json& identity) {
  return redact_secret_texts(value, worker_auth_from_identity(identity).token);
}

// The reply's fqual_ref after a claim answered 200.
json claim_fqual_ref(const json& answer, const json& identity) {
  if (answer.is_object())
    if (const auto it = answer.find("qualification_id"); it != answer.end()) return echo_safe(*it, identity);
  return fqual_ref_value(identity);
}

// Binds the answer's qualification id. The refusal code when the id may not be
// stored (then it is neither bound nor echoed), else empty.
std::string bind_claim_qualification(const json& answer, const fs::path& identity_path) {
  if (!answer.is_object()) return {};
  const auto it = answer.find("qualification_id");
  if (it == answer.end() || !it->is_string()) return {};
  const Status bound = identity_bind_qualification(identity_path, it->get_ref<const std::string&>());
  if (!bound && (bound.error() == kQualificationIdInvalid || bound.error() == kQualificationIdSecret))
    return bound.error();
  return {};
}

// The fqual_ref of a reply after a claim answered 200, and the refusal of an id that
// could not be bound.
void set_claim_fqual_ref(json& reply, const json& answer, const json& identity, const std::string& refused) {
  reply["fqual_ref"] = refused.empty() ? claim_fqual_ref(answer, identity) : fqual_ref_value(identity);
  if (!refused.empty()) reply["qualification_error"] = refused;
}

void add_identity_keys(json& reply, const json& identity) {
  reply["worker_id"] = job_member_or_null(identity, "worker_id");
  reply["gpu_uuid"] = job_member_or_null(identity, "gpu_uuid");
}

// Renews the credential when due. The identity is read again only when the renewal
// looked at the stored credential (it may have stored a new one, or found one stored
// elsewhere). The renewal's reply, or the re-read's error.
Result<json> renew_and_reread(const fs::path& data_dir, const fs::path& identity_path, json& identity,
                              const UnixNowFn& now_unix) {
  bool looked = false;
  json renewal = renew_credential_if_due(data_dir, identity, now_unix, {}, &looked);
  if (looked) {
    auto reread = read_json_file(identity_path);
    if (!reread) return fail(reread.error());
    if (reread->has_value()) identity = std::move(**reread);
  }
  return renewal;
}

// A renewal that could not run because of a local fault (its lock, the disk) ends the
// tick with that code, nothing further done; the code reaches the reply and the page.
std::optional<json> renewal_fault_reply(const json& renewal, const json& identity) {
  const json status = job_member_or_null(renewal, "status");
  if (!status.is_string()) return std::nullopt;
  const std::string code = status.get<std::string>();
  if (code != kRenewLockBusy && code != kRenewLockUnusable && code != kStateLockBusy &&
      code != kInsufficientDisk && code != kDataDirReadOnly)
    return std::nullopt;
  json reply = gate_reply(false, code, code, false);
  reply["available"] = false;
  reply["credential_error"] = code;
  reply["fqual_ref"] = fqual_ref_value(identity);
  return reply;
}

// The UI tick and the headless tick differ in what some replies carry.
enum class TickForm { ui, headless };

// A node that is not idle claims nothing; the reply says how far its runtime is.
json not_idle_reply(const fs::path& data_dir, bool stored_on, const json& identity, std::string_view code,
                    const TickEdges& edges, TickForm form) {
  json reply = gate_reply(true, code, code, false);
  reply["available"] = availability_effective(data_dir, stored_on);
  if (form == TickForm::headless) {
    add_identity_keys(reply, identity);
    reply["implementation_version"] = std::string(kWorkerVersion);
  }
  reply["fqual_ref"] = fqual_ref_value(identity);
  const std::string runtime = runtime_code(edges, data_dir);
  reply["blender_runtime"] = runtime;
  reply["blender_runtime_phrase"] = runtime_readiness_phrase(runtime);
  return reply;
}

// The last two gates before a claim, in order: an update that holds availability
// off, then the availability switch (read there) with its own gates. nullopt when both
// are open.
std::optional<json> claim_gate_reply(const fs::path& data_dir, const TickClaimRecords& held, TickForm form) {
  const json& identity = *held.identity;
  if (force_availability_off_during_update(data_dir)) {
    json reply = gate_reply(true, kQualifiedUnavailable, kQualifiedUnavailable, false);
    reply["available"] = false;
    reply["update_blocks_claim"] = true;
    if (form == TickForm::headless) add_identity_keys(reply, identity);
    reply["fqual_ref"] = fqual_ref_value(identity);
    reply["implementation_version"] = std::string(kWorkerVersion);
    return reply;
  }
  if (!availability_allows_claim(data_dir, held)) {
    json reply = gate_reply(true, kQualifiedUnavailable, kQualifiedUnavailable, false);
    reply["available"] = false;
    reply["new_claims"] = false;
    reply["job_in_flight"] = JOB_IN_PROGRESS.load();
    reply["fqual_ref"] = fqual_ref_value(identity);
    return reply;
  }
  return std::nullopt;
}

// A job handed out by a claim answered 200: its folder and lease are kept before
// anything else, so that the job is reported whenever this node ends.
KeptJobFolder keep_handed_job(const fs::path& data_dir, const Result<ApiResponse>& claim) {
  if (!claim || claim->status != 200) return {};
  const json job = claim_job_member(claim->json_body);
  if (job.is_null()) return {};
  return keep_claimed_job(data_dir, job).value_or(KeptJobFolder());
}

// The service refused the node's credential at the claim.
json claim_refused_reply(std::uint16_t http_status, const json& identity) {
  json reply = gate_reply(false, kRePairRequired, kRePairRequired, false);
  reply["http"] = http_status;
  reply["fqual_ref"] = fqual_ref_value(identity);
  return reply;
}

}  // namespace

std::string runtime_readiness_phrase(std::string_view code) {
  if (code == "runtime_materialization_required") return "Preparing Blender runtime";
  if (code == "runtime_ready") return "Blender runtime ready";
  return "Blender runtime blocked";
}

json fqual_ref_value(const json& identity) {
  return redact_secret_texts(job_member_or_null(identity, "fqual_ref"),
                             worker_auth_from_identity(identity).token);
}

Result<json> worker_tick(const AppDataDirFn& app, const TickEdges& given) {
  if (SHUTDOWN_REQUESTED.load()) {
    json reply = gate_reply(true, kQualifiedUnavailable, kQualifiedUnavailable, false);
    reply["available"] = false;
    return reply;
  }
  auto data_dir = resolve_data_dir(app);
  if (!data_dir) return fail(data_dir.error());
  // Folders of runs that are gone (the node ended during a job) are reported and removed.
  (void)reclaim_abandoned_job_dirs(*data_dir, [&](const json& lease, const ReportSentFn& sent) {
    report_job_failure(app, lease, kJobRunAbandoned, kWorkloadFailed, sent);
  });
  reconcile_availability(*data_dir);
  // The readiness steps read the stored switch once, where the first evaluation comes
  // to it (after the dependency plan): a switch turned on before then counts in this
  // tick. The claim gate reads it again itself, so one turned off later, by whatever
  // process, stops this tick's claim.
  ReadinessCarry carry;
  const auto stored_on = [&] { return carried_stored_availability(*data_dir, &carry); };
  auto again = resolve_data_dir(app);
  if (!again) return fail(again.error());
  const fs::path identity_path = *again / "worker-identity.json";
  const TickEdges edges = with_tick_answers(given, query_gpu(given), *data_dir, carry);
  const std::string live = edges.gpu().uuid;
  // The GPU sync's locked read of the identity is the tick's read of it.
  Result<std::optional<json>> read = std::optional<json>();
  if (auto third = resolve_data_dir(app); third && *third / "worker-identity.json" == identity_path) {
    read = identity_synced_to(identity_path, live);
  } else {
    if (third) identity_sync_gpu_uuid_to(*third / "worker-identity.json", live);
    read = read_json_file(identity_path);
  }

  const std::uint64_t now = edges.now ? edges.now() : now_unix_secs();
  const std::uint64_t previous = LAST_TICK_UNIX.load();
  LAST_TICK_UNIX.store(now);

  if (!read) return fail(read.error());
  if (!read->has_value()) {
    const std::string code = readiness(*data_dir, std::nullopt, live, edges, carry);
    json reply = gate_reply(false, code, code, false);
    reply["available"] = availability_effective(*data_dir, stored_on());
    return reply;
  }
  json identity = std::move(**read);
  auto renewal = renew_and_reread(*data_dir, identity_path, identity, edges.readiness.now_unix);
  if (!renewal) return fail(renewal.error());
  if (auto fault = renewal_fault_reply(*renewal, identity)) return std::move(*fault);

  std::string code = readiness(*data_dir, identity, live, edges, carry);
  const json renew_status = job_member_or_null(*renewal, "status");
  if (renew_status == "expired" || renew_status == "auth_dead" || code == kRePairRequired) {
    json reply = gate_reply(true, kRePairRequired, kRePairRequired, false);
    reply["available"] = false;
    reply["fqual_ref"] = fqual_ref_value(identity);
    reply["renew"] = renew_status;
    return reply;
  }
  if (is_blocking_code(code)) {
    json reply = gate_reply(true, code, code, false);
    reply["available"] = availability_effective(*data_dir, stored_on());
    reply["fqual_ref"] = fqual_ref_value(identity);
    reply["gpu_uuid"] = job_member_or_null(identity, "gpu_uuid");
    reply["live_gpu_uuid"] = live;
    return reply;
  }
  code = capability_upkeep(*data_dir, identity, std::move(code), live, now, previous, edges, carry);

  if (RUNTIME_SETUP_IN_PROGRESS.load() || BENCH_IN_PROGRESS.load()) {
    json reply = gate_reply(true, code, code, false);
    reply["available"] = false;
    reply["runtime_setup"] = runtime_setup_snapshot();
    reply["fqual_ref"] = fqual_ref_value(identity);
    const std::string runtime = runtime_code(edges, *data_dir);
    reply["blender_runtime"] = runtime;
    reply["blender_runtime_phrase"] = runtime_readiness_phrase(runtime);
    return reply;
  }
  if (code != kAvailableIdle) return not_idle_reply(*data_dir, stored_on(), identity, code, edges, TickForm::ui);
  if (auto closed =
          claim_gate_reply(*data_dir, claim_records(*data_dir, identity, edges, carry), TickForm::ui))
    return std::move(*closed);

  // The claim carries the identity held since the renewal; its answer is recorded
  // against that token (re-read under the identity lock there).
  std::uint16_t answered = 0;
  auto claim = post_worker_api(identity, kClaimPath, std::nullopt, {}, kClaimTimeoutSecs, answered);
  KeptJobFolder kept = keep_handed_job(*data_dir, claim);
  if (answered != 0) record_credential_response_status(*data_dir, answered, identity);
  if (!claim) return fail(claim.error());
  if (claim->status == 401 || claim->status == 403) return claim_refused_reply(claim->status, identity);
  if (claim->status != 200)
    return json{{"ok", false}, {"status", "claim_http"}, {"onboarding_status", code}, {"http", claim->status}};

  const json& answer = claim->json_body;
  const json job = claim_job_member(answer);
  const std::string refused = bind_claim_qualification(answer, identity_path);
  if (job.is_null()) {
    json reply = gate_reply(true, kAvailableIdle, kAvailableIdle, true);
    reply["available"] = true;
    set_claim_fqual_ref(reply, answer, identity, refused);
    return reply;
  }
  json result = run_claimed_job(app, job, job_edges(edges, carry), std::move(kept));
  json reply = gate_reply(true, "", kAvailableIdle, true);
  reply["status"] = job_member_or_null(result, "status");
  set_claim_fqual_ref(reply, answer, identity, refused);
  reply["job"] = job_echo(job, false);
  reply["result"] = echo_safe(result, identity);
  return reply;
}

Result<json> worker_tick_blocking(const AppDataDirFn& app, const TickEdges& edges) {
  bool expected = false;
  if (!WORKER_TICK_BUSY.compare_exchange_strong(expected, true)) {
    return json{{"ok", true},           {"may_claim", false}, {"available", false},
                {"tick_in_progress", true}, {"job_phase", job_phase_get()}};
  }
  Result<json> outcome = [&]() -> Result<json> {
    struct Release {
      ~Release() { WORKER_TICK_BUSY.exchange(false); }
    } release;
    return worker_tick(app, edges);
  }();
  if (!outcome) return outcome;
  (*outcome)["job_phase"] = job_phase_get();
  return outcome;
}

// ---- headless ------------------------------------------------------------------

Result<json> worker_tick_cli(const TickEdges& given) {
  auto data_dir = resolve_data_dir_headless();
  if (!data_dir) return fail(data_dir.error());
  const fs::path identity_path = *data_dir / "worker-identity.json";
  // Folders of runs that are gone (the node ended during a job) are reported and removed.
  (void)reclaim_abandoned_job_dirs(*data_dir, [&](const json& lease, const ReportSentFn& sent) {
    auto identity = read_json_file(identity_path);
    if (identity && identity->has_value())
      report_job_failure_cli(**identity, lease, kJobRunAbandoned, kWorkloadFailed, sent);
  });
  // The stored switch, read once for the readiness steps, holds for a headless process:
  // its first reconcile keeps it (rather than turning a running desktop's availability
  // off). The claim gate reads it again itself.
  ReadinessCarry carry;
  carry.stored_available = read_availability_file(*data_dir);
  const bool stored_on = *carry.stored_available;
  if (!AVAILABILITY_RECONCILED.load()) AVAILABILITY_ON.store(stored_on);
  reconcile_availability(*data_dir);
  const TickEdges edges = with_tick_answers(given, query_gpu(given), *data_dir, carry);
  const std::string live = edges.gpu().uuid;
  // The GPU sync's locked read of the identity is the tick's read of it.
  auto read = identity_synced_to(identity_path, live);
  if (!read) return fail(read.error());
  if (!read->has_value()) {
    const std::string code = readiness(*data_dir, std::nullopt, live, edges, carry);
    json reply = gate_reply(false, code, code, false);
    reply["available"] = availability_effective(*data_dir, stored_on);
    reply["implementation_version"] = std::string(kWorkerVersion);
    return reply;
  }
  json identity = std::move(**read);
  (void)readiness(*data_dir, identity, live, edges, carry);
  auto renewal = renew_and_reread(*data_dir, identity_path, identity, edges.readiness.now_unix);
  if (!renewal) return fail(renewal.error());
  if (auto fault = renewal_fault_reply(*renewal, identity)) {
    add_identity_keys(*fault, identity);
    (*fault)["implementation_version"] = std::string(kWorkerVersion);
    return std::move(*fault);
  }

  const json renew_status = job_member_or_null(*renewal, "status");
  std::string code = renew_status == "expired" || renew_status == "auth_dead"
                         ? std::string(kRePairRequired)
                         : readiness(*data_dir, identity, live, edges, carry);
  const json version = std::string(kWorkerVersion);
  if (is_blocking_code(code)) {
    json reply = gate_reply(true, code, code, false);
    reply["available"] = availability_effective(*data_dir, stored_on);
    add_identity_keys(reply, identity);
    reply["live_gpu_uuid"] = live;
    reply["fqual_ref"] = fqual_ref_value(identity);
    reply["implementation_version"] = version;
    return reply;
  }
  if (code == kUnpublished) {
    (void)publish_capability(identity, *data_dir, edges.publish);
    code = readiness(*data_dir, identity, live, edges, carry);
  }
  if (RUNTIME_SETUP_IN_PROGRESS.load() || BENCH_IN_PROGRESS.load()) {
    json reply = gate_reply(true, code, code, false);
    reply["available"] = false;
    reply["runtime_setup"] = runtime_setup_snapshot();
    add_identity_keys(reply, identity);
    reply["fqual_ref"] = fqual_ref_value(identity);
    reply["implementation_version"] = version;
    return reply;
  }
  if (code != kAvailableIdle) return not_idle_reply(*data_dir, stored_on, identity, code, edges, TickForm::headless);
  if (auto closed =
          claim_gate_reply(*data_dir, claim_records(*data_dir, identity, edges, carry), TickForm::headless))
    return std::move(*closed);

  std::uint16_t answered = 0;
  auto claim = post_worker_api(identity, kClaimPath, std::nullopt, {}, kClaimTimeoutSecs, answered);
  KeptJobFolder kept = keep_handed_job(*data_dir, claim);
  if (answered != 0) record_credential_response_status(*data_dir, answered, identity);
  if (!claim) return fail(claim.error());
  if (claim->status == 401 || claim->status == 403) return claim_refused_reply(claim->status, identity);
  if (claim->status != 200)
    return json{{"ok", false},
                {"status", "claim_http"},
                {"onboarding_status", code},
                {"http", claim->status},
                {"body", echo_safe(claim->json_body, identity)}};

  const json& answer = claim->json_body;
  const json job = claim_job_member(answer);
  const std::string refused = bind_claim_qualification(answer, identity_path);
  if (job.is_null()) {
    json reply = gate_reply(true, kAvailableIdle, kAvailableIdle, true);
    reply["available"] = true;
    add_identity_keys(reply, identity);
    set_claim_fqual_ref(reply, answer, identity, refused);
    reply["implementation_version"] = version;
    return reply;
  }
  auto job_id = claimed_job_id(job);
  auto folder = job_id ? job_dir(*data_dir, *job_id) : Result<fs::path>(fail(job_id.error()));
  if (!folder) return gate_reply(false, kInvalidJobId, code, false);

  json result = run_claimed_job_cli(identity, job, *folder, *data_dir, job_edges(edges, carry), std::move(kept));
  record_job_self_proof(*data_dir, identity, result, edges.gpu);
  json reply = gate_reply(true, "", kAvailableIdle, true);
  reply["status"] = job_member_or_null(result, "status");
  add_identity_keys(reply, identity);
  set_claim_fqual_ref(reply, answer, identity, refused);
  reply["job"] = job_echo(job, true);
  reply["result"] = echo_safe(result, identity);
  reply["implementation_version"] = version;
  return reply;
}

json claim_summary(const ApiResponse& answer, std::string_view token) {
  const json& body = answer.json_body;
  const json job = claim_job_member(body);
  const bool claimed = body.is_object() && body.contains("job") && !body["job"].is_null();
  return json{{"ok", answer.status == 200},
              {"http", answer.status},
              {"status", claimed ? "claimed" : "available_idle"},
              {"onboarding_status", std::string(kAvailableIdle)},
              {"job_id", job.is_object() ? job_member_or_null(job, "job_id") : json(nullptr)},
              {"attempt_id", job.is_object() ? job_member_or_null(job, "attempt_id") : json(nullptr)},
              {"qualification_id", redact_secret_texts(job_member_or_null(body, "qualification_id"), token)}};
}

Result<json> claim_only_cli(const fs::path& data_dir, const TickEdges& edges) {
  // As in the headless tick, the first reconcile keeps a stored switch that is on (a
  // running desktop's); this process's own switch is left as it is, so a command-line
  // process, whose switch is off, claims nothing.
  if (read_availability_file(data_dir)) AVAILABILITY_RECONCILED.store(true);
  reconcile_availability(data_dir);
  const fs::path identity_path = data_dir / "worker-identity.json";
  identity_sync_gpu_uuid(identity_path);
  auto read = read_json_file(identity_path);
  if (!read) return fail(read.error());
  if (!read->has_value()) return fail("not_paired");
  const json& identity = **read;
  const std::string live = query_gpu(edges).uuid;
  ReadinessCarry carry;
  const std::string code = readiness(data_dir, identity, live, edges, carry);
  if (code != kAvailableIdle)
    return json{{"may_claim", false}, {"ok", false}, {"onboarding_status", code}, {"status", code}};
  if (force_availability_off_during_update(data_dir))
    return json{{"available", false},
                {"may_claim", false},
                {"ok", false},
                {"onboarding_status", kQualifiedUnavailable},
                {"status", kQualifiedUnavailable},
                {"update_blocks_claim", true}};
  const auto gate_closed = [&] {
    if (JOB_IN_PROGRESS.load()) return true;
    reconcile_availability(data_dir);
    if (!(read_availability_file(data_dir) && AVAILABILITY_ON.load())) return true;
    return !(edges.gates.qualification ? edges.gates.qualification(data_dir, identity).qualified
                                       : self_proof_qualification_check(data_dir, identity, edges.gpu).qualified);
  };
  if (gate_closed())
    return json{{"available", false},
                {"may_claim", false},
                {"new_claims", false},
                {"ok", false},
                {"onboarding_status", kQualifiedUnavailable},
                {"status", kQualifiedUnavailable}};
  auto claim = post_worker_api(identity, kClaimPath, std::nullopt, {}, kClaimTimeoutSecs);
  if (!claim) return fail(claim.error());
  return claim_summary(*claim, worker_auth_from_identity(identity).token);
}

}  // namespace qfh
