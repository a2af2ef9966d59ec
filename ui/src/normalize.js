// Reading command replies into the UI's records: every key has a type rule and
// a default, so nothing downstream meets a missing or mistyped value.

export function hasKey(object, key) {
  return Object.prototype.hasOwnProperty.call(object, key);
}

export function asObject(value) {
  return value !== null && typeof value === 'object' && !Array.isArray(value) ? value : {};
}

// A flag is set only by the boolean true itself.
export function readFlag(value) {
  return value === true;
}

// A text falls back to its default when absent, null, false, zero or empty.
export function readText(value, fallback = '') {
  if (value === undefined || value === null || value === false || value === 0 || value === '') return fallback;
  if (typeof value === 'number' && Number.isNaN(value)) return fallback;
  return String(value);
}

// None for an absent or null key; otherwise the value as text.
export function readTextOrNone(value) {
  return value === undefined || value === null ? null : String(value);
}

export const ROW_STATES = ['ready', 'blocked', 'needs_setup', 'downloading', 'verifying', 'installing', 'checking', 'failed'];

export function normalizeRowState(value) {
  return typeof value === 'string' && ROW_STATES.includes(value) ? value : 'needs_setup';
}

const ROW_STATE_LABELS = {
  ready: 'Ready',
  blocked: 'Blocked',
  downloading: 'Downloading',
  verifying: 'Verifying',
  installing: 'Installing',
  checking: 'Checking',
  failed: 'Failed',
};

export function rowStateLabel(state) {
  return hasKey(ROW_STATE_LABELS, state) ? ROW_STATE_LABELS[state] : 'Needs setup';
}

export const READY_REPAIR_STEP = Object.freeze({ id: 'ready', label: 'Ready', app_trigger: false });

const DEPENDENCY_ROWS = ['wsl', 'ubuntu', 'python', 'nvidia', 'blender_runtime'];

export function normalizeDependencyReport(reply) {
  const r = asObject(reply);
  const rows = asObject(r.rows);
  const repair = asObject(r.repair);
  const normalRows = {};
  for (const name of DEPENDENCY_ROWS) normalRows[name] = normalizeRowState(rows[name]);
  return {
    ok: readFlag(r.ok),
    restart_required: readFlag(r.restart_required),
    blender_runtime_phrase: readText(r.blender_runtime_phrase, 'Preparing Blender runtime'),
    rows: normalRows,
    repair: {
      id: readText(repair.id, READY_REPAIR_STEP.id),
      label: readText(repair.label, READY_REPAIR_STEP.label),
      app_trigger: readFlag(repair.app_trigger),
    },
    repair_failed: readFlag(r.repair_failed),
  };
}

export const DEFAULT_DEPENDENCY_REPORT = Object.freeze({
  ok: false,
  restart_required: false,
  blender_runtime_phrase: 'Preparing Blender runtime',
  rows: Object.freeze({
    wsl: 'needs_setup',
    ubuntu: 'blocked',
    python: 'blocked',
    nvidia: 'needs_setup',
    blender_runtime: 'needs_setup',
  }),
  repair: Object.freeze({ id: 'install_wsl', label: 'Install WSL', app_trigger: true }),
  repair_failed: false,
});

export const UPDATE_PHRASES = Object.freeze({
  up_to_date: 'Up to date',
  update_available: 'Update available',
  downloading: 'Downloading update',
  checking: 'Checking update',
  ready_to_restart: 'Ready to restart',
  failed: 'Update failed',
  restoring: 'Restoring previous version',
  restart_required: 'Restart required',
});

export const UPDATE_ACTION_LABELS = Object.freeze({
  up_to_date: 'Check for update',
  update_available: 'Download update',
  downloading: 'Downloading...',
  checking: 'Checking...',
  ready_to_restart: 'Install and restart',
  failed: 'Try again',
  restoring: 'Restoring...',
  restart_required: 'Restart now',
});

export function isUpdateState(value) {
  return typeof value === 'string' && hasKey(UPDATE_PHRASES, value);
}

export function normalizeUpdateStatus(reply) {
  const r = asObject(reply);
  const ui = isUpdateState(r.ui) ? r.ui : 'up_to_date';
  const details = asObject(r.details);
  return {
    ui,
    phrase: readText(r.phrase, UPDATE_PHRASES[ui]),
    action: readText(r.action, UPDATE_ACTION_LABELS[ui]),
    available_version: readTextOrNone(r.available_version),
    mandatory: readFlag(r.mandatory),
    error: readTextOrNone(r.error),
    blocks_claim: readFlag(r.blocks_claim),
    channel: r.channel === 'Production' ? 'Production' : 'Private',
    details: {
      sha256: readTextOrNone(details.sha256),
      publisher: readTextOrNone(details.publisher),
      architecture: readTextOrNone(details.architecture),
    },
  };
}

