import { test } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { openPage, pageSuite, sectionOrder, SHOTS as shots } from '../support/page_harness.mjs';
import { SCENARIOS } from '../support/scenarios.mjs';
import { until } from '../support/wait.mjs';

const suite = pageSuite();

const HEAD = ['topline', 'gpuLine', 'GPUs on this PC', 'earningsLine', 'statusLine', 'compactMeta'];

async function open(name, options = {}) {
  const opened = await openPage(suite.browser, suite.server, { replies: SCENARIOS[name], ...options });
  return opened;
}

async function finish(opened, shot) {
  if (shot) await opened.page.screenshot({ path: join(shots, `${shot}.png`), fullPage: true });
  assert.deepEqual(opened.errors, []);
  await opened.context.close();
}

const text = (locator) => locator.textContent();

test('qualified: section order, drawers and the settings toggle', async () => {
  const o = await open('qualified');
  const { page } = o;
  assert.deepEqual(await sectionOrder(page), [...HEAD, 'Connect this GPU']);
  assert.equal(await text(page.getByRole('heading', { level: 1 })), 'RTX 4090 \u00b7 24 GB');
  assert.equal(await text(page.locator('.statusLine')), 'Qualified');
  assert.equal(await page.locator('.statusLine').getAttribute('class'), 'statusLine paused');
  assert.equal(await text(page.locator('.compactMeta')), `v${process.env.QFH_UI_VERSION} \u00b7 Driver 551.86`);
  assert.equal(await text(page.locator('.earningsLine')),
    'Pending None recorded \u00b7 Credited None recorded \u00b7 Payout No payout record \u00b7 Reliability Unrated');
  assert.deepEqual(await page.getByRole('group', { name: 'Standing' }).locator('.pill').allTextContents(),
    ['Detected', 'Qualified', 'Online', 'Not eligible']);
  assert.equal(await text(page.locator('.benchLine span')), 'Benchmark: Verified');
  const sw = page.getByRole('switch', { name: 'Available for work' });
  assert.equal(await sw.getAttribute('aria-checked'), 'false');
  assert.equal(await sw.isEnabled(), true);

  const details = page.getByRole('button', { name: 'Details \u25be' });
  assert.equal(await details.getAttribute('aria-expanded'), 'false');
  await details.click();
  assert.deepEqual(await sectionOrder(page), [...HEAD, 'Connect this GPU', 'Details']);
  const drawer = page.getByRole('region', { name: 'Details' });
  assert.deepEqual(await drawer.locator('.kvLabel').allTextContents(),
    ['Worker ID', 'Qualification ID', 'Driver', 'Runtime', 'Refresh', 'Update channel', 'App version']);
  assert.equal(await text(drawer.getByRole('group', { name: 'Prepare status' })),
    'WSL ReadyUbuntu ReadyPython ReadyGPU ReadyBlender Ready');
  await drawer.getByRole('button', { name: 'Copy Worker ID' }).click();
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), 'wrk-1');
  await drawer.getByRole('button', { name: 'Logs' }).click();
  assert.match(await text(drawer.getByRole('log')), /\d {2}copied/);
  assert.equal(await text(drawer.getByRole('button', { name: 'Hide logs' })), 'Hide logs');

  const settings = page.getByRole('button', { name: 'Settings' });
  await settings.click();
  assert.equal(await settings.getAttribute('aria-pressed'), 'true');
  assert.deepEqual(await sectionOrder(page), [...HEAD, 'Settings']);
  const drawerS = page.getByRole('region', { name: 'Settings' });
  assert.equal(await text(drawerS.locator('.accountLine')), 'Connected as Ada Owner');
  await drawerS.getByRole('button', { name: 'Update details' }).click();
  assert.deepEqual(await drawerS.locator('.kv .kvValue').allTextContents(),
    ['Up to date', 'CN=Quibb Test Publisher', 'Authenticode required', 'x64', '\u2014']);
  assert.equal(await text(drawerS.locator('.closeNote')), 'Closing this window quits FrameHopper and stops work.');
  await settings.click();
  assert.deepEqual(await sectionOrder(page), [...HEAD, 'Connect this GPU'], 'closing settings leaves Details closed');
  const sizes = o.bridge.callsOf('plugin:window|set_size').map((c) => c.args);
  assert.ok(sizes.length >= 3, 'fits were asked for');
  for (const size of sizes) {
    assert.equal(size.width, 460);
    assert.ok(size.height >= 180 && size.height <= 720, JSON.stringify(size));
  }
  await finish(o, 'qualified-settings');
});

