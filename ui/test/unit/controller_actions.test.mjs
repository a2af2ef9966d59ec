import { test } from 'node:test';
import assert from 'node:assert/strict';
import { QUALIFIED_NODE, START_MS, createHarness } from '../support/controller_harness.mjs';
import { LOG_LIMIT } from '../../src/controller_state.js';

const LOCK_BUSY = 'Another FrameHopper process is using its data folder; it tries again by itself.';

const JSON_REPLIES = [null, true, false, 0, 7, '', 'text', [], [1], {}, { ok: 'yes' }];

test('log lines: time, two blanks, message; newest first; at most 18', async () => {
  const h = createHarness();
  assert.equal(h.controller.lastPollText(), '-');
  await h.fake.tickAsync(2500);
  h.controller.appendLog('worker poll ok');
  assert.deepEqual(h.lines(), ['T+2.5  worker poll ok']);
  for (let i = 1; i <= 19; i += 1) h.controller.appendLog(`line ${i}`);
  const lines = h.messages();
  assert.equal(LOG_LIMIT, 18);
  assert.equal(lines.length, 18);
  assert.equal(lines[0], 'line 19');
  assert.equal(lines[17], 'line 2');
});

test('busy flags are cleared after a rejection and after a reply of every JSON type', async () => {
  const actions = [
    ['removeThisPc', 'remove_this_pc_native', 'accountBusy'],
    ['switchAccount', 'switch_account_native', 'accountBusy'],
    ['connectAccount', 'reconnect_pairing_native', 'accountBusy'],
    ['requestNewCode', 'new_pairing_code_native', 'accountBusy'],
    ['setAvailability', 'availability_set', 'availabilityBusy'],
    ['runUpdateAction', 'update_check_native', 'updateBusy'],
    ['runBenchmark', 'quibb_bench_v6_native', 'testing'],
  ];
  const outcomes = [...JSON_REPLIES.map((value) => ({ reply: value })), { reject: 'boom' }, { reject: '' }];
  for (const [action, cmd, flag] of actions) {
    for (const outcome of outcomes) {
      const h = createHarness();
      if ('reply' in outcome) h.bridge.reply(cmd, outcome.reply);
      else h.bridge.reject(cmd, outcome.reject);
      const done = h.controller[action](true);
      assert.equal(h.state()[flag], true, `${action} sets ${flag}`);
      await done;
      await h.fake.tickAsync(0);
      const s = h.state();
      const label = `${action} after ${JSON.stringify(outcome)}`;
      for (const busy of ['accountBusy', 'availabilityBusy', 'updateBusy', 'testing', 'preparing', 'reconnecting']) {
        assert.equal(s[busy], false, `${label}: ${busy}`);
      }
      assert.ok(h.messages().length > 0, `${label}: logged`);
      h.controller.stop();
    }
  }
});

test('prepare clears its flag after every outcome', async () => {
  for (const outcome of [...JSON_REPLIES.map((value) => ({ reply: value })), { reject: 'boom' }]) {
    const h = createHarness({ replies: { ...QUALIFIED_NODE, dependency_preflight_native: { repair: { id: 'install_wsl', app_trigger: true } } } });
    h.bridge.always('runtime_setup_status_native', null);
    await h.controller.refreshStaticInfo();
    if ('reply' in outcome) h.bridge.reply('dependency_repair_native', outcome.reply);
    else h.bridge.reject('dependency_repair_native', outcome.reject);
    await h.controller.runPrepare();
    assert.equal(h.state().preparing, false, JSON.stringify(outcome));
  }
});

