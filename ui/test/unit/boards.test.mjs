import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  CARD_STEPS,
  NEXT_STEPS,
  canTurnOn,
  deriveConnectBoard,
  deriveGpuBoard,
  earningsLineText,
  gpuLineText,
  shortGpuName,
  summarizeEarnings,
  toGpuBoardRecord,
} from '../../src/boards.js';

const BOARD = Object.freeze({
  checking: false, paired: true, pairingUi: 'connected', pairingCode: '', accountDisplay: 'Ada Owner',
  gpuModel: 'NVIDIA GeForce RTX 4090', vram: '24 GB', testing: false, benchFailed: false, qualificationMatch: true,
  qualificationForeign: false, available: false, mayClaim: false, explicitPause: false, jobPhase: 'idle', pcReady: true,
  runtimeBusy: false, attention: false, offline: false, lastJobId: '', receiptId: '', receiptVerified: false, usdEarned: '',
  onboardingStatus: 'qualified_unavailable',
});
const board = (overrides) => deriveConnectBoard({ ...BOARD, ...overrides });

test('shortGpuName and the GPU line', () => {
  const names = [
    ['NVIDIA GeForce RTX 4090', 'RTX 4090'], ['nvidia geforce   RTX 3060', 'RTX 3060'], ['NVIDIA RTX A6000', 'RTX A6000'],
    ['NVIDIA GeForce', 'GeForce'], ['NVIDIA', 'NVIDIA'], ['  ', 'GPU not detected'], ['Radeon', 'Radeon'],
    ['NVIDIA GeForceRTX', 'GeForceRTX'],
  ];
  for (const [model, want] of names) assert.equal(shortGpuName(model), want, model);
  assert.equal(gpuLineText('NVIDIA GeForce RTX 4090', ' 24 GB '), 'RTX 4090 \u00b7 24 GB');
  assert.equal(gpuLineText('NVIDIA GeForce RTX 4090', ''), 'RTX 4090');
  assert.equal(gpuLineText('', '24 GB'), 'GPU not detected');
});

test('headline status ladder', () => {
  const cases = [
    [{ checking: true, jobPhase: 'rendering' }, 'Checking this PC\u2026'],
    [{ jobPhase: 'rendering', testing: true, attention: true }, 'Working'],
    [{ testing: true, attention: true }, 'Testing'],
    [{ attention: true }, 'Needs attention'],
    [{ qualificationForeign: true }, 'Needs attention'],
    [{ available: true, mayClaim: false }, 'Needs attention'],
    [{ available: true, mayClaim: false, qualificationMatch: false }, 'Not connected'],
    [{ paired: false }, 'Not connected'],
    [{ available: true, mayClaim: true }, 'Available'],
    [{ available: true, mayClaim: true, explicitPause: true }, 'Paused'],
    [{ explicitPause: true }, 'Paused'],
    [{}, 'Qualified'],
    [{ qualificationMatch: false }, 'Not connected'],
  ];
  for (const [overrides, want] of cases) assert.equal(board(overrides).status, want, JSON.stringify(overrides));
});

test('account, qualification and result rows', () => {
  const account = [
    [{ pairingUi: 'connecting' }, 'Connecting'], [{ pairingUi: 'waiting', pairingCode: 'QX7' }, 'Waiting for approval \u00b7 QX7'],
    [{ pairingUi: 'waiting' }, 'Waiting for approval'], [{ pairingUi: 'failed' }, 'Pairing failed'],
    [{}, 'Paired \u00b7 Ada Owner'], [{ accountDisplay: '' }, 'Paired'], [{ paired: false }, 'Not paired'],
    [{ onboardingStatus: 're_pair_required' }, 'Not paired'], [{ onboardingStatus: 'credential_revoked' }, 'Not paired'],
    [{ onboardingStatus: 'credential_revoked', pairingUi: 'waiting', pairingCode: 'QX7' }, 'Waiting for approval \u00b7 QX7'],
  ];
  for (const [o, want] of account) assert.equal(board(o).pairingStatus, want);
  const bench = [
    [{ testing: true, qualificationForeign: true }, 'Testing'], [{ qualificationForeign: true }, 'Does not match this GPU'],
    [{ benchFailed: true }, 'Benchmark failed'], [{}, 'Verified for this GPU'], [{ qualificationMatch: false }, 'Not tested'],
  ];
  for (const [o, want] of bench) assert.equal(board(o).benchmarkStatus, want);
  const result = [[{ qualificationForeign: true }, 'Does not match this GPU'], [{}, 'Qualified for this GPU'], [{ qualificationMatch: false }, 'Not qualified']];
  for (const [o, want] of result) assert.equal(board(o).qualification, want);
});

