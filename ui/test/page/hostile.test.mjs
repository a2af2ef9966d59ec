import { test } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { openPage, pageSuite, SHOTS } from '../support/page_harness.mjs';
import { SCENARIOS } from '../support/scenarios.mjs';

const suite = pageSuite();

const MARKUP = '<img src=x onerror="window.__pwned=1"><script>window.__pwned=2</script>';
const HOSTILE = `${MARKUP}${'W'.repeat(5000)}`;

async function assertLiteral(page, where) {
  const seen = await page.evaluate((markup) => ({
    images: document.querySelectorAll('img').length,
    scripts: document.querySelectorAll('body script').length,
    pwned: window.__pwned,
    literal: document.body.textContent.includes(markup),
    scroll: document.documentElement.scrollWidth - document.documentElement.clientWidth,
    width: document.querySelector('main.app').getBoundingClientRect().width,
  }), MARKUP);
  assert.deepEqual(seen, { images: 0, scripts: 0, pwned: undefined, literal: true, scroll: 0, width: 460 }, where);
}

test('hostile pairing error and GPU model stay literal and keep the column', async () => {
  const model = `NVIDIA GeForce ${HOSTILE}`;
  const o = await openPage(suite.browser, suite.server, {
    replies: {
      ...SCENARIOS.unpaired,
      pair_tick_native: { status: 'pairing_failed', reason: HOSTILE },
      gpu_public: { gpu_uuid: 'GPU-1', model, vram: '24 GB', driver: HOSTILE },
      gpus_public: { gpus: [{ uuid: 'GPU-1', model, vram: HOSTILE }] },
      connect_gpu_public: { gpu_model: model },
    },
  });
  const { page } = o;
  await page.locator('.home details.pairingFailed').waitFor();
  await page.locator('.home details.pairingFailed summary').click();
  await page.getByRole('button', { name: /^Details/ }).click();
  await assertLiteral(page, 'pairing error and model');
  // The error line reads the view's sentence: the reply's text only in Details.
  assert.equal(await page.locator('.home .errorLine').textContent(), 'This PC could not be paired. Pair this PC.');
  await page.screenshot({ path: join(SHOTS, 'hostile-pairing.png'), fullPage: false });
  assert.deepEqual(o.errors, []);
  await o.context.close();
});

test('hostile account display and benchmark reason stay literal and keep the column', async () => {
  const o = await openPage(suite.browser, suite.server, {
    replies: { ...SCENARIOS.unbenchmarked, account_display_public_cmd: { display: HOSTILE, status: 'OK' } },
    script: (bridge) => bridge.reply('quibb_bench_v6_native', { ok: false, reason: HOSTILE, result_url: 'javascript:alert(1)' }),
  });
  const { page } = o;
  await page.getByRole('button', { name: 'Test this GPU' }).click();
  await page.locator('.home details.pairingFailed').waitFor();
  await page.locator('.home details.pairingFailed summary').click();
  await assertLiteral(page, 'account and benchmark reason');
  assert.equal(await page.locator('a').count(), 0);
  await page.getByRole('button', { name: 'Settings' }).click();
  assert.equal(await page.locator('.accountLine').textContent(), `Connected as ${HOSTILE}`);
  await assertLiteral(page, 'settings account line');
  await page.screenshot({ path: join(SHOTS, 'hostile-account.png'), fullPage: false });
  assert.deepEqual(o.errors, []);
  await o.context.close();
});

test('the result link opens an https address without a referrer', async () => {
  const o = await openPage(suite.browser, suite.server, {
    replies: { ...SCENARIOS.qualified },
    script: (bridge) => bridge.reply('quibb_bench_v6_native', { ok: true, state: 'VERIFIED', qualification_id: 'fq-2', duration_ms: 65400, result_url: 'https://results.example/r/1' }),
  });
  const { page } = o;
  await page.getByRole('button', { name: 'Test this GPU' }).click();
  const link = page.getByRole('link', { name: 'View result' });
  await link.waitFor();
  assert.deepEqual(await link.evaluate((a) => [a.getAttribute('href'), a.target, a.rel]),
    ['https://results.example/r/1', '_blank', 'noopener noreferrer']);
  assert.equal(await page.locator('.benchLine span').textContent(), 'Benchmark: 1m 5s \u00b7 Verified');
  await o.context.close();
});