test('400 ms reads run only for materialize_runtime, then one final read, then the refresh', async () => {
  for (const [id, reads] of [['materialize_runtime', 3], ['install_wsl', 0]]) {
    const h = createHarness({ replies: { ...QUALIFIED_NODE, dependency_preflight_native: { repair: { id, app_trigger: true } } } });
    h.bridge.always('runtime_setup_status_native', { in_progress: true, phrase: 'Downloading Blender\u2026', percent: 42.5 });
    await h.controller.start();
    const repair = h.bridge.defer('dependency_repair_native');
    h.bridge.reset();
    const done = h.controller.runPrepare();
    assert.equal(h.messages()[0], `prepare ${id}`);
    await h.fake.tickAsync(1300);
    assert.deepEqual(repair.call.args, { action: id });
    assert.equal(repair.call.at, START_MS);
    assert.equal(h.bridge.callsOf('runtime_setup_status_native').length, reads, id);
    if (id === 'materialize_runtime') {
      assert.deepEqual(h.bridge.callsOf('runtime_setup_status_native').map((c) => c.at - START_MS), [400, 800, 1200]);
      assert.equal(h.page().view.kind, 'preparing');
      assert.equal(h.page().view.progress, 'Downloading Blender\u2026 43%');
    }
    h.bridge.always('runtime_setup_status_native', { in_progress: false });
    repair.resolve({ ok: true, restart_required: id === 'install_wsl', rows: {}, repair: { id: 'ready' } });
    await done;
    const names = h.bridge.names();
    const last = names.lastIndexOf('runtime_setup_status_native');
    assert.equal(h.bridge.callsOf('runtime_setup_status_native').length, reads + 1, `${id}: one read after the reply`);
    assert.deepEqual(names.slice(last + 1), ['gpu_public', 'gpus_public', 'connect_gpu_public', 'dependency_preflight_native', 'account_display_public_cmd', 'update_status_native']);
    await h.fake.tickAsync(2000);
    assert.equal(h.bridge.callsOf('runtime_setup_status_native').length, reads + 1, `${id}: the timer stopped`);
    assert.equal(h.messages()[0], id === 'install_wsl' ? 'restart required' : 'prepare updated');
    h.controller.stop();
  }
});

test('prepare records the failed step and keeps the guard', async () => {
  const h = createHarness({ replies: { ...QUALIFIED_NODE, dependency_preflight_native: { repair: { id: 'install_python3', app_trigger: true } } } });
  h.bridge.always('runtime_setup_status_native', {});
  await h.controller.refreshStaticInfo();
  h.bridge.reply('dependency_repair_native', { repair_failed: true, repair_error: 'pip', repair_error_detail: '  exit 1  ', repair: { id: 'install_python3', app_trigger: true } });
  h.bridge.always('dependency_preflight_native', { repair: { id: 'install_python3', app_trigger: true } });
  await h.controller.runPrepare();
  assert.equal(h.state().pythonSetupError, 'exit 1');
  assert.equal(h.messages()[0], 'python setup failed');
  h.bridge.reject('dependency_repair_native', 'task failed');
  await h.controller.runPrepare();
  assert.equal(h.state().pythonSetupError, 'setup failed');
  assert.equal(h.messages()[0], 'prepare failed');
  h.bridge.always('dependency_preflight_native', { repair: { id: 'nvidia_driver', app_trigger: false } });
  await h.controller.refreshStaticInfo();
  h.bridge.reset();
  await h.controller.runPrepare();
  assert.deepEqual(h.bridge.names(), [], 'no app trigger: nothing runs');
});

test('the update command follows the shown state', async () => {
  const cases = [
    ['update_available', {}, 'update_download_native'],
    ['ready_to_restart', {}, 'update_apply_native'],
    ['restart_required', {}, 'update_apply_native'],
    ['up_to_date', {}, 'update_check_native'],
    ['failed', { available_version: '0.9.0' }, 'update_check_native'],
    ['failed', { available_version: '0.0.1' }, 'update_check_native'],
    ['downloading', {}, null],
    ['checking', {}, null],
    ['restoring', {}, null],
  ];
  for (const [ui, extra, cmd] of cases) {
    const h = createHarness({ replies: { ...QUALIFIED_NODE, update_status_native: { ui, ...extra } } });
    await h.controller.refreshStaticInfo();
    h.bridge.reset();
    h.bridge.reply(cmd || 'none', { ui: 'up_to_date' });
    await h.controller.runUpdateAction();
    assert.equal(h.bridge.names()[0], cmd || undefined, ui);
  }
});

