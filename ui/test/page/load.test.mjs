import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFile } from 'node:fs/promises';
import { join } from 'node:path';
import { ASSET_KEYS, distDir } from '../support/dist.mjs';
import { openPage, pageSuite } from '../support/page_harness.mjs';
import { SCENARIOS } from '../support/scenarios.mjs';
import { until } from '../support/wait.mjs';

const suite = pageSuite();

test('the page loads only its two assets, renders the app column and stores nothing', async () => {
  const { context, page, errors, bridge } = await openPage(suite.browser, suite.server, { replies: SCENARIOS.qualified });
  assert.equal(await page.title(), 'Quibb FrameHopper');
  assert.equal(await page.evaluate(() => document.documentElement.lang), 'en');
  assert.equal(await page.evaluate(() => getComputedStyle(document.body).backgroundColor), 'rgb(11, 14, 19)');
  assert.equal(await page.locator('#root > main.app').count(), 1);
  await page.getByRole('button', { name: /^Details/ }).click();
  const before = bridge.calls.length;
  await page.getByRole('button', { name: 'Refresh' }).click();
  // The refresh has run once every one of its commands has answered.
  await until(() => {
    const after = bridge.calls.slice(before);
    return ['gpu_public', 'gpus_public', 'connect_gpu_public', 'update_status_native'].every((cmd) => after.some((call) => call.cmd === cmd && call.settled));
  }, { what: 'the refresh commands' });
  const own = (await suite.server.requests()).filter((path) => path !== '/favicon.ico');
  assert.deepEqual([...new Set(own)].sort(), [...ASSET_KEYS].sort());
  const stored = await page.evaluate(async () => ({
    local: localStorage.length,
    session: sessionStorage.length,
    cookie: document.cookie,
    databases: (await indexedDB.databases()).length,
  }));
  assert.deepEqual(stored, { local: 0, session: 0, cookie: '', databases: 0 });
  assert.equal(bridge.calls[0].cmd, 'gpu_public');
  assert.equal(bridge.calls[1].cmd, 'identity_public');
  assert.deepEqual(errors, []);
  await context.close();
});

test('the embedded assets decode to the built files, with the shell\'s content types', async () => {
  const types = { html: 'text/html', js: 'text/javascript', css: 'text/css' };
  for (const key of ASSET_KEYS) {
    const response = await fetch(`${suite.server.origin}${key}`);
    assert.equal(response.status, 200, key);
    assert.equal(response.headers.get('content-type'), types[key.slice(key.lastIndexOf('.') + 1)], key);
    const served = Buffer.from(await response.arrayBuffer());
    assert.ok(served.equals(await readFile(join(distDir(), key))), `${key} differs from the built file`);
  }
  for (const path of ['/', '/INDEX.html', '/assets/', '/assets//index-EFqtjtcM.js', '/favicon.ico', '/index.htm']) {
    const response = await fetch(`${suite.server.origin}${path}`);
    assert.equal(response.status, 404, path);
  }
});
