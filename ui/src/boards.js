// The connect board, the GPU cards and the earnings line.
import { asObject, hasKey, readText } from './normalize.js';
import { isJobRunningPhase, parseRfc3339 } from './hints.js';

export function shortGpuName(model) {
  const name = readText(model).trim();
  if (!name) return 'GPU not detected';
  return name.replace(/^NVIDIA GeForce\s+/i, '').replace(/^NVIDIA\s+/i, '');
}

export function gpuLineText(model, vram) {
  const short = shortGpuName(model);
  const memory = readText(vram).trim();
  return memory && short !== 'GPU not detected' ? `${short} \u00b7 ${memory}` : short;
}

// A credential the service refused counts as no pairing: the PC must be paired again.
// So does a removal that waits for its revoke: the PC is on its way out.
const NOT_PAIRED_STATUSES = Object.freeze(['re_pair_required', 'credential_revoked', 'remove_pending_remote_revoke']);

export function pairedNow(b) {
  return b.paired && !NOT_PAIRED_STATUSES.includes(b.onboardingStatus);
}

export function canTurnOn(b) {
  return pairedNow(b) && b.qualificationMatch && !b.testing && b.pcReady && !b.runtimeBusy
    && !isJobRunningPhase(b.jobPhase);
}

function headline(b, availabilityOn) {
  if (b.checking) return 'Checking this PC\u2026';
  if (isJobRunningPhase(b.jobPhase)) return 'Working';
  if (b.testing) return 'Testing';
  if (b.attention || b.qualificationForeign || (b.available && !b.mayClaim && b.qualificationMatch)) {
    return 'Needs attention';
  }
  if (!b.paired) return 'Not connected';
  if (b.qualificationMatch && availabilityOn && b.mayClaim) return 'Available';
  if (b.qualificationMatch && b.explicitPause) return 'Paused';
  if (b.qualificationMatch) return 'Qualified';
  return 'Not connected';
}

function accountRow(b) {
  if (b.pairingUi === 'connecting') return 'Connecting';
  if (b.pairingUi === 'waiting') return b.pairingCode ? `Waiting for approval \u00b7 ${b.pairingCode}` : 'Waiting for approval';
  if (b.pairingUi === 'failed') return 'Pairing failed';
  if (pairedNow(b)) return b.accountDisplay ? `Paired \u00b7 ${b.accountDisplay}` : 'Paired';
  return 'Not paired';
}

function qualificationRow(b) {
  if (b.testing) return 'Testing';
  if (b.qualificationForeign) return 'Does not match this GPU';
  if (b.benchFailed) return 'Benchmark failed';
  if (b.qualificationMatch) return 'Verified for this GPU';
  return 'Not tested';
}

function resultRow(b) {
  if (b.qualificationForeign) return 'Does not match this GPU';
  if (b.qualificationMatch) return 'Qualified for this GPU';
  return 'Not qualified';
}

// The next line's rows: the first that holds gives the line; a row without a text
// gives the fault's own sentence. A fault that stops work stands before any step of
// setting up.
export const NEXT_STEPS = Object.freeze([
  { when: (b) => b.checking, text: 'Checking this PC. The next step appears when that finishes.' },
  { when: (b, board) => !board.detected, text: 'No NVIDIA GPU was reported. Check the card and driver, then use Refresh in Details.' },
  { when: (b) => b.pairingUi === 'waiting', text: 'Approve the code in your QUIBB account, then return to this window.' },
  { when: (b) => b.pairingUi === 'connecting', text: 'Connecting to QUIBB.' },
  { when: (b) => b.pairingUi === 'failed', text: 'Pairing did not finish. Pair this PC tries again.' },
  { when: (b) => b.onboardingStatus === 'remove_pending_remote_revoke', text: 'This PC is being removed. Try again finishes it.' },
  { when: (b) => !pairedNow(b), text: 'Connect the QUIBB account. The app shows a code to approve on the website.' },
  { when: (b) => b.runtimeBusy, text: 'Preparing this PC. Qualification starts after preparation finishes.' },
  { when: (b) => b.testing, text: 'Qualification is running on this GPU. Leave this window open.' },
  { when: (b) => isJobRunningPhase(b.jobPhase), text: 'Work is in progress on this GPU. Pause stops new work.' },
  { when: (b) => b.offline, text: "QUIBB can't be reached. This PC stays as it was until the connection returns." },
  { when: (b) => Boolean(b.fault), text: '' },
  { when: (b) => !b.pcReady, text: 'Prepare this PC, then run qualification.' },
  { when: (b) => b.qualificationForeign, text: 'The saved qualification is for a different GPU. Run qualification on this one.' },
  { when: (b) => b.benchFailed, text: 'Qualification did not finish. Read the error below, then run it again.' },
  { when: (b, board) => !board.qualified, text: 'Run qualification. A failed or unfinished run does not qualify this GPU.' },
  { when: (b) => b.explicitPause, text: 'Paused. Turn availability on when this GPU should take work.' },
  { when: (b, board) => board.eligible, text: 'This GPU is online and eligible. Pause availability to stop new work.' },
  { when: (b, board) => board.availabilityOn && !b.mayClaim, text: 'Availability is on. This GPU is not eligible for work yet.' },
  { when: () => true, text: 'This GPU is qualified. Turn availability on when it should take work.' },
]);

