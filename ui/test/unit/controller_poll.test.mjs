import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  POLL_COMMANDS,
  QUALIFIED_NODE,
  REFRESH_COMMANDS,
  START_MS,
  createHarness,
} from '../support/controller_harness.mjs';
import { DEFAULT_DEPENDENCY_REPORT } from '../../src/normalize.js';

const ALL_COMMANDS = [...new Set([...POLL_COMMANDS, ...REFRESH_COMMANDS, 'availability_public'])];

test('start-up sends gpu_public and identity_public first and settles even when everything rejects', async () => {
  const h = createHarness({ replies: {} });
  for (const cmd of ALL_COMMANDS) h.bridge.alwaysReject(cmd, 'down');
  assert.equal(h.page().view.kind, 'startup_checking');
  await h.controller.start();
  assert.deepEqual(h.bridge.names().slice(0, 2), ['gpu_public', 'identity_public']);
  assert.equal(h.state().statusSettled, true);
  assert.notEqual(h.page().view.kind, 'startup_checking');
  assert.equal(h.page().view.kind, 'offline');
  assert.deepEqual(h.state().logLines, []);
  h.controller.stop();
});

test('the view stays on start-up until both the refresh and the poll have ended', async () => {
  const h = createHarness();
  const gpu = h.bridge.defer('gpu_public');
  const settled = h.controller.start();
  await h.fake.tickAsync(0);
  assert.equal(h.bridge.callsOf('dependency_preflight_native').length, 1, 'the poll ran to its end');
  assert.equal(h.state().statusSettled, false);
  assert.equal(h.page().view.kind, 'startup_checking');
  gpu.resolve(QUALIFIED_NODE.gpu_public);
  await settled;
  assert.equal(h.state().statusSettled, true);
  h.controller.stop();
});

test('the timed poll comes every 15,000 ms and never runs the refresh', async () => {
  const h = createHarness();
  await h.controller.start();
  h.bridge.reset();
  await h.fake.tickAsync(14999);
  assert.deepEqual(h.bridge.names(), []);
  await h.fake.tickAsync(1);
  assert.deepEqual(h.bridge.names(), POLL_COMMANDS);
  assert.equal(h.bridge.calls[0].at, START_MS + 15000);
  assert.equal(h.state().nowMs, START_MS + 15000);
  await h.fake.tickAsync(15000);
  assert.deepEqual(h.bridge.names(), [...POLL_COMMANDS, ...POLL_COMMANDS]);
  h.controller.stop();
});

test('a tick held across two timer ticks: no second poll, nowMs advanced, nothing made up', async () => {
  const h = createHarness();
  await h.controller.start();
  const tick = h.bridge.defer('worker_tick_native');
  await h.fake.tickAsync(15000);
  assert.equal(tick.asked, true);
  await h.fake.tickAsync(30000);
  assert.equal(h.bridge.callsOf('identity_public').length, 2, 'start-up and the first timed poll only');
  assert.equal(h.state().nowMs, START_MS + 45000);
  tick.resolve(QUALIFIED_NODE.worker_tick_native);
  await h.fake.tickAsync(0);
  assert.equal(h.bridge.callsOf('identity_public').length, 2, 'no poll made up after the tick returned');
  await h.fake.tickAsync(15000);
  assert.equal(h.bridge.callsOf('identity_public').length, 3);
  h.controller.stop();
});

test('a pairing reconnect blocks polls until its reply is applied', async () => {
  const h = createHarness({ replies: { ...QUALIFIED_NODE, identity_public: { paired: false } } });
  await h.controller.start();
  const reconnect = h.bridge.defer('reconnect_pairing_native');
  const connecting = h.controller.connectAccount();
  assert.equal(h.page().view.kind, 'pairing_connecting');
  h.bridge.reset();
  await h.fake.tickAsync(15000);
  await h.controller.pollStatus();
  assert.deepEqual(h.bridge.names(), []);
  reconnect.resolve({ ui: 'waiting', status: 'pending', pairing_code: 'QX7-4KD', expires_at: '2026-01-01T12:10:00Z' });
  await connecting;
  assert.deepEqual(h.bridge.names().slice(0, 4), POLL_COMMANDS);
  assert.equal(h.state().pollState.pairingCode, 'QX7-4KD');
  h.controller.stop();
});

