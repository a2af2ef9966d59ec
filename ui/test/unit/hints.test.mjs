import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  ERROR_RULES,
  FALLBACK_SENTENCE,
  availabilityHint,
  benchmarkVerdictLabel,
  classifyError,
  connectedBody,
  durationText,
  isJobRunningPhase,
  jobAgeText,
  pairingExpiryText,
  prepareButtonLabel,
  refusalSentence,
  summarizeBenchmark,
  versionDriverLine,
} from '../../src/hints.js';

const STALE = 'QUIBB needs to refresh this PC\u2019s hardware status before it can accept jobs.';
const OFFLINE = 'Can\u2019t reach QUIBB right now.';
const DISK = 'This PC needs more free disk space before it can continue.';
const GPU = 'This PC\u2019s GPU no longer matches the one Quibb Benchmark measured.';
const LOCK_BUSY = 'Another FrameHopper process is using its data folder; it tries again by itself.';
const READ_ONLY = 'FrameHopper cannot write to its data folder.';

test('classifyError: every code of its table to its sentence and next step', () => {
  // One row per code the classifier knows, each sentence spelled out.
  const codes = [
    ['capability_stale', STALE, 'Retry'],
    ['claim_blocked', 'This PC is paused.', 'Turn on'],
    ['pairing_offline', OFFLINE, 'Retry'],
    ['insufficient_disk', DISK, 'Retry'],
    ['renewal_lock_unusable', 'FrameHopper cannot renew this PC\u2019s credential: the file credential-renew.lock in its data folder is not one it can use.', 'Remove that file'],
    ['renewal_lock_busy', LOCK_BUSY, ''],
    ['state_lock_busy', LOCK_BUSY, ''],
    ['data_dir_read_only', READ_ONLY, 'Retry'],
    ['gpu_identity_changed_requalification_required', GPU, 'Test this GPU'],
  ];
  for (const [code, what, next] of codes) {
    assert.deepEqual(classifyError(code, ''), { what, next }, code);
    assert.deepEqual(classifyError('', ` ${code.toUpperCase()} `), { what, next }, `${code} in a text`);
  }
  const known = ERROR_RULES.flatMap((rule) => rule.codes);
  assert.deepEqual(codes.map(([code]) => code).sort(), [...known].sort(), 'one row for each code of the table');
  // Each rule's sentence is named by a row.
  for (const rule of ERROR_RULES) assert.ok(codes.some(([, what]) => what === rule.what), rule.what);
});

test('classifyError: phrases, order, and texts no rule knows', () => {
  const cases = [
    ['', 'Worker PAUSED, no Claim', 'This PC is paused.', 'Turn on'],
    ['', "Can't reach the service", OFFLINE, 'Retry'],
    ['', 'Network down', OFFLINE, 'Retry'],
    ['', 'the gpu changed', GPU, 'Test this GPU'],
    ['gpu_identity_changed_requalification_required', 'network error', OFFLINE, 'Retry'],
    ['capability_stale', 'network error', STALE, 'Retry'],
    // The system's own words for a full disk or a read-only folder.
    ['', 'No space left on device', DISK, 'Retry'],
    ['', 'There is not enough space on the disk.', DISK, 'Retry'],
    ['', 'Read-only file system', READ_ONLY, 'Retry'],
    // A sentence the node wrote for the owner stands; a code, the system's words
    // or nothing read as the fallback sentence.
    ['x', '  Could not start pairing.  ', 'Could not start pairing.', 'Retry'],
    ['', 'Can\u2019t reach QUIBB', OFFLINE, 'Retry'],
    ['', 'paused', FALLBACK_SENTENCE, 'Retry'],
    ['unpaired', 'Offline \u2014 cannot start pairing', FALLBACK_SENTENCE, 'Retry'],
    ['', 'Permission denied', FALLBACK_SENTENCE, 'Retry'],
    ['', 'revoke_failed', FALLBACK_SENTENCE, 'Retry'],
    ['', 'Failed: worker_tick_failed.', FALLBACK_SENTENCE, 'Retry'],
    ['', 'UPDATE_DOWNGRADE_BLOCKED', FALLBACK_SENTENCE, 'Retry'],
    ['', '', FALLBACK_SENTENCE, 'Retry'],
    ['', '   \n', FALLBACK_SENTENCE, 'Retry'],
    [null, null, FALLBACK_SENTENCE, 'Retry'],
  ];
  assert.equal(FALLBACK_SENTENCE, 'Something went wrong.');
  for (const [code, text, what, next] of cases) {
    assert.deepEqual(classifyError(code, text), { what, next }, `${code} / ${text}`);
  }
});

