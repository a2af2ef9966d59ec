import '../support/globals.mjs';
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  availabilityRefusalLine,
  benchmarkLine,
  deriveView,
  deriveViewInputs,
  errorLineText,
  faultSentence,
  jobLine,
  progressText,
  statusTone,
  updateStripShown,
  viewButton,
} from '../../src/view.js';
import { initialState } from '../../src/controller_state.js';
import { normalizeConnectGpuView, normalizeDependencyReport, shownUpdateStatus } from '../../src/normalize.js';
import { derivePage } from '../../src/page.js';

const NOW = Date.UTC(2026, 0, 1, 12, 0, 0);
const IN_NINE_MINUTES = new Date(NOW + 9 * 60000).toISOString();

const BASE = Object.freeze({
  statusSettled: true, jobPhase: 'idle', updateBlocksClaim: false, updateAction: 'Check for update', offline: false,
  onboardingStatus: 'qualified_unavailable', pairingUi: 'connected', pairingCode: '', pairingExpiresAt: '',
  pairingError: '', nowMs: NOW, paired: true, restartRequired: false, runtimeBusy: false, preparePhrase: '',
  preparePercent: null, prepareFailed: false, pcReady: true, prepareHasTrigger: false, prepareActionId: 'ready',
  prepareLabel: 'Ready', accountDisplay: 'Ada Owner', testing: false, benchReason: '', blenderQualified: true,
  benchFailed: false, available: false, mayClaim: false,
});

const EMPTY_VIEW = {
  body: '', hint: '', primary: null, pairingCode: '', pairingExpires: '', progress: '', errorWhat: '', errorNext: '',
};

