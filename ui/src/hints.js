// Codes, native texts, times and durations turned into the owner's sentences.
import { asObject, readText } from './normalize.js';

function plainText(value) {
  return value === undefined || value === null ? '' : String(value);
}

// Halves round upward, also below zero.
function roundHalfUp(value) {
  return Math.floor(value + 0.5);
}

const DISK_FULL = 'This PC needs more free disk space before it can continue.';
const DATA_DIR_READ_ONLY = 'FrameHopper cannot write to its data folder.';
const LOCK_BUSY = 'Another FrameHopper process is using its data folder; it tries again by itself.';

// What the owner reads for a text the rules do not know.
export const FALLBACK_SENTENCE = 'Something went wrong.';

// Each rule: the codes it stands for, the test over the folded code and text, the
// sentence and the next step (a control's name only where the view shows it).
export const ERROR_RULES = Object.freeze([
  {
    codes: ['capability_stale'],
    test: (t) => t.includes('capability_stale'),
    what: 'QUIBB needs to refresh this PC\u2019s hardware status before it can accept jobs.',
    next: 'Retry',
  },
  {
    codes: ['claim_blocked'],
    test: (t) => t.includes('claim_blocked') || (t.includes('paused') && t.includes('claim')),
    what: 'This PC is paused.',
    next: 'Turn on',
  },
  {
    codes: ['pairing_offline'],
    test: (t) => t.includes('pairing_offline') || t.includes("can't reach") || t.includes('can\u2019t reach') || t.includes('network'),
    what: 'Can\u2019t reach QUIBB right now.',
    next: 'Retry',
  },
  {
    // Also the system's own words for a full disk.
    codes: ['insufficient_disk'],
    test: (t) => t.includes('insufficient_disk') || t.includes('no space left') || t.includes('not enough space'),
    what: DISK_FULL,
    next: 'Retry',
  },
  {
    codes: ['renewal_lock_unusable'],
    test: (t) => t.includes('renewal_lock_unusable'),
    what: 'FrameHopper cannot renew this PC\u2019s credential: the file credential-renew.lock in its data folder is not one it can use.',
    next: 'Remove that file',
  },
  {
    // Another process holds the lock; the next poll tries again.
    codes: ['renewal_lock_busy', 'state_lock_busy'],
    test: (t) => t.includes('renewal_lock_busy') || t.includes('state_lock_busy'),
    what: LOCK_BUSY,
    next: '',
  },
  {
    codes: ['data_dir_read_only'],
    test: (t) => t.includes('data_dir_read_only') || t.includes('read-only file system'),
    what: DATA_DIR_READ_ONLY,
    next: 'Retry',
  },
  {
    codes: ['gpu_identity_changed_requalification_required'],
    test: (t) => t.includes('gpu_identity') || t.includes('gpu changed'),
    what: 'This PC\u2019s GPU no longer matches the one Quibb Benchmark measured.',
    next: 'Test this GPU',
  },
]);

// A code's shape (snake case, either case) inside a text.
const CODE_TOKEN = /[A-Za-z0-9]_[A-Za-z0-9]/;

// The text itself when it reads as a sentence written for the owner (a capital
// first, a stop last, no code in it); empty for a code, a system's words or nothing.
export function ownerSentence(text) {
  const t = plainText(text).trim();
  return /^[A-Z]/.test(t) && /[.!?\u2026]$/.test(t) && !CODE_TOKEN.test(t) ? t : '';
}

function ruleFor(code, text) {
  const combined = `${plainText(code)} ${plainText(text)}`.toLowerCase();
  return ERROR_RULES.find((rule) => rule.test(combined)) || null;
}

export function classifyError(code, text) {
  const rule = ruleFor(code, text);
  if (rule) return { what: rule.what, next: rule.next };
  return { what: ownerSentence(text) || FALLBACK_SENTENCE, next: 'Retry' };
}

// A refusal's sentence: a rule's, else the text when it is the owner's sentence,
// else `fallback`. Never a code or a system's words.
export function refusalSentence(text, fallback = FALLBACK_SENTENCE) {
  const rule = ruleFor('', text);
  return rule ? rule.what : ownerSentence(text) || fallback;
}

export function availabilityHint(text) {
  const raw = plainText(text);
  const folded = raw.toLowerCase();
  if (folded.includes('setup_or_work') || folded.includes('during setup')) {
    return 'This PC stays paused during setup, Quibb Benchmark, or an active job.';
  }
  if (folded.includes('dependencies_not_ready') || folded.includes('prepare this pc')) {
    return 'Prepare this PC before turning on.';
  }
  if (folded.includes('not_qualified') || folded.includes('run quibb bench')) {
    return 'Use Test this GPU before turning on.';
  }
  return raw.trim() ? refusalSentence(raw) : '';
}

// The codes of the faults that stop the node's work where they stand: the tick ends
// on them, and a switch the data folder cannot store stays off.
export const STOPPING_FAULT_CODES = Object.freeze(['insufficient_disk', 'data_dir_read_only', 'state_lock_busy']);

// The sentence of a stopping fault in the words of the error line; empty for any
// other text.
export function dataFolderFault(text) {
  const rule = ruleFor('', text);
  return rule && rule.codes.some((code) => STOPPING_FAULT_CODES.includes(code)) ? rule.what : '';
}

export function connectedBody(account) {
  const name = plainText(account);
  return name ? `This PC is connected to ${name}.` : 'This PC is connected.';
}