test('refusalSentence: a rule\u2019s sentence, the owner\u2019s sentence, else the fallback given', () => {
  const cases = [
    ['state_lock_busy', 'F.', LOCK_BUSY],
    ['No space left on device', 'F.', DISK],
    ['QUIBB did not answer in time.', 'F.', 'QUIBB did not answer in time.'],
    ['Permission denied', 'F.', 'F.'],
    ['', 'F.', 'F.'],
    ['x_y', undefined, FALLBACK_SENTENCE],
  ];
  for (const [text, fallback, want] of cases) assert.equal(refusalSentence(text, fallback), want, text);
});

test('availabilityHint', () => {
  const cases = [
    ['Availability stays off during setup, Bench, or an active job.', 'This PC stays paused during setup, Quibb Benchmark, or an active job.'],
    ['setup_or_work_in_progress', 'This PC stays paused during setup, Quibb Benchmark, or an active job.'],
    ['Prepare this PC before turning availability on.', 'Prepare this PC before turning on.'],
    ['dependencies_not_ready', 'Prepare this PC before turning on.'],
    // The page's control by its name.
    ['Run Quibb Benchmark on this GPU before turning availability on.', 'Use Test this GPU before turning on.'],
    ['not_qualified', 'Use Test this GPU before turning on.'],
    // A switch the data folder could not store reads as the error line does.
    ['data_dir_read_only', READ_ONLY],
    ['insufficient_disk', DISK],
    ['state_lock_busy', LOCK_BUSY],
    // Never the system's words or a code.
    ['No space left on device', DISK],
    ['Read-only file system', READ_ONLY],
    ['Permission denied', FALLBACK_SENTENCE],
    ['  availability update failed  ', FALLBACK_SENTENCE],
    ['state_write_failed', FALLBACK_SENTENCE],
    ['', ''],
  ];
  for (const [text, want] of cases) assert.equal(availabilityHint(text), want, text);
});

test('connected body and prepare label', () => {
  assert.equal(connectedBody('Ada Owner'), 'This PC is connected to Ada Owner.');
  assert.equal(connectedBody(''), 'This PC is connected.');
  const labels = [
    ['install_wsl', 'Install WSL', 'Prepare'], ['install_ubuntu', '', 'Prepare'], ['install_python3', 'x', 'Prepare'],
    ['materialize_runtime', 'x', 'Prepare'], ['nvidia_driver', 'Update driver', 'Update driver'], ['other', '', 'Prepare'],
  ];
  for (const [id, label, want] of labels) assert.equal(prepareButtonLabel(id, label), want, id);
});

test('pairingExpiryText rounds minutes half up and accepts only RFC 3339', () => {
  const now = Date.UTC(2026, 0, 1, 12, 0, 0);
  const at = (seconds) => new Date(now + seconds * 1000).toISOString();
  const cases = [
    [at(30), 'Expires in 1 min'],
    [at(29), 'Expired.'],
    [at(90), 'Expires in 2 min'],
    [at(9 * 60), 'Expires in 9 min'],
    [at(-600), 'Expired.'],
    ['2026-01-01T12:10:00+01:00', 'Expired.'],
    ['2026-01-01T07:05:00-05:00', 'Expires in 5 min'],
    ['2026-01-01t12:03:00z', 'Expires in 3 min'],
    ['  2026-01-01T12:04:30.000Z  ', 'Expires in 5 min'],
    ['', ''],
    ['soon', ''],
    ['2026-01-01 12:05:00Z', ''],
    ['2026-01-01T12:05:00', ''],
    ['Thu, 01 Jan 2026 12:05:00 GMT', ''],
    ['2026-02-30T12:05:00Z', ''],
    ['2026-01-01T24:05:00Z', ''],
    ['1767269100000', ''],
  ];
  for (const [expiry, want] of cases) assert.equal(pairingExpiryText(expiry, now), want, expiry);
});

test('durationText', () => {
  const cases = [
    [1500, '1.5s'], [2000, '2s'], [9999, '10s'], [0, '0s'], [10000, '10s'], [59600, '1m 0s'],
    [65400, '1m 5s'], [125000, '2m 5s'], [-1, ''], [Infinity, ''], [NaN, ''], ['1500', ''], [null, ''],
  ];
  for (const [ms, want] of cases) assert.equal(durationText(ms), want, String(ms));
});