function nextStep(b, board) {
  const row = NEXT_STEPS.find((r) => r.when(b, board));
  return row.text || b.fault;
}

export function deriveConnectBoard(b) {
  const gpuLine = gpuLineText(b.gpuModel, b.vram);
  const availabilityOn = b.available && b.qualificationMatch && !b.explicitPause;
  const lastJob = readText(b.lastJobId).trim();
  const receiptId = readText(b.receiptId).trim();
  const usdText = readText(b.usdEarned).trim();
  const paired = pairedNow(b);
  const online = paired && !b.offline && !b.checking;
  // The last job, its receipt and earnings are this pairing's: none shows while unpaired.
  const board = {
    pairedNow: paired,
    gpuLine,
    pairingStatus: accountRow(b),
    benchmarkStatus: qualificationRow(b),
    qualification: resultRow(b),
    testLabel: 'Test this GPU',
    testEnabled: paired && b.pcReady && !b.testing && !b.runtimeBusy && !isJobRunningPhase(b.jobPhase),
    availabilityOn,
    availabilityEnabled: availabilityOn || canTurnOn(b),
    status: headline(b, availabilityOn),
    lastJob,
    showLastJob: paired && lastJob !== '',
    receipt: receiptId && b.receiptVerified ? `${receiptId} \u00b7 Verified` : receiptId,
    showReceipt: paired && receiptId !== '',
    usd: usdText ? `$${usdText}` : '',
    showUsd: paired && usdText !== '',
    detected: gpuLine !== 'GPU not detected',
    qualified: b.qualificationMatch,
    online,
    eligible: b.qualificationMatch && online && b.mayClaim && availabilityOn,
    // The switch is off and may be turned on, and no fault stands in the way.
    turnOnAdvised: canTurnOn(b) && !availabilityOn && !b.fault,
  };
  board.next = nextStep(b, board);
  return board;
}

export function toGpuBoardRecord(record) {
  const r = asObject(record);
  return {
    uuid: readText(hasKey(r, 'gpu_uuid') ? r.gpu_uuid : r.uuid),
    model: readText(r.model),
    vram: readText(r.vram),
    driver: readText(r.driver),
  };
}

export function gpuAvailabilityWord(gpu, inputs, qualified) {
  if (inputs.offline) return 'disconnected';
  if (inputs.workingUuid && inputs.workingUuid === gpu.uuid) return 'working';
  if (qualified) {
    if (inputs.paused) return 'paused';
    if (inputs.available && inputs.mayClaim) return 'available';
    return 'paused';
  }
  return 'disconnected';
}

const NO_GPU_ENTRY = Object.freeze({
  uuid: '',
  model: 'GPU not detected',
  vram: '',
  workload: 'Not recorded',
  qualification: 'Not qualified',
  expiry: 'Not recorded',
  availability: 'disconnected',
  failure: 'No NVIDIA GPU was reported.',
  next: 'Check the card and driver, then refresh.',
});

// A card's rows: the first that holds gives its failure (null: the benchmark's own)
// and its next step. Where the board's next line gives the step, the card says it
// not again.
export const CARD_STEPS = Object.freeze([
  // A job runs on this GPU: the board's next line tells of it.
  { when: (i, c) => c.working, failure: '', next: '' },
  // Unpaired, the board's next line tells how to pair.
  { when: (i) => !i.paired, failure: '', next: '' },
  // The board's next line says QUIBB can't be reached.
  { when: (i) => i.offline, failure: '', next: 'Reconnect, then refresh. This GPU stays as it was.' },
  { when: (i, c) => c.expired, failure: 'Qualification expired.', next: 'Run the qualification benchmark again.' },
  { when: (i, c) => c.foreign, failure: 'The saved qualification is for a different GPU.', next: 'Run qualification on this GPU.' },
  { when: (i, c) => i.benchFailed && !c.qualified, failure: null, next: 'Read the failure, then run the benchmark again.' },
  {
    when: (i, c) => c.qualified && i.available && i.mayClaim,
    failure: '',
    next: 'Available. The availability switch stops new work.',
  },
  { when: (i, c) => c.qualified && !i.turnOnAdvised, failure: '', next: '' },
  { when: (i, c) => c.qualified && i.paused, failure: '', next: 'Paused. Turn availability on when this GPU should take work.' },
  { when: (i, c) => c.qualified, failure: '', next: 'Qualified. Turn availability on when this GPU should take work.' },
  {
    when: () => true,
    failure: '',
    next: 'Run the existing qualification benchmark. Detection alone does not qualify this GPU.',
  },
]);