// Each rung: the inputs that make it hold over BASE, and the whole view it gives.
const RUNGS = [
  ['startup_checking', { statusSettled: false }, {}],
  ['job_running', { jobPhase: 'rendering' }, {}],
  ['update_blocking', { updateBlocksClaim: true, updateAction: 'Download update' }, {
    body: 'This PC needs an update before QUIBB can use it.', primary: { id: 'update', label: 'Download update' },
  }],
  ['offline', { offline: true }, { primary: { id: 'retry', label: 'Retry' }, hint: 'Retrying automatically.' }],
  ['remove_pending', { onboardingStatus: 'remove_pending_remote_revoke' }, {
    body: 'QUIBB couldn\u2019t disconnect this PC yet.', primary: { id: 'retry_remove', label: 'Try again' },
  }],
  ['re_pair', { onboardingStatus: 'credential_revoked' }, {
    body: 'This PC is no longer connected to your QUIBB account.', primary: { id: 'reconnect', label: 'Pair this PC' },
  }],
  ['pairing_connecting', { pairingUi: 'connecting' }, { body: 'Connecting this PC to QUIBB\u2026' }],
  ['pairing_expired', { onboardingStatus: 'pairing_expired' }, {
    body: 'The pairing code expired.', primary: { id: 'new_code', label: 'Get a new code' },
  }],
  ['pairing_offline', { onboardingStatus: 'pairing_offline' }, {
    primary: { id: 'retry', label: 'Retry' }, hint: 'Retrying automatically.',
  }],
  ['pairing_failed', { pairingUi: 'failed', pairingError: 'Could not start pairing.' }, {
    body: 'This PC could not be paired.', primary: { id: 'reconnect', label: 'Pair this PC' },
    errorWhat: 'Could not start pairing.', errorNext: 'Pair this PC',
  }],
  ['pairing_waiting', { onboardingStatus: 'pairing_pending', pairingCode: 'QX7-4KD', pairingExpiresAt: IN_NINE_MINUTES }, {
    pairingCode: 'QX7-4KD', pairingExpires: 'Expires in 9 min',
  }],
  ['unpaired', { paired: false }, { primary: { id: 'pair', label: 'Connect account' } }],
  ['restart_required', { restartRequired: true }, {
    body: 'Restart this PC to finish setup. Pairing is kept. This PC stays paused.',
  }],
  ['preparing', { runtimeBusy: true, preparePhrase: 'Downloading Blender\u2026', preparePercent: 42.5 }, {
    body: 'Installs the runtime QUIBB needs to run supported jobs on this PC.', progress: 'Downloading Blender\u2026 43%',
  }],
  ['prepare_failed', { prepareFailed: true, pcReady: false, prepareHasTrigger: true }, {
    body: 'This PC could not be prepared.', primary: { id: 'retry_prepare', label: 'Retry' },
    errorWhat: 'This PC could not be prepared.', errorNext: 'Retry',
  }],
  ['paired_unprepared', { pcReady: false, prepareHasTrigger: true, prepareActionId: 'install_wsl', prepareLabel: 'Install WSL' }, {
    body: 'This PC is connected to Ada Owner.', primary: { id: 'prepare', label: 'Prepare' },
  }],
  ['benchmark_running', { testing: true }, { body: 'Measuring this GPU.', progress: 'Running Quibb Benchmark' }],
  ['gpu_changed', { onboardingStatus: 'gpu_identity_changed_requalification_required' }, {
    body: 'This PC\u2019s GPU no longer matches the one Quibb Benchmark measured.',
    errorWhat: 'This PC\u2019s GPU no longer matches the one Quibb Benchmark measured.', errorNext: 'Test this GPU',
  }],
  ['benchmark_failed', { benchFailed: true, benchReason: 'The render timed out.', blenderQualified: false }, {
    body: 'Quibb Benchmark could not finish.', errorWhat: 'The render timed out.', errorNext: 'Test this GPU',
  }],
  ['prepared_unbenchmarked', { blenderQualified: false }, {}],
  ['insufficient_disk', { onboardingStatus: 'insufficient_disk' }, {
    body: 'This PC needs more free disk space before it can continue.', primary: { id: 'retry', label: 'Retry' },
    errorWhat: 'This PC needs more free disk space before it can continue.', errorNext: 'Retry',
  }],
  ['capability_stale', { onboardingStatus: 'capability_stale' }, {
    body: 'QUIBB needs to refresh this PC\u2019s hardware status before it can accept jobs.',
    primary: { id: 'retry', label: 'Retry' },
    errorWhat: 'QUIBB needs to refresh this PC\u2019s hardware status before it can accept jobs.', errorNext: 'Retry',
  }],
  ['job_failed', { jobPhase: 'failed' }, { body: 'This PC is ready.', errorWhat: 'The last QUIBB job did not finish.' }],
  ['ready_available', { available: true, mayClaim: true, onboardingStatus: 'available_idle' }, {}],
  ['ready_paused', {}, {}],
];

const view = (overrides) => deriveView({ ...BASE, ...overrides });

test('each of the 25 rungs gives its whole view', () => {
  assert.equal(RUNGS.length, 25);
  for (const [kind, overrides, fields] of RUNGS) {
    assert.deepEqual(view(overrides), { kind, ...EMPTY_VIEW, ...fields }, kind);
  }
});

test('an earlier rung wins over every later one', () => {
  for (let i = 0; i < RUNGS.length; i += 1) {
    for (let j = i + 1; j < RUNGS.length; j += 1) {
      const got = view({ ...RUNGS[j][1], ...RUNGS[i][1] }).kind;
      assert.equal(got, RUNGS[i][0], `${RUNGS[i][0]} over ${RUNGS[j][0]}`);
    }
  }
});