test('unpaired with a code: pairing line and copy', async () => {
  const o = await open('unpairedWithCode', { clock: true });
  const { page } = o;
  const line = page.locator('.pairLine');
  assert.equal(await text(line), 'Code:QX7-4KDExpires in 9 minCopy code');
  await line.getByRole('button', { name: 'Copy code' }).click();
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), 'QX7-4KD');
  assert.equal(await text(page.locator('.connectRow').first()), 'AccountWaiting for approval \u00b7 QX7-4KD');
  assert.equal(await text(page.locator('.nextLine')), 'Approve the code in your QUIBB account, then return to this window.');
  assert.equal(await text(page.locator('.statusLine')), 'Not connected');
  assert.equal(await page.locator('.connectRow', { hasText: 'USD earned' }).count(), 0);
  assert.equal(await page.getByRole('switch', { name: 'Available for work' }).isDisabled(), true);
  await finish(o, 'unpaired-code');
});

test('unpaired: Connect account, a refused pairing shows its text', async () => {
  const o = await open('unpaired', {
    script: (bridge) => bridge.reject('reconnect_pairing_native', 'Could not start pairing.'),
  });
  const { page } = o;
  const connect = page.getByRole('button', { name: 'Connect account' });
  assert.equal(await connect.getAttribute('class'), 'primary');
  await connect.click();
  await page.locator('.errorLine').waitFor();
  assert.equal(await text(page.locator('.errorLine')), 'Could not start pairing. Pair this PC.');
  assert.equal(await text(page.locator('.bodyLine')), 'This PC could not be paired.');
  await finish(o);
});

test('available: switch on, earnings and benchmark line', async () => {
  const o = await open('available');
  const { page } = o;
  assert.equal(await page.locator('.statusLine').getAttribute('class'), 'statusLine available');
  assert.equal(await text(page.locator('.statusLine')), 'Available');
  const sw = page.getByRole('switch', { name: 'Available for work' });
  assert.equal(await sw.getAttribute('aria-checked'), 'true');
  assert.equal(await text(sw), 'On');
  assert.equal(await text(page.locator('.benchLine')), 'Last benchmark: Verified');
  assert.match(await text(page.locator('.earningsLine')), /Credited \$12\.50/);
  assert.equal(await text(page.locator('.connectRow', { hasText: 'Receipt' })), 'Receiptrc-5 \u00b7 Verified');
  assert.equal(await text(page.locator('.connectRow', { hasText: 'USD earned' })), 'USD earned$12.50');
  const off = o.bridge.defer('availability_set');
  await sw.click();
  await page.waitForFunction(() => document.querySelector('[role=switch]').textContent === '\u2026');
  assert.equal(await sw.isDisabled(), true);
  off.resolve({ ok: true, available: false });
  await page.waitForFunction(() => document.querySelector('[role=switch]').textContent === 'Off');
  assert.deepEqual(o.bridge.callsOf('availability_set')[0].args, { available: false });
  assert.equal(await text(page.locator('.statusLine')), 'Paused');
  await finish(o, 'available');
});

