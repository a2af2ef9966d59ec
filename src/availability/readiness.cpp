/*
 * Walks the gathered facts from pairing down to disk space and returns the code of the first
 * obstacle. The order matters: later steps rely on the earlier ones having passed.
 */
#include "availability/readiness.h"

#include "availability/gpu_identity.h"
#include "base/text.h"

namespace qfh {

std::string_view classify_readiness(const ReadinessInputs& in) {
  if (!in.paired) return in.pairing_pending ? kReadyPairingPending : kReadyUnpaired;
  if (!in.credential_ok) return kReadyRePairRequired;
  if (in.restart_required) return kReadyRestartRequired;
  if (!in.gpu_present || is_blank(in.current_gpu_uuid)) return kReadyBlockedDependency;

  const bool qualified = !is_blank(in.fqual_ref);
  // A blank identity uuid skips this comparison; it is caught further down, where
  // gpu_evidence_matches rejects an empty side B.
  if (qualified && !is_blank(in.identity_gpu_uuid) &&
      trim_unicode(in.current_gpu_uuid) != trim_unicode(in.identity_gpu_uuid)) {
    return kReadyGpuChanged;
  }
  // The qualification evidence must also fit the present GPU. An unknown current model skips the
  // test, as an empty name could never match.
  if (qualified && !is_blank(in.current_gpu_model) &&
      !gpu_identity_matches(in.evidence_gpu_uuid, in.evidence_gpu_model, in.current_gpu_uuid,
                            in.current_gpu_model)) {
    return kReadyGpuChanged;
  }
  if (!qualified) return kReadyPairedUnqualified;

  // The identity goes in as side B, the side that must not be empty.
  if (!gpu_evidence_matches(in.capability_published, in.published_worker_id, in.published_gpu_uuid,
                            in.identity_worker_id, in.identity_gpu_uuid) ||
      !in.self_proof_ok) {
    return kReadyCapabilityUnpublished;
  }
  if (!in.capability_fresh) return kReadyCapabilityStale;
  if (!in.available || !in.not_shutting_down) return kReadyQualifiedUnavailable;

  if (in.dependencies_ready && in.runtime_ready) {
    return in.disk_ok ? kReadyAvailableIdle : kInsufficientDisk;
  }
  // Any runtime code other than the two named ones falls back to materialization required.
  if (in.dependencies_ready) {
    if (in.runtime_code == kReadyRuntimeInvalid) return kReadyRuntimeInvalid;
    if (in.runtime_code == kReadyRuntimeMissing) return kReadyRuntimeMissing;
    return kReadyRuntimeMaterializationRequired;
  }
  // Only these four dependency codes are passed on. The constant is returned, not
  // in.dependency_code, so the view does not point into the caller's snapshot.
  for (std::string_view passed : {kReadyRuntimeInvalid, kReadyRuntimeMissing, kReadyRestartRequired,
                                  kReadyRuntimeMaterializationRequired}) {
    if (in.dependency_code == passed) return passed;
  }
  return kReadyBlockedDependency;
}

}  // namespace qfh