// One poll after the given replies; `undefined` rejects that command.
async function pollWith({ identity, pair, tick, deps = QUALIFIED_NODE.dependency_preflight_native }, h = createHarness({ replies: {} })) {
  const entries = [['identity_public', identity], ['pair_tick_native', pair], ['worker_tick_native', tick], ['dependency_preflight_native', deps]];
  for (const [cmd, value] of entries) {
    if (value === undefined) h.bridge.reject(cmd, 'network unreachable');
    else h.bridge.reply(cmd, value);
  }
  await h.controller.pollStatus();
  return h;
}

const PAIRED = { paired: true, worker_id: 'wrk-1' };
const UNPAIRED = { paired: false };

test('the poll derives onboarding status, offline and may-claim', async () => {
  const notReady = { ok: false, restart_required: false };
  const cases = [
    ['busy tick keeps the pairing step status', { identity: PAIRED, pair: { status: 'paired', worker_id: 'wrk-1' }, tick: { ok: true, tick_in_progress: true, may_claim: false } },
      { onboardingStatus: 'paired_unqualified', offline: false, mayClaim: false }, 'connected', ['worker poll ok']],
    ['tick unpaired after pending keeps pairing_pending', { identity: UNPAIRED, pair: { status: 'pending', pairing_code: 'QX7' }, tick: { ok: true, onboarding_status: 'unpaired' } },
      { onboardingStatus: 'pairing_pending', pairingCode: 'QX7', offline: false }, 'waiting', ['worker poll ok']],
    ['pairing_expired then tick unpaired', { identity: UNPAIRED, pair: { status: 'pairing_expired' }, tick: { ok: true, status: 'unpaired' } },
      { onboardingStatus: 'unpaired', offline: false }, 'idle', ['worker poll ok']],
    ['pairing_offline then tick unpaired', { identity: UNPAIRED, pair: { status: 'pairing_offline' }, tick: { ok: true, status: 'unpaired' } },
      { onboardingStatus: 'unpaired', offline: false }, 'idle', ['worker poll ok']],
    ['pairing_offline stands against an unknown tick status', { identity: UNPAIRED, pair: { status: 'pairing_offline' }, tick: { ok: true, status: 'weird' } },
      { onboardingStatus: 'pairing_offline', offline: true, mayClaim: false }, 'idle', ['worker poll ok']],
    ['unknown onboarding with status unpaired and a code', { identity: UNPAIRED, pair: { status: 'x', pairing_code: 'QX7' }, tick: { ok: true, status: 'unpaired', onboarding_status: 'Unpaired' } },
      { onboardingStatus: 'pairing_pending', pairingCode: 'QX7' }, 'waiting', ['worker poll ok']],
    ['unknown onboarding with status unpaired, no code', { identity: UNPAIRED, pair: { status: 'x' }, tick: { ok: true, status: 'unpaired', onboarding_status: 'nope' } },
      { onboardingStatus: 'unpaired' }, 'idle', ['worker poll ok']],
    ['unknown onboarding with another status keeps the pairing step', { identity: PAIRED, pair: { status: 'paired', worker_id: 'wrk-1' }, tick: { ok: false, status: 'other', onboarding_status: 'nope' } },
      { onboardingStatus: 'paired_unqualified', offline: false }, 'connected', []],
    ['dependency override: restart', { identity: PAIRED, pair: { status: 'paired', worker_id: 'wrk-1' }, tick: { ok: true, onboarding_status: 'paired_unqualified' }, deps: { ok: false, restart_required: true } },
      { onboardingStatus: 'restart_required' }, 'connected', ['worker poll ok']],
    ['dependency override: blocked', { identity: PAIRED, pair: { status: 'paired', worker_id: 'wrk-1' }, tick: { ok: true, onboarding_status: 'paired_unqualified' }, deps: notReady },
      { onboardingStatus: 'blocked_dependency' }, 'connected', ['worker poll ok']],
    ['no override for other statuses', { identity: PAIRED, pair: { status: 'paired', worker_id: 'wrk-1' }, tick: { ok: true, onboarding_status: 'available_idle', may_claim: true }, deps: notReady },
      { onboardingStatus: 'available_idle', mayClaim: true }, 'connected', ['worker poll ok']],
    ['unpaired and the pairing step rejects: offline', { identity: UNPAIRED, pair: undefined, tick: { ok: true, status: 'unpaired' } },
      { onboardingStatus: 'unpaired', offline: true }, 'idle', ['worker poll ok']],
    ['paired, pairing step rejects, tick replies: online', { identity: PAIRED, pair: undefined, tick: { ok: true, onboarding_status: 'available_idle', may_claim: true } },
      { onboardingStatus: 'available_idle', offline: false, mayClaim: true }, 'connected', ['worker poll ok']],
    ['paired and the tick rejects: offline', { identity: PAIRED, pair: { status: 'paired', worker_id: 'wrk-1' }, tick: undefined },
      { offline: true, mayClaim: false }, 'connected', []],
    ['claim_http: offline, no claims', { identity: PAIRED, pair: { status: 'paired', worker_id: 'wrk-1' }, tick: { ok: false, status: 'claim_http', may_claim: true } },
      { offline: true, mayClaim: false }, 'connected', []],
    ['re_pair_required: not offline', { identity: PAIRED, pair: {}, tick: { ok: false, status: 're_pair_required' } },
      { onboardingStatus: 're_pair_required', offline: false }, 'idle', []],
    ['pairing_failed on a paired PC ends connected', { identity: PAIRED, pair: { status: 'pairing_failed', reason: 'nope' }, tick: { ok: true, onboarding_status: 'qualified_unavailable' } },
      { onboardingStatus: 'qualified_unavailable' }, 'connected', ['worker poll ok']],
    ['a claimed job logs above the poll line', { identity: PAIRED, pair: {}, tick: { ok: true, onboarding_status: 'available_idle', job: { id: 'j' }, job_phase: 'completed' } },
      { onboardingStatus: 'available_idle' }, 'connected', ['work claimed', 'worker poll ok']],
    ['replies of other JSON types', { identity: 'x', pair: [1], tick: 7, deps: null },
      { onboardingStatus: 'unpaired', offline: false, mayClaim: false }, 'idle', []],
  ];
  for (const [name, replies, poll, pairingUi, log] of cases) {
    const h = await pollWith(replies);
    const got = h.state();
    for (const [key, want] of Object.entries(poll)) assert.deepEqual(got.pollState[key], want, `${name}: ${key}`);
    assert.equal(got.pairingUi, pairingUi, `${name}: pairingUi`);
    assert.deepEqual(h.messages(), log, `${name}: log`);
    assert.equal(got.pollState.lastPoll, START_MS, name);
    assert.equal(h.controller.lastPollText(), 'T+0', name);
  }
});