test('offline: retry view without an error line', async () => {
  const o = await open('offline');
  const { page } = o;
  assert.equal(await text(page.locator('.statusLine')), 'Needs attention');
  assert.equal(await page.locator('.statusLine').getAttribute('class'), 'statusLine warn');
  assert.deepEqual(await page.locator('.pill').allTextContents(), ['Detected', 'Qualified', 'Offline', 'Not eligible']);
  assert.equal(await page.getByText('Retrying automatically.').count(), 1);
  assert.equal(await page.locator('.errorLine').count(), 0);
  // The next line says QUIBB can't be reached: the card not again.
  assert.match(await text(page.locator('.gpuBoard li')), /disconnectedReconnect, then refresh\. This GPU stays as it was\.$/);
  o.bridge.reset();
  await page.getByRole('button', { name: 'Retry' }).click();
  await until(() => o.bridge.names().length >= 7, { what: 'the seven commands of the retry' });
  assert.deepEqual(o.bridge.names().slice(0, 7), ['gpu_public', 'gpus_public', 'connect_gpu_public', 'dependency_preflight_native', 'account_display_public_cmd', 'update_status_native', 'identity_public']);
  await finish(o, 'offline');
});

test('job running: Working, job line and Pause', async () => {
  const o = await open('jobRunning');
  const { page } = o;
  assert.equal(await text(page.locator('.statusLine')), 'Working');
  assert.equal(await page.locator('.statusLine').getAttribute('class'), 'statusLine busy');
  assert.equal(await page.getByText('Blender \u00b7 started just now').count(), 1);
  assert.equal(await text(page.locator('.connectRow', { hasText: 'Activity' })), 'ActivityWorking');
  assert.match(await text(page.locator('.gpuBoard li')), /working/);
  await page.locator('.home').getByRole('button', { name: 'Pause' }).click();
  await until(() => o.bridge.callsOf('availability_set').length > 0, { what: 'availability_set' });
  assert.deepEqual(o.bridge.callsOf('availability_set').map((c) => c.args), [{ available: false }]);
  await finish(o, 'job-running');
});

test('update blocking: the view carries the update button, no strip', async () => {
  const o = await open('updateBlocking');
  const { page } = o;
  assert.deepEqual(await sectionOrder(page), [...HEAD, 'Connect this GPU']);
  assert.equal(await page.getByText('This PC needs an update before QUIBB can use it.').count(), 1);
  o.bridge.defer('update_download_native');
  const button = page.locator('.home').getByRole('button', { name: 'Download update' });
  await button.click();
  await page.waitForFunction(() => [...document.querySelectorAll('button.primary')].some((b) => b.disabled));
  assert.equal(o.bridge.callsOf('update_download_native').length, 1);
  await page.getByRole('button', { name: 'Settings' }).click();
  assert.equal(await page.getByText('This update is required.').count(), 1);
  assert.equal(await text(page.getByRole('region', { name: 'Settings' }).locator('.kv .kvValue').first()), 'Update available \u00b7 0.2.0');
  await finish(o, 'update-blocking');
});

test('an update strip shows above the header when an update is offered', async () => {
  const o = await open('qualified', {
    script: (bridge) => bridge.always('update_status_native', { ui: 'update_available', available_version: '0.2.0', mandatory: true }),
  });
  const { page } = o;
  assert.deepEqual(await sectionOrder(page), ['Update', ...HEAD, 'Connect this GPU']);
  const strip = page.getByRole('region', { name: 'Update' });
  assert.equal(await text(strip.locator('span')), 'Update available \u00b7 0.2.0 \u00b7 Required');
  assert.equal(await text(strip.getByRole('button')), 'Download update');
  await finish(o);
});

test('runtime setup at 42.5 %', async () => {
  const o = await open('runtimeSetup');
  const { page } = o;
  assert.equal(await text(page.locator('.home [role=status]')), 'Downloading Blender\u2026 43%');
  assert.equal(await page.getByText('Installs the runtime QUIBB needs to run supported jobs on this PC.').count(), 1);
  assert.equal(await text(page.locator('.nextLine')), 'Preparing this PC. Qualification starts after preparation finishes.');
  await finish(o, 'runtime-setup');
});

