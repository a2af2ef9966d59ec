// The built page in Chromium, its commands answered by a scripted bridge
// through the same message-handler shape the window's shell gives the page.
import { createScriptedBridge } from './scripted_bridge.mjs';
import { newContext } from './browser.mjs';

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
  await page.goto(`${server.origin}/index.html`);
  if (settle) await settled(page);
  else await page.locator('main.app').waitFor();
  return { context, page, bridge, errors };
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