test('rung details', () => {
  const cases = [
    [{ pairingUi: 'failed', pairingError: '' }, { errorWhat: 'This PC could not be paired.', errorNext: 'Pair this PC' }],
    [{ pairingUi: 'failed', pairingError: 'network unreachable' }, { errorWhat: 'Can\u2019t reach QUIBB right now.', errorNext: 'Pair this PC' }],
    // The system's words or a code read as the view's own sentence.
    [{ pairingUi: 'failed', pairingError: 'Connection refused' }, { errorWhat: 'This PC could not be paired.' }],
    [{ benchFailed: true, benchReason: 'benchmark task failed', blenderQualified: false }, {
      errorWhat: 'Quibb Benchmark could not finish.', errorNext: 'Test this GPU',
    }],
    [{ benchFailed: true, benchReason: 'QUIBB could not start Quibb Bench. Try again.', blenderQualified: false }, {
      errorWhat: 'QUIBB could not start Quibb Bench. Try again.',
    }],
    // No Retry button on this view: its error line names none.
    [{ onboardingStatus: 'gpu_identity_changed_requalification_required', benchReason: 'network timeout' }, {
      body: 'Can\u2019t reach QUIBB right now.', errorWhat: 'Can\u2019t reach QUIBB right now.', errorNext: '',
    }],
    [{ prepareFailed: true, pcReady: false }, { primary: null, errorWhat: 'This PC could not be prepared.', errorNext: '' }],
    [{ pcReady: false, accountDisplay: '' }, { body: 'This PC is connected.', primary: null }],
    [{ pcReady: false, prepareHasTrigger: true, prepareActionId: 'nvidia_driver', prepareLabel: 'Update driver' }, {
      primary: { id: 'prepare', label: 'Update driver' },
    }],
    [{ updateBlocksClaim: true, updateAction: '' }, { primary: { id: 'update', label: 'Update' } }],
    [{ onboardingStatus: 'pairing_pending' }, { kind: 'pairing_waiting', pairingCode: '', body: '' }],
    [{ onboardingStatus: 're_pair_required' }, { kind: 're_pair' }],
    [{ onboardingStatus: 'qualified_capability_unpublished' }, { kind: 'capability_stale' }],
    [{ benchFailed: true, benchReason: 'x', blenderQualified: true }, { kind: 'ready_paused' }],
    [{ available: true, mayClaim: true, onboardingStatus: 'qualified_unavailable' }, { kind: 'ready_paused' }],
    [{ jobPhase: 'failed', available: true, mayClaim: true }, { body: 'This PC is available for supported QUIBB jobs.' }],
    [{ runtimeBusy: true, restartRequired: true }, { kind: 'restart_required' }],
    [{ runtimeBusy: true, pcReady: true }, { kind: 'preparing', progress: 'Preparing this PC' }],
    [{ onboardingStatus: 'restart_required' }, { kind: 'restart_required' }],
    [{ jobPhase: 'uploading', updateBlocksClaim: true, offline: true, pairingUi: 'failed' }, { kind: 'job_running' }],
    [{ paired: true, pairingUi: 'waiting' }, { kind: 'pairing_waiting' }],
    [{ credentialError: 'renewal_lock_unusable' }, {
      kind: 'ready_paused',
      errorWhat: 'FrameHopper cannot renew this PC\u2019s credential: the file credential-renew.lock in its data folder is not one it can use.',
      errorNext: 'Remove that file',
    }],
    [{ credentialError: 'renewal_lock_unusable', available: true, mayClaim: true, onboardingStatus: 'available_idle' }, {
      kind: 'ready_available', errorNext: 'Remove that file',
    }],
    [{ credentialError: 'data_dir_read_only' }, {
      kind: 'ready_paused', errorWhat: 'FrameHopper cannot write to its data folder.', errorNext: '',
    }],
    [{ credentialError: 'insufficient_disk', available: true, mayClaim: true, onboardingStatus: 'available_idle' }, {
      kind: 'ready_available', errorWhat: 'This PC needs more free disk space before it can continue.', errorNext: '',
    }],
    [{ credentialError: 'renewal_lock_busy' }, {
      kind: 'ready_paused',
      errorWhat: 'Another FrameHopper process is using its data folder; it tries again by itself.',
      errorNext: '',
    }],
    [{ credentialError: 'state_lock_busy' }, {
      errorWhat: 'Another FrameHopper process is using its data folder; it tries again by itself.', errorNext: '',
    }],
  ];
  for (const [overrides, fields] of cases) {
    const got = view(overrides);
    for (const [key, want] of Object.entries(fields)) assert.deepEqual(got[key], want, `${JSON.stringify(overrides)} ${key}`);
  }
});