test('a runtime setup from Prepare: the line follows each read, the rest of the page stays', async () => {
  const reading = (percent, phrase = 'Downloading Blender\u2026') => ({ in_progress: true, phrase, percent });
  const o = await open('runtimeSetup', {
    clock: true,
    script: (bridge) => {
      // Not set up yet: the report offers the step, no setup runs.
      const { runtime_setup: _, ...report } = SCENARIOS.runtimeSetup.dependency_preflight_native;
      bridge.always('dependency_preflight_native', report);
      bridge.always('runtime_setup_status_native', {});
      bridge.defer('dependency_repair_native');
    },
  });
  const { page, bridge } = o;
  const line = page.locator('.home [role=status]');
  await page.getByRole('button', { name: 'Prepare' }).click();
  await page.getByRole('button', { name: 'Details \u25be' }).click();
  const drawer = page.getByRole('region', { name: 'Details' });
  const head = async () => page.locator('main.app > :not(.home)').allTextContents();
  const before = await head();
  for (const [reply, shown] of [
    [reading(10), 'Downloading Blender\u2026 10%'],
    [reading(10.25), 'Downloading Blender\u2026 10%'],
    [reading(11), 'Downloading Blender\u2026 11%'],
    [reading(11, 'Verifying Blender\u2026'), 'Verifying Blender\u2026 11%'],
    [reading(null, 'apt install blender'), 'Preparing this PC'],
  ]) {
    bridge.always('runtime_setup_status_native', reply);
    await page.clock.runFor(400);
    await page.waitForFunction((want) => document.querySelector('.home [role=status]')?.textContent === want, shown);
    assert.equal(await text(line), shown);
    assert.equal(await text(page.locator('.nextLine')), 'Preparing this PC. Qualification starts after preparation finishes.');
    assert.equal(await drawer.isVisible(), true);
  }
  assert.deepEqual(await head(), before);
  assert.ok(bridge.callsOf('runtime_setup_status_native').length >= 5);
  await finish(o);
});

test('prepare failed: retry with its busy label, then the failure details', async () => {
  const o = await open('prepareFailed');
  const { page } = o;
  assert.equal(await text(page.locator('.errorLine')), 'This PC could not be prepared. Retry.');
  const repair = o.bridge.defer('dependency_repair_native');
  await page.locator('.home').getByRole('button', { name: 'Retry' }).click();
  const busy = page.locator('.home').getByRole('button', { name: 'Preparing\u2026' });
  await busy.waitFor();
  assert.equal(await busy.isDisabled(), true);
  repair.resolve({ ...SCENARIOS.prepareFailed.dependency_preflight_native, repair_error: 'pip', repair_error_detail: 'E: Unable to locate package python3-venv\nexit 100' });
  await page.locator('.home details.pairingFailed').waitFor();
  assert.deepEqual(repair.call.args, { action: 'install_python3' });
  await page.locator('.home details.pairingFailed summary').click();
  assert.equal(await text(page.locator('.home details.pairingFailed p')), 'E: Unable to locate package python3-venv\nexit 100');
  await page.getByRole('button', { name: /^Details/ }).click();
  assert.equal(await page.getByText('Python setup failed \u2014 Details').count(), 1);
  await finish(o, 'prepare-failed');
});

test('benchmark failed: reason shown as error and details', async () => {
  const o = await open('unbenchmarked', {
    script: (bridge) => bridge.reply('quibb_bench_v6_native', { ok: false, reason: 'Render exceeded the time limit.' }),
  });
  const { page } = o;
  const testButton = page.getByRole('button', { name: 'Test this GPU' });
  assert.equal(await testButton.getAttribute('class'), 'primary');
  await testButton.click();
  await page.getByText('Quibb Benchmark could not finish.').waitFor();
  // The next step by the name of the view's own button.
  assert.equal(await text(page.locator('.home .errorLine')), 'Render exceeded the time limit. Test this GPU.');
  assert.equal(await page.locator('.home details.pairingFailed').count(), 1);
  assert.equal(await text(page.locator('.connectRow', { hasText: 'Qualification' })), 'QualificationBenchmark failed');
  await finish(o, 'benchmark-failed');
});