test('summarizeBenchmark', () => {
  const cases = [
    [{ ok: true }, 4200, { timeLabel: '4.2s', verified: 'Benchmark submitted', resultUrl: '' }],
    [{ ok: true, duration_ms: 0 }, 4200, { timeLabel: '4.2s', verified: 'Benchmark submitted', resultUrl: '' }],
    [{ ok: true, duration_ms: '65400', runtime_ms: 1000 }, 1, { timeLabel: '1m 5s', verified: 'Benchmark submitted', resultUrl: '' }],
    [{ ok: true, duration_ms: null, runtime_ms: 2000 }, 1, { timeLabel: '2s', verified: 'Benchmark submitted', resultUrl: '' }],
    [{ ok: true, duration_ms: 'x', runtime_ms: 2000 }, 3000, { timeLabel: '3s', verified: 'Benchmark submitted', resultUrl: '' }],
    [{ body: { submission: { duration_ms: 12000 } } }, 1, { timeLabel: '12s', verified: 'Benchmark did not finish', resultUrl: '' }],
    [{ body: { duration_ms: 12000 } }, 1, { timeLabel: '12s', verified: 'Benchmark did not finish', resultUrl: '' }],
    [{ auto_verified: true, result_url: ' HTTPS://r.example/1 ' }, 1000, { timeLabel: '1s', verified: 'Ready for supported QUIBB jobs', resultUrl: 'HTTPS://r.example/1' }],
    [{ state: 'VERIFIED', result_url: 'javascript:alert(1)' }, 1000, { timeLabel: '1s', verified: 'Ready for supported QUIBB jobs', resultUrl: '' }],
    [{ ok: true, result_url: '', public_url: 'http://r.example' }, 1000, { timeLabel: '1s', verified: 'Benchmark submitted', resultUrl: '' }],
    [{ ok: true, body: { submission: { public_url: 'https://p.example' } } }, 1000, { timeLabel: '1s', verified: 'Benchmark submitted', resultUrl: 'https://p.example' }],
    ['ok', 1000, { timeLabel: '1s', verified: 'Benchmark did not finish', resultUrl: '' }],
    [null, 1000, { timeLabel: '1s', verified: 'Benchmark did not finish', resultUrl: '' }],
    [[{ ok: true }], 1000, { timeLabel: '1s', verified: 'Benchmark did not finish', resultUrl: '' }],
  ];
  for (const [reply, ms, want] of cases) assert.deepEqual(summarizeBenchmark(reply, ms), want, JSON.stringify(reply));
});

test('benchmarkVerdictLabel', () => {
  const cases = [
    ['Ready for supported QUIBB jobs', 'Verified'], ['Benchmark submitted', 'Submitted'],
    ['Benchmark did not finish', 'Benchmark did not finish'], ['VERIFIED', 'Verified'], ['', 'Done'],
  ];
  for (const [text, want] of cases) assert.equal(benchmarkVerdictLabel(text), want, text);
});

test('jobAgeText', () => {
  const start = 1_000_000;
  const cases = [
    [start, start + 59_000, 'started just now'], [start, start + 60_000, 'started 1m ago'],
    [start, start + 119_000, 'started 1m ago'], [start, start + 750_000, 'started 12m ago'],
    [start, start - 30_000, 'started just now'], [0, start, ''], [undefined, start, ''], [NaN, start, ''],
  ];
  for (const [s, now, want] of cases) assert.equal(jobAgeText(s, now), want, `${s} ${now}`);
});

test('versionDriverLine', () => {
  const cases = [
    ['0.1.14', '', 'v0.1.14'], ['v0.1.14', ' 551.86 ', 'v0.1.14 \u00b7 Driver 551.86'],
    ['V0.1.14', '551.86', 'v0.1.14 \u00b7 Driver 551.86'], ['vv1', '', 'vv1'], ['', '551.86', 'Driver 551.86'], ['', '', ''],
  ];
  for (const [version, driver, want] of cases) assert.equal(versionDriverLine(version, driver), want);
});

test('isJobRunningPhase', () => {
  const phases = { receiving: true, rendering: true, uploading: true, idle: false, completed: false, failed: false, Rendering: false };
  for (const [phase, want] of Object.entries(phases)) assert.equal(isJobRunningPhase(phase), want, phase);
});
