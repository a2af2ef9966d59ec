// The page in each state an owner meets, from the node's replies through the poll
// and the refresh: the next line, the GPU card and the availability switch say one
// thing, and "Turn availability on" only where it can and need be done.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { QUALIFIED_NODE, createHarness } from '../support/controller_harness.mjs';
import { canTurnOn } from '../../src/boards.js';

const TURN_ON = 'Turn availability on';
const NOT_PAIRED_NEXT = 'Connect the QUIBB account. The app shows a code to approve on the website.';
const LOCK_BUSY = 'Another FrameHopper process is using its data folder; it tries again by itself.';

const tickFault = (code) => ({
  ok: false, status: code, onboarding_status: code, credential_error: code, may_claim: false, available: false,
  fqual_ref: 'fq-1',
});
const missing = (row, id, label) => ({
  ok: false,
  rows: { wsl: 'ready', ubuntu: 'ready', python: 'ready', nvidia: 'ready', blender_runtime: 'ready', [row]: 'missing' },
  repair: { id, label, app_trigger: true },
});

const QUALIFIED_OFF = 'This GPU is qualified. Turn availability on when it should take work.';
const ON_NOT_ELIGIBLE = 'Availability is on. This GPU is not eligible for work yet.';
const REMOVING = 'This PC is being removed. Try again finishes it.';
const DISK = 'This PC needs more free disk space before it can continue.';
const READ_ONLY = 'FrameHopper cannot write to its data folder.';
const LOCK_UNUSABLE = 'FrameHopper cannot renew this PC\u2019s credential: the file credential-renew.lock in its data folder is not one it can use.';
const renewalLock = (code) => ({
  ...QUALIFIED_NODE.worker_tick_native, credential_error: code,
});

// Each state: the replies over a qualified node, whether the switch may be turned
// on, the next line with the switch off and on, and the fault's sentence (shown
// once, on the next line or the error line) where there is one.
const STATES = [
  ['a refused credential', {
    worker_tick_native: { ok: false, status: 're_pair_required', onboarding_status: 're_pair_required', may_claim: false, fqual_ref: 'fq-1' },
  }, false, [NOT_PAIRED_NEXT, NOT_PAIRED_NEXT]],
  ['a revoked credential', {
    worker_tick_native: { ok: false, status: 'credential_revoked', onboarding_status: 'credential_revoked', may_claim: false, fqual_ref: 'fq-1' },
  }, false, [NOT_PAIRED_NEXT, NOT_PAIRED_NEXT]],
  ['a removal waiting for its revoke', {
    worker_tick_native: { ok: true, status: 'remove_pending_remote_revoke', onboarding_status: 'remove_pending_remote_revoke', may_claim: false, fqual_ref: 'fq-1' },
  }, false, [REMOVING, REMOVING]],
  // A renewal lock stops no work: its sentence, and the step the switch needs.
  ['a busy renewal lock', { worker_tick_native: renewalLock('renewal_lock_busy') }, true,
    [QUALIFIED_OFF, ON_NOT_ELIGIBLE], LOCK_BUSY],
  ['an unusable renewal lock', { worker_tick_native: renewalLock('renewal_lock_unusable') }, true,
    [QUALIFIED_OFF, ON_NOT_ELIGIBLE], LOCK_UNUSABLE],
  ['a busy state lock met by the renewal', { worker_tick_native: tickFault('state_lock_busy') }, true, [LOCK_BUSY, LOCK_BUSY], LOCK_BUSY],
  // The tick's own state lock, held by another process: the code as its status only.
  ['a busy state lock met by the tick', {
    worker_tick_native: { ok: false, status: 'state_lock_busy', onboarding_status: 'state_lock_busy', may_claim: false, available: false, fqual_ref: 'fq-1' },
  }, true, [LOCK_BUSY, LOCK_BUSY], LOCK_BUSY],
  ['Python missing', {
    worker_tick_native: { ok: true, onboarding_status: 'blocked_dependency', may_claim: false, fqual_ref: 'fq-1' },
    dependency_preflight_native: missing('python', 'install_python3', 'Install Python'),
  }, false, ['Prepare this PC, then run qualification.', 'Prepare this PC, then run qualification.']],
  ['WSL missing', {
    worker_tick_native: { ok: true, onboarding_status: 'blocked_dependency', may_claim: false, fqual_ref: 'fq-1' },
    dependency_preflight_native: missing('wsl', 'install_wsl', 'Install WSL'),
  }, false, ['Prepare this PC, then run qualification.', 'Prepare this PC, then run qualification.']],
  ['a benchmark re-run', {}, false,
    ['Qualification is running on this GPU. Leave this window open.', 'Qualification is running on this GPU. Leave this window open.'],
    '', { benchmark: true }],
  ['a full disk', {
    worker_tick_native: { ok: true, status: 'insufficient_disk', onboarding_status: 'insufficient_disk', may_claim: false, fqual_ref: 'fq-1' },
  }, true, [DISK, DISK], DISK],
  ['a full disk met by the renewal', { worker_tick_native: tickFault('insufficient_disk') }, true, [DISK, DISK], DISK],
  ['a read-only data folder', { worker_tick_native: tickFault('data_dir_read_only') }, true, [READ_ONLY, READ_ONLY], READ_ONLY],
];

