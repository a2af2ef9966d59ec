// Headless Debian Chromium driven by playwright-core, with a fresh profile.
import { chromium } from 'playwright-core';
import { existsSync } from 'node:fs';
import { WAIT_MS } from './wait.mjs';

const CHROMIUM = process.env.QFH_CHROMIUM || '/usr/bin/chromium';

export async function launchBrowser() {
  if (!existsSync(CHROMIUM)) throw new Error(`${CHROMIUM} not found: run ./run setup`);
  return chromium.launch({
    executablePath: CHROMIUM,
    headless: true,
    args: [
      '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync',
    ],
  });
}

export async function newContext(browser, origin) {
  const context = await browser.newContext({
    locale: 'en-GB',
    timezoneId: 'UTC',
    viewport: { width: 460, height: 720 },
  });
  await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin });
  // Every wait of a page (waitFor, waitForFunction, clicks) gets the generous deadline.
  context.setDefaultTimeout(WAIT_MS);
  return context;
}