test('the error line: the error and its next step are two sentences', () => {
  const cases = [
    ['Offline \u2014 cannot start pairing', 'Pair this PC', 'Offline \u2014 cannot start pairing. Pair this PC.'],
    ['This PC could not be prepared.', 'Retry', 'This PC could not be prepared. Retry.'],
    ['  Is the card seated?  ', 'Retry', 'Is the card seated? Retry.'],
    ['Still waiting\u2026', 'Retry', 'Still waiting\u2026 Retry.'],
    ['Render timed out', '', 'Render timed out'],
    ['', 'Retry', ''],
  ];
  for (const [what, next, want] of cases) assert.equal(errorLineText(what, next), want, `${what} / ${next}`);
  const refused = view({ pairingUi: 'failed', pairingError: 'Offline \u2014 cannot start pairing.' });
  assert.equal(errorLineText(refused.errorWhat, refused.errorNext), 'Offline \u2014 cannot start pairing. Pair this PC.');
});

test('the fault the next line reads: a full disk view, or a credential error held', () => {
  const disk = view({ onboardingStatus: 'insufficient_disk' });
  assert.equal(faultSentence({ credentialError: '' }, disk), 'This PC needs more free disk space before it can continue.');
  // A renewal lock stops no work: it is no fault of the next line's.
  const cases = [
    ['renewal_lock_busy', ''],
    ['state_lock_busy', 'Another FrameHopper process is using its data folder; it tries again by itself.'],
    ['data_dir_read_only', 'FrameHopper cannot write to its data folder.'],
    ['insufficient_disk', 'This PC needs more free disk space before it can continue.'],
    ['renewal_lock_unusable', ''],
    ['', ''],
  ];
  for (const [code, want] of cases) assert.equal(faultSentence({ credentialError: code }, view({ credentialError: code })), want, code);
  assert.equal(faultSentence({ credentialError: '' }, view({ onboardingStatus: 'capability_stale' })), '');
  // A switch the data folder refused, while its refusal line shows.
  assert.equal(faultSentence({ credentialError: '' }, view({}), 'data_dir_read_only'), 'FrameHopper cannot write to its data folder.');
  assert.equal(faultSentence({ credentialError: '' }, view({}), ' insufficient_disk '), 'This PC needs more free disk space before it can continue.');
  assert.equal(faultSentence({ credentialError: '' }, view({}), 'dependencies_not_ready'), '');
  assert.equal(faultSentence({ credentialError: '' }, view({}), 'state_lock_busy'),
    'Another FrameHopper process is using its data folder; it tries again by itself.');
  assert.equal(faultSentence({ credentialError: '' }, view({}), 'No space left on device'),
    'This PC needs more free disk space before it can continue.');
  assert.equal(faultSentence({ credentialError: '' }, view({ jobPhase: 'failed' }), 'data_dir_read_only'), '');
});

test('the progress line of the preparing view', () => {
  const cases = [
    ['Downloading Blender\u2026', 42.5, 'Downloading Blender\u2026 43%'],
    ['Downloading Blender\u2026', 150, 'Downloading Blender\u2026 100%'],
    ['Downloading Blender\u2026', -3, 'Downloading Blender\u2026 0%'],
    ['Downloading Blender\u2026', null, 'Downloading Blender\u2026'],
    ['Downloading Blender\u2026', Infinity, 'Downloading Blender\u2026'],
    ['Downloading Blender\u2026', NaN, 'Downloading Blender\u2026'],
    ['  Verifying  ', 99.5, 'Verifying 100%'],
    ['', 10, 'Preparing this PC 10%'],
    ['running sudo apt-get install', 10, 'Preparing this PC 10%'],
    ['APT install x', null, 'Preparing this PC'],
    ['wsl.exe --install', null, 'Preparing this PC'],
    ['Python3 -m pip', null, 'Preparing this PC'],
    ['blender.tar.xz', null, 'Preparing this PC'],
    ['python3', null, 'python3'],
  ];
  for (const [phrase, percent, want] of cases) assert.equal(progressText(phrase, percent), want, `${phrase} ${percent}`);
});