test('next-step ladder', () => {
  const cases = [
    [{ checking: true }, 'Checking this PC. The next step appears when that finishes.'],
    [{ gpuModel: '' }, 'No NVIDIA GPU was reported. Check the card and driver, then use Refresh in Details.'],
    [{ pairingUi: 'waiting' }, 'Approve the code in your QUIBB account, then return to this window.'],
    [{ pairingUi: 'connecting' }, 'Connecting to QUIBB.'],
    [{ pairingUi: 'failed' }, 'Pairing did not finish. Pair this PC tries again.'],
    [{ onboardingStatus: 'remove_pending_remote_revoke' }, 'This PC is being removed. Try again finishes it.'],
    [{ onboardingStatus: 'remove_pending_remote_revoke', fault: 'x', available: true }, 'This PC is being removed. Try again finishes it.'],
    [{ paired: false }, 'Connect the QUIBB account. The app shows a code to approve on the website.'],
    [{ paired: false, fault: 'x' }, 'Connect the QUIBB account. The app shows a code to approve on the website.'],
    [{ runtimeBusy: true }, 'Preparing this PC. Qualification starts after preparation finishes.'],
    [{ testing: true }, 'Qualification is running on this GPU. Leave this window open.'],
    [{ jobPhase: 'receiving' }, 'Work is in progress on this GPU. Pause stops new work.'],
    [{ offline: true }, "QUIBB can't be reached. This PC stays as it was until the connection returns."],
    [{ offline: true, fault: 'x' }, "QUIBB can't be reached. This PC stays as it was until the connection returns."],
    [{ testing: true, fault: 'x' }, 'Qualification is running on this GPU. Leave this window open.'],
    // A fault that stops work stands before every step of setting up.
    [{ fault: 'FrameHopper cannot write to its data folder.', pcReady: false }, 'FrameHopper cannot write to its data folder.'],
    [{ fault: 'x', qualificationForeign: true }, 'x'],
    [{ fault: 'x', benchFailed: true }, 'x'],
    [{ pcReady: false }, 'Prepare this PC, then run qualification.'],
    [{ qualificationForeign: true }, 'The saved qualification is for a different GPU. Run qualification on this one.'],
    [{ benchFailed: true }, 'Qualification did not finish. Read the error below, then run it again.'],
    [{ qualificationMatch: false }, 'Run qualification. A failed or unfinished run does not qualify this GPU.'],
    [{ fault: 'This PC needs more free disk space before it can continue.', explicitPause: true, available: true },
      'This PC needs more free disk space before it can continue.'],
    [{ fault: 'x', qualificationMatch: false }, 'x'],
    [{ onboardingStatus: 're_pair_required', available: true },
      'Connect the QUIBB account. The app shows a code to approve on the website.'],
    [{ onboardingStatus: 'credential_revoked', explicitPause: true },
      'Connect the QUIBB account. The app shows a code to approve on the website.'],
    [{ onboardingStatus: 'credential_revoked', pairingUi: 'waiting' }, 'Approve the code in your QUIBB account, then return to this window.'],
    [{ explicitPause: true }, 'Paused. Turn availability on when this GPU should take work.'],
    [{ available: true, mayClaim: true }, 'This GPU is online and eligible. Pause availability to stop new work.'],
    [{ available: true, mayClaim: false }, 'Availability is on. This GPU is not eligible for work yet.'],
    [{}, 'This GPU is qualified. Turn availability on when it should take work.'],
  ];
  for (const [o, want] of cases) assert.equal(board(o).next, want, JSON.stringify(o));
  // The table spells every row's sentence.
  const named = new Set(cases.map(([, want]) => want));
  for (const row of NEXT_STEPS) if (row.text) assert.ok(named.has(row.text), `no case reads: ${row.text}`);
});