test('update replies and failures', async () => {
  const h = createHarness({ replies: { ...QUALIFIED_NODE, update_status_native: { ui: 'update_available', available_version: '9.0.0' } } });
  await h.controller.refreshStaticInfo();
  const refresh = h.bridge.defer('update_status_native');
  h.bridge.reply('update_download_native', { ok: true, action: 'ready' });
  await h.controller.runUpdateAction();
  assert.deepEqual([h.state().updateStatus.ui, h.state().updateStatus.phrase, h.state().updateStatus.action],
    ['ready_to_restart', 'Ready to restart', 'Install and restart']);
  assert.equal(h.messages()[0], 'Update available');
  await h.fake.tickAsync(0);
  refresh.resolve({ ui: 'ready_to_restart' });
  await h.fake.tickAsync(0);

  h.bridge.reply('update_apply_native', { ok: true, action: 'restart', phrase: 'Installing' });
  h.bridge.defer('update_status_native');
  await h.controller.runUpdateAction();
  assert.deepEqual([h.state().updateStatus.ui, h.state().updateStatus.phrase], ['up_to_date', 'Installing']);

  // A download reply with a phrase and no state still reads ready to restart,
  // and the next press installs.
  const d = createHarness({ replies: { ...QUALIFIED_NODE, update_status_native: { ui: 'update_available', available_version: '9.0.0' } } });
  await d.controller.refreshStaticInfo();
  d.bridge.defer('update_status_native');
  d.bridge.reply('update_download_native', { ok: true, action: 'ready', phrase: 'Update downloaded' });
  await d.controller.runUpdateAction();
  assert.deepEqual([d.state().updateStatus.ui, d.state().updateStatus.phrase, d.state().updateStatus.action],
    ['ready_to_restart', 'Update downloaded', 'Install and restart']);
  d.bridge.reply('update_apply_native', { ok: true, action: 'restart' });
  await d.controller.runUpdateAction();
  assert.equal(d.bridge.callsOf('update_apply_native').length, 1);
  const kept = createHarness();
  await kept.controller.refreshStaticInfo();
  kept.bridge.defer('update_status_native');
  kept.bridge.reply('update_check_native', { ui: 'up_to_date', action: 'ready' });
  await kept.controller.runUpdateAction();
  assert.equal(kept.state().updateStatus.ui, 'up_to_date', 'a known state is kept');

  for (const text of ['UPDATE_SAME_VERSION', 'UPDATE_DOWNGRADE_BLOCKED']) {
    const u = createHarness();
    await u.controller.refreshStaticInfo();
    u.bridge.defer('update_status_native');
    u.bridge.reject('update_check_native', text);
    await u.controller.runUpdateAction();
    assert.deepEqual([u.state().updateStatus.ui, u.state().updateStatus.action, u.state().updateStatus.error], ['up_to_date', 'Check for update', text]);
    assert.deepEqual(u.messages(), ['Up to date']);
  }

  const f = createHarness({ replies: { ...QUALIFIED_NODE, update_status_native: { ui: 'update_available', available_version: '9.0.0' } } });
  await f.controller.refreshStaticInfo();
  f.bridge.defer('update_status_native');
  f.bridge.reject('update_download_native', new Error('disk full'));
  await f.controller.runUpdateAction();
  assert.deepEqual([f.state().updateStatus.ui, f.state().updateStatus.phrase, f.state().updateStatus.action, f.state().updateStatus.error, f.state().updateStatus.available_version],
    ['failed', 'Update failed', 'Try again', 'disk full', '9.0.0']);
  assert.deepEqual(f.messages(), ['update failed', 'Update available']);

  const m = createHarness({ replies: { ...QUALIFIED_NODE, update_status_native: { ui: 'update_available', available_version: '0.0.1' } } });
  await m.controller.refreshStaticInfo();
  m.bridge.defer('update_status_native');
  m.bridge.reject('update_download_native', 'x');
  await m.controller.runUpdateAction();
  assert.equal(m.state().updateStatus.ui, 'up_to_date', 'a failed update to an older version shows as up to date');

  const e = createHarness();
  await e.controller.refreshStaticInfo();
  e.bridge.defer('update_status_native');
  e.bridge.reply('update_check_native', { ui: 'failed', error: 'signature mismatch', action: 'error' });
  await e.controller.runUpdateAction();
  assert.deepEqual([e.state().updateStatus.ui, e.state().updateStatus.action], ['failed', 'Try again']);
  assert.equal(e.messages()[0], 'update failed');
});