export function deriveGpuBoard(inputs) {
  const records = Array.isArray(inputs.detected) ? inputs.detected.map(toGpuBoardRecord) : [];
  if (records.length === 0) return [{ ...NO_GPU_ENTRY }];
  const q = inputs.qualification ? asObject(inputs.qualification) : null;
  const qUuid = q ? readText(q.gpu_uuid) : '';
  const qExpiry = q ? readText(q.expires_at) : '';
  const now = inputs.nowMs || Date.now();
  return records.map((gpu) => {
    const own = q !== null && q.state === 'ACTIVE' && qUuid !== '' && qUuid === gpu.uuid;
    const expiresAt = qExpiry ? parseRfc3339(qExpiry) : null;
    const expired = own && qExpiry !== '' && expiresAt !== null && expiresAt <= now;
    const qualified = own && !expired;
    const foreign = q !== null && qUuid !== '' && qUuid !== gpu.uuid;
    const working = inputs.workingUuid !== '' && inputs.workingUuid === gpu.uuid;
    const row = CARD_STEPS.find((r) => r.when(inputs, { expired, foreign, qualified, working }));
    const failure = row.failure === null ? readText(inputs.benchReason) || 'Qualification did not finish.' : row.failure;
    const next = row.next;
    return {
      uuid: gpu.uuid,
      model: gpu.model || 'Model not recorded',
      vram: gpu.vram || 'VRAM not recorded',
      workload: qualified ? readText(q.workload, 'Blender Cycles GPU') : 'Not recorded',
      qualification: qualified ? 'Qualified' : expired ? 'Expired' : 'Not qualified',
      expiry: (qualified || expired) && qExpiry ? qExpiry : 'Not recorded',
      availability: gpuAvailabilityWord(gpu, inputs, qualified),
      failure,
      next,
    };
  });
}

// Whole cents from a JSON number or a text of digits; null for anything else.
function centsOf(value) {
  if (typeof value === 'number') return Number.isSafeInteger(value) && value >= 0 ? value : null;
  if (typeof value === 'string' && /^[0-9]+$/.test(value)) {
    const n = Number(value);
    return Number.isSafeInteger(n) ? n : null;
  }
  return null;
}

function dollars(cents) {
  const whole = Math.floor(cents / 100);
  const rest = cents % 100;
  return `$${whole}.${String(rest).padStart(2, '0')}`;
}

export function summarizeEarnings(entries) {
  const list = Array.isArray(entries) ? entries : [];
  let pending = 0;
  let credited = 0;
  let rated = 0;
  let successes = 0;
  const payouts = [];
  for (const entry of list) {
    if (entry === null || typeof entry !== 'object' || Array.isArray(entry)) continue;
    if (hasKey(entry, 'price_cents') || hasKey(entry, 'customer_charge_cents')) continue;
    const cents = centsOf(entry.provider_cents);
    if (cents === null) continue;
    if (entry.state === 'pending') pending += cents;
    if (entry.state === 'credited') credited += cents;
    if (entry.outcome === 'success' || entry.outcome === 'failed') {
      rated += 1;
      if (entry.outcome === 'success') successes += 1;
    }
    const payout = entry.payout;
    if (payout !== null && typeof payout === 'object' && !Array.isArray(payout)) {
      const status = readText(payout.status);
      if (status) payouts.push(status);
    }
  }
  const any = list.length > 0;
  return {
    pending: any ? dollars(pending) : 'None recorded',
    credited: any ? dollars(credited) : 'None recorded',
    payout: payouts.length ? payouts.join(', ') : 'No payout record',
    reliability: rated > 0 ? `${successes} of ${rated}` : 'Unrated',
  };
}

export function earningsLineText(summary, board) {
  const credited = board.showUsd ? board.usd : summary.credited;
  return [
    `Pending ${summary.pending}`,
    `Credited ${credited}`,
    `Payout ${summary.payout}`,
    `Reliability ${summary.reliability}`,
  ].join(' \u00b7 ');
}