export const DEFAULT_UPDATE_STATUS = Object.freeze(normalizeUpdateStatus({}));

function versionRuns(value) {
  const text = value === undefined || value === null ? '' : String(value);
  return (text.match(/[0-9]+/g) || []).map((run) => BigInt(run));
}

export function compareVersions(a, b) {
  const left = versionRuns(a);
  const right = versionRuns(b);
  const length = Math.max(left.length, right.length);
  for (let i = 0; i < length; i += 1) {
    const x = i < left.length ? left[i] : 0n;
    const y = i < right.length ? right[i] : 0n;
    if (x < y) return -1;
    if (x > y) return 1;
  }
  return 0;
}

export function offersNoNewerVersion(status, runningVersion) {
  const running = runningVersion === undefined || runningVersion === null ? '' : String(runningVersion).trim();
  if (!running) return false;
  const downgrade = status.error === 'UPDATE_DOWNGRADE_BLOCKED';
  if (status.ui !== 'failed' && !downgrade) return false;
  const offered = status.available_version === null ? '' : String(status.available_version).trim();
  if (offered) return compareVersions(running, offered) >= 0;
  return downgrade;
}

export function shownUpdateStatus(reply, runningVersion) {
  const status = normalizeUpdateStatus(reply);
  if (!offersNoNewerVersion(status, runningVersion)) return status;
  return {
    ...status,
    ui: 'up_to_date',
    phrase: UPDATE_PHRASES.up_to_date,
    action: UPDATE_ACTION_LABELS.up_to_date,
    available_version: null,
  };
}

export function isUpdateStepRunning(ui) {
  return ui === 'downloading' || ui === 'checking' || ui === 'restoring';
}

export function normalizeConnectGpuView(reply) {
  const r = asObject(reply);
  return {
    gpu_model: readText(r.gpu_model),
    vram: readText(r.vram),
    qualification_match: readFlag(r.qualification_match),
    qualification_foreign: readFlag(r.qualification_foreign),
    available: readFlag(r.available),
    last_job_id: readText(r.last_job_id),
    receipt_id: readText(r.receipt_id),
    receipt_verified: readFlag(r.receipt_verified),
    usd_earned: typeof r.usd_earned === 'string' ? r.usd_earned : '',
    job_phase: readText(r.job_phase, 'idle'),
    job_in_flight: readFlag(r.job_in_flight),
  };
}

export const DEFAULT_IDENTITY = Object.freeze({ paired: false, worker_id: '' });

// The identity is kept as received; these are the only ways it is read.
export function identityPaired(identity) {
  return readFlag(asObject(identity).paired);
}

export function identityWorkerId(identity) {
  return readText(asObject(identity).worker_id);
}

export const EMPTY_GPU_INFO = Object.freeze({ gpu_uuid: '', model: '', vram: '', driver: '' });

export function normalizeGpuInfo(reply) {
  const r = asObject(reply);
  return {
    gpu_uuid: readText(r.gpu_uuid),
    model: readText(r.model),
    vram: readText(r.vram),
    driver: readText(r.driver),
  };
}

export function gpuListFrom(reply) {
  const gpus = asObject(reply).gpus;
  return Array.isArray(gpus) ? gpus : [];
}

export function gpuModelText(info) {
  return readText(asObject(info).model) || 'GPU not detected';
}

// Runtime setup progress is kept as received and read here.
export function readRuntimeProgress(progress) {
  const p = asObject(progress);
  const indeterminate = Boolean(p.indeterminate);
  return {
    inProgress: readFlag(p.in_progress),
    phrase: readText(p.phrase),
    percent: typeof p.percent === 'number' && !indeterminate ? p.percent : null,
    indeterminate,
  };
}

export const KNOWN_ONBOARDING_STATUSES = Object.freeze([
  'unpaired',
  'pairing_pending',
  'paired_unqualified',
  'qualified_capability_unpublished',
  'qualified_unavailable',
  'available_idle',
  'gpu_identity_changed_requalification_required',
  'blocked_dependency',
  'restart_required',
  'runtime_missing',
  'runtime_invalid',
  'runtime_materialization_required',
  'capability_stale',
  'credential_revoked',
  're_pair_required',
  'insufficient_disk',
  'pairing_expired',
  'pairing_offline',
  'remove_pending_remote_revoke',
]);

export function isKnownOnboardingStatus(value) {
  return typeof value === 'string' && KNOWN_ONBOARDING_STATUSES.includes(value);
}