test('remove, switch, reconnect and new code', async () => {
  const pending = createHarness();
  await pending.controller.start();
  pending.bridge.reply('remove_this_pc_native', { ok: true, status: 'remove_pending_remote_revoke' });
  await pending.controller.removeThisPc();
  assert.deepEqual([pending.state().pollState.onboardingStatus, pending.state().available, pending.state().identity.paired],
    ['remove_pending_remote_revoke', false, true]);
  assert.equal(pending.messages()[0], 'quibb could not disconnect yet');
  assert.equal(pending.page().view.kind, 'remove_pending');
  pending.controller.stop();

  const removed = createHarness();
  await removed.controller.start();
  removed.bridge.reply('remove_this_pc_native', { ok: true, status: 'removed' });
  removed.bridge.reply('identity_public', { paired: false });
  removed.bridge.reply('pair_tick_native', { status: 'x' });
  removed.bridge.reply('worker_tick_native', { ok: true, status: 'unpaired' });
  await removed.controller.removeThisPc();
  const r = removed.state();
  assert.deepEqual([r.identity.paired, r.pollState.fqual, r.pollState.onboardingStatus, r.accountDisplayStatus], [false, '', 'unpaired', 'ACCOUNT_OWNER_DISPLAY_UNAVAILABLE']);
  assert.deepEqual(removed.messages().slice(0, 3), ['worker poll ok', 'this pc removed', 'remove this pc']);
  removed.controller.stop();

  // A refusal reads as a sentence: its rule's, the node's own, else the action's; never
  // a code or the system's words.
  const refusals = [
    ['removeThisPc', { ok: false, error: '  revoke_failed  ' }, 'Could not remove this PC.'],
    ['removeThisPc', { ok: false, reason: 'state_lock_busy' }, LOCK_BUSY],
    ['removeThisPc', { ok: false, reason: 'QUIBB did not answer in time.' }, 'QUIBB did not answer in time.'],
    ['removeThisPc', new Error('No space left on device'), 'This PC needs more free disk space before it can continue.'],
    ['removeThisPc', new Error('Permission denied'), 'Could not remove this PC.'],
    ['switchAccount', new Error('state_lock_busy'), LOCK_BUSY],
    ['switchAccount', new Error('Permission denied'), 'Could not switch QUIBB account.'],
    ['switchAccount', new Error('data_dir_read_only'), 'FrameHopper cannot write to its data folder.'],
    ['switchAccount', '', 'Could not switch QUIBB account.'],
  ];
  for (const [action, reply, want] of refusals) {
    const refused = createHarness();
    const cmd = action === 'removeThisPc' ? 'remove_this_pc_native' : 'switch_account_native';
    if (reply instanceof Error || typeof reply === 'string') refused.bridge.reject(cmd, reply);
    else refused.bridge.reply(cmd, reply);
    await refused.controller[action]();
    assert.equal(refused.state().accountError, want, `${action} ${JSON.stringify(reply?.message ?? reply)}`);
    assert.match(refused.messages()[0], /failed$/);
  }

  const busy = createHarness();
  const sw = busy.bridge.defer('switch_account_native');
  const switching = busy.controller.switchAccount();
  await busy.controller.removeThisPc();
  assert.deepEqual(busy.bridge.names(), ['switch_account_native'], 'remove does nothing while an account action runs');
  sw.reject('switch_blocked_old_identity_live: revoke first');
  await switching;
  assert.equal(busy.state().accountError, 'Disconnect this PC first, then switch QUIBB account.');
  assert.equal(busy.state().pollState.onboardingStatus, 'remove_pending_remote_revoke');
  assert.equal(busy.messages()[0], 'switch blocked \u2014 disconnect this pc first');

  const switched = createHarness();
  await switched.controller.start();
  switched.bridge.reply('switch_account_native', 'anything');
  switched.bridge.reply('pair_tick_native', { status: 'pending', pairing_code: 'NEW-1' });
  switched.bridge.reply('identity_public', { paired: false });
  switched.bridge.reply('worker_tick_native', { ok: true, status: 'unpaired' });
  switched.bridge.defer('account_display_public_cmd');
  await switched.controller.switchAccount();
  assert.deepEqual([switched.state().accountDisplay, switched.state().accountDisplayStatus], ['', 'ACCOUNT_OWNER_DISPLAY_OK']);
  assert.equal(switched.state().pollState.pairingCode, 'NEW-1');
  assert.equal(switched.page().view.kind, 'pairing_waiting');
  switched.controller.stop();

  const code = createHarness({ replies: { ...QUALIFIED_NODE, identity_public: { paired: false }, pair_tick_native: { status: 'pending' }, worker_tick_native: { ok: true, status: 'unpaired' } } });
  code.bridge.reply('new_pairing_code_native', { pairing_code: 'AAA', expires_at: '2026-01-01T12:10:00Z' });
  await code.controller.requestNewCode();
  code.bridge.reply('new_pairing_code_native', {});
  await code.controller.requestNewCode();
  assert.deepEqual([code.state().pollState.pairingCode, code.state().pollState.pairingExpiresAt], ['', '2026-01-01T12:10:00Z']);
  assert.equal(code.bridge.callsOf('gpu_public').length, 0, 'no refresh after a new code');
  code.bridge.reject('new_pairing_code_native', '');
  await code.controller.requestNewCode();
  assert.deepEqual([code.state().pairingUi, code.state().pairingError], ['failed', 'Could not get a new code.']);

  const failed = createHarness();
  failed.bridge.reject('reconnect_pairing_native', { message: 'service refused' });
  await failed.controller.connectAccount();
  assert.deepEqual([failed.state().pairingUi, failed.state().pairingError], ['failed', 'service refused']);
  assert.deepEqual(failed.messages(), ['reconnect failed', 'reconnect']);

  const connected = createHarness();
  connected.bridge.reply('reconnect_pairing_native', { ui: 'connected', status: 'paired', worker_id: 'wrk-9' });
  connected.bridge.reply('identity_public', { paired: true, worker_id: 'wrk-9' });
  connected.bridge.reply('pair_tick_native', { status: 'paired', worker_id: 'wrk-9' });
  await connected.controller.connectAccount();
  assert.deepEqual(connected.state().identity, { paired: true, worker_id: 'wrk-9' });
  assert.equal(connected.state().pairingUi, 'connected');

  const odd = createHarness();
  odd.bridge.reply('reconnect_pairing_native', { ui: 'connected', status: 'paired' });
  odd.bridge.alwaysReject('identity_public', 'x').alwaysReject('pair_tick_native', 'x');
  await odd.controller.connectAccount();
  assert.equal(odd.state().pairingError, 'setup failed');
});

