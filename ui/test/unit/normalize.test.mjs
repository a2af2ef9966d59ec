import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  DEFAULT_DEPENDENCY_REPORT,
  DEFAULT_UPDATE_STATUS,
  KNOWN_ONBOARDING_STATUSES,
  compareVersions,
  gpuListFrom,
  gpuModelText,
  isKnownOnboardingStatus,
  isUpdateStepRunning,
  normalizeConnectGpuView,
  normalizeDependencyReport,
  normalizeRowState,
  normalizeUpdateStatus,
  readFlag,
  readRuntimeProgress,
  readText,
  rowStateLabel,
  shownUpdateStatus,
} from '../../src/normalize.js';

const JSON_VALUES = [undefined, null, true, false, 0, 1, 'text', '', [], [1, 2], {}];

test('flags and texts follow their reading rules', () => {
  const flags = [[true, true], ['true', false], [1, false], [null, false], [undefined, false], [{}, false]];
  for (const [value, want] of flags) assert.equal(readFlag(value), want, `flag ${JSON.stringify(value)}`);
  const texts = [
    [undefined, 'd'], [null, 'd'], [false, 'd'], [0, 'd'], ['', 'd'],
    ['x', 'x'], [12, '12'], [true, 'true'], [' a ', ' a '],
  ];
  for (const [value, want] of texts) assert.equal(readText(value, 'd'), want, `text ${JSON.stringify(value)}`);
});

test('an empty or non-object reply is not the default dependency report', () => {
  const empty = {
    ok: false,
    restart_required: false,
    blender_runtime_phrase: 'Preparing Blender runtime',
    rows: { wsl: 'needs_setup', ubuntu: 'needs_setup', python: 'needs_setup', nvidia: 'needs_setup', blender_runtime: 'needs_setup' },
    repair: { id: 'ready', label: 'Ready', app_trigger: false },
    repair_failed: false,
  };
  for (const reply of JSON_VALUES.filter((v) => v === undefined || typeof v !== 'object' || v === null || Array.isArray(v) || Object.keys(v).length === 0)) {
    assert.deepEqual(normalizeDependencyReport(reply), empty, JSON.stringify(reply));
  }
  assert.deepEqual(DEFAULT_DEPENDENCY_REPORT, {
    ok: false,
    restart_required: false,
    blender_runtime_phrase: 'Preparing Blender runtime',
    rows: { wsl: 'needs_setup', ubuntu: 'blocked', python: 'blocked', nvidia: 'needs_setup', blender_runtime: 'needs_setup' },
    repair: { id: 'install_wsl', label: 'Install WSL', app_trigger: true },
    repair_failed: false,
  });
});

test('dependency report fields are read one by one', () => {
  const report = normalizeDependencyReport({
    ok: 'true',
    restart_required: true,
    rows: { wsl: 'ready', ubuntu: 'installed', python: 'READY', nvidia: 'failed', blender_runtime: 7 },
    repair: { id: 'nvidia_driver', app_trigger: 'true' },
    repair_failed: true,
  });
  assert.equal(report.ok, false);
  assert.equal(report.restart_required, true);
  assert.deepEqual(report.rows, { wsl: 'ready', ubuntu: 'needs_setup', python: 'needs_setup', nvidia: 'failed', blender_runtime: 'needs_setup' });
  assert.deepEqual(report.repair, { id: 'nvidia_driver', label: 'Ready', app_trigger: false });
  assert.equal(report.repair_failed, true);
  assert.equal(normalizeDependencyReport({ rows: 'x', repair: [1] }).repair.id, 'ready');
});