test('switch, test button and standing', () => {
  assert.equal(canTurnOn(BOARD), true);
  const cannot = [
    { paired: false }, { qualificationMatch: false }, { testing: true }, { pcReady: false }, { runtimeBusy: true },
    { jobPhase: 'uploading' }, { onboardingStatus: 're_pair_required' }, { onboardingStatus: 'credential_revoked' },
    { onboardingStatus: 'remove_pending_remote_revoke' },
  ];
  for (const o of cannot) {
    assert.equal(canTurnOn({ ...BOARD, ...o }), false, JSON.stringify(o));
    assert.equal(board({ ...o, available: true }).availabilityEnabled, board({ ...o, available: true }).availabilityOn || false);
  }
  assert.equal(board({ available: true, testing: true }).availabilityEnabled, true);
  assert.equal(board({ available: true, onboardingStatus: 're_pair_required' }).availabilityEnabled, true, 'it can be turned off');
  // Turning on is the advice only with the switch off, allowed and no fault in the way.
  const advised = [
    [{}, true], [{ available: true }, false], [{ available: true, explicitPause: true }, true], [{ testing: true }, false],
    [{ onboardingStatus: 're_pair_required' }, false], [{ fault: 'FrameHopper cannot write to its data folder.' }, false],
  ];
  for (const [o, want] of advised) assert.equal(board(o).turnOnAdvised, want, JSON.stringify(o));
  assert.equal(board({ available: false, testing: true }).availabilityEnabled, false);
  assert.equal(board({ available: true, explicitPause: true }).availabilityOn, false);
  assert.equal(board({ testing: true }).testEnabled, false);
  assert.equal(board({}).testEnabled, true);
  const b = board({ available: true, mayClaim: true });
  assert.deepEqual([b.detected, b.qualified, b.online, b.eligible], [true, true, true, true]);
  assert.equal(board({ offline: true }).online, false);
  assert.equal(board({ checking: true }).online, false);
  const r = board({ lastJobId: ' job-1 ', receiptId: ' rc-9 ', receiptVerified: true, usdEarned: ' 12.50 ' });
  assert.deepEqual([r.lastJob, r.showLastJob, r.receipt, r.showReceipt, r.usd, r.showUsd],
    ['job-1', true, 'rc-9 \u00b7 Verified', true, '$12.50', true]);
  const none = board({});
  assert.deepEqual([none.showLastJob, none.showReceipt, none.showUsd, none.receipt, none.usd], [false, false, false, '', '']);
  // Unpaired, a refused credential or a waiting removal: no last job, receipt or
  // earnings, no test, not online.
  const record = { lastJobId: 'job-1', receiptId: 'rc-9', receiptVerified: true, usdEarned: '12.50', available: true, mayClaim: true };
  assert.deepEqual([board(record).showLastJob, board(record).testEnabled, board(record).online], [true, true, true]);
  for (const o of [{ paired: false }, { onboardingStatus: 're_pair_required' }, { onboardingStatus: 'credential_revoked' },
    { onboardingStatus: 'remove_pending_remote_revoke' }]) {
    const u = board({ ...record, ...o });
    assert.deepEqual([u.pairedNow, u.showLastJob, u.showReceipt, u.showUsd, u.testEnabled, u.online, u.eligible],
      [false, false, false, false, false, false, false], JSON.stringify(o));
    assert.equal(earningsLineText(summarizeEarnings([]), u).includes('$12.50'), false, JSON.stringify(o));
  }
});

test('GPU records of both shapes and of any JSON type', () => {
  assert.deepEqual(toGpuBoardRecord({ gpu_uuid: 'g', uuid: 'x', model: 'M', vram: '8 GB', driver: 'd' }), { uuid: 'g', model: 'M', vram: '8 GB', driver: 'd' });
  assert.deepEqual(toGpuBoardRecord({ uuid: 'u', model: 5 }), { uuid: 'u', model: '5', vram: '', driver: '' });
  for (const value of [null, undefined, 3, 'x', [], true]) {
    assert.deepEqual(toGpuBoardRecord(value), { uuid: '', model: '', vram: '', driver: '' });
  }
});

