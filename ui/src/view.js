// The one view the owner sees, picked from the held state on every render,
// and the values derived beside it.
import {
  asObject,
  identityPaired,
  isUpdateStepRunning,
  normalizeConnectGpuView,
  readRuntimeProgress,
  readText,
  shownUpdateStatus,
} from './normalize.js';
import {
  availabilityHint,
  benchmarkVerdictLabel,
  classifyError,
  connectedBody,
  STOPPING_FAULT_CODES,
  dataFolderFault,
  isJobRunningPhase,
  jobAgeText,
  ownerSentence,
  pairingExpiryText,
  prepareButtonLabel,
  versionDriverLine,
} from './hints.js';

export const ATTENTION_VIEW_KINDS = Object.freeze([
  'offline', 'pairing_offline', 'pairing_failed', 'prepare_failed', 'benchmark_failed', 'gpu_changed',
  'capability_stale', 'insufficient_disk', 'update_blocking', 'restart_required', 'job_failed', 're_pair',
  'remove_pending',
]);

export const QUIET_VIEW_KINDS = Object.freeze([
  'unpaired', 'startup_checking', 'prepared_unbenchmarked', 'ready_paused', 'ready_available', 'job_running',
  'pairing_waiting', 'offline', 'pairing_offline',
]);

const COMMAND_LINE_MARKERS = ['apt ', 'sudo ', 'wsl.exe', 'python3 ', 'tar.xz'];

export function progressText(phrase, percent) {
  let suffix = '';
  if (typeof percent === 'number' && Number.isFinite(percent)) {
    const whole = Math.min(100, Math.max(0, Math.floor(percent + 0.5)));
    suffix = ` ${whole}%`;
  }
  const text = readText(phrase).trim();
  const folded = text.toLowerCase();
  const commandLine = COMMAND_LINE_MARKERS.some((marker) => folded.includes(marker));
  return text && !commandLine ? `${text}${suffix}` : `Preparing this PC${suffix}`;
}

function view(kind, fields = {}) {
  const v = {
    kind,
    body: '',
    hint: '',
    primary: null,
    pairingCode: '',
    pairingExpires: '',
    progress: '',
    errorWhat: '',
    errorNext: '',
    ...fields,
  };
  // The error line says Retry only beside the view's own Retry button.
  if (v.errorNext === 'Retry' && !(v.primary && v.primary.label === 'Retry')) v.errorNext = '';
  return v;
}

// The error and its next step, each its own sentence.
export function errorLineText(what, next) {
  const sentence = readText(what).trim();
  if (!sentence || !next) return sentence;
  const stop = /[.!?\u2026]$/.test(sentence) ? '' : '.';
  return `${sentence}${stop} ${next}.`;
}

// The sentence of a fault that stops work while the view shows it: a full disk, a
// data folder the node cannot write or whose lock another process holds (the tick
// ended on it), or a switch its data folder refused. A renewal lock stops nothing.
export function faultSentence(inputs, v, availabilityError) {
  if (v.kind === 'insufficient_disk') return v.errorWhat;
  if (STOPPING_FAULT_CODES.includes(inputs.credentialError)) return classifyError(inputs.credentialError, '').what;
  return availabilityRefusalLine(v.kind, availabilityError) ? dataFolderFault(availabilityError) : '';
}

// A benchmark's failure as the owner reads it.
export function benchFailureText(reason) {
  return ownerSentence(reason) || 'Quibb Benchmark could not finish.';
}