test('remove pending: try again everywhere, switching disabled', async () => {
  const o = await open('removePending');
  const { page } = o;
  assert.equal(await page.getByText('QUIBB couldn\u2019t disconnect this PC yet.').count(), 1);
  const home = page.locator('.home');
  assert.equal(await home.getByRole('button', { name: 'Try again' }).count(), 2);
  await page.getByRole('button', { name: /^Details/ }).click();
  const drawer = page.getByRole('region', { name: 'Details' });
  assert.equal(await drawer.getByRole('button', { name: 'Try again' }).count(), 1);
  assert.equal(await drawer.getByRole('button', { name: 'Switch account' }).isDisabled(), true);
  assert.equal(await drawer.getByText("QUIBB couldn't disconnect this PC yet. Keep this PC paired until Try again succeeds.").count(), 1);
  const remove = o.bridge.defer('remove_this_pc_native');
  await home.locator('.actions .primary').click();
  await home.getByRole('button', { name: 'Working\u2026' }).waitFor();
  remove.resolve({ ok: true, status: 'remove_pending_remote_revoke' });
  await home.getByRole('button', { name: 'Working\u2026' }).waitFor({ state: 'detached' });
  await finish(o, 'remove-pending');
});

test('settings account line without a display name; Refresh reads Not yet until a poll ends', async () => {
  let tick;
  const o = await openPage(suite.browser, suite.server, {
    replies: { ...SCENARIOS.qualified, account_display_public_cmd: { status: 'ACCOUNT_OWNER_DISPLAY_UNAVAILABLE' } },
    script: (bridge) => { tick = bridge.defer('worker_tick_native'); },
    settle: false,
  });
  const { page } = o;
  await page.getByRole('button', { name: /^Details/ }).click();
  const refreshRow = page.getByRole('region', { name: 'Details' }).locator('.kv', { hasText: 'Refresh' });
  assert.equal(await refreshRow.locator('.kvValue').textContent(), 'Not yet');
  assert.equal(await page.locator('.statusLine').textContent(), 'Checking this PC\u2026');
  assert.equal(await page.getByRole('group', { name: 'Standing' }).count(), 0);
  tick.resolve(SCENARIOS.qualified.worker_tick_native);
  await page.waitForFunction(() => document.querySelector('.statusLine').textContent === 'Qualified');
  assert.match(await refreshRow.locator('.kvValue').textContent(), /\d/);
  await page.getByRole('button', { name: 'Settings' }).click();
  assert.equal(await page.locator('.accountLine').textContent(), 'Connected \u2014 account name not provided by QUIBB');
  assert.equal(await page.getByRole('region', { name: 'Details' }).count(), 0);
  await finish(o);
  const u = await open('unpaired', {
    script: (bridge) => bridge.always('account_display_public_cmd', { display: 'Ada Owner', status: 'OK' }),
  });
  await u.page.getByRole('button', { name: 'Settings' }).click();
  assert.equal(await u.page.locator('.accountLine').textContent(), 'Not connected');
  assert.equal(await u.page.getByRole('button', { name: 'Remove this PC' }).isDisabled(), true);
  await finish(u);
});