test('a poll never clears a held code, expiry or qualification reference', async () => {
  const h = await pollWith({ identity: UNPAIRED, pair: { status: 'pending', pairing_code: 'QX7', expires_at: '2026-01-01T12:10:00Z' }, tick: { ok: true, fqual_ref: 'fq-1' } });
  await pollWith({ identity: UNPAIRED, pair: { status: 'pending', pairing_code: '', expires_at: null }, tick: { ok: true, fqual_ref: '' } }, h);
  const p = h.state().pollState;
  assert.deepEqual([p.pairingCode, p.pairingExpiresAt, p.fqual], ['QX7', '2026-01-01T12:10:00Z', 'fq-1']);
});

test('job phase and failure detail', async () => {
  const h = await pollWith({ identity: PAIRED, pair: {}, tick: { ok: true, job_phase: 'failed', result: { reason: '  Render crashed  ' } } });
  assert.equal(h.state().jobFailDetail, 'Render crashed');
  await pollWith({ identity: PAIRED, pair: {}, tick: { ok: true, job_phase: 'failed', result: { reason: ' ' } } }, h);
  assert.equal(h.state().jobFailDetail, 'Render crashed');
  await pollWith({ identity: PAIRED, pair: {}, tick: { ok: true, job_phase: 'rendering' } }, h);
  assert.equal(h.state().jobFailDetail, 'Render crashed');
  assert.equal(h.state().jobStartedMs, START_MS);
  await pollWith({ identity: PAIRED, pair: {}, tick: undefined }, h);
  assert.equal(h.state().jobPhase, 'rendering', 'a failed tick leaves the phase');
  await pollWith({ identity: PAIRED, pair: {}, tick: { ok: true } }, h);
  assert.deepEqual([h.state().jobPhase, h.state().jobFailDetail, h.state().jobStartedMs], ['idle', '', 0]);
});