const GPU_INPUTS = Object.freeze({
  detected: [{ uuid: 'GPU-1', model: 'RTX 4090', vram: '24 GB' }, { uuid: 'GPU-2', model: '', vram: '' }],
  paired: true, available: false, mayClaim: false, paused: false, offline: false, workingUuid: '', benchFailed: false,
  benchReason: '', qualification: { state: 'ACTIVE', gpu_uuid: 'GPU-1', expires_at: '', workload: 'Blender Cycles GPU' },
  nowMs: Date.UTC(2026, 0, 1), turnOnAdvised: true,
});
const cards = (overrides) => deriveGpuBoard({ ...GPU_INPUTS, ...overrides });

test('the GPU board', () => {
  assert.deepEqual(cards({ detected: [] }), [{
    uuid: '', model: 'GPU not detected', vram: '', workload: 'Not recorded', qualification: 'Not qualified',
    expiry: 'Not recorded', availability: 'disconnected', failure: 'No NVIDIA GPU was reported.',
    next: 'Check the card and driver, then refresh.',
  }]);
  const [own, other] = cards({});
  assert.deepEqual(own, {
    uuid: 'GPU-1', model: 'RTX 4090', vram: '24 GB', workload: 'Blender Cycles GPU', qualification: 'Qualified',
    expiry: 'Not recorded', availability: 'paused', failure: '', next: 'Qualified. Turn availability on when this GPU should take work.',
  });
  assert.deepEqual(other, {
    uuid: 'GPU-2', model: 'Model not recorded', vram: 'VRAM not recorded', workload: 'Not recorded', qualification: 'Not qualified',
    expiry: 'Not recorded', availability: 'disconnected', failure: 'The saved qualification is for a different GPU.',
    next: 'Run qualification on this GPU.',
  });
  const cases = [
    [{ offline: true }, ['', 'Reconnect, then refresh. This GPU stays as it was.', 'disconnected']],
    // Unpaired, the board's next line says how to pair: the card says it not again.
    [{ paired: false }, ['', '', 'paused']],
    [{ paused: true }, ['', 'Paused. Turn availability on when this GPU should take work.', 'paused']],
    [{ available: true, mayClaim: true }, ['', 'Available. The availability switch stops new work.', 'available']],
    [{}, ['', 'Qualified. Turn availability on when this GPU should take work.', 'paused']],
    [{ workingUuid: 'GPU-1' }, ['', '', 'working']],
    [{ paired: false, offline: true }, ['', '', 'disconnected']],
    [{ workingUuid: 'GPU-1', offline: true }, ['', '', 'disconnected']],
    [{ qualification: null, benchFailed: true, benchReason: 'Timed out' }, ['Timed out', 'Read the failure, then run the benchmark again.', 'disconnected']],
    [{ qualification: null, benchFailed: true }, ['Qualification did not finish.', 'Read the failure, then run the benchmark again.', 'disconnected']],
    [{ qualification: null }, ['', 'Run the existing qualification benchmark. Detection alone does not qualify this GPU.', 'disconnected']],
    // Where turning on is not the advice, a qualified card leaves the step to the
    // board's next line.
    [{ paused: true, turnOnAdvised: false }, ['', '', 'paused']],
    [{ available: true, turnOnAdvised: false }, ['', '', 'paused']],
    [{ available: true, mayClaim: true, turnOnAdvised: false }, ['', 'Available. The availability switch stops new work.', 'available']],
    [{ qualification: null, turnOnAdvised: false }, ['', 'Run the existing qualification benchmark. Detection alone does not qualify this GPU.', 'disconnected']],
    [{ paired: false, turnOnAdvised: false }, ['', '', 'paused']],
    [{ qualification: { state: 'ACTIVE', gpu_uuid: 'GPU-1', expires_at: '2025-12-31T00:00:00Z' } },
      ['Qualification expired.', 'Run the qualification benchmark again.', 'disconnected']],
    [{ qualification: { state: 'ACTIVE', gpu_uuid: 'GPU-9', expires_at: '' } },
      ['The saved qualification is for a different GPU.', 'Run qualification on this GPU.', 'disconnected']],
    [{ offline: true, turnOnAdvised: false }, ['', 'Reconnect, then refresh. This GPU stays as it was.', 'disconnected']],
  ];
  for (const [o, [failure, next, availability]] of cases) {
    const [card] = cards(o);
    assert.deepEqual([card.failure, card.next, card.availability], [failure, next, availability], JSON.stringify(o));
  }
  // The table spells every row's failure and next step.
  const failures = new Set(cases.map(([, [failure]]) => failure));
  const nexts = new Set(cases.map(([, [, next]]) => next));
  for (const row of CARD_STEPS) {
    if (row.failure) assert.ok(failures.has(row.failure), `no case reads: ${row.failure}`);
    assert.ok(nexts.has(row.next), `no case reads: ${row.next}`);
  }
  const expired = cards({ qualification: { state: 'ACTIVE', gpu_uuid: 'GPU-1', expires_at: '2025-12-31T00:00:00Z' } })[0];
  assert.deepEqual([expired.qualification, expired.expiry, expired.failure, expired.workload],
    ['Expired', '2025-12-31T00:00:00Z', 'Qualification expired.', 'Not recorded']);
  const later = cards({ qualification: { state: 'ACTIVE', gpu_uuid: 'GPU-1', expires_at: '2026-02-01T00:00:00Z' } })[0];
  assert.deepEqual([later.qualification, later.expiry], ['Qualified', '2026-02-01T00:00:00Z']);
  const unparsable = cards({ qualification: { state: 'ACTIVE', gpu_uuid: 'GPU-1', expires_at: 'soon' } })[0];
  assert.equal(unparsable.qualification, 'Qualified');
  assert.deepEqual(deriveGpuBoard({ ...GPU_INPUTS, detected: [null, 7] }).map((c) => c.model), ['Model not recorded', 'Model not recorded']);
});

