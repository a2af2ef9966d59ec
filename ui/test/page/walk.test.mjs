// Every state the page can take, from the page's own lists of codes: each onboarding
// status, each fault the tick ends on, each code the error classifier knows as the
// tick's credential error, with the switch off and on, paired or not, a job running
// or not; each switch refusal; a failed benchmark. Five rules hold in each.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { openPage, pageSuite, settled } from '../support/page_harness.mjs';
import { SCENARIOS } from '../support/scenarios.mjs';
import { until } from '../support/wait.mjs';
import { KNOWN_ONBOARDING_STATUSES } from '../../src/normalize.js';
import { ERROR_RULES, STOPPING_FAULT_CODES } from '../../src/hints.js';

const suite = pageSuite();

const TURN_ON = 'Turn availability on';
// The system's own words a refusal may carry; planted below, never to be shown.
const OS_TEXTS = ['No space left on device', 'Read-only file system', 'Permission denied', 'Resource temporarily unavailable'];
const CODE_SHAPE = /\b[A-Za-z0-9]+(?:_[A-Za-z0-9]+)+\b/;
// The page's controls by their names, and a name the page once used for none.
const CONTROL_NAMES = ['Test this GPU', 'Connect account', 'Pair this PC', 'Get a new code', 'Remove this PC', 'Switch account',
  'Switch QUIBB account', 'Run again', 'Copy code', 'Refresh', 'Retry', 'Run Quibb Benchmark'];
// The steps a card or the next line may advise.
const STEPS = {
  turnOn: /Turn availability on/,
  pair: /Connect the QUIBB account|Pair this PC|Connect account/,
  qualify: /[Rr]un (?:the )?(?:existing )?(?:qualification|benchmark)|run it again|Test this GPU/,
  prepare: /Prepare this PC/,
  pause: /Pause/,
  reconnect: /Reconnect/,
};
const CODES_CLASSIFIED = ERROR_RULES.flatMap((rule) => rule.codes);

const tick = (fields) => ({ ok: true, may_claim: false, job_phase: 'idle', fqual_ref: 'fq-1', ...fields });

// The tick's replies, one for each code of the page's lists.
function tickReplies() {
  const replies = [];
  for (const code of KNOWN_ONBOARDING_STATUSES) {
    replies.push([`status ${code}`, tick({ status: code, onboarding_status: code, may_claim: code === 'available_idle' })]);
  }
  // A tick that ended on its own fault names it as its status only.
  for (const code of STOPPING_FAULT_CODES) {
    replies.push([`tick fault ${code}`, { ok: false, status: code, onboarding_status: code, may_claim: false, fqual_ref: 'fq-1' }]);
  }
  for (const code of CODES_CLASSIFIED) {
    replies.push([`credential error ${code}`, tick({ status: 'qualified_unavailable', onboarding_status: 'qualified_unavailable', credential_error: code })]);
  }
  return replies;
}

const LAST_JOB = { last_job_id: 'job-77', receipt_id: 'rc-5', receipt_verified: true, usd_earned: '12.50' };

function repliesFor({ tickReply, switchOn, paired, running }) {
  const base = paired ? SCENARIOS.qualified : SCENARIOS.unpaired;
  const connect = { ...SCENARIOS.qualified.connect_gpu_public, ...LAST_JOB, available: switchOn };
  let t = tickReply;
  if (running) {
    t = { ...t, job_phase: 'rendering', job: { id: 'job-78' } };
    Object.assign(connect, { job_phase: 'rendering', job_in_flight: true });
  }
  return { ...base, worker_tick_native: t, connect_gpu_public: connect };
}

// What the page shows: its lines, its visible buttons, the switch, each card's next
// step and the next line.
async function shown(page) {
  return page.evaluate(() => {
    const main = document.querySelector('main.app');
    const visible = (el) => el.checkVisibility();
    const buttons = [...main.querySelectorAll('button')].filter(visible).map((b) => ({
      label: b.innerText.trim(), enabled: !b.disabled, role: b.getAttribute('role'), checked: b.getAttribute('aria-checked'),
    }));
    const cards = [...main.querySelectorAll('.gpuBoard li')].map((li) => {
      const paragraphs = [...li.querySelectorAll('p:not(.cardFailure)')];
      return paragraphs.length ? paragraphs.at(-1).innerText.trim() : '';
    });
    const next = main.querySelector('.nextLine');
    return {
      lines: main.innerText.split('\n').map((line) => line.trim()).filter(Boolean),
      buttons,
      cards,
      next: next ? next.innerText.trim() : '',
    };
  });
}

const sentencesOf = (line) => line.split(/(?<=[.!?\u2026])\s+/).filter((s) => /[.!?\u2026]$/.test(s) && s.includes(' '));
const names = (line, name) => new RegExp(`(^|[^A-Za-z])${name}([^A-Za-z]|$)`).test(line);
const stepsOf = (line) => Object.keys(STEPS).filter((step) => STEPS[step].test(line));

