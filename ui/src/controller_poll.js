// The status poll, the live job read, the static refresh and the functions that
// apply their replies to the state. Named for the poll, which the rest of this
// file serves; it changes the state only through the store of controller_state.js.
import {
  DEFAULT_DEPENDENCY_REPORT,
  DEFAULT_UPDATE_STATUS,
  asObject,
  gpuListFrom,
  identityPaired,
  identityWorkerId,
  isKnownOnboardingStatus,
  normalizeConnectGpuView,
  normalizeDependencyReport,
  normalizeGpuInfo,
  readFlag,
  readText,
  shownUpdateStatus,
} from './normalize.js';
import { STOPPING_FAULT_CODES, isJobRunningPhase } from './hints.js';
import { APP_VERSION } from './version.js';
import { DISPLAY_UNAVAILABLE, WITHOUT_BENCHMARK, hasValue } from './controller_state.js';

export function createPoll(store) {
  const { guards, ask, set, setPoll, appendLog, clock } = store;

  function applyDependencyReport(reply) {
    const report = normalizeDependencyReport(reply);
    const runtime = asObject(reply).runtime_setup;
    const changes = { dependencyReport: report };
    if (report.rows.python === 'ready') changes.pythonSetupError = '';
    if (report.rows.blender_runtime === 'ready') changes.blenderSetupError = '';
    if (hasValue(runtime) && runtime !== false && runtime !== 0 && runtime !== '') changes.runtimeSetup = runtime;
    set(changes);
  }

  // True when the reply paired this PC or started a pairing that waits for approval.
  function applyPairingReply(reply) {
    const r = asObject(reply);
    const workerId = readText(r.worker_id);
    if (r.ui === 'connected' && r.status === 'paired' && workerId) {
      set({ pairingUi: 'connected', pairingError: '', identity: { paired: true, worker_id: workerId } });
      setPoll({ pairingCode: '', pairingExpiresAt: '', onboardingStatus: 'paired_unqualified', offline: false });
      return true;
    }
    if (r.status === 'pending' || r.ui === 'waiting') {
      set({ pairingUi: 'waiting', pairingError: '' });
      const code = readText(r.pairing_code);
      const expires = readText(r.expires_at);
      setPoll((p) => ({
        pairingCode: code || p.pairingCode,
        pairingExpiresAt: expires || p.pairingExpiresAt,
        onboardingStatus: 'pairing_pending',
        offline: false,
      }));
      return true;
    }
    set({ pairingUi: 'failed', pairingError: readText(r.reason) || readText(r.error) || 'setup failed' });
    return false;
  }

  // While a poll's worker tick runs a job, the job's phase is read from the
  // connect view, which never starts a tick. A reply that comes after the tick
  // has replied is dropped: the tick's own phase stands.
  async function readLiveJob() {
    if (!guards.pollInFlight) return;
    const serial = guards.tickSerial;
    const r = await ask('connect_gpu_public');
    if (!r.ok || !guards.pollInFlight || guards.tickSerial !== serial) return;
    const view = normalizeConnectGpuView(r.value);
    let phase = view.job_phase;
    if (view.job_in_flight && !isJobRunningPhase(phase)) phase = 'receiving';
    else if (!view.job_in_flight && isJobRunningPhase(phase)) return;
    if (phase !== store.state.jobPhase) set({ jobPhase: phase });
  }

  async function pollStatus() {
    if (guards.pollInFlight || guards.reconnectInFlight) return;
    guards.pollInFlight = true;
    guards.tickSerial += 1;
    let refreshAfter = false;
    try {
      const heldWorker = identityWorkerId(store.state.identity);
      let working = store.state.identity;
      let provisional = 'unpaired';
      let code = '';
      let expiry = '';
      let mayClaim = false;
      let claimed = false;
      let fqual = '';

      const identity = await ask('identity_public');
      if (identity.ok) {
        set({ identity: identity.value });
        working = identity.value;
      }

      const pairing = await ask('pair_tick_native');
      if (pairing.ok) {
        const r = asObject(pairing.value);
        code = readText(r.pairing_code);
        expiry = readText(r.expires_at);
        const display = readText(r.account_display);
        const displayStatus = readText(r.account_display_status);
        if (display) set({ accountDisplay: display });
        if (displayStatus) set({ accountDisplayStatus: displayStatus });
        const workerId = readText(r.worker_id);
        if (workerId) {
          working = { paired: true, worker_id: workerId };
          set({ identity: working });
        }
        if (r.status === 'pending') provisional = 'pairing_pending';
        else if (r.status === 'paired' && workerId) provisional = 'paired_unqualified';
        else if (r.status === 'pairing_expired') provisional = 'pairing_expired';
        else if (r.status === 'pairing_offline') provisional = 'pairing_offline';
        else if (r.status === 'pairing_failed') {
          set({ pairingUi: 'failed', pairingError: readText(r.reason) || readText(r.error) || 'setup failed' });
        }
      }

      const tick = await ask('worker_tick_native');
      guards.tickSerial += 1;
      const t = asObject(tick.value);
      const tickOk = tick.ok && readFlag(t.ok);
      const tickStatus = tick.ok ? readText(t.status) : '';
      if (tick.ok) {
        const candidate = readText(t.onboarding_status) || tickStatus;
        if (isKnownOnboardingStatus(candidate)) {
          const keepPending = provisional === 'pairing_pending'
            && (candidate === 'unpaired' || candidate === 're_pair_required' || candidate === 'credential_revoked');
          if (!keepPending) provisional = candidate;
        } else if (t.status === 'unpaired') {
          provisional = code ? 'pairing_pending' : 'unpaired';
        }
        mayClaim = readFlag(t.may_claim);
        claimed = hasValue(t.job);
        fqual = readText(t.fqual_ref);
        const phase = readText(t.job_phase, 'idle');
        // A tick that ended on a stopping fault of its own (a held state lock) names
        // it as its status only.
        const fault = readText(t.credential_error) || (STOPPING_FAULT_CODES.includes(tickStatus) ? tickStatus : '');
        const changes = { jobPhase: phase, credentialError: fault };
        if (phase === 'failed') {
          const detail = readText(asObject(t.result).reason).trim();
          if (detail) changes.jobFailDetail = detail;
        } else if (phase === 'completed' || phase === 'waiting' || phase === 'idle') {
          changes.jobFailDetail = '';
        }
        set(changes);
      }

      const deps = await ask('dependency_preflight_native');
      if (deps.ok) applyDependencyReport(deps.value);

      const report = store.state.dependencyReport;
      if (provisional === 'paired_unqualified' && !report.ok) {
        provisional = report.restart_required ? 'restart_required' : 'blocked_dependency';
      }

      const paired = identityPaired(working);
      // An identity that ended (removed, or replaced by a pairing made outside this
      // window) takes its qualification and benchmark result with it.
      const identityEnded = heldWorker !== '' && identityWorkerId(working) !== heldWorker;
      if (identityEnded) set(WITHOUT_BENCHMARK);
      const offline = provisional === 'pairing_offline'
        || (paired && !tick.ok)
        || (!paired && !pairing.ok)
        || (paired && tick.ok && !tickOk && tickStatus === 'claim_http');
      if (offline) mayClaim = false;

      const lastPoll = clock.now();
      setPoll((p) => ({
        onboardingStatus: provisional,
        mayClaim,
        offline,
        pairingCode: code || p.pairingCode,
        pairingExpiresAt: expiry || p.pairingExpiresAt,
        fqual: fqual || (identityEnded ? '' : p.fqual),
        lastPoll,
      }));

      if (paired && provisional !== 're_pair_required' && provisional !== 'credential_revoked') {
        set({ pairingUi: 'connected', pairingError: '' });
      } else if (provisional === 'pairing_pending') {
        set({ pairingUi: 'waiting' });
      } else if (provisional === 're_pair_required' || provisional === 'credential_revoked') {
        set((s) => ({
          pairingUi: ['connecting', 'waiting', 'failed'].includes(s.pairingUi) ? s.pairingUi : 'idle',
        }));
      }

      if (tickOk) appendLog('worker poll ok');
      if (claimed) appendLog('work claimed');

      // A job's receipt and earnings, and a changed status (a GPU gone, a PC back
      // online), show through the static refresh.
      const last = guards.lastPolled;
      guards.lastPolled = { onboardingStatus: provisional, offline };
      refreshAfter = claimed
        || (last !== null && (last.onboardingStatus !== provisional || last.offline !== offline));
    } finally {
      guards.pollInFlight = false;
    }
    if (refreshAfter) refreshStaticInfo();
  }

  async function refreshStaticInfo() {
    const gpu = await ask('gpu_public');
    if (gpu.ok) set({ gpuInfo: normalizeGpuInfo(gpu.value) });

    const gpus = await ask('gpus_public');
    set({ gpuList: gpus.ok ? gpuListFrom(gpus.value) : [] });

    const connect = await ask('connect_gpu_public');
    if (connect.ok) {
      const view = normalizeConnectGpuView(connect.value);
      set({ connectView: view, available: view.available });
    } else {
      const availability = await ask('availability_public');
      set({ available: availability.ok && readFlag(asObject(availability.value).available) });
    }

    const deps = await ask('dependency_preflight_native');
    if (deps.ok) applyDependencyReport(deps.value);
    else set({ dependencyReport: DEFAULT_DEPENDENCY_REPORT });

    const account = await ask('account_display_public_cmd');
    const a = asObject(account.value);
    set(account.ok
      ? { accountDisplay: readText(a.display), accountDisplayStatus: readText(a.status, DISPLAY_UNAVAILABLE) }
      : { accountDisplay: '', accountDisplayStatus: DISPLAY_UNAVAILABLE });

    const update = await ask('update_status_native');
    set({ updateStatus: update.ok ? shownUpdateStatus(update.value, APP_VERSION) : DEFAULT_UPDATE_STATUS });
  }

  // The first reads after start-up: the refresh first, then the poll.
  function startup() {
    return [refreshStaticInfo(), pollStatus()];
  }

  // Each poll interval: a poll, or while one still runs, a live job read.
  function onTimer() {
    if (guards.pollInFlight) readLiveJob();
    else pollStatus();
  }

  return {
    applyDependencyReport,
    applyPairingReply,
    readLiveJob,
    pollStatus,
    refreshStaticInfo,
    startup,
    onTimer,
  };
}