test('the account display comes from the pairing step when it carries one', async () => {
  const h = await pollWith({ identity: UNPAIRED, pair: { status: 'paired', worker_id: 'w2', account_display: 'Ada Owner', account_display_status: 'OK' }, tick: { ok: true } });
  assert.deepEqual([h.state().accountDisplay, h.state().accountDisplayStatus], ['Ada Owner', 'OK']);
  assert.deepEqual(h.state().identity, { paired: true, worker_id: 'w2' });
  assert.equal(h.page().board.pairingStatus, 'Paired \u00b7 Ada Owner');
});

test('the static refresh reads six commands in order and falls back item by item', async () => {
  const h = createHarness();
  await h.controller.refreshStaticInfo();
  assert.deepEqual(h.bridge.names(), REFRESH_COMMANDS);
  assert.equal(h.state().available, false);
  assert.equal(h.state().gpuInfo.model, 'NVIDIA GeForce RTX 4090');

  h.bridge.reset();
  h.bridge.reject('gpu_public', 'x').reject('gpus_public', 'x').reject('connect_gpu_public', 'x')
    .reply('availability_public', { available: true }).reject('dependency_preflight_native', 'x')
    .reject('account_display_public_cmd', 'x').reject('update_status_native', 'x');
  await h.controller.refreshStaticInfo();
  const s = h.state();
  assert.equal(s.gpuInfo.model, 'NVIDIA GeForce RTX 4090', 'gpuInfo stays');
  assert.deepEqual(s.gpuList, []);
  assert.equal(s.available, true);
  assert.deepEqual(s.dependencyReport, DEFAULT_DEPENDENCY_REPORT);
  assert.deepEqual([s.accountDisplay, s.accountDisplayStatus], ['', 'ACCOUNT_OWNER_DISPLAY_UNAVAILABLE']);
  assert.equal(s.updateStatus.ui, 'up_to_date');
  assert.deepEqual(h.bridge.names(), [...REFRESH_COMMANDS.slice(0, 3), 'availability_public', ...REFRESH_COMMANDS.slice(3)]);

  h.bridge.reject('connect_gpu_public', 'x').reject('availability_public', 'x');
  await h.controller.refreshStaticInfo();
  assert.equal(h.state().available, false);
});

test('the poll keeps the report held when its preflight fails', async () => {
  const h = await pollWith({ identity: PAIRED, pair: {}, tick: { ok: true }, deps: QUALIFIED_NODE.dependency_preflight_native });
  await pollWith({ identity: PAIRED, pair: {}, tick: { ok: true }, deps: undefined }, h);
  assert.equal(h.state().dependencyReport.ok, true);
});

