// The built page with its commands run by the node's own handler (command-bridge)
// against the stateful worker double and the stand-ins.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { readFile } from 'node:fs/promises';
import { join } from 'node:path';
import { launchBrowser } from '../support/browser.mjs';
import { startCommandBridge, startWorkerDouble } from '../support/native.mjs';
import { openBridgedPage, SHOTS } from '../support/page_harness.mjs';

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); });

// A worker double, a command-bridge on it, and the page; closed in reverse.
async function node(t, options = {}) {
  const double = await startWorkerDouble();
  t.after(() => double.close());
  const bridge = await startCommandBridge(double.origin, options);
  t.after(() => bridge.close());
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
  const { bridge, page, errors } = await node(t, { qualified: true, seedRuntime: true });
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