test('availability changes', async () => {
  const h = createHarness();
  h.bridge.reply('availability_set', { ok: true, available: false });
  await h.controller.setAvailability(false);
  assert.deepEqual(h.bridge.callsOf('availability_set')[0].args, { available: false });
  assert.deepEqual([h.state().available, h.state().explicitPause], [false, true]);
  assert.deepEqual(h.messages(), ['availability off', 'pausing']);

  h.bridge.reply('availability_set', { ok: false, available: false, reason: 'r', repair_error_detail: ' Prepare this PC before turning availability on. ' });
  await h.controller.setAvailability(true);
  assert.deepEqual([h.state().explicitPause, h.state().availabilityError], [true, 'Prepare this PC before turning availability on.']);
  assert.equal(h.messages()[0], 'availability update failed');

  const first = h.bridge.defer('availability_set');
  const on = h.controller.setAvailability(true);
  await h.controller.setAvailability(true);
  assert.equal(h.bridge.callsOf('availability_set').length, 3, 'a second press while one runs is ignored');
  first.resolve({ ok: true, available: true });
  await on;
  assert.deepEqual([h.state().available, h.state().explicitPause, h.state().availabilityError], [true, false, '']);

  h.bridge.reject('availability_set', '');
  await h.controller.setAvailability(false);
  assert.deepEqual([h.state().available, h.state().explicitPause, h.state().availabilityError], [true, false, 'availability update failed']);
  assert.equal(h.bridge.callsOf('identity_public').length + h.bridge.callsOf('gpu_public').length, 0, 'no poll or refresh follows');
});

