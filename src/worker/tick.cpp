#include "worker/tick.h"

#include "availability/readiness.h"
#include "availability/availability.h"
#include "capability/publish.h"
#include "capability/selfproof.h"
#include "core/flags.h"
#include "core/gpu.h"
#include "core/job_ids.h"
#include "core/job_phase.h"
#include "core/secret_guard.h"
#include "core/state_files.h"
#include "base/time_text.h"
#include "deps/plan.h"
#include "identity/binding.h"
#include "identity/renewal.h"
#include "job_runtime/runtime.h"
#include "worker/claim.h"
#include "worker/claimed_job.h"
#include "worker/job_dirs.h"
#include "worker/job_lease.h"
#include "worker/job_outcome.h"
#include "worker/tick_replies.h"
#include "worker/tick_steps.h"

namespace qfh {

namespace fs = std::filesystem;

namespace {

// Ticks further apart than this count as a gap, after which the next eligible
// tick republishes; otherwise a publication is renewed once 300 s old.
constexpr std::uint64_t kTickGapSecs = 89;
constexpr std::uint64_t kRepublishAgeSecs = 300;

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
    if (code == kReadyCapabilityUnpublished || code == kReadyCapabilityStale) {
      publish = true;
    } else {
      const std::uint64_t gap = minus_floored(now, previous);
      publish = previous == 0 || gap > kTickGapSecs || !published || *published == 0 ||
                minus_floored(now, *published) >= kRepublishAgeSecs;
    }
  } else {
    publish = code == kReadyCapabilityUnpublished;
  }
  if (!publish) return code;
  auto published_now = publish_capability(identity, data_dir, edges.publish);
  if (eligible && published_now && (published_now->status == 401 || published_now->status == 403))
    return std::string(kReadyRePairRequired);
  return readiness(data_dir, identity, live, edges, carry);
}

// Renews the credential when due. The identity is read again when the renewal looked
// at the stored credential (it may have stored a new one, or found one stored
// elsewhere), or when its lock kept it from running (a renewal elsewhere may have
// stored one). The renewal's reply, or the re-read's error.
Result<json> renew_and_reread(const fs::path& data_dir, const fs::path& identity_path, json& identity,
                              const UnixNowFn& now_unix) {
  bool looked = false;
  json renewal = renew_credential_if_due(data_dir, identity, now_unix, {}, &looked);
  if (looked || renewal_lock_fault(renewal)) {
    auto reread = read_json_file(identity_path);
    if (!reread) return fail(reread.error());
    if (reread->has_value()) identity = std::move(**reread);
  }
  return renewal;
}

// Folders of runs that are gone (the node ended during a job) are reported and
// removed; the window's reports go through the application handle, as its job run's do.
void reclaim_abandoned_runs(const AppDataDirFn& app, const fs::path& data_dir) {
  (void)reclaim_abandoned_job_dirs(data_dir, [&](const json& lease, const ReportSentFn& sent) {
    report_job_failure(app, lease, kJobRunAbandoned, kWorkloadFailed, sent);
  });
}

// The same for the headless tick: each report reads the identity file when it goes.
void reclaim_abandoned_runs_cli(const fs::path& data_dir, const fs::path& identity_path) {
  (void)reclaim_abandoned_job_dirs(data_dir, [&](const json& lease, const ReportSentFn& sent) {
    auto identity = read_json_file(identity_path);
    if (identity && identity->has_value())
      report_job_failure_cli(**identity, lease, kJobRunAbandoned, kWorkloadFailed, sent);
  });
}

}  // namespace

GpuInfo query_tick_gpu(const TickEdges& edges) { return edges.gpu ? edges.gpu() : query_windows_gpu(); }