export function deriveView(inputs) {
  const i = inputs;
  const expires = pairingExpiryText(i.pairingExpiresAt, i.nowMs);
  const status = i.onboardingStatus;
  if (!i.statusSettled) return view('startup_checking');
  if (isJobRunningPhase(i.jobPhase)) return view('job_running');
  if (i.updateBlocksClaim) {
    return view('update_blocking', {
      body: 'This PC needs an update before QUIBB can use it.',
      primary: { id: 'update', label: i.updateAction || 'Update' },
    });
  }
  if (i.offline) {
    return view('offline', { primary: { id: 'retry', label: 'Retry' }, hint: 'Retrying automatically.' });
  }
  if (status === 'remove_pending_remote_revoke') {
    return view('remove_pending', {
      body: 'QUIBB couldn\u2019t disconnect this PC yet.',
      primary: { id: 'retry_remove', label: 'Try again' },
    });
  }
  if (status === 're_pair_required' || status === 'credential_revoked') {
    return view('re_pair', {
      body: 'This PC is no longer connected to your QUIBB account.',
      primary: { id: 'reconnect', label: 'Pair this PC' },
    });
  }
  if (i.pairingUi === 'connecting') return view('pairing_connecting', { body: 'Connecting this PC to QUIBB\u2026' });
  if (status === 'pairing_expired') {
    return view('pairing_expired', {
      body: 'The pairing code expired.',
      primary: { id: 'new_code', label: 'Get a new code' },
    });
  }
  if (status === 'pairing_offline') {
    return view('pairing_offline', { primary: { id: 'retry', label: 'Retry' }, hint: 'Retrying automatically.' });
  }
  if (i.pairingUi === 'failed') {
    const c = classifyError(status, i.pairingError);
    return view('pairing_failed', {
      body: 'This PC could not be paired.',
      primary: { id: 'reconnect', label: 'Pair this PC' },
      errorWhat: c.what === 'Something went wrong.' ? 'This PC could not be paired.' : c.what,
      errorNext: 'Pair this PC',
    });
  }
  if (i.pairingUi === 'waiting' || status === 'pairing_pending') {
    return view('pairing_waiting', { pairingCode: i.pairingCode, pairingExpires: expires });
  }
  if (!i.paired) return view('unpaired', { primary: { id: 'pair', label: 'Connect account' } });
  if (i.restartRequired || status === 'restart_required') {
    return view('restart_required', {
      body: 'Restart this PC to finish setup. Pairing is kept. This PC stays paused.',
    });
  }
  if (i.runtimeBusy) {
    return view('preparing', {
      body: 'Installs the runtime QUIBB needs to run supported jobs on this PC.',
      progress: progressText(i.preparePhrase, i.preparePercent),
    });
  }
  if (i.prepareFailed && !i.pcReady) {
    return view('prepare_failed', {
      body: 'This PC could not be prepared.',
      primary: i.prepareHasTrigger ? { id: 'retry_prepare', label: 'Retry' } : null,
      errorWhat: 'This PC could not be prepared.',
      errorNext: i.prepareHasTrigger ? 'Retry' : '',
    });
  }
  if (!i.pcReady) {
    return view('paired_unprepared', {
      body: connectedBody(i.accountDisplay),
      primary: i.prepareHasTrigger
        ? { id: 'prepare', label: prepareButtonLabel(i.prepareActionId, i.prepareLabel) }
        : null,
    });
  }
  if (i.testing) return view('benchmark_running', { body: 'Measuring this GPU.', progress: 'Running Quibb Benchmark' });
  if (status === 'gpu_identity_changed_requalification_required') {
    const c = classifyError(status, i.benchReason);
    return view('gpu_changed', { body: c.what, errorWhat: c.what, errorNext: c.next });
  }
  if (i.benchFailed && !i.blenderQualified) {
    return view('benchmark_failed', {
      body: 'Quibb Benchmark could not finish.',
      errorWhat: benchFailureText(i.benchReason),
      errorNext: 'Test this GPU',
    });
  }
  if (!i.blenderQualified) return view('prepared_unbenchmarked');
  if (status === 'insufficient_disk') {
    const c = classifyError('insufficient_disk', '');
    return view('insufficient_disk', {
      body: c.what, primary: { id: 'retry', label: 'Retry' }, errorWhat: c.what, errorNext: c.next,
    });
  }
  if (status === 'capability_stale' || status === 'qualified_capability_unpublished') {
    const c = classifyError('capability_stale', '');
    return view('capability_stale', {
      body: c.what, primary: { id: 'retry', label: 'Retry' }, errorWhat: c.what, errorNext: c.next,
    });
  }
  if (i.jobPhase === 'failed') {
    return view('job_failed', {
      body: i.available && i.mayClaim ? 'This PC is available for supported QUIBB jobs.' : 'This PC is ready.',
      errorWhat: 'The last QUIBB job did not finish.',
    });
  }
  // The node still works but cannot renew its credential: the owner is told why.
  const fault = i.credentialError ? classifyError(i.credentialError, '') : null;
  const faultLine = fault ? { errorWhat: fault.what, errorNext: fault.next } : {};
  if (i.available && i.mayClaim && status === 'available_idle') return view('ready_available', faultLine);
  return view('ready_paused', faultLine);
}

