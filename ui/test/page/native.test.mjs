// The built page with its commands run by the node's own handler (command-bridge)
// against the stateful worker double and the stand-ins.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { readFile, writeFile } from 'node:fs/promises';
import { join } from 'node:path';
import { launchBrowser } from '../support/browser.mjs';
import { startCommandBridge, startWorkerDouble } from '../support/native.mjs';
import { openBridgedPage, SHOTS } from '../support/page_harness.mjs';
import { until } from '../support/wait.mjs';

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); });

// A worker double, a command-bridge on it, and the page; closed in reverse.
// `before` runs on the bridge before the page opens.
async function node(t, options = {}, before = async () => {}) {
  const double = await startWorkerDouble();
  t.after(() => double.close());
  const bridge = await startCommandBridge(double.origin, options);
  t.after(() => bridge.close());
  await before(bridge);
  const opened = await openBridgedPage(browser, bridge, { clock: options.clock });
  t.after(() => opened.context.close());
  return { double, bridge, ...opened };
}

const text = (locator) => locator.textContent();

test('an unpaired node shows the double\'s code, and the approved account at the next poll', async (t) => {
  const { double, bridge, page, errors } = await node(t, { clock: true });
  const line = page.locator('.pairLine');
  await line.waitFor();
  const state = await double.control('state');
  const codes = JSON.stringify(state).match(/QF-\d{6}/g) ?? [];
  assert.equal(codes.length > 0, true, JSON.stringify(state));
  const code = codes[0];
  assert.match(await text(line), new RegExp(`^Code:${code}Expires in (9|10) minCopy code$`));
  await line.getByRole('button', { name: 'Copy code' }).click();
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), code);
  await page.screenshot({ path: join(SHOTS, 'bridge-pairing.png') });

  await double.control('approve', code, '--display', 'Ada Owner');
  await page.clock.runFor(15_000);
  const account = page.locator('.connectRow').first();
  await page.waitForFunction(() => document.querySelector('.connectRow')?.textContent === 'AccountPaired \u00b7 Ada Owner');
  assert.equal(await text(account), 'AccountPaired \u00b7 Ada Owner');
  const identity = JSON.parse(await readFile(join(bridge.dataDir, 'worker-identity.json'), 'utf8'));
  assert.equal(identity.account_display, 'Ada Owner');
  const paths = (await double.requests()).map((r) => r.path);
  assert.equal(paths.filter((p) => p.endsWith('/pair/start')).length, 1, paths.join(' '));
  assert.deepEqual(errors, []);
});

test('a qualified node with its runtime switches availability on and stores it', async (t) => {
  // Paired with the double: a credential the service refuses keeps the switch off.
  const { bridge, page, errors } = await node(t, { pair: true, qualified: true, seedRuntime: true });
  const sw = page.getByRole('switch', { name: 'Available for work' });
  await page.waitForFunction(() => !document.querySelector('[role=switch]')?.disabled);
  assert.equal(await sw.getAttribute('aria-checked'), 'false');
  await sw.click();
  await page.waitForFunction(() => document.querySelector('[role=switch]').getAttribute('aria-checked') === 'true');
  const stored = JSON.parse(await readFile(join(bridge.dataDir, 'availability.json'), 'utf8'));
  assert.equal(stored.available, true);
  await page.screenshot({ path: join(SHOTS, 'bridge-available.png') });
  // The window was fitted to the content through the built-ins: 460 wide.
  const window = await bridge.window();
  assert.ok(window.set_size.length > 0, JSON.stringify(window));
  assert.deepEqual(window.set_size.map(([w]) => w).filter((w) => w !== 460), []);
  assert.ok(window.height >= 180 && window.height <= 720, JSON.stringify(window));
  assert.deepEqual(errors, []);
});

test('no GPU on the machine: the GPU line says so', async (t) => {
  const { page, errors } = await node(t, { scenario: 'no_gpu' });
  assert.equal(await text(page.locator('.gpuLine')), 'GPU not detected');
  assert.deepEqual(errors, []);
});

test('a restart pending on a paired node shows the restart view', async (t) => {
  const { page, errors } = await node(t, { scenario: 'restart_pending', qualified: true });
  await page.getByText('Restart this PC to finish setup. Pairing is kept. This PC stays paused.').waitFor();
  await page.screenshot({ path: join(SHOTS, 'bridge-restart.png') });
  assert.deepEqual(errors, []);
});

// A job done under the identity paired at the time, as the worker loop records it.
const LAST_JOB = {
  schema: 'quibb.framehopper-last-job.v1', job_id: 'job-lab-0002', receipt_id: 'rc-5', receipt_verified: true, usd_earned: '12.34',
};
const recordLastJob = (bridge) => writeFile(join(bridge.dataDir, 'last-completed-job.json'), JSON.stringify(LAST_JOB));

// Until the page has applied a whole static refresh begun after `cmd` was sent:
// the refresh's last read follows its connect-GPU view.
async function refreshedAfter(bridge, cmd) {
  await until(async () => {
    const names = await bridge.commands();
    const at = names.lastIndexOf(cmd);
    return at >= 0 && names.slice(at + 1).includes('update_status_native');
  }, { what: `a static refresh after ${cmd}` });
}

async function showsNoLastJob(bridge, page, what) {
  assert.equal(await page.locator('.connectRow', { hasText: 'Last job' }).count(), 0, what);
  assert.equal(await page.locator('.connectRow', { hasText: 'Receipt' }).count(), 0, what);
  assert.doesNotMatch(await text(page.locator('.earningsLine')), /\$12\.34/, what);
  assert.equal(await page.getByText('12.34').count(), 0, what);
  const view = await bridge.invoke('connect_gpu_public');
  assert.deepEqual([view.value.last_job_id, view.value.receipt_id, view.value.receipt_verified, view.value.usd_earned],
    ['', '', false, null], what);
}

test('after Remove this PC and after Switch account no earlier job, receipt or earnings show', async (t) => {
  const { double, bridge, page, errors } = await node(t, { pair: true, qualified: true, seedRuntime: true }, recordLastJob);
  const lastJob = page.locator('.connectRow', { hasText: 'Last job' });
  await lastJob.waitFor();
  assert.equal(await text(lastJob), 'Last jobjob-lab-0002');
  assert.match(await text(page.locator('.earningsLine')), /Credited \$12\.34/);

  await page.locator('.home').getByRole('button', { name: 'Remove this PC' }).click();
  await refreshedAfter(bridge, 'remove_this_pc_native');
  await page.locator('.pairLine').waitFor();
  await showsNoLastJob(bridge, page, 'after Remove this PC');

  // Paired again, to another owner, who then has a job of their own.
  const code = (await text(page.locator('.pairCode'))).trim();
  await double.control('approve', code, '--display', 'Ben Other');
  await page.getByRole('button', { name: /^Details/ }).click();
  const drawer = page.getByRole('region', { name: 'Details' });
  await drawer.getByRole('button', { name: 'Refresh' }).click();
  await page.waitForFunction(() => document.querySelector('.connectRow')?.textContent === 'AccountPaired \u00b7 Ben Other');
  await recordLastJob(bridge);
  await drawer.getByRole('button', { name: 'Refresh' }).click();
  await lastJob.waitFor();

  await drawer.getByRole('button', { name: 'Switch account' }).click();
  await refreshedAfter(bridge, 'switch_account_native');
  await page.locator('.pairLine').waitFor();
  await showsNoLastJob(bridge, page, 'after Switch account');
  assert.deepEqual(errors, []);
});
