#include "worker/claim_only.h"

#include "availability/availability.h"
#include "availability/readiness.h"
#include "capability/readiness_inputs.h"
#include "capability/selfproof.h"
#include "core/flags.h"
#include "core/state_files.h"
#include "core/state_lock.h"
#include "identity/binding.h"
#include "identity/renewal.h"
#include "worker/availability_switch.h"
#include "worker/claim.h"
#include "worker/tick_replies.h"

namespace qfh {

namespace fs = std::filesystem;

Result<json> claim_only_cli(const fs::path& data_dir, const TickEdges& edges) {
  // As in a tick, a wait for the data directory's state lock that ended busy ends the
  // mode before its claim with "state_lock_busy", and no later write waits for it again.
  StateLockWatch watch;
  // As in the headless tick, the first reconcile keeps a stored switch that is on (a
  // running desktop's); this process's own switch is left as it is, so a command-line
  // process, whose switch is off, claims nothing.
  if (read_availability_file(data_dir)) AVAILABILITY_RECONCILED.store(true);
  reconcile_availability(data_dir);
  const Status synced = identity_sync_gpu_uuid(worker_identity_path(data_dir));
  auto read = read_paired_identity(data_dir);
  if (!read) return fail(read.error());
  const json& identity = *read;
  // The GPU the identity stands for could not be brought in step: every reply says so.
  const auto noted = [&](json reply) {
    put_write_error(reply, kGpuUuidError, synced);
    return reply;
  };
  const auto gated = [&](json reply) {
    return noted(watch.met_busy(data_dir) ? local_fault_reply(kStateLockBusy, identity) : std::move(reply));
  };
  const std::string live = query_tick_gpu(edges).uuid;
  ReadinessCarry carry;
  const std::string code = capability_readiness_reason(data_dir, identity, live, edges.readiness, &carry);
  if (code != kReadyAvailableIdle)
    return gated(json{{"may_claim", false}, {"ok", false}, {"onboarding_status", code}, {"status", code}});
  if (WriteErrors went_on; force_availability_off_during_update(data_dir, went_on)) {
    json reply{{"available", false},
               {"may_claim", false},
               {"ok", false},
               {"onboarding_status", kReadyQualifiedUnavailable},
               {"status", kReadyQualifiedUnavailable},
               {"update_blocks_claim", true}};
    went_on.put(reply);
    return gated(std::move(reply));
  }
  // The switch as the tick's claim gate reads it; the qualification of the identity in
  // hand, on the GPU the edges answer.
  if (!switch_allows_claim(data_dir) ||
      !self_proof_qualification_check(data_dir, identity, edges.gpu).qualified)
    return gated(json{{"available", false},
                      {"may_claim", false},
                      {"new_claims", false},
                      {"ok", false},
                      {"onboarding_status", kReadyQualifiedUnavailable},
                      {"status", kReadyQualifiedUnavailable}});
  if (watch.met_busy(data_dir)) return noted(local_fault_reply(kStateLockBusy, identity));
  auto claim = post_worker_api(identity, kClaimPath, std::nullopt, {}, kClaimTimeoutSecs);
  if (!claim) return fail(claim.error());
  return noted(claim_summary(*claim, worker_auth_from_identity(identity).token));
}

}  // namespace qfh