Result<json> worker_tick(const AppDataDirFn& app, const TickEdges& given) {
  if (SHUTDOWN_REQUESTED.load()) {
    json reply = gate_reply(true, kReadyQualifiedUnavailable, kReadyQualifiedUnavailable, false);
    reply["available"] = false;
    return reply;
  }
  // The tick's own work (the identity's sync, read and renewal, the readiness, the
  // steps and the claim) is done on the folder resolved here. The reports of abandoned
  // runs and the job run go through the application handle: they resolve the folder
  // again and read the identity there (run_ui_job in worker/job_run.cpp says why).
  auto data_dir = resolve_data_dir(app);
  if (!data_dir) return fail(data_dir.error());
  TickSteps steps(*data_dir, TickForm::ui);
  reclaim_abandoned_runs(app, *data_dir);
  reconcile_availability(*data_dir);
  // The readiness steps read the stored switch once, where the first evaluation comes
  // to it (after the dependency plan): a switch turned on before then counts in this
  // tick. The claim gate reads it again itself, so one turned off later, by whatever
  // process, stops this tick's claim.
  ReadinessCarry carry;
  steps.stored_on = [&] { return carried_stored_availability(*data_dir, &carry); };
  const fs::path identity_path = worker_identity_path(*data_dir);
  const TickEdges edges = with_tick_answers(given, query_tick_gpu(given), *data_dir, carry);
  const std::string live = edges.gpu().uuid;
  // The GPU sync's locked read of the identity is the tick's read of it.
  auto read = identity_synced_to(identity_path, live);

  const std::uint64_t now = edges.now ? edges.now() : now_unix_secs();
  const std::uint64_t previous = LAST_TICK_UNIX.load();
  LAST_TICK_UNIX.store(now);

  if (!read) return fail(read.error());
  if (!read->has_value()) return steps.no_identity(readiness(*data_dir, std::nullopt, live, edges, carry));
  json identity = std::move(**read);
  if (auto held = steps.held_lock(&identity)) return std::move(*held);
  auto renewal = renew_and_reread(*data_dir, identity_path, identity, edges.readiness.now_unix);
  if (!renewal) return fail(renewal.error());
  if (auto end = steps.after_renewal(*renewal, identity)) return std::move(*end);

  std::string code = readiness(*data_dir, identity, live, edges, carry);
  if (auto end = steps.re_pair(*renewal, code, identity)) return std::move(*end);
  if (auto end = steps.blocked(code, identity, live)) return std::move(*end);
  if (auto held = steps.held_lock(&identity)) return std::move(*held);
  code = capability_upkeep(*data_dir, identity, std::move(code), live, now, previous, edges, carry);
  if (auto end = steps.busy(code, identity, edges.readiness)) return std::move(*end);
  if (auto end = steps.not_idle(code, identity, edges.readiness)) return std::move(*end);
  if (auto end = steps.claim_gate(claim_records(*data_dir, identity, edges, carry), identity))
    return std::move(*end);
  if (auto held = steps.held_lock(&identity)) return std::move(*held);

  auto claim = send_claim(*data_dir, identity_path, identity, code, TickForm::ui);
  if (auto end = steps.claim_end(claim, identity)) return std::move(*end);
  json result = run_claimed_job(app, claim->job, job_edges(edges, carry), std::move(claim->kept));
  return steps.named(job_run_reply(*claim, result, identity, TickForm::ui));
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
  // The folder is resolved once; every step, the job run included, works on it.
  auto data_dir = resolve_data_dir_headless();
  if (!data_dir) return fail(data_dir.error());
  TickSteps steps(*data_dir, TickForm::headless);
  const fs::path identity_path = worker_identity_path(*data_dir);
  reclaim_abandoned_runs_cli(*data_dir, identity_path);
  // The stored switch, read once for the readiness steps, holds for a headless process:
  // its first reconcile keeps it (rather than turning a running desktop's availability
  // off). The claim gate reads it again itself.
  ReadinessCarry carry;
  carry.stored_available = read_availability_file(*data_dir);
  const bool stored_on = *carry.stored_available;
  steps.stored_on = [stored_on] { return stored_on; };
  if (!AVAILABILITY_RECONCILED.load()) AVAILABILITY_ON.store(stored_on);
  reconcile_availability(*data_dir);
  const TickEdges edges = with_tick_answers(given, query_tick_gpu(given), *data_dir, carry);
  const std::string live = edges.gpu().uuid;
  // The GPU sync's locked read of the identity is the tick's read of it.
  auto read = identity_synced_to(identity_path, live);
  if (!read) return fail(read.error());
  if (!read->has_value()) return steps.no_identity(readiness(*data_dir, std::nullopt, live, edges, carry));
  json identity = std::move(**read);
  (void)readiness(*data_dir, identity, live, edges, carry);
  if (auto held = steps.held_lock(&identity)) return std::move(*held);
  auto renewal = renew_and_reread(*data_dir, identity_path, identity, edges.readiness.now_unix);
  if (!renewal) return fail(renewal.error());
  if (auto end = steps.after_renewal(*renewal, identity)) return std::move(*end);

  // No re-pair gate: a credential that is gone goes down the ladder as re_pair_required.
  std::string code = renewal_ended_credential(*renewal) ? std::string(kReadyRePairRequired)
                                                        : readiness(*data_dir, identity, live, edges, carry);
  if (auto end = steps.blocked(code, identity, live)) return std::move(*end);
  if (auto held = steps.held_lock(&identity)) return std::move(*held);
  if (code == kReadyCapabilityUnpublished) {
    (void)publish_capability(identity, *data_dir, edges.publish);
    code = readiness(*data_dir, identity, live, edges, carry);
  }
  if (auto end = steps.busy(code, identity, edges.readiness)) return std::move(*end);
  if (auto end = steps.not_idle(code, identity, edges.readiness)) return std::move(*end);
  if (auto end = steps.claim_gate(claim_records(*data_dir, identity, edges, carry), identity))
    return std::move(*end);
  if (auto held = steps.held_lock(&identity)) return std::move(*held);

  auto claim = send_claim(*data_dir, identity_path, identity, code, TickForm::headless);
  if (auto end = steps.claim_end(claim, identity)) return std::move(*end);
  auto job_id = claimed_job_id(claim->job);
  auto folder = job_id ? job_dir(*data_dir, *job_id) : Result<fs::path>(fail(job_id.error()));
  if (!folder) return steps.named(gate_reply(false, kInvalidJobId, code, false));
  json result =
      run_claimed_job_cli(identity, claim->job, *folder, *data_dir, job_edges(edges, carry), std::move(claim->kept));
  put_record_error(result, kSelfProofEvidenceFile, record_job_self_proof(*data_dir, identity, result, edges.gpu));
  return steps.named(job_run_reply(*claim, result, identity, TickForm::headless));
}

}  // namespace qfh
