#pragma once
// The data directory's table: every entry the node keeps there, one constant each,
// with the module that keeps it and whether it can carry the token. Every list that
// must know the entries (the local wipe, the hardened writes, the secret-name checks)
// is built from these constants, never from names spelt again.

#include <array>
#include <string_view>

namespace qfh {

// clang-format off
// ---- the data directory ------------------------------------------------------------
//                           constant                         name                                 kept by                 secret
inline constexpr std::string_view kWorkerIdentityFile        = "worker-identity.json";             // identity/record        yes
inline constexpr std::string_view kWorkerIdentityStagingFile = "worker-identity.json.new";         // identity/record        yes
// A damaged identity set aside: this prefix, then a stamp.
inline constexpr std::string_view kUnusableIdentityPrefix    = "worker-identity.json.unusable-";   // identity/record        yes
inline constexpr std::string_view kPairingPendingFile        = "pairing-pending.json";             // identity/pairing       yes
inline constexpr std::string_view kCredentialStatusFile      = "credential-status.json";           // identity/renewal       yes
inline constexpr std::string_view kCredentialRenewStateFile  = "credential-renew-state.json";      // identity/renewal       no
inline constexpr std::string_view kCredentialRenewLockFile   = "credential-renew.lock";            // identity/renewal       no
inline constexpr std::string_view kAccountDisplayFile        = "account-display.json";             // identity/record        no
inline constexpr std::string_view kRemovePendingFile         = "remove-pending-remote-revoke.json"; // identity/lifecycle    no
inline constexpr std::string_view kAvailabilityFile          = "availability.json";                // availability           no
inline constexpr std::string_view kDependencyFile            = "dependency.json";                  // core/dependency_record no
inline constexpr std::string_view kRuntimeFolder             = "runtime";                          // job_runtime            no
inline constexpr std::string_view kCapabilityPublicationFile = "capability-publication.json";      // capability/publish     no
inline constexpr std::string_view kSelfProofEvidenceFile     = "blender-self-proof-evidence.json"; // capability/selfproof   no
// Folder of "<job id>.json" records.
inline constexpr std::string_view kDeviceEvidenceDir         = "device-evidence";                  // capability/evidence    no
inline constexpr std::string_view kLastJobFile               = "last-completed-job.json";          // capability/onboarding  no
inline constexpr std::string_view kBenchPayloadDir           = "bench-payload";                    // gpu_bench/payload      no
inline constexpr std::string_view kRolloutDeviceFile         = "rollout-device.json";              // updater/check          no
inline constexpr std::string_view kStateLockFile             = "state-files.lock";                 // core/state_lock        no
inline constexpr std::string_view kJobsFolder                = "jobs";                             // worker/job_dirs        no
inline constexpr std::string_view kReleaseDirName            = "release";                          // core/update_state      no

// Leftovers of interrupted writes of the secret files above (the writer's temporary
// names: the extension replaced by "tmp").
inline constexpr std::string_view kWorkerIdentityTempFile    = "worker-identity.tmp";              // core/state_files       yes
inline constexpr std::string_view kPairingPendingTempFile    = "pairing-pending.tmp";              // core/state_files       yes
inline constexpr std::string_view kCredentialStatusTempFile  = "credential-status.tmp";            // core/state_files       yes

// ---- inside "release" --------------------------------------------------------------
inline constexpr std::string_view kUpdateStateFile           = "update-state.json";                // core/update_state      no
inline constexpr std::string_view kUpdateStateTempFile       = "update-state.tmp";                 // core/update_state      no
inline constexpr std::string_view kStageSlot                 = "stage";                            // updater                no
inline constexpr std::string_view kCurrentSlot               = "current";                          // updater                no
inline constexpr std::string_view kRollbackSlot              = "rollback";                         // updater                no
// Inside a slot.
inline constexpr std::string_view kInstallerFile             = "Quibb-FrameHopper-setup.exe";      // updater                no
inline constexpr std::string_view kInstallerPartFile         = "Quibb-FrameHopper-setup.exe.part"; // updater                no
inline constexpr std::string_view kSlotManifestFile          = "manifest.json";                    // updater                no

// ---- inside a job folder ("jobs/<job id>") -----------------------------------------
// The lock its run holds while it lives, the lease it runs under, the mark of a job
// already reported, and the process group its render runs in.
inline constexpr std::string_view kJobRunLockFile            = "run.lock";                         // worker/job_lease       no
inline constexpr std::string_view kJobLeaseFile              = "lease.json";                       // worker/job_lease       no
inline constexpr std::string_view kJobReportedFile           = "reported.json";                    // worker/job_lease       no
inline constexpr std::string_view kJobGroupFile              = "group.json";                       // worker/job_lease       no

// ---- beside the table ----------------------------------------------------------------
// The headless tick's result file: its default target (relative to the working folder)
// when neither the command line nor QUIBB_WORKER_TICK_OUT names one, and the name the
// self-proof reads in the data directory, where a job result may wait.
inline constexpr std::string_view kWorkerTickResultFile      = "worker-tick.json";

// ---- the secret-bearing names --------------------------------------------------------
// Each check keeps its own rule over these: the state writer and the secret guard
// (core/), the updater's slot check (which also refuses kCredentialRenewStateFile) and
// the runtime check (which also refuses kAvailabilityFile and kCapabilityPublicationFile).

// A file of this name (any case) carries a token.
inline constexpr std::string_view kTokenFileName             = "token";
// Any name containing this carries the identity (the file, its staging, its leftovers).
inline constexpr std::string_view kWorkerIdentityStem        = "worker-identity";
// The secret files of the table by their exact names; written hardened.
inline constexpr std::array<std::string_view, 3> kSecretStateFiles = {kWorkerIdentityFile, kPairingPendingFile,
                                                                      kCredentialStatusFile};
// clang-format on

}  // namespace qfh