test('storing a dependency report clears setup errors of ready rows and keeps runtime progress unless given', async () => {
  const h = createHarness({ replies: { ...QUALIFIED_NODE, dependency_preflight_native: { ok: false, repair: { id: 'materialize_runtime', app_trigger: true }, rows: { python: 'ready' } } } });
  h.bridge.reply('dependency_repair_native', { repair_failed: true, repair_error: 'tar failed', runtime_setup: { in_progress: false, phrase: 'Failed' } });
  h.bridge.always('runtime_setup_status_native', { in_progress: false, phrase: 'Failed' });
  await h.controller.refreshStaticInfo();
  await h.controller.runPrepare();
  assert.equal(h.state().blenderSetupError, 'tar failed');
  assert.deepEqual(h.state().runtimeSetup, { in_progress: false, phrase: 'Failed' });
  h.bridge.reply('dependency_preflight_native', { ok: true, rows: { blender_runtime: 'ready' }, runtime_setup: 0 });
  await h.controller.refreshStaticInfo();
  assert.equal(h.state().blenderSetupError, '');
  assert.deepEqual(h.state().runtimeSetup, { in_progress: false, phrase: 'Failed' });
});

test('replies of every JSON type never throw out of a poll, a refresh, an action or a render', async () => {
  const values = [null, true, false, 0, -1, 1.5, '', 'text', [], [null, 1, 'x', {}], {}, { gpus: [null, 7, 'x', { model: {} }] },
    { ok: true, rows: 'x', repair: 5, runtime_setup: 'busy', job: null, result: 'r', details: [], gpu_uuid: {} }];
  const commands = [...ALL_COMMANDS, 'runtime_setup_status_native', 'remove_this_pc_native', 'switch_account_native',
    'reconnect_pairing_native', 'new_pairing_code_native', 'availability_set', 'update_check_native',
    'dependency_repair_native', 'quibb_bench_v6_native'];
  for (const value of values) {
    const h = createHarness({ replies: {} });
    for (const cmd of commands) h.bridge.always(cmd, value);
    await h.controller.start();
    const c = h.controller;
    for (const action of [c.removeThisPc, c.switchAccount, c.connectAccount, c.requestNewCode, () => c.setAvailability(true),
      c.runUpdateAction, c.runPrepare, c.runBenchmark, () => c.dispatchPrimary('retry'), c.refreshNow]) {
      await action();
    }
    c.toggleDetails();
    c.toggleSettings();
    await h.fake.tickAsync(16000);
    const page = h.page();
    assert.equal(typeof page.view.kind, 'string', JSON.stringify(value));
    assert.ok(page.gpuCards.length >= 1);
    c.stop();
  }
});

const RENDERING_VIEW = { ...QUALIFIED_NODE.connect_gpu_public, available: true, job_phase: 'rendering', job_in_flight: true };

test('while a poll runs a job, the timer and Refresh read the live phase and start no tick', async () => {
  const h = createHarness();
  await h.controller.start();
  h.bridge.always('connect_gpu_public', RENDERING_VIEW);
  const tick = h.bridge.defer('worker_tick_native');
  await h.fake.tickAsync(15000);
  assert.equal(tick.asked, true);
  assert.equal(h.page().view.kind, 'ready_paused', 'nothing read yet');
  h.bridge.reset();
  await h.fake.tickAsync(15000);
  assert.deepEqual(h.bridge.names(), ['connect_gpu_public'], 'the timer reads the connect view only');
  assert.equal(h.state().jobPhase, 'rendering');
  assert.equal(h.page().view.kind, 'job_running');
  assert.equal(h.page().board.status, 'Working');
  assert.equal(h.state().nowMs, START_MS + 30000);

  h.bridge.always('connect_gpu_public', { ...RENDERING_VIEW, job_phase: 'uploading' });
  h.bridge.reset();
  await h.controller.refreshNow();
  assert.equal(h.state().jobPhase, 'uploading');
  assert.equal(h.bridge.callsOf('worker_tick_native').length, 0, 'Refresh starts no second tick');
  assert.equal(h.bridge.callsOf('identity_public').length, 0);

  // A read sent before the tick replies, answered after: the tick's phase stands.
  h.bridge.reset();
  const late = h.bridge.defer('connect_gpu_public');
  await h.fake.tickAsync(15000);
  assert.equal(late.asked, true);
  tick.resolve({ ...QUALIFIED_NODE.worker_tick_native, job_phase: 'completed' });
  await h.fake.tickAsync(0);
  late.resolve({ ...RENDERING_VIEW, job_phase: 'uploading' });
  await h.fake.tickAsync(0);
  assert.equal(h.state().jobPhase, 'completed');
  assert.notEqual(h.page().view.kind, 'job_running');
  assert.equal(h.bridge.callsOf('worker_tick_native').length, 0, 'no tick while the first was in flight');
  h.controller.stop();
});