test('benchmark replies', async () => {
  const h = createHarness();
  const bench = h.bridge.defer('quibb_bench_v6_native');
  const run = h.controller.runBenchmark();
  await h.fake.tickAsync(4200);
  bench.resolve({ ok: true, state: 'VERIFIED', qualification_id: 'fq-9', onboarding_status: 'qualified_unavailable', capability_published: false, reason: 'capability not published' });
  await run;
  const s = h.state();
  assert.deepEqual(s.benchSummary, { timeLabel: '4.2s', verified: 'Ready for supported QUIBB jobs', resultUrl: '' });
  assert.deepEqual([s.pollState.fqual, s.pollState.onboardingStatus, s.benchReason], ['fq-9', 'qualified_unavailable', 'capability not published']);
  assert.equal(h.messages()[0], 'quibb benchmark VERIFIED');

  h.bridge.reply('quibb_bench_v6_native', { ok: false, error: 'bench_in_progress', reason: 'A benchmark is already running.' });
  await h.controller.runBenchmark();
  assert.equal(h.state().benchReason, 'A benchmark is already running.');
  assert.equal(h.state().benchSummary.verified, 'Benchmark did not finish');
  assert.equal(h.state().pollState.fqual, 'fq-9');

  h.bridge.reject('quibb_bench_v6_native', '');
  await h.controller.runBenchmark();
  assert.equal(h.state().benchReason, 'Quibb Benchmark could not finish. Try again.');
  assert.equal(h.state().benchSummary.verified, 'Benchmark did not finish');
  assert.equal(h.messages()[0], 'quibb benchmark failed');

  h.bridge.reply('quibb_bench_v6_native', { ok: true });
  await h.controller.runBenchmark();
  assert.deepEqual([h.state().benchReason, h.messages()[0]], ['', 'quibb benchmark ok']);
});

test('copying writes the clipboard and logs the outcome', async () => {
  const h = createHarness();
  await h.controller.copyText('QX7-4KD');
  h.clipboard.refuse = true;
  await h.controller.copyText('x');
  assert.deepEqual(h.clipboard.texts, ['QX7-4KD']);
  assert.deepEqual(h.messages(), ['copy failed', 'copied']);
});

test('the primary dispatch and the Refresh button', async () => {
  const h = createHarness();
  await h.controller.dispatchPrimary('retry');
  assert.deepEqual(h.bridge.names(), ['gpu_public', 'gpus_public', 'connect_gpu_public', 'dependency_preflight_native', 'account_display_public_cmd', 'update_status_native', 'identity_public', 'pair_tick_native', 'worker_tick_native', 'dependency_preflight_native']);
  h.bridge.reset();
  await h.controller.refreshNow();
  assert.deepEqual(h.bridge.names().slice(0, 2), ['identity_public', 'gpu_public']);
  assert.equal(h.messages()[1], 'capability refresh');
});

test('a runtime-setup read that repeats the held progress changes nothing', async () => {
  const h = createHarness();
  h.bridge.always('runtime_setup_status_native', { in_progress: true, phrase: 'Downloading Blender\u2026', percent: 10 });
  let changes = 0;
  h.controller.subscribe(() => { changes += 1; });
  await h.controller.readRuntimeSetup();
  await h.controller.readRuntimeSetup();
  assert.equal(changes, 1);
  h.bridge.reply('runtime_setup_status_native', null);
  await h.controller.readRuntimeSetup();
  assert.deepEqual(h.state().runtimeSetup, {});
  h.bridge.reject('runtime_setup_status_native', 'x');
  await h.controller.readRuntimeSetup();
  assert.deepEqual(h.state().runtimeSetup, {});
  assert.equal(changes, 2);
});

test('a runtime-setup read that moves only the progress line tells only that line', async () => {
  const h = createHarness({ replies: { ...QUALIFIED_NODE, dependency_preflight_native: { repair: { id: 'materialize_runtime', app_trigger: true } } } });
  await h.controller.start();
  const progress = (percent, extra = {}) => ({ in_progress: true, phrase: 'Downloading Blender\u2026', percent, ...extra });
  h.bridge.reply('runtime_setup_status_native', progress(10));
  await h.controller.readRuntimeSetup();
  assert.equal(h.page().view.kind, 'preparing');
  let full = 0;
  let line = 0;
  h.controller.subscribe(() => { full += 1; });
  h.controller.subscribeRuntimeLine(() => { line += 1; });
  // [reply, full renders, line redraws, line shown] after each read, in turn.
  const steps = [
    [progress(10.25), 0, 0, 'Downloading Blender\u2026 10%'], // the shown whole percent stays
    [progress(11), 0, 1, 'Downloading Blender\u2026 11%'],
    [progress(11, { phrase: 'Verifying Blender\u2026' }), 0, 2, 'Verifying Blender\u2026 11%'],
    [progress(11, { phrase: 'Verifying Blender\u2026', indeterminate: true }), 0, 3, 'Verifying Blender\u2026'],
    [{ in_progress: false }, 1, 3, ''], // the setup ended: the view changes
  ];
  for (const [reply, fullAfter, lineAfter, shown] of steps) {
    h.bridge.reply('runtime_setup_status_native', reply);
    await h.controller.readRuntimeSetup();
    const label = JSON.stringify(reply);
    assert.deepEqual(h.state().runtimeSetup, reply, label);
    assert.deepEqual([full, line, h.page().view.progress], [fullAfter, lineAfter, shown], label);
  }
  assert.notEqual(h.page().view.kind, 'preparing');
  h.controller.stop();
});