test('view inputs from the held state', () => {
  const base = { ...initialState(NOW), statusSettled: true };
  let inputs = deriveViewInputs({ ...base, reconnecting: true, pairingUi: 'failed' }, '0.1.14');
  assert.equal(inputs.pairingUi, 'connecting');
  const materialize = normalizeDependencyReport({ ok: true, repair: { id: 'materialize_runtime', app_trigger: true } });
  inputs = deriveViewInputs({ ...base, preparing: true, dependencyReport: materialize }, '0.1.14');
  assert.equal(inputs.runtimeBusy, true);
  inputs = deriveViewInputs({ ...base, runtimeSetup: { in_progress: true, phrase: 'x', percent: 5 } }, '0.1.14');
  assert.deepEqual([inputs.runtimeBusy, inputs.preparePhrase, inputs.preparePercent], [true, 'x', 5]);
  inputs = deriveViewInputs({ ...base, runtimeSetup: 'garbage' }, '0.1.14');
  assert.equal(inputs.runtimeBusy, false);
  const pythonBlocked = normalizeDependencyReport({ rows: { python: 'failed', blender_runtime: 'ready' } });
  assert.equal(deriveViewInputs({ ...base, dependencyReport: pythonBlocked, pythonSetupError: 'e' }, '0.1.14').prepareFailed, true);
  assert.equal(deriveViewInputs({ ...base, dependencyReport: pythonBlocked, blenderSetupError: 'e' }, '0.1.14').prepareFailed, false);
  const report = normalizeDependencyReport({ ok: true, restart_required: true });
  inputs = deriveViewInputs({ ...base, dependencyReport: report }, '0.1.14');
  assert.deepEqual([inputs.pcReady, inputs.restartRequired], [false, true]);
  inputs = deriveViewInputs({ ...base, benchReason: 'x', pollState: { ...base.pollState, fqual: 'fq-1' } }, '0.1.14');
  assert.deepEqual([inputs.blenderQualified, inputs.benchFailed], [true, false]);
  inputs = deriveViewInputs({ ...base, updateStatus: shownUpdateStatus({ ui: 'failed', available_version: '0.1.9' }, '0.1.14') }, '0.1.14');
  assert.equal(inputs.updateAction, 'Check for update');
  assert.equal(deriveViewInputs({ ...base, identity: 'nonsense' }, '0.1.14').paired, false);
});

test('the page: a card is qualified only when the connect view agrees; a lost credential is not paired', () => {
  const gpu = { gpu_uuid: 'GPU-1', model: 'NVIDIA GeForce RTX 4090', vram: '24 GB', driver: '551.86' };
  const connect = (match) => normalizeConnectGpuView({ gpu_model: gpu.model, vram: gpu.vram, qualification_match: match });
  const base = {
    ...initialState(NOW),
    statusSettled: true,
    identity: { paired: true, worker_id: 'wrk-1' },
    accountDisplay: 'Ada Owner',
    pairingUi: 'connected',
    gpuInfo: gpu,
    dependencyReport: normalizeDependencyReport({ ok: true }),
    pollState: { ...initialState(NOW).pollState, onboardingStatus: 'qualified_unavailable', fqual: 'fq-1' },
  };
  const cases = [
    [connect(true), 'Qualified', 'Qualified'],
    [connect(false), 'Not qualified', 'Not qualified'],
    [null, 'Not qualified', 'Not qualified'],
  ];
  for (const [connectView, card, pill] of cases) {
    const page = derivePage({ ...base, connectView }, '0.1.14');
    assert.equal(page.gpuCards[0].qualification, card, JSON.stringify(connectView));
    assert.equal(page.board.qualified, pill === 'Qualified');
  }
  assert.equal(derivePage({ ...base, connectView: connect(true) }, '0.1.14').board.pairingStatus, 'Paired \u00b7 Ada Owner');
  for (const status of ['re_pair_required', 'credential_revoked']) {
    const page = derivePage({ ...base, connectView: connect(true), pollState: { ...base.pollState, onboardingStatus: status } }, '0.1.14');
    assert.equal(page.view.kind, 're_pair', status);
    assert.equal(page.board.pairingStatus, 'Not paired', status);
  }
});