test('summarizeEarnings counts whole cents only', () => {
  assert.deepEqual(summarizeEarnings([]), { pending: 'None recorded', credited: 'None recorded', payout: 'No payout record', reliability: 'Unrated' });
  assert.deepEqual(summarizeEarnings('x'), summarizeEarnings([]));
  assert.deepEqual(summarizeEarnings([
    { provider_cents: 150, state: 'pending', outcome: 'success' },
    { provider_cents: 50, state: 'credited', outcome: 'failed', payout: { status: 'scheduled' } },
  ]), { pending: '$1.50', credited: '$0.50', payout: 'scheduled', reliability: '1 of 2' });
  assert.deepEqual(summarizeEarnings([{ provider_cents: 100, price_cents: 1, state: 'pending' }]),
    { pending: '$0.00', credited: '$0.00', payout: 'No payout record', reliability: 'Unrated' });
  const skipped = [-5, 1.5, true, '', null, '1.5', ' 7', [], {}].map((cents) => ({
    provider_cents: cents, state: 'pending', outcome: 'success', payout: { status: 'paid' },
  }));
  assert.deepEqual(summarizeEarnings(skipped), { pending: '$0.00', credited: '$0.00', payout: 'No payout record', reliability: 'Unrated' });
  assert.deepEqual(summarizeEarnings([{ provider_cents: '007', state: 'credited' }, { provider_cents: 1, state: 'credited', customer_charge_cents: null }]).credited, '$0.07');
  const tenths = Array.from({ length: 10 }, () => ({ provider_cents: 10, state: 'pending' }));
  assert.equal(summarizeEarnings(tenths).pending, '$1.00');
  assert.equal(summarizeEarnings([{ provider_cents: 123456789, state: 'pending' }]).pending, '$1234567.89');
});

test('the earnings line', () => {
  const summary = summarizeEarnings([]);
  assert.equal(earningsLineText(summary, board({})),
    'Pending None recorded \u00b7 Credited None recorded \u00b7 Payout No payout record \u00b7 Reliability Unrated');
  assert.equal(earningsLineText(summary, board({ usdEarned: '12.50' })),
    'Pending None recorded \u00b7 Credited $12.50 \u00b7 Payout No payout record \u00b7 Reliability Unrated');
});