test('a runtime-setup read during a prepare changes nothing else the page derives', async () => {
  const h = createHarness({ replies: { ...QUALIFIED_NODE, dependency_preflight_native: { repair: { id: 'materialize_runtime', app_trigger: true } } } });
  await h.controller.start();
  const repair = h.bridge.defer('dependency_repair_native');
  let percent = 0;
  h.bridge.always('runtime_setup_status_native', { in_progress: true, phrase: 'Downloading Blender\u2026', percent });
  const done = h.controller.runPrepare();
  await h.fake.tickAsync(400);
  const before = h.page();
  let full = 0;
  h.controller.subscribe(() => { full += 1; });
  for (percent = 1; percent <= 3; percent += 1) {
    h.bridge.always('runtime_setup_status_native', { in_progress: true, phrase: 'Downloading Blender\u2026', percent });
    await h.fake.tickAsync(400);
  }
  const after = h.page();
  assert.equal(after.view.progress, 'Downloading Blender\u2026 3%');
  assert.deepEqual({ ...after.view, progress: '' }, { ...before.view, progress: '' });
  assert.deepEqual(after.board, before.board);
  assert.deepEqual([after.view.kind, full], ['preparing', 0]);
  repair.resolve({ ok: true, rows: {}, repair: { id: 'ready' } });
  h.bridge.always('runtime_setup_status_native', { in_progress: false });
  await done;
  assert.equal(h.state().preparing, false);
  h.controller.stop();
});

test('pairing again forgets the qualification held for the old identity', async () => {
  const unpairedPoll = (bridge) => bridge
    .reply('identity_public', { paired: false })
    .reply('pair_tick_native', { status: 'pending', pairing_code: 'QF-2' })
    .reply('worker_tick_native', { ok: true, status: 'unpaired' });
  const cases = [
    [{ ui: 'waiting', status: 'pending', pairing_code: 'QF-2' }, unpairedPoll, ''],
    [{ ui: 'connected', status: 'paired', worker_id: 'wrk-2' }, (bridge) => bridge
      .reply('identity_public', { paired: true, worker_id: 'wrk-2' })
      .reply('pair_tick_native', { status: 'paired', worker_id: 'wrk-2' })
      .reply('worker_tick_native', { ok: true, onboarding_status: 'paired_unqualified', may_claim: false }), ''],
    // A reply that did not pair, with the old identity still there, keeps what was held.
    [{ ui: 'failed', reason: 'refused' }, (bridge) => bridge, 'fq-1'],
  ];
  for (const [reply, poll, fqual] of cases) {
    const h = createHarness({ replies: { ...QUALIFIED_NODE, worker_tick_native: { ...QUALIFIED_NODE.worker_tick_native, onboarding_status: 're_pair_required' } } });
    await h.controller.start();
    assert.equal(h.state().pollState.fqual, 'fq-1');
    // A benchmark that failed under the old identity.
    h.bridge.reply('quibb_bench_v6_native', { ok: false, reason: 'QUIBB could not start Quibb Bench. Try again.' });
    await h.controller.runBenchmark();
    assert.equal(h.state().benchReason, 'QUIBB could not start Quibb Bench. Try again.');
    h.bridge.reply('reconnect_pairing_native', reply);
    poll(h.bridge);
    await h.controller.connectAccount();
    assert.equal(h.state().pollState.fqual, fqual, JSON.stringify(reply));
    const kept = fqual !== '';
    assert.equal(h.state().benchReason !== '', kept, `${JSON.stringify(reply)}: the failed benchmark`);
    assert.equal(h.state().benchSummary !== null, kept, `${JSON.stringify(reply)}: the benchmark's summary`);
    h.controller.stop();
  }
});

