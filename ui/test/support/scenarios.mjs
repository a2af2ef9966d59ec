// Node states for the page tests, as the commands' replies.
import { QUALIFIED_NODE } from './node_replies.mjs';

const NOT_PREPARED = {
  ok: false,
  rows: { wsl: 'ready', ubuntu: 'ready', python: 'ready', nvidia: 'ready', blender_runtime: 'needs_setup' },
  repair: { id: 'materialize_runtime', label: 'Set up Blender', app_trigger: true },
};

// `undefined` makes that command reject.
export const SCENARIOS = {
  qualified: QUALIFIED_NODE,
  unpairedWithCode: {
    ...QUALIFIED_NODE,
    identity_public: { paired: false },
    pair_tick_native: { status: 'pending', pairing_code: 'QX7-4KD', expires_at: '2026-01-01T12:09:00Z' },
    worker_tick_native: { ok: true, status: 'unpaired' },
    connect_gpu_public: { gpu_model: 'NVIDIA GeForce RTX 4090', vram: '24 GB' },
    account_display_public_cmd: {},
  },
  unpaired: {
    ...QUALIFIED_NODE,
    identity_public: { paired: false },
    pair_tick_native: { status: 'unpaired' },
    worker_tick_native: { ok: true, status: 'unpaired' },
    connect_gpu_public: { gpu_model: 'NVIDIA GeForce RTX 4090', vram: '24 GB' },
    account_display_public_cmd: {},
  },
  available: {
    ...QUALIFIED_NODE,
    worker_tick_native: { ok: true, onboarding_status: 'available_idle', may_claim: true, fqual_ref: 'fq-1', job_phase: 'idle' },
    connect_gpu_public: { ...QUALIFIED_NODE.connect_gpu_public, available: true, last_job_id: 'job-77', receipt_id: 'rc-5', receipt_verified: true, usd_earned: '12.50' },
  },
  offline: {
    ...QUALIFIED_NODE,
    worker_tick_native: undefined,
  },
  jobRunning: {
    ...QUALIFIED_NODE,
    worker_tick_native: { ok: true, onboarding_status: 'available_idle', may_claim: false, fqual_ref: 'fq-1', job_phase: 'rendering', job: { id: 'job-78' } },
    connect_gpu_public: { ...QUALIFIED_NODE.connect_gpu_public, available: true },
  },
  updateBlocking: {
    ...QUALIFIED_NODE,
    update_status_native: { ui: 'update_available', available_version: '0.2.0', blocks_claim: true, mandatory: true },
  },
  runtimeSetup: {
    ...QUALIFIED_NODE,
    worker_tick_native: { ok: true, onboarding_status: 'runtime_missing', may_claim: false },
    dependency_preflight_native: {
      ...NOT_PREPARED,
      runtime_setup: { in_progress: true, phrase: 'Downloading Blender\u2026', percent: 42.5 },
    },
    runtime_setup_status_native: { in_progress: true, phrase: 'Downloading Blender\u2026', percent: 42.5 },
  },
  prepareFailed: {
    ...QUALIFIED_NODE,
    worker_tick_native: { ok: true, onboarding_status: 'blocked_dependency', may_claim: false },
    dependency_preflight_native: {
      ok: false,
      repair_failed: true,
      rows: { wsl: 'ready', ubuntu: 'ready', python: 'failed', nvidia: 'ready', blender_runtime: 'needs_setup' },
      repair: { id: 'install_python3', label: 'Install Python', app_trigger: true },
    },
    runtime_setup_status_native: null,
  },
  unbenchmarked: {
    ...QUALIFIED_NODE,
    worker_tick_native: { ok: true, onboarding_status: 'paired_unqualified', may_claim: false },
    connect_gpu_public: { gpu_model: 'NVIDIA GeForce RTX 4090', vram: '24 GB' },
  },
  removePending: {
    ...QUALIFIED_NODE,
    worker_tick_native: { ok: true, onboarding_status: 'remove_pending_remote_revoke', may_claim: false },
  },
};
