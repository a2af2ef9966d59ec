import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { distDir, ASSET_KEYS } from '../support/dist.mjs';
import { startStaticServer } from '../support/static_server.mjs';
import { launchBrowser, newContext } from '../support/browser.mjs';

let server;
let browser;

before(async () => {
  server = await startStaticServer(distDir());
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
  await server?.close();
});

test('the built page loads its two assets and renders the app column', async () => {
  const context = await newContext(browser, server.origin);
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (error) => errors.push(error.message));
  await page.goto(`${server.origin}/index.html`);
  await page.locator('main.app').waitFor({ state: 'attached' });
  assert.equal(await page.title(), 'Quibb FrameHopper');
  const background = await page.evaluate(() => getComputedStyle(document.body).backgroundColor);
  assert.equal(background, 'rgb(11, 14, 19)');
  assert.deepEqual(errors, []);
  const own = server.requests.filter((path) => path !== '/favicon.ico');
  assert.deepEqual([...new Set(own)].sort(), [...ASSET_KEYS].sort());
  await context.close();
});