test('a removal, a switch and an identity that ended outside the window forget the failed benchmark', async () => {
  const gone = (bridge) => bridge
    .reply('pair_tick_native', { status: 'unpaired' })
    .reply('worker_tick_native', { ok: true, status: 'unpaired' });
  // The window's own actions, seen before the poll that follows them answers.
  const action = (name, cmd) => async (h) => {
    h.bridge.reply(cmd, { ok: true, status: 'removed' });
    gone(h.bridge);
    const identity = h.bridge.defer('identity_public');
    const done = h.controller[name]();
    await h.fake.tickAsync(0);
    assert.equal(identity.asked, true, name);
    const before = [h.state().benchReason, h.state().benchSummary];
    identity.resolve({ paired: false });
    await done;
    return before;
  };
  // A poll that finds another identity, or none, than the one held.
  const poll = (identity, pairTick, tick) => async (h) => {
    h.bridge.reply('identity_public', identity).reply('pair_tick_native', pairTick).reply('worker_tick_native', tick);
    await h.controller.pollStatus();
    return [h.state().benchReason, h.state().benchSummary];
  };
  const roads = [
    ['a removal', action('removeThisPc', 'remove_this_pc_native'), true],
    ['a switch', action('switchAccount', 'switch_account_native'), true],
    ['pairing again outside the window', poll({ paired: true, worker_id: 'wrk-2' }, { status: 'paired', worker_id: 'wrk-2' },
      { ok: true, onboarding_status: 'paired_unqualified', may_claim: false }), true],
    ['a removal outside the window', poll({ paired: false }, { status: 'unpaired' }, { ok: true, status: 'unpaired' }), true],
    ['a poll of the same identity', poll(QUALIFIED_NODE.identity_public, QUALIFIED_NODE.pair_tick_native,
      QUALIFIED_NODE.worker_tick_native), false],
  ];
  for (const [name, road, forgets] of roads) {
    const h = createHarness();
    await h.controller.start();
    h.bridge.reply('quibb_bench_v6_native', { ok: false, reason: 'QUIBB could not start Quibb Bench. Try again.' });
    await h.controller.runBenchmark();
    assert.notEqual(h.state().benchReason, '', name);
    const [reason, summary] = await road(h);
    assert.equal(reason === '', forgets, `${name}: the failed benchmark`);
    assert.equal(summary === null, forgets, `${name}: its summary`);
    assert.equal(h.state().benchReason === '', forgets, `${name}: the failed benchmark after the poll`);
    assert.equal(h.state().pollState.fqual === '', forgets, `${name}: the qualification`);
    h.controller.stop();
  }
});

test('a removed or switched PC shows no job, receipt or earnings of the old identity', async () => {
  const lastJob = { last_job_id: 'job-lab-0002', receipt_id: 'rc-5', receipt_verified: true, usd_earned: '12.34' };
  for (const action of ['removeThisPc', 'switchAccount']) {
    const h = createHarness({
      replies: { ...QUALIFIED_NODE, connect_gpu_public: { ...QUALIFIED_NODE.connect_gpu_public, ...lastJob } },
    });
    await h.controller.start();
    const shown = h.page().board;
    assert.deepEqual([shown.showLastJob, shown.showReceipt, shown.usd], [true, true, '$12.34'], action);
    h.bridge.reply('remove_this_pc_native', { ok: true, status: 'unpaired' });
    h.bridge.reply('switch_account_native', { ok: true, status: 'switching' });
    // The poll that follows is held: the page as it is right after the action.
    const identity = h.bridge.defer('identity_public');
    const done = h.controller[action]();
    await h.fake.tickAsync(0);
    assert.equal(identity.asked, true, action);
    const board = h.page().board;
    assert.deepEqual([board.showLastJob, board.showReceipt, board.showUsd], [false, false, false], action);
    assert.match(h.page().earningsLine, /Credited None recorded/, action);
    identity.resolve({ paired: false });
    await done;
    h.controller.stop();
  }
});
