// Replies of a paired, prepared and qualified node with availability off.
export const QUALIFIED_NODE = Object.freeze({
  identity_public: { paired: true, worker_id: 'wrk-1' },
  pair_tick_native: { status: 'paired', worker_id: 'wrk-1' },
  worker_tick_native: { ok: true, status: 'qualified_unavailable', onboarding_status: 'qualified_unavailable', may_claim: false, job_phase: 'idle', fqual_ref: 'fq-1' },
  dependency_preflight_native: {
    ok: true,
    rows: { wsl: 'ready', ubuntu: 'ready', python: 'ready', nvidia: 'ready', blender_runtime: 'ready' },
    repair: { id: 'ready', label: 'Ready', app_trigger: false },
  },
  gpu_public: { gpu_uuid: 'GPU-1', model: 'NVIDIA GeForce RTX 4090', vram: '24 GB', driver: '551.86' },
  gpus_public: { gpus: [{ uuid: 'GPU-1', model: 'NVIDIA GeForce RTX 4090', vram: '24 GB', driver: '551.86' }] },
  connect_gpu_public: { gpu_model: 'NVIDIA GeForce RTX 4090', vram: '24 GB', qualification_match: true, available: false },
  account_display_public_cmd: { display: 'Ada Owner', status: 'ACCOUNT_OWNER_DISPLAY_OK' },
  update_status_native: { ui: 'up_to_date' },
});