const PREPARE_STEPS = ['install_wsl', 'install_ubuntu', 'install_python3', 'materialize_runtime'];

export function prepareButtonLabel(id, label) {
  if (PREPARE_STEPS.includes(id)) return 'Prepare';
  return plainText(label) || 'Prepare';
}

const DAYS_IN_MONTH = [31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31];
const RFC3339 = /^(\d{4})-(\d{2})-(\d{2})[Tt](\d{2}):(\d{2}):(\d{2})(\.\d+)?(?:([Zz])|([+-])(\d{2}):(\d{2}))$/;

// Milliseconds since the epoch of a strict RFC 3339 date-time, or null.
export function parseRfc3339(text) {
  const m = RFC3339.exec(plainText(text).trim());
  if (!m) return null;
  const [year, month, day, hour, minute, second] = m.slice(1, 7).map(Number);
  const leap = (year % 4 === 0 && year % 100 !== 0) || year % 400 === 0;
  const monthDays = month === 2 && !leap ? 28 : DAYS_IN_MONTH[month - 1];
  if (month < 1 || month > 12 || day < 1 || day > monthDays) return null;
  if (hour > 23 || minute > 59 || second > 60) return null;
  let offsetMinutes = 0;
  if (!m[8]) {
    const offsetHours = Number(m[10]);
    const offsetMins = Number(m[11]);
    if (offsetHours > 23 || offsetMins > 59) return null;
    offsetMinutes = (offsetHours * 60 + offsetMins) * (m[9] === '-' ? -1 : 1);
  }
  const fraction = m[7] ? Math.floor(Number(`0${m[7]}`) * 1000) : 0;
  const utc = Date.UTC(year, month - 1, day, hour, minute, Math.min(second, 59), fraction);
  return utc - offsetMinutes * 60000;
}

export function pairingExpiryText(expiry, nowMs) {
  const text = plainText(expiry).trim();
  if (!text) return '';
  const at = parseRfc3339(text);
  if (at === null || !Number.isFinite(nowMs)) return '';
  const minutes = roundHalfUp((at - nowMs) / 60000);
  if (minutes <= 0) return 'Expired.';
  if (minutes === 1) return 'Expires in 1 min';
  return `Expires in ${minutes} min`;
}

export function durationText(ms) {
  if (typeof ms !== 'number' || !Number.isFinite(ms) || ms < 0) return '';
  if (ms < 10000) {
    const seconds = (ms / 1000).toFixed(2).replace(/0+$/, '').replace(/\.$/, '');
    return `${seconds}s`;
  }
  const total = roundHalfUp(ms / 1000);
  const minutes = Math.floor(total / 60);
  const rest = total % 60;
  return minutes === 0 ? `${rest}s` : `${minutes}m ${rest}s`;
}

function readNumber(value) {
  if (typeof value === 'number') return value;
  if (typeof value === 'string' && value.trim() !== '') return Number(value);
  return Number.NaN;
}

export function summarizeBenchmark(reply, measuredMs) {
  const r = asObject(reply);
  const body = asObject(r.body);
  const submission = body.submission !== null && typeof body.submission === 'object' && !Array.isArray(body.submission)
    ? body.submission
    : body;
  const durationSources = [r.duration_ms, r.runtime_ms, r.render_ms, submission.duration_ms];
  const present = durationSources.find((value) => value !== undefined && value !== null);
  const duration = readNumber(present);
  const timeLabel = Number.isFinite(duration) && duration > 0 ? durationText(duration) : durationText(measuredMs);

  const linkSources = [r.result_url, r.public_url, submission.result_url, submission.public_url];
  const link = linkSources.map((value) => readText(value)).find((value) => value !== '');
  const trimmed = link === undefined ? '' : link.trim();
  const resultUrl = /^https:\/\//i.test(trimmed) ? trimmed : '';

  let verified = 'Benchmark did not finish';
  if (r.auto_verified === true || r.state === 'VERIFIED') verified = 'Ready for supported QUIBB jobs';
  else if (r.ok === true) verified = 'Benchmark submitted';
  return { timeLabel, verified, resultUrl };
}

export function benchmarkVerdictLabel(text) {
  const raw = plainText(text);
  const folded = raw.toLowerCase();
  if (folded.includes('ready for supported') || folded.includes('verified')) return 'Verified';
  if (folded.includes('submitted')) return 'Submitted';
  return raw || 'Done';
}

export function jobAgeText(startMs, nowMs) {
  if (typeof startMs !== 'number' || !Number.isFinite(startMs) || startMs === 0) return '';
  if (typeof nowMs !== 'number' || !Number.isFinite(nowMs)) return '';
  const seconds = Math.max(0, roundHalfUp((nowMs - startMs) / 1000));
  if (seconds < 60) return 'started just now';
  const minutes = Math.floor(seconds / 60);
  return minutes === 1 ? 'started 1m ago' : `started ${minutes}m ago`;
}

export function versionDriverLine(version, driver) {
  const v = plainText(version).trim().replace(/^[vV]/, '');
  const d = plainText(driver).trim();
  const parts = [];
  if (v) parts.push(`v${v}`);
  if (d) parts.push(`Driver ${d}`);
  return parts.join(' \u00b7 ');
}

export function isJobRunningPhase(phase) {
  return phase === 'receiving' || phase === 'rendering' || phase === 'uploading';
}