test('the live read: the job flag decides between a phase and none', async () => {
  const cases = [
    [{ job_phase: 'rendering', job_in_flight: true }, 'rendering'],
    [{ job_phase: 'idle', job_in_flight: true }, 'receiving'],
    [{ job_phase: 'rendering', job_in_flight: false }, 'idle'],
    [{ job_phase: 'completed', job_in_flight: false }, 'completed'],
    [{}, 'idle'],
  ];
  for (const [reply, want] of cases) {
    const h = createHarness();
    await h.controller.start();
    h.bridge.always('connect_gpu_public', { ...QUALIFIED_NODE.connect_gpu_public, ...reply });
    const tick = h.bridge.defer('worker_tick_native');
    await h.fake.tickAsync(30000);
    assert.equal(h.state().jobPhase, want, JSON.stringify(reply));
    tick.resolve(QUALIFIED_NODE.worker_tick_native);
    await h.fake.tickAsync(0);
    h.controller.stop();
  }
});

test('a poll whose tick holds a job ends with one static refresh, not awaited', async () => {
  const h = createHarness();
  await h.controller.start();
  h.bridge.reset();
  h.bridge.reply('worker_tick_native', { ...QUALIFIED_NODE.worker_tick_native, job: { id: 'job-9' }, job_phase: 'completed' });
  h.bridge.always('connect_gpu_public', { ...QUALIFIED_NODE.connect_gpu_public, last_job_id: 'job-9', receipt_id: 'rcpt-9', receipt_verified: true, usd_earned: '12.34' });
  const gpu = h.bridge.defer('gpu_public');
  await h.controller.pollStatus();
  assert.equal(gpu.asked, true, 'the refresh has started');
  assert.equal(h.state().connectView.receipt_id, '', 'and the poll did not wait for it');
  gpu.resolve(QUALIFIED_NODE.gpu_public);
  await h.fake.tickAsync(0);
  assert.deepEqual(h.bridge.names(), [...POLL_COMMANDS, ...REFRESH_COMMANDS]);
  const { board } = h.page();
  assert.deepEqual([board.lastJob, board.receipt, board.usd], ['job-9', 'rcpt-9 \u00b7 Verified', '$12.34']);
  h.controller.stop();
});

test('a poll whose status or offline flag changed ends with one static refresh; the same ones end with none', async () => {
  const h = createHarness();
  await h.controller.start();
  const pollOnce = async (tick) => {
    h.bridge.reset();
    if (tick === undefined) h.bridge.reject('worker_tick_native', 'network unreachable');
    else h.bridge.reply('worker_tick_native', tick);
    await h.controller.pollStatus();
    await h.fake.tickAsync(0);
    return h.bridge.callsOf('gpu_public').length;
  };
  const blocked = { ok: true, onboarding_status: 'blocked_dependency', may_claim: false };
  h.bridge.always('gpu_public', {});
  h.bridge.always('gpus_public', { gpus: [] });
  h.bridge.always('connect_gpu_public', {});
  assert.equal(await pollOnce(QUALIFIED_NODE.worker_tick_native), 0, 'same status as the start-up poll');
  assert.equal(h.page().board.gpuLine, 'RTX 4090 \u00b7 24 GB');
  assert.equal(await pollOnce(blocked), 1, 'status changed');
  assert.equal(h.page().board.gpuLine, 'GPU not detected');
  assert.equal(h.page().board.next, 'No NVIDIA GPU was reported. Check the card and driver, then use Refresh in Details.');
  assert.equal(await pollOnce(blocked), 0);
  assert.equal(await pollOnce(undefined), 1, 'offline');
  assert.equal(h.state().pollState.offline, true);
  assert.equal(await pollOnce(undefined), 0);
  h.controller.stop();
});