test('row states and their labels', () => {
  const cases = [
    ['ready', 'ready', 'Ready'], ['blocked', 'blocked', 'Blocked'], ['needs_setup', 'needs_setup', 'Needs setup'],
    ['downloading', 'downloading', 'Downloading'], ['verifying', 'verifying', 'Verifying'],
    ['installing', 'installing', 'Installing'], ['checking', 'checking', 'Checking'], ['failed', 'failed', 'Failed'],
    ['installed', 'needs_setup', 'Needs setup'], ['Ready', 'needs_setup', 'Needs setup'], [null, 'needs_setup', 'Needs setup'],
    ['toString', 'needs_setup', 'Needs setup'],
  ];
  for (const [value, state, label] of cases) {
    assert.equal(normalizeRowState(value), state, String(value));
    assert.equal(rowStateLabel(normalizeRowState(value)), label, String(value));
  }
});

test('update status normalising', () => {
  assert.deepEqual(DEFAULT_UPDATE_STATUS, {
    ui: 'up_to_date', phrase: 'Up to date', action: 'Check for update', available_version: null, mandatory: false,
    error: null, blocks_claim: false, channel: 'Private', details: { sha256: null, publisher: null, architecture: null },
  });
  const table = [
    ['up_to_date', 'Up to date', 'Check for update'],
    ['update_available', 'Update available', 'Download update'],
    ['downloading', 'Downloading update', 'Downloading...'],
    ['checking', 'Checking update', 'Checking...'],
    ['ready_to_restart', 'Ready to restart', 'Install and restart'],
    ['failed', 'Update failed', 'Try again'],
    ['restoring', 'Restoring previous version', 'Restoring...'],
    ['restart_required', 'Restart required', 'Restart now'],
  ];
  for (const [ui, phrase, action] of table) {
    const s = normalizeUpdateStatus({ ui });
    assert.deepEqual([s.ui, s.phrase, s.action], [ui, phrase, action]);
  }
  assert.deepEqual(
    (({ ui, phrase, action }) => ({ ui, phrase, action }))(normalizeUpdateStatus({ ui: 'paused', phrase: 'Held back' })),
    { ui: 'up_to_date', phrase: 'Held back', action: 'Check for update' },
  );
  assert.equal(normalizeUpdateStatus({ ui: 'paused' }).phrase, 'Up to date');
  assert.equal(normalizeUpdateStatus({ channel: 'production' }).channel, 'Private');
  assert.equal(normalizeUpdateStatus({ channel: 'Production' }).channel, 'Production');
  const full = normalizeUpdateStatus({
    ui: 'update_available', available_version: '0.2.0', mandatory: 'yes', blocks_claim: true,
    details: { sha256: 'ab', publisher: 'CN=X', architecture: null },
  });
  assert.deepEqual(full.details, { sha256: 'ab', publisher: 'CN=X', architecture: null });
  assert.equal(full.mandatory, false);
  assert.equal(full.blocks_claim, true);
  for (const reply of JSON_VALUES) assert.equal(normalizeUpdateStatus(reply).ui, 'up_to_date');
  assert.deepEqual(['downloading', 'checking', 'restoring', 'failed', 'up_to_date'].map(isUpdateStepRunning), [true, true, true, false, false]);
});

test('update masking against the running version', () => {
  const cases = [
    [{ ui: 'failed', available_version: '0.1.14' }, 'up_to_date'],
    [{ ui: 'failed', available_version: '0.1.9' }, 'up_to_date'],
    [{ ui: 'failed', available_version: '0.1.15' }, 'failed'],
    [{ ui: 'failed' }, 'failed'],
    [{ ui: 'update_available', error: 'UPDATE_DOWNGRADE_BLOCKED' }, 'up_to_date'],
    [{ ui: 'update_available', available_version: '0.1.13' }, 'update_available'],
    [{ ui: 'update_available', available_version: '0.1.13', error: 'UPDATE_DOWNGRADE_BLOCKED' }, 'up_to_date'],
  ];
  for (const [reply, ui] of cases) assert.equal(shownUpdateStatus(reply, '0.1.14').ui, ui, JSON.stringify(reply));
  const masked = shownUpdateStatus({ ui: 'failed', available_version: '0.1.9', mandatory: true, error: 'E', channel: 'Production' }, '0.1.14');
  assert.deepEqual(masked, {
    ui: 'up_to_date', phrase: 'Up to date', action: 'Check for update', available_version: null, mandatory: true,
    error: 'E', blocks_claim: false, channel: 'Production', details: { sha256: null, publisher: null, architecture: null },
  });
  assert.deepEqual(shownUpdateStatus(masked, '0.1.14'), masked);
  assert.equal(shownUpdateStatus({ ui: 'failed', available_version: '0.1.9' }, '  ').ui, 'failed');
});