async function pageIn(replies, switchOn, { benchmark = false } = {}) {
  const connect = { ...QUALIFIED_NODE.connect_gpu_public, available: switchOn };
  const h = createHarness({ replies: { ...QUALIFIED_NODE, ...replies, connect_gpu_public: connect } });
  await h.controller.start();
  if (benchmark) {
    h.bridge.defer('quibb_bench_v6_native');
    h.controller.runBenchmark();
    await h.fake.tickAsync(0);
    assert.equal(h.state().testing, true);
  }
  h.controller.stop();
  return h.page();
}

// The lines of the page that carry sentences, as the page shows them.
function sentenceLines(page) {
  return [page.board.next, page.errorLine, page.refusalLine, page.bodyLine,
    ...page.gpuCards.flatMap((card) => [card.failure, card.next])].filter(Boolean);
}

test('each state with the switch off and on: next line, card and switch agree', async () => {
  for (const [name, replies, turnable, nextLines, fault = '', options] of STATES) {
    for (const switchOn of [false, true]) {
      const what = `${name}, switch ${switchOn ? 'on' : 'off'}`;
      const page = await pageIn(replies, switchOn, options);
      const allowed = canTurnOn(page.boardInputs);
      assert.equal(allowed, turnable, `${what}: canTurnOn`);
      assert.equal(page.board.availabilityOn, switchOn, `${what}: the switch`);
      assert.equal(page.board.availabilityEnabled, switchOn || turnable, `${what}: the switch is enabled`);
      assert.equal(page.board.next, nextLines[switchOn ? 1 : 0], `${what}: next line`);
      const [card] = page.gpuCards;
      assert.equal(card.qualification, 'Qualified', `${what}: the card`);
      const lines = sentenceLines(page);
      for (const text of lines) {
        // Turning on is advised only where it can and need be done.
        if (text.includes(TURN_ON)) assert.ok(allowed && !switchOn && !fault.startsWith('This PC needs'), `${what}: ${text}`);
      }
      if (fault) {
        const shown = lines.filter((text) => text === fault || text.startsWith(`${fault} `));
        assert.equal(shown.length, 1, `${what}: the fault's sentence once, in ${JSON.stringify(lines)}`);
      }
      assert.equal(new Set(lines).size, lines.length, `${what}: a line twice in ${JSON.stringify(lines)}`);
    }
  }
});

test('a qualified, ready node with the switch off is told to turn it on, and with it on is not', async () => {
  const off = await pageIn({}, false);
  assert.equal(canTurnOn(off.boardInputs), true);
  assert.equal(off.board.next, 'This GPU is qualified. Turn availability on when it should take work.');
  assert.equal(off.gpuCards[0].next, 'Paused. Turn availability on when this GPU should take work.');

  // On, but the node may not claim yet: the ladder's sentence, which the card does
  // not say again.
  const on = await pageIn({}, true);
  assert.equal(on.board.next, 'Availability is on. This GPU is not eligible for work yet.');
  assert.equal(on.gpuCards[0].next, '');

  const claiming = await pageIn({
    worker_tick_native: { ok: true, onboarding_status: 'available_idle', may_claim: true, fqual_ref: 'fq-1', job_phase: 'idle' },
  }, true);
  assert.equal(claiming.board.next, 'This GPU is online and eligible. Pause availability to stop new work.');
  assert.equal(claiming.gpuCards[0].next, 'Available. The availability switch stops new work.');
});

test('a refused credential counts as not paired for the switch, the next line and the Account row', async () => {
  for (const status of ['re_pair_required', 'credential_revoked']) {
    const page = await pageIn({
      worker_tick_native: { ok: false, status, onboarding_status: status, may_claim: false, fqual_ref: 'fq-1' },
    }, false);
    assert.equal(page.view.kind, 're_pair', status);
    assert.equal(page.board.pairingStatus, 'Not paired', status);
    assert.equal(page.board.availabilityEnabled, false, status);
    assert.equal(page.board.next, NOT_PAIRED_NEXT, status);
  }
});

test('a switch the data folder refused: the next line reads the refusal once, the card and the switch not again', async () => {
  const cases = [
    ['data_dir_read_only', READ_ONLY],
    ['insufficient_disk', DISK],
    ['state_lock_busy', LOCK_BUSY],
    // The system's words never reach the page.
    ['No space left on device', DISK],
    ['Read-only file system', READ_ONLY],
  ];
  for (const [code, sentence] of cases) {
    for (const road of ['rejected', 'refused']) {
      const what = `${code} ${road}`;
      const h = createHarness();
      await h.controller.start();
      assert.equal(h.page().board.next, QUALIFIED_OFF, what);
      if (road === 'rejected') h.bridge.reject('availability_set', code);
      else h.bridge.reply('availability_set', { ok: false, available: false, reason: code });
      await h.controller.setAvailability(true);
      const page = h.page();
      assert.equal(page.board.next, sentence, what);
      assert.deepEqual(sentenceLines(page), [sentence], what);
      assert.equal(page.board.availabilityOn, false, what);
      assert.equal(page.gpuCards[0].next, '', what);
      h.controller.stop();
    }
  }
  // A refusal no rule knows reads as the fallback sentence, never as it came.
  for (const text of ['Permission denied', 'state_write_failed']) {
    const h = createHarness();
    await h.controller.start();
    h.bridge.reject('availability_set', text);
    await h.controller.setAvailability(true);
    assert.equal(h.page().refusalLine, 'Something went wrong.', text);
    assert.equal(sentenceLines(h.page()).some((line) => line.includes(text)), false, text);
    h.controller.stop();
  }
});
