// The page while this PC counts as not paired (no identity, a refused credential, a
// removal that waits for its revoke), and after pairing again or switching account
// once a benchmark failed.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { openPage, pageSuite, SHOTS } from '../support/page_harness.mjs';
import { SCENARIOS } from '../support/scenarios.mjs';
import { until } from '../support/wait.mjs';

const suite = pageSuite();
const text = (locator) => locator.textContent();

const LAST_JOB = { last_job_id: 'job-77', receipt_id: 'rc-5', receipt_verified: true, usd_earned: '12.50' };
const withLastJob = (replies) => ({
  ...replies,
  connect_gpu_public: { ...SCENARIOS.qualified.connect_gpu_public, ...replies.connect_gpu_public, ...LAST_JOB },
});
const refused = (status) => ({
  ...SCENARIOS.available,
  worker_tick_native: { ok: false, status, onboarding_status: status, may_claim: false, fqual_ref: 'fq-1' },
});

// Each state and whether the switch is on in it.
const NOT_PAIRED = [
  ['no identity', withLastJob(SCENARIOS.unpaired), false],
  ['a refused credential', withLastJob(refused('re_pair_required')), true],
  ['a revoked credential', withLastJob(refused('credential_revoked')), true],
  ['a removal waiting for its revoke', withLastJob(SCENARIOS.removePending), false],
];

test('not paired: no last job, receipt, earnings, Online pill or test; a waiting removal refuses On', async () => {
  for (const [name, replies, on] of NOT_PAIRED) {
    const o = await openPage(suite.browser, suite.server, { replies });
    const { page } = o;
    const home = page.locator('.home');
    assert.equal(await home.locator('.connectRow', { hasText: 'Last job' }).count(), 0, `${name}: last job`);
    assert.equal(await home.locator('.connectRow', { hasText: 'Receipt' }).count(), 0, `${name}: receipt`);
    assert.equal(await home.locator('.connectRow', { hasText: 'USD earned' }).count(), 0, `${name}: earnings row`);
    assert.equal(await page.getByText('job-77').count(), 0, `${name}: the job's id`);
    assert.equal(await page.getByText('12.50').count(), 0, `${name}: the dollars`);
    assert.match(await text(page.locator('.earningsLine')), /Credited None recorded/, name);
    const pills = await page.getByRole('group', { name: 'Standing' }).locator('.pill').allTextContents();
    assert.equal(pills.includes('Online'), false, `${name}: ${pills}`);
    const testButton = page.getByRole('button', { name: 'Test this GPU' });
    assert.equal(await testButton.count(), 0, `${name}: no Test this GPU`);
    assert.equal(await text(page.locator('.connectRow', { hasText: 'Account' })), 'AccountNot paired', name);
    // The switch may be turned off, never on.
    const sw = page.getByRole('switch', { name: 'Available for work' });
    assert.equal(await sw.getAttribute('aria-checked'), on ? 'true' : 'false', name);
    assert.equal(await sw.isEnabled(), on, name);
    assert.equal((await home.innerText()).includes('Turn availability on'), false, name);
    await page.screenshot({ path: join(SHOTS, `not-paired-${name.split(' ').slice(1).join('-')}.png`), fullPage: true });
    assert.deepEqual(o.errors, []);
    await o.context.close();
  }
});

test('pairing again and switching account after a failed benchmark: no Benchmark failed', async () => {
  const failure = 'QUIBB could not start Quibb Bench. Try again.';
  const roads = [
    ['pairing again', 'reconnect', SCENARIOS.qualified.worker_tick_native],
    ['switching account', 'switch', SCENARIOS.qualified.worker_tick_native],
  ];
  for (const [name, road] of roads) {
    const o = await openPage(suite.browser, suite.server, {
      replies: { ...SCENARIOS.unbenchmarked, worker_tick_native: { ok: true, onboarding_status: 'paired_unqualified', may_claim: false } },
      script: (bridge) => bridge.reply('quibb_bench_v6_native', { ok: false, reason: failure }),
    });
    const { page, bridge } = o;
    await page.getByRole('button', { name: 'Test this GPU' }).click();
    await page.getByText('Benchmark failed').waitFor();
    assert.equal(await page.getByText(failure).count() > 0, true, name);
    // The node pairs a new identity that is not yet qualified.
    const newIdentity = () => {
      bridge.always('identity_public', { paired: true, worker_id: 'wrk-2' });
      bridge.always('pair_tick_native', { status: 'paired', worker_id: 'wrk-2' });
      bridge.always('worker_tick_native', { ok: true, onboarding_status: 'paired_unqualified', may_claim: false });
    };
    if (road === 'reconnect') {
      // A credential the service refused: the owner pairs again.
      bridge.always('worker_tick_native', { ok: false, status: 're_pair_required', onboarding_status: 're_pair_required', may_claim: false });
      await page.getByRole('button', { name: /^Details/ }).click();
      await page.getByRole('region', { name: 'Details' }).getByRole('button', { name: 'Refresh' }).click();
      const pair = page.locator('.home .actions').getByRole('button', { name: 'Pair this PC' });
      await pair.waitFor();
      bridge.reply('reconnect_pairing_native', { ui: 'connected', status: 'paired', worker_id: 'wrk-2' });
      newIdentity();
      await pair.click();
    } else {
      bridge.reply('switch_account_native', { ok: true });
      newIdentity();
      await page.getByRole('button', { name: 'Settings' }).click();
      await page.getByRole('region', { name: 'Settings' }).getByRole('button', { name: 'Switch QUIBB account' }).click();
      await until(() => bridge.callsOf('switch_account_native').length === 1, { what: 'the switch' });
      await page.getByRole('button', { name: 'Settings' }).click();
    }
    await page.waitForFunction(() => document.querySelector('.connectRow')?.textContent === 'AccountPaired \u00b7 Ada Owner');
    await until(() => bridge.calls.every((c) => c.settled), { what: `${name}: the reads after it` });
    assert.equal(await text(page.locator('.connectRow', { hasText: 'Qualification' })), 'QualificationNot tested', name);
    assert.equal(await page.getByText('Benchmark failed').count(), 0, name);
    assert.equal(await page.getByText(failure).count(), 0, name);
    assert.equal(await page.locator('.errorLine').count(), 0, name);
    await page.screenshot({ path: join(SHOTS, `${road}-after-failed-benchmark.png`), fullPage: true });
    assert.deepEqual(o.errors, []);
    await o.context.close();
  }
});