// The state items the page reads, gathered into the ladder's inputs.
export function deriveViewInputs(state, uiVersion) {
  const report = state.dependencyReport;
  const progress = readRuntimeProgress(state.runtimeSetup);
  const update = shownUpdateStatus(state.updateStatus, uiVersion);
  const poll = state.pollState;
  const runtimeBusy = (state.preparing && report.repair.id === 'materialize_runtime') || progress.inProgress;
  const blenderQualified = poll.fqual !== '';
  return {
    statusSettled: state.statusSettled,
    jobPhase: state.jobPhase,
    updateBlocksClaim: state.updateStatus.blocks_claim,
    updateAction: update.action,
    offline: poll.offline,
    onboardingStatus: poll.onboardingStatus,
    pairingUi: state.reconnecting ? 'connecting' : state.pairingUi,
    pairingCode: poll.pairingCode,
    pairingExpiresAt: poll.pairingExpiresAt,
    pairingError: state.pairingError,
    nowMs: state.nowMs,
    paired: identityPaired(state.identity),
    restartRequired: report.restart_required || poll.onboardingStatus === 'restart_required',
    runtimeBusy,
    preparePhrase: progress.phrase,
    preparePercent: progress.percent,
    prepareFailed:
      report.repair_failed
      || (state.pythonSetupError !== '' && report.rows.python !== 'ready')
      || (state.blenderSetupError !== '' && report.rows.blender_runtime !== 'ready' && !runtimeBusy),
    pcReady: report.ok && !report.restart_required,
    prepareHasTrigger: report.repair.app_trigger,
    prepareActionId: report.repair.id,
    prepareLabel: report.repair.label,
    accountDisplay: state.accountDisplay,
    testing: state.testing,
    benchReason: state.benchReason,
    blenderQualified,
    benchFailed: state.benchReason !== '' && !blenderQualified,
    available: state.available,
    mayClaim: poll.mayClaim,
    credentialError: state.credentialError,
  };
}

export function deriveConnectBoardInputs(state, inputs, v) {
  const kind = v.kind;
  const connect = state.connectView ? normalizeConnectGpuView(state.connectView) : normalizeConnectGpuView({});
  const info = state.gpuInfo;
  return {
    checking: !inputs.statusSettled,
    paired: inputs.paired,
    onboardingStatus: inputs.onboardingStatus,
    pairingUi: inputs.pairingUi,
    pairingCode: inputs.pairingCode,
    accountDisplay: inputs.accountDisplay,
    testing: inputs.testing,
    available: inputs.available,
    mayClaim: inputs.mayClaim,
    jobPhase: inputs.jobPhase,
    pcReady: inputs.pcReady,
    runtimeBusy: inputs.runtimeBusy,
    offline: inputs.offline,
    gpuModel: connect.gpu_model || info.model || 'GPU not detected',
    vram: connect.vram || info.vram,
    benchFailed: state.benchReason !== '' && !connect.qualification_match,
    qualificationMatch: connect.qualification_match,
    qualificationForeign: connect.qualification_foreign,
    explicitPause: state.explicitPause,
    attention: ATTENTION_VIEW_KINDS.includes(kind) || connect.qualification_foreign,
    lastJobId: connect.last_job_id,
    receiptId: connect.receipt_id,
    receiptVerified: connect.receipt_verified,
    usdEarned: connect.usd_earned,
    fault: faultSentence(inputs, v, state.availabilityError),
  };
}

