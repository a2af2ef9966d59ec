// The built page in Chromium, its commands answered by a scripted bridge
// through the same message-handler shape the window's shell gives the page.
import { before, after } from 'node:test';
import { mkdir } from 'node:fs/promises';
import { join } from 'node:path';
import { createScriptedBridge } from './scripted_bridge.mjs';
import { launchBrowser, newContext } from './browser.mjs';
import { distDir } from './dist.mjs';
import { startAssetServer } from './native.mjs';

// Where the page tests leave their screenshots (beside the built page).
export const SHOTS = join(distDir(), '..', 'screenshots');

// One browser and one asset server for a test file: `suite.browser`, `suite.server`.
export function pageSuite() {
  const suite = {};
  before(async () => {
    suite.server = await startAssetServer();
    suite.browser = await launchBrowser();
    await mkdir(SHOTS, { recursive: true });
  });
  after(async () => {
    await suite.browser?.close();
    await suite.server?.close();
  });
  return suite;
}

export const START_TIME = new Date('2026-01-01T12:00:00Z');

export async function openPage(browser, server, { replies = {}, script, clock = false, settle = true } = {}) {
  const context = await newContext(browser, server.origin);
  const bridge = createScriptedBridge();
  for (const [cmd, value] of Object.entries(replies)) {
    if (value === undefined) bridge.alwaysReject(cmd, 'network unreachable');
    else bridge.always(cmd, value);
  }
  bridge.always('plugin:window|inner_size', { width: 690, height: 1080 });
  bridge.always('plugin:window|scale_factor', 1.5);
  bridge.always('plugin:window|set_size', null);
  if (script) script(bridge);
  await context.exposeFunction('__quibbPost', async (text) => {
    const { cmd, args } = JSON.parse(text);
    let value;
    try {
      value = await bridge.invoke(cmd, args);
    } catch (error) {
      throw new Error(typeof error === 'string' ? error : String(error?.message ?? error));
    }
    return JSON.stringify(value === undefined ? null : value);
  });
  await context.addInitScript(() => {
    window.webkit = { messageHandlers: { quibb: { postMessage: (text) => window.__quibbPost(text) } } };
  });
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (error) => errors.push(error.message));
  if (clock) await page.clock.install({ time: START_TIME });
  await load(page, server, settle);
  return { context, page, bridge, errors };
}

async function load(page, server, settle) {
  await page.goto(`${server.origin}/index.html`);
  if (settle) await settled(page);
  else await page.locator('main.app').waitFor();
}

// The page with every command sent to a command-bridge (same origin), so the
// node's own handler answers it.
export async function openBridgedPage(browser, server, { clock = false, settle = true } = {}) {
  const context = await newContext(browser, server.origin);
  await context.addInitScript(() => {
    const post = async (text) => {
      const response = await fetch('/__invoke', { method: 'POST', body: text });
      const answer = await response.json();
      if ('error' in answer) throw new Error(answer.error);
      return JSON.stringify(answer.value);
    };
    window.webkit = { messageHandlers: { quibb: { postMessage: post } } };
  });
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (error) => errors.push(error.message));
  // The node's times are real ones: the fake clock starts now.
  if (clock) await page.clock.install({ time: new Date() });
  await load(page, server, settle);
  return { context, page, errors };
}

export async function settled(page) {
  await page.waitForFunction(() => {
    const status = document.querySelector('.statusLine');
    return status !== null && status.textContent !== 'Checking this PC\u2026';
  });
}

// The main column's sections in order, by accessible name, else by class.
export async function sectionOrder(page) {
  return page.evaluate(() => [...document.querySelector('main.app').children].map(
    (el) => el.getAttribute('aria-label') || el.classList[0] || el.tagName.toLowerCase(),
  ));
}