test('compareVersions reads runs of digits as numbers', () => {
  const cases = [
    ['0.1.14', '0.1.9', 1], ['1.2', '1.2.0', 0], ['', '', 0], ['1.2', '1.10', -1], ['v0.1.14', '0.1.14', 0],
    ['0-1-15', '0.1.14', 1], [null, '0', 0], ['99999999999999999999.1', '99999999999999999999.2', -1],
  ];
  for (const [a, b, want] of cases) assert.equal(compareVersions(a, b), want, `${a} vs ${b}`);
});

test('connect view and GPU readers', () => {
  assert.equal(normalizeConnectGpuView({ usd_earned: 12.5 }).usd_earned, '');
  assert.equal(normalizeConnectGpuView({ usd_earned: '12.50' }).usd_earned, '12.50');
  assert.equal(normalizeConnectGpuView({ usd_earned: '' }).usd_earned, '');
  assert.deepEqual(normalizeConnectGpuView(null), {
    gpu_model: '', vram: '', qualification_match: false, qualification_foreign: false, available: false,
    last_job_id: '', receipt_id: '', receipt_verified: false, usd_earned: '', job_phase: 'idle', job_in_flight: false,
  });
  const live = normalizeConnectGpuView({ job_phase: 'rendering', job_in_flight: true });
  assert.deepEqual([live.job_phase, live.job_in_flight], ['rendering', true]);
  const odd = normalizeConnectGpuView({ job_phase: '', job_in_flight: 'true' });
  assert.deepEqual([odd.job_phase, odd.job_in_flight], ['idle', false]);
  assert.deepEqual(gpuListFrom({ gpus: { a: 1 } }), []);
  assert.deepEqual(gpuListFrom([1]), []);
  assert.deepEqual(gpuListFrom({ gpus: [{ uuid: 'u' }] }), [{ uuid: 'u' }]);
  assert.equal(gpuModelText({ model: '' }), 'GPU not detected');
  assert.equal(gpuModelText({ model: 'RTX' }), 'RTX');
});

test('runtime progress is read from the record as received', () => {
  assert.deepEqual(readRuntimeProgress({ in_progress: true, phrase: 'Downloading Blender\u2026', percent: 42.5 }), {
    inProgress: true, phrase: 'Downloading Blender\u2026', percent: 42.5, indeterminate: false,
  });
  assert.equal(readRuntimeProgress({ in_progress: 'true', percent: 3, indeterminate: 1 }).inProgress, false);
  assert.equal(readRuntimeProgress({ percent: 3, indeterminate: 1 }).percent, null);
  assert.equal(readRuntimeProgress({ percent: '3' }).percent, null);
  for (const value of JSON_VALUES) assert.equal(readRuntimeProgress(value).inProgress, false);
});

// Which statuses the list holds is tied to the node's readiness codes by the native unit
// test ReadinessCodes.ThePageKnowsEveryCodeAndNoOther.
test('the known onboarding statuses are matched exactly', () => {
  assert.equal(new Set(KNOWN_ONBOARDING_STATUSES).size, KNOWN_ONBOARDING_STATUSES.length);
  assert.equal(isKnownOnboardingStatus('unpaired'), true);
  assert.equal(isKnownOnboardingStatus('Unpaired'), false);
  assert.equal(isKnownOnboardingStatus('remove_pending_remote_revoke'), true);
  assert.equal(isKnownOnboardingStatus(null), false);
});