test('pairing again after a refused credential shows no old benchmark line', async () => {
  const o = await open('qualified', {
    script: (bridge) => bridge.reply('quibb_bench_v6_native', { ok: true, state: 'VERIFIED', qualification_id: 'fq-1', duration_ms: 18000 }),
  });
  const { page, bridge } = o;
  await page.getByRole('button', { name: 'Test this GPU' }).click();
  await page.waitForFunction(() => document.querySelector('.benchLine span')?.textContent === 'Benchmark: 18s \u00b7 Verified');
  // Then the service refused the credential.
  bridge.always('worker_tick_native', { ok: false, status: 're_pair_required', onboarding_status: 're_pair_required', may_claim: false, fqual_ref: 'fq-1' });
  await page.getByRole('button', { name: /^Details/ }).click();
  await page.getByRole('region', { name: 'Details' }).getByRole('button', { name: 'Refresh' }).click();
  const pair = page.locator('.home').getByRole('button', { name: 'Pair this PC' });
  await pair.waitFor();

  // Pair this PC: the node clears the old identity and starts a pairing.
  bridge.reply('reconnect_pairing_native', { ui: 'waiting', status: 'pending', pairing_code: 'QF-222222' });
  bridge.always('identity_public', { paired: false });
  bridge.always('pair_tick_native', { status: 'pending', pairing_code: 'QF-222222' });
  bridge.always('worker_tick_native', { ok: true, status: 'unpaired', onboarding_status: 'unpaired' });
  bridge.always('connect_gpu_public', { gpu_model: 'NVIDIA GeForce RTX 4090', vram: '24 GB' });
  await pair.click();
  await page.locator('.pairLine').waitFor();

  // Approved: paired again, not yet qualified.
  bridge.always('identity_public', { paired: true, worker_id: 'wrk-2' });
  bridge.always('pair_tick_native', { status: 'paired', worker_id: 'wrk-2' });
  bridge.always('worker_tick_native', { ok: true, onboarding_status: 'paired_unqualified', may_claim: false, job_phase: 'idle' });
  await page.getByRole('region', { name: 'Details' }).getByRole('button', { name: 'Refresh' }).click();
  await page.waitForFunction(() => document.querySelector('.connectRow')?.textContent === 'AccountPaired \u00b7 Ada Owner');
  await until(async () => (await text(page.locator('.connectRow', { hasText: 'Qualification' }))) === 'QualificationNot tested',
    { what: 'the qualification row' });
  assert.equal(await page.locator('.benchLine').count(), 0);
  assert.equal(await text(page.locator('.connectRow', { hasText: 'Result' })), 'ResultNot qualified');
  assert.equal(await page.getByText('18s').count(), 0);
  assert.equal(await page.getByRole('button', { name: 'Run again' }).count(), 0);
  await finish(o, 'paired-again');
});

const LOCK_BUSY = 'Another FrameHopper process is using its data folder; it tries again by itself.';
const READ_ONLY = 'FrameHopper cannot write to its data folder.';
const DISK_FULL = 'This PC needs more free disk space before it can continue.';
const tickFault = (code) => ({
  ok: false, status: code, onboarding_status: code, credential_error: code, may_claim: false, available: false, fqual_ref: 'fq-1',
});

// Each code: the replies that bring it, an owner's step, its sentence (once on the
// page), whether the view has its Retry button, and whether the next line offers
// turning the switch on (a renewal lock stops no work).
const CODES = [
  ['renewal_lock_busy', { worker_tick_native: tickFault('renewal_lock_busy') }, null, LOCK_BUSY, false, true],
  ['state_lock_busy', { worker_tick_native: tickFault('state_lock_busy') }, null, LOCK_BUSY, false, false],
  ['state_lock_busy from the tick', {
    worker_tick_native: { ok: false, status: 'state_lock_busy', onboarding_status: 'state_lock_busy', may_claim: false, fqual_ref: 'fq-1' },
  }, null, LOCK_BUSY, false, false],
  ['state_lock_busy from the switch', {}, 'state_lock_busy', LOCK_BUSY, false, false],
  ['data_dir_read_only from the renewal', { worker_tick_native: tickFault('data_dir_read_only') }, null, READ_ONLY, false, false],
  ['data_dir_read_only from the switch', {}, 'data_dir_read_only', READ_ONLY, false, false],
  ['insufficient_disk from the switch', {}, 'insufficient_disk', DISK_FULL, false, false],
  ['insufficient_disk from the renewal', { worker_tick_native: tickFault('insufficient_disk') }, null, DISK_FULL, true, false],
  ['renewal_lock_unusable', { worker_tick_native: tickFault('renewal_lock_unusable') }, null,
    'FrameHopper cannot renew this PC\u2019s credential: the file credential-renew.lock in its data folder is not one it can use. Remove that file.',
    false, true],
];