// The five rules, each failure named by its state.
function holdRules(what, s) {
  const labels = new Set(s.buttons.map((b) => b.label));
  const prose = s.lines.filter((line) => !labels.has(line));
  const sw = s.buttons.find((b) => b.role === 'switch');
  const text = s.lines.join('\n');
  // 1. Turning on is advised only where the owner can and the switch is off.
  if (text.includes(TURN_ON)) {
    assert.ok(sw && sw.enabled && sw.checked === 'false', `${what}: "${TURN_ON}" beside a switch that is ${JSON.stringify(sw)}`);
  }
  // 2. No code and none of the system's words.
  const code = text.match(CODE_SHAPE);
  assert.equal(code, null, `${what}: a raw code ${code && code[0]}`);
  for (const os of OS_TEXTS) assert.equal(text.includes(os), false, `${what}: the system's words "${os}"`);
  // 3. A control named is a control shown (Refresh lives in Details).
  for (const line of prose) {
    for (const name of CONTROL_NAMES) {
      if (!names(line, name)) continue;
      const there = labels.has(name) || (name === 'Refresh' && [...labels].some((l) => l.startsWith('Details')));
      assert.ok(there, `${what}: "${line}" names ${name}, which the page does not show`);
    }
  }
  // 4. The cards and the next line advise no two different steps.
  const nextSteps = stepsOf(s.next);
  for (const card of s.cards) {
    const cardSteps = stepsOf(card);
    if (nextSteps.length && cardSteps.length) {
      assert.ok(cardSteps.some((step) => nextSteps.includes(step)), `${what}: the card "${card}" and the next line "${s.next}"`);
    }
  }
  // 5. No sentence twice.
  const seen = new Map();
  for (const line of prose) for (const sentence of sentencesOf(line)) seen.set(sentence, (seen.get(sentence) || 0) + 1);
  for (const [sentence, count] of seen) assert.equal(count, 1, `${what}: "${sentence}" stands ${count} times`);
}

// One page for the whole walk: each state's replies, then a reload.
async function walker() {
  let bridge;
  const o = await openPage(suite.browser, suite.server, { replies: SCENARIOS.qualified, script: (b) => { bridge = b; } });
  return {
    o,
    bridge,
    async visit(replies, script) {
      for (const [cmd, value] of Object.entries(replies)) {
        if (value === undefined) bridge.alwaysReject(cmd, 'network unreachable');
        else bridge.always(cmd, value);
      }
      if (script) script(bridge);
      await o.page.reload();
      await settled(o.page);
      // The poll and the refresh have both answered.
      await until(() => bridge.calls.length > 0 && bridge.calls.every((c) => c.settled), { what: 'the reads' });
    },
  };
}

test('every state the page can take holds the five rules', async () => {
  const w = await walker();
  let visited = 0;
  for (const [name, tickReply] of tickReplies()) {
    for (const paired of [true, false]) {
      for (const switchOn of [false, true]) {
        for (const running of paired ? [false, true] : [false]) {
          const what = `${name}, ${paired ? 'paired' : 'unpaired'}, switch ${switchOn ? 'on' : 'off'}${running ? ', a job running' : ''}`;
          await w.visit(repliesFor({ tickReply, switchOn, paired, running }));
          holdRules(what, await shown(w.o.page));
          visited += 1;
        }
      }
    }
  }
  assert.ok(visited >= KNOWN_ONBOARDING_STATUSES.length * 6, `${visited} states walked`);
  assert.deepEqual(w.o.errors, []);
  await w.o.context.close();
});

test('every refusal of the switch and a failed benchmark hold the five rules', async () => {
  const w = await walker();
  const refusals = [...CODES_CLASSIFIED, ...OS_TEXTS, 'availability update failed',
    'Availability stays off during setup, Bench, or an active job.', 'Run Quibb Benchmark on this GPU before turning availability on.',
    'Prepare this PC before turning availability on.'];
  for (const refusal of refusals) {
    for (const road of ['rejected', 'refused']) {
      const what = `the switch ${road}: ${refusal}`;
      await w.visit(repliesFor({ tickReply: SCENARIOS.qualified.worker_tick_native, switchOn: false, paired: true, running: false }),
        (bridge) => {
          if (road === 'rejected') bridge.reject('availability_set', refusal);
          else bridge.reply('availability_set', { ok: false, available: false, reason: refusal });
        });
      const before = w.bridge.callsOf('availability_set').length;
      await w.o.page.getByRole('switch', { name: 'Available for work' }).click();
      await until(() => w.bridge.callsOf('availability_set').length > before && w.bridge.calls.every((c) => c.settled),
        { what: `${what}: the refusal` });
      await w.o.page.waitForFunction(() => document.querySelector('[role=switch]').textContent !== '\u2026');
      holdRules(what, await shown(w.o.page));
    }
  }
  for (const failure of ['QUIBB could not start Quibb Bench. Try again.', 'benchmark task failed', ...OS_TEXTS]) {
    const what = `a failed benchmark: ${failure}`;
    await w.visit({ ...SCENARIOS.unbenchmarked }, (bridge) => {
      if (failure === failure.trim() && /\.$/.test(failure)) bridge.reply('quibb_bench_v6_native', { ok: false, reason: failure });
      else bridge.reject('quibb_bench_v6_native', failure);
    });
    await w.o.page.getByRole('button', { name: 'Test this GPU' }).click();
    await w.o.page.getByText('Benchmark failed').waitFor();
    holdRules(what, await shown(w.o.page));
  }
  assert.deepEqual(w.o.errors, []);
  await w.o.context.close();
});
