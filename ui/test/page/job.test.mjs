// The page while the node works: a poll whose worker tick runs a whole job, and
// polls whose status changes what the static refresh reads.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { openPage, pageSuite, SHOTS as shots } from '../support/page_harness.mjs';
import { SCENARIOS } from '../support/scenarios.mjs';
import { until } from '../support/wait.mjs';

const suite = pageSuite();
const PERIOD_MS = 15000;

async function finish(opened, shot) {
  if (shot) await opened.page.screenshot({ path: join(shots, `${shot}.png`), fullPage: true });
  assert.deepEqual(opened.errors, []);
  await opened.context.close();
}

const textOf = (page, selector) => page.locator(selector).first().textContent();
const waitText = (page, selector, want) => page.waitForFunction(
  ([sel, text]) => document.querySelector(sel)?.textContent === text, [selector, want],
);
const row = (page, label) => page.locator('.connectRow', { hasText: label }).first().textContent();

const available = SCENARIOS.available;
const connectWith = (fields) => ({ ...available.connect_gpu_public, ...fields });

test('a poll held through a whole job: the job view within one timer period and on Refresh, then the receipt', async () => {
  let tick;
  const o = await openPage(suite.browser, suite.server, {
    replies: { ...available, connect_gpu_public: connectWith({ last_job_id: '', receipt_id: '', usd_earned: '' }) },
    clock: true,
    script: (bridge) => {
      bridge.reply('worker_tick_native', available.worker_tick_native);
      tick = bridge.defer('worker_tick_native');
    },
  });
  const { page, bridge } = o;
  assert.equal(await textOf(page, '.statusLine'), 'Available');

  // The timed poll claims; its tick runs the job and does not reply.
  await page.clock.runFor(PERIOD_MS);
  await until(() => tick.asked, { what: 'the timed tick' });
  bridge.always('connect_gpu_public', connectWith({ job_phase: 'receiving', job_in_flight: true, last_job_id: '', receipt_id: '', usd_earned: '' }));
  await page.getByRole('button', { name: /^Details/ }).click();
  await page.getByRole('region', { name: 'Details' }).getByRole('button', { name: 'Refresh' }).click();
  await waitText(page, '.statusLine', 'Working');
  assert.equal(await row(page, 'Activity'), 'ActivityWorking');
  await page.getByRole('button', { name: /^Details/ }).click();

  // The owner's view of the next period: rendering, still one tick.
  bridge.always('connect_gpu_public', connectWith({ job_phase: 'rendering', job_in_flight: true, last_job_id: '', receipt_id: '', usd_earned: '' }));
  for (let held = PERIOD_MS; held < 60000; held += PERIOD_MS) {
    await page.clock.runFor(PERIOD_MS);
    await waitText(page, '.statusLine', 'Working');
  }
  assert.equal(await textOf(page, '.nextLine'), 'Work is in progress on this GPU. Pause stops new work.');
  assert.equal(await page.locator('.home').getByRole('button', { name: 'Pause' }).count(), 1);
  assert.match(await textOf(page, '.gpuBoard li'), /working/);
  assert.match(await page.locator('main.app').textContent(), /Blender \u00b7 started /);
  assert.equal(bridge.callsOf('worker_tick_native').length, 2, 'the held tick is the only one after start-up');
  assert.equal(await row(page, 'USD earned'), 'USD earnedNone recorded');
  await page.screenshot({ path: join(shots, 'job-rendering.png'), fullPage: true });

  // The job completes: the node's record holds the receipt and earnings.
  bridge.always('connect_gpu_public', connectWith({ job_phase: 'completed', job_in_flight: false, last_job_id: 'job-78', receipt_id: 'rcpt-job-78', receipt_verified: true, usd_earned: '12.34' }));
  tick.resolve({ ...available.worker_tick_native, job: { job_id: 'job-78' }, job_phase: 'completed', status: 'complete' });
  await waitText(page, '.statusLine', 'Available');
  await page.waitForFunction(() => document.querySelector('.earningsLine')?.textContent.includes('Credited $12.34'));
  assert.equal(await row(page, 'USD earned'), 'USD earned$12.34');
  assert.equal(await row(page, 'Receipt'), 'Receiptrcpt-job-78 \u00b7 Verified');
  assert.equal(await row(page, 'Last job'), 'Last jobjob-78');
  await finish(o, 'job-completed');
});

test('a poll whose status turns blocked_dependency with no live GPU: the header and next line follow', async () => {
  const o = await openPage(suite.browser, suite.server, { replies: SCENARIOS.qualified, clock: true });
  const { page, bridge } = o;
  assert.equal(await textOf(page, 'h1'), 'RTX 4090 \u00b7 24 GB');
  // nvidia-smi fails from now on: the GPU commands answer with empty fields.
  bridge.always('worker_tick_native', { ok: true, onboarding_status: 'blocked_dependency', may_claim: false, fqual_ref: 'fq-1', job_phase: 'idle' });
  bridge.always('gpu_public', { gpu_uuid: '', model: '', vram: '', driver: '' });
  bridge.always('gpus_public', { gpus: [] });
  bridge.always('connect_gpu_public', { gpu_model: '', vram: '', qualification_match: false, available: false });
  bridge.always('dependency_preflight_native', {
    ok: false,
    rows: { wsl: 'ready', ubuntu: 'ready', python: 'ready', nvidia: 'blocked', blender_runtime: 'ready' },
    repair: { id: 'nvidia_driver', label: 'Install the NVIDIA driver', app_trigger: false },
  });
  await page.clock.runFor(PERIOD_MS);
  await waitText(page, 'h1', 'GPU not detected');
  assert.equal(await textOf(page, '.nextLine'), 'No NVIDIA GPU was reported. Check the card and driver, then use Refresh in Details.');
  assert.deepEqual(await page.getByRole('group', { name: 'Standing' }).locator('.pill').allTextContents(),
    ['Not detected', 'Not qualified', 'Online', 'Not eligible']);
  assert.match(await textOf(page, '.gpuBoard li'), /No NVIDIA GPU was reported\./);
  await finish(o, 'gpu-gone');
});

test('a revoked credential: the Account row is not paired', async () => {
  for (const status of ['credential_revoked', 're_pair_required']) {
    const o = await openPage(suite.browser, suite.server, {
      replies: { ...SCENARIOS.qualified, worker_tick_native: { ok: false, status, onboarding_status: status, may_claim: false } },
    });
    const { page } = o;
    assert.equal(await page.getByText('This PC is no longer connected to your QUIBB account.').count(), 1, status);
    assert.equal(await row(page, 'Account'), 'AccountNot paired', status);
    await finish(o, status === 'credential_revoked' ? 'credential-revoked' : undefined);
  }
});

test('a qualification reference the node does not confirm: the card is not qualified', async () => {
  const o = await openPage(suite.browser, suite.server, {
    replies: { ...SCENARIOS.qualified, connect_gpu_public: { ...SCENARIOS.qualified.connect_gpu_public, qualification_match: false } },
  });
  const { page } = o;
  const card = await textOf(page, '.gpuBoard li');
  assert.match(card, /Not qualified \u00b7 Not recorded/);
  assert.doesNotMatch(card, /Qualified \u00b7|Paused\. Turn availability on/);
  assert.deepEqual(await page.getByRole('group', { name: 'Standing' }).locator('.pill').allTextContents(),
    ['Detected', 'Not qualified', 'Online', 'Not eligible']);
  await finish(o);
});