test('side values beside the view', () => {
  const shown = (ui) => shownUpdateStatus({ ui }, '0.1.14');
  assert.equal(updateStripShown(shown('up_to_date'), 'ready_paused'), false);
  assert.equal(updateStripShown(shown('update_available'), 'ready_paused'), true);
  assert.equal(updateStripShown(shown('update_available'), 'update_blocking'), false);

  assert.equal(availabilityRefusalLine('ready_paused', 'dependencies_not_ready'), 'Prepare this PC before turning on.');
  assert.equal(availabilityRefusalLine('ready_available', ' x '), 'Something went wrong.');
  assert.equal(availabilityRefusalLine('ready_available', 'No space left on device'),
    'This PC needs more free disk space before it can continue.');
  assert.equal(availabilityRefusalLine('job_failed', 'dependencies_not_ready'), '');

  assert.equal(jobLine('job_running', 0, NOW), 'Blender');
  assert.equal(jobLine('job_running', NOW - 750000, NOW), 'Blender \u00b7 started 12m ago');
  assert.equal(jobLine('ready_paused', NOW - 750000, NOW), '');

  assert.equal(benchmarkLine('ready_paused', false, null), null);
  assert.equal(benchmarkLine('preparing', true, null), null);
  assert.deepEqual(benchmarkLine('ready_paused', true, null), { plain: false, timeLabel: '', verdict: 'Verified', resultUrl: '' });
  assert.deepEqual(
    benchmarkLine('ready_available', true, { timeLabel: '4.2s', verified: 'Benchmark submitted', resultUrl: 'https://r' }),
    { plain: true, timeLabel: '4.2s', verdict: 'Submitted', resultUrl: 'https://r' },
  );
  assert.equal(benchmarkLine('job_failed', true, { timeLabel: '', verified: 'Benchmark did not finish', resultUrl: '' }).verdict,
    'Benchmark did not finish');

  const tones = { Working: 'busy', Available: 'available', Paused: 'paused', Qualified: 'paused', 'Needs attention': 'warn', Testing: '', 'Not connected': '' };
  for (const [status, tone] of Object.entries(tones)) assert.equal(statusTone(status), tone, status);
});

test('the view button: disabled rules and busy labels', () => {
  const state = initialState(NOW);
  const inputs = { runtimeBusy: false };
  const shown = shownUpdateStatus({}, '0.1.14');
  const button = (primary, changes = {}, extra = {}) =>
    viewButton(primary, { ...state, ...changes }, { ...inputs, ...extra }, changes.shown || shown);
  assert.equal(button(null), null);
  assert.deepEqual(button({ id: 'pair', label: 'x' }), { id: 'pair', label: 'Connect account', disabled: false });
  assert.deepEqual(button({ id: 'reconnect', label: 'Pair this PC' }, { reconnecting: true }), {
    id: 'reconnect', label: 'Connecting\u2026', disabled: true,
  });
  assert.equal(button({ id: 'pair', label: '' }, { availabilityBusy: true }).disabled, false);
  assert.equal(button({ id: 'retry', label: 'Retry' }, { availabilityBusy: true }).disabled, true);
  assert.deepEqual(button({ id: 'prepare', label: 'Prepare' }, { preparing: true }), { id: 'prepare', label: 'Preparing\u2026', disabled: true });
  assert.equal(button({ id: 'retry_prepare', label: 'Retry' }, {}, { runtimeBusy: true }).disabled, true);
  assert.deepEqual(button({ id: 'retry_remove', label: 'Try again' }, { accountBusy: true }), { id: 'retry_remove', label: 'Working\u2026', disabled: true });
  assert.equal(button({ id: 'update', label: 'Update' }, { updateBusy: true }).disabled, true);
  assert.equal(viewButton({ id: 'update', label: 'Update' }, state, inputs, shownUpdateStatus({ ui: 'downloading' }, '0.1.14')).disabled, true);
  assert.equal(button({ id: 'update', label: 'Update' }).disabled, false);
});