export function deriveGpuBoardInputs(state, inputs, board) {
  const info = state.gpuInfo;
  // The card is qualified only when the node's own check agrees.
  const qualified = inputs.blenderQualified && state.connectView !== null
    && normalizeConnectGpuView(state.connectView).qualification_match;
  let detected = [];
  if (Array.isArray(state.gpuList) && state.gpuList.length > 0) detected = state.gpuList;
  else if (info.gpu_uuid !== '') detected = [info];
  return {
    detected,
    paired: board.pairedNow,
    available: inputs.available,
    mayClaim: inputs.mayClaim,
    paused: inputs.blenderQualified && !inputs.available,
    offline: inputs.offline,
    workingUuid: isJobRunningPhase(inputs.jobPhase) ? info.gpu_uuid : '',
    benchFailed: inputs.benchFailed,
    benchReason: inputs.benchFailed ? benchFailureText(inputs.benchReason) : '',
    qualification: qualified && info.gpu_uuid !== ''
      ? { state: 'ACTIVE', gpu_uuid: info.gpu_uuid, expires_at: '', workload: 'Blender Cycles GPU' }
      : null,
    nowMs: inputs.nowMs,
    turnOnAdvised: board.turnOnAdvised,
  };
}

export function statusTone(status) {
  if (status === 'Working') return 'busy';
  if (status === 'Available') return 'available';
  if (status === 'Paused' || status === 'Qualified') return 'paused';
  if (status === 'Needs attention') return 'warn';
  return '';
}

export function updateStripShown(shownStatus, kind) {
  return shownStatus.ui !== 'up_to_date' && kind !== 'update_blocking';
}

export function availabilityRefusalLine(kind, availabilityError) {
  if (kind !== 'ready_paused' && kind !== 'ready_available') return '';
  return availabilityHint(availabilityError);
}

export function jobLine(kind, jobStartedMs, nowMs) {
  if (kind !== 'job_running') return '';
  const age = jobAgeText(jobStartedMs, nowMs);
  return age ? `Blender \u00b7 ${age}` : 'Blender';
}

export function benchmarkLine(kind, blenderQualified, benchSummary) {
  if (!blenderQualified) return null;
  if (kind !== 'ready_paused' && kind !== 'ready_available' && kind !== 'job_failed') return null;
  const summary = benchSummary ? asObject(benchSummary) : null;
  const timeLabel = summary ? readText(summary.timeLabel) : '';
  const verdict = benchmarkVerdictLabel(summary ? summary.verified : 'Verified');
  return {
    plain: kind === 'ready_available',
    timeLabel,
    verdict,
    resultUrl: summary ? readText(summary.resultUrl) : '',
  };
}

// The view button with the disabled rules and busy labels of its action.
export function viewButton(primary, state, inputs, shownStatus) {
  if (!primary) return null;
  const { id } = primary;
  if (id === 'pair' || id === 'reconnect') {
    return {
      id,
      label: state.reconnecting ? 'Connecting\u2026' : id === 'pair' ? 'Connect account' : primary.label,
      disabled: state.accountBusy || state.reconnecting,
    };
  }
  let disabled = state.accountBusy || state.reconnecting || state.availabilityBusy;
  let label = primary.label;
  if (id === 'prepare' || id === 'retry_prepare') {
    disabled = disabled || state.preparing || inputs.runtimeBusy;
    if (state.preparing) label = 'Preparing\u2026';
  }
  if (id === 'update') disabled = disabled || state.updateBusy || isUpdateStepRunning(shownStatus.ui);
  if (id === 'retry_remove' && state.accountBusy) label = 'Working\u2026';
  return { id, label, disabled };
}