test('each code of the node has its own sentence once and names no control the view lacks', async () => {
  for (const [name, replies, switchFailure, sentence, retry, turnOn] of CODES) {
    const o = await open('qualified', { script: (bridge) => { for (const [cmd, value] of Object.entries(replies)) bridge.always(cmd, value); } });
    const { page, bridge } = o;
    const home = page.locator('.home');
    if (switchFailure) {
      bridge.reject('availability_set', switchFailure);
      await page.getByRole('switch', { name: 'Available for work' }).click();
      await until(async () => (await text(page.locator('.nextLine'))) === sentence, { what: `${name}: the refusal on the next line` });
    }
    const shown = (await home.innerText()).split(sentence).length - 1;
    assert.equal(shown, 1, `${name}: its sentence once`);
    assert.equal(await page.getByRole('button', { name: 'Retry' }).count(), retry ? 1 : 0, name);
    assert.equal(await page.getByText(/_/).count(), 0, `${name}: no raw code on the page`);
    const next = await text(page.locator('.nextLine'));
    assert.equal(next.includes('Turn availability on'), turnOn, `${name}: ${next}`);
    await finish(o, switchFailure ? null : `code-${name.split(' ')[0]}`);
  }
});

test('an error and its next step are two sentences', async () => {
  const o = await open('unpaired', {
    script: (bridge) => bridge.reject('reconnect_pairing_native', 'Offline \u2014 cannot start pairing.'),
  });
  const { page } = o;
  await page.getByRole('button', { name: 'Connect account' }).click();
  await page.locator('.errorLine').waitFor();
  assert.equal(await text(page.locator('.errorLine')), 'Offline \u2014 cannot start pairing. Pair this PC.');
  assert.equal(await page.locator('.home').getByRole('button', { name: 'Pair this PC' }).count(), 1);
  await finish(o);
});

test('after Remove this PC and after Switch account the old job, receipt and earnings are gone at once', async () => {
  const connect = SCENARIOS.available.connect_gpu_public;
  const { last_job_id: _j, receipt_id: _r, receipt_verified: _v, usd_earned: _u, ...wiped } = connect;
  for (const [action, drawer, button, reply] of [
    ['remove', 'Details', 'Remove this PC', { ok: true, status: 'unpaired' }],
    ['switch', 'Settings', 'Switch QUIBB account', { ok: true, status: 'switching' }],
  ]) {
    const o = await open('available');
    const { page, bridge } = o;
    assert.equal(await text(page.locator('.connectRow', { hasText: 'Last job' })), 'Last jobjob-77', action);
    const command = action === 'remove' ? 'remove_this_pc_native' : 'switch_account_native';
    bridge.reply(command, reply);
    const identity = bridge.defer('identity_public');
    if (drawer === 'Settings') await page.getByRole('button', { name: 'Settings' }).click();
    else await page.getByRole('button', { name: /^Details/ }).click();
    await page.getByRole('region', { name: drawer }).getByRole('button', { name: button }).click();
    await until(() => identity.asked, { what: `${action}: the poll after it` });
    if (drawer === 'Settings') await page.getByRole('button', { name: 'Settings' }).click();
    // The poll that follows is held: the page as it stands right after the action.
    const gone = async (when) => {
      assert.equal(await page.locator('.connectRow', { hasText: 'Last job' }).count(), 0, when);
      assert.equal(await page.locator('.connectRow', { hasText: 'Receipt' }).count(), 0, when);
      assert.equal(await page.getByText('12.50').count(), 0, when);
    };
    await gone(`${action}, at once`);
    // The node wiped the record with the identity.
    bridge.always('identity_public', { paired: false });
    bridge.always('pair_tick_native', { status: 'pending', pairing_code: 'QF-333333' });
    bridge.always('worker_tick_native', { ok: true, status: 'unpaired' });
    bridge.always('connect_gpu_public', wiped);
    identity.resolve({ paired: false });
    await page.locator('.pairLine').waitFor();
    await until(() => bridge.callsOf('update_status_native').length >= 2 && bridge.calls.at(-1).settled,
      { what: `${action}: the refresh after it` });
    await gone(`${action}, after the refresh`);
    await finish(o, `${action}-no-last-job`);
  }
});
