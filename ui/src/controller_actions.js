// The owner's actions: the account, pairing, availability, update, prepare and
// benchmark commands, copying, the primary dispatch and the drawer toggles.
// Named for the owner's actions; they reach the node through the store and the poll.
import {
  DEFAULT_IDENTITY,
  asObject,
  isKnownOnboardingStatus,
  isUpdateState,
  isUpdateStepRunning,
  readFlag,
  readRuntimeProgress,
  readText,
  shownUpdateStatus,
} from './normalize.js';
import { refusalSentence, summarizeBenchmark } from './hints.js';
import { APP_VERSION } from './version.js';
import { DISPLAY_UNAVAILABLE, WITHOUT_BENCHMARK, hasValue } from './controller_state.js';

export const RUNTIME_READ_INTERVAL_MS = 400;

// The text of a failed command: its message, else the failure as text.
export function failureText(error, fallback) {
  let text = '';
  if (error !== null && typeof error === 'object' && typeof error.message === 'string' && error.message !== '') {
    text = error.message;
  } else if (error !== undefined && error !== null) {
    text = String(error);
  }
  return text || fallback;
}

// The held connect view without the last job: clearing this PC's identity on the
// node removes the job's record with it.
function withoutLastJob(connectView) {
  if (connectView === null) return null;
  return { ...connectView, last_job_id: '', receipt_id: '', receipt_verified: false, usd_earned: '' };
}

const REMOVE_FAILED = 'Could not remove this PC.';

export function createActions(store, poll, clipboard) {
  const { guards, ask, set, setPoll, appendLog, clock } = store;
  const { applyDependencyReport, applyPairingReply, readLiveJob, pollStatus, refreshStaticInfo } = poll;

  async function readRuntimeSetup() {
    const r = await ask('runtime_setup_status_native');
    if (!r.ok) return;
    store.setRuntimeSetup(r.value === null ? {} : r.value);
  }

  async function removeThisPc() {
    if (store.state.accountBusy) return;
    set({ accountBusy: true, accountError: '' });
    try {
      appendLog('remove this pc');
      const reply = await ask('remove_this_pc_native');
      const r = asObject(reply.value);
      if (!reply.ok) {
        set({ accountError: refusalSentence(failureText(reply.error, ''), REMOVE_FAILED) });
        appendLog('remove failed');
      } else if (r.status === 'remove_pending_remote_revoke') {
        set({ available: false });
        setPoll({ onboardingStatus: 'remove_pending_remote_revoke', mayClaim: false });
        appendLog('quibb could not disconnect yet');
      } else if (r.ok === false) {
        set({ accountError: refusalSentence(readText(r.reason) || readText(r.error), REMOVE_FAILED) });
        appendLog('remove failed');
      } else {
        set((s) => ({
          identity: DEFAULT_IDENTITY,
          available: false,
          accountDisplay: '',
          accountDisplayStatus: DISPLAY_UNAVAILABLE,
          connectView: withoutLastJob(s.connectView),
          ...WITHOUT_BENCHMARK,
        }));
        setPoll({
          pairingCode: '', pairingExpiresAt: '', fqual: '', onboardingStatus: 'unpaired', mayClaim: false, offline: false,
        });
        appendLog('this pc removed');
        await pollStatus();
      }
    } finally {
      set({ accountBusy: false });
      refreshStaticInfo();
    }
  }

  async function switchAccount() {
    if (store.state.accountBusy) return;
    set({ accountBusy: true, accountError: '' });
    try {
      appendLog('switch quibb account');
      const reply = await ask('switch_account_native');
      if (reply.ok) {
        set((s) => ({
          identity: DEFAULT_IDENTITY,
          available: false,
          accountDisplay: '',
          connectView: withoutLastJob(s.connectView),
          ...WITHOUT_BENCHMARK,
        }));
        setPoll({ fqual: '', onboardingStatus: 'pairing_pending', mayClaim: false });
        appendLog('switching account');
        await pollStatus();
      } else {
        const text = failureText(reply.error, '');
        if (text.includes('switch_blocked_old_identity_live')) {
          setPoll({ onboardingStatus: 'remove_pending_remote_revoke', mayClaim: false });
          appendLog('switch blocked \u2014 disconnect this pc first');
          set({ accountError: 'Disconnect this PC first, then switch QUIBB account.' });
        } else {
          set({ accountError: refusalSentence(text, 'Could not switch QUIBB account.') });
          appendLog('switch failed');
        }
      }
    } finally {
      set({ accountBusy: false });
      refreshStaticInfo();
    }
  }

  async function connectAccount() {
    if (store.state.accountBusy || store.state.reconnecting) return;
    guards.reconnectInFlight = true;
    try {
      set({ reconnecting: true, accountBusy: true, pairingUi: 'connecting', pairingError: '' });
      appendLog('reconnect');
      const reply = await ask('reconnect_pairing_native');
      if (reply.ok) {
        // A pairing that went through or waits for approval is a new identity's:
        // the qualification held for the old one goes, as on a switch.
        if (applyPairingReply(reply.value)) {
          setPoll({ fqual: '' });
          set(WITHOUT_BENCHMARK);
        }
        guards.reconnectInFlight = false;
        await pollStatus();
      } else {
        set({ pairingUi: 'failed', pairingError: failureText(reply.error, 'setup failed') });
        appendLog('reconnect failed');
      }
    } finally {
      guards.reconnectInFlight = false;
      set({ reconnecting: false, accountBusy: false });
      refreshStaticInfo();
    }
  }

  async function requestNewCode() {
    if (store.state.accountBusy) return;
    set({ accountBusy: true });
    try {
      appendLog('new pairing code');
      const reply = await ask('new_pairing_code_native');
      if (reply.ok) {
        const r = asObject(reply.value);
        const offline = r.status === 'pairing_offline';
        const expires = hasValue(r.expires_at) ? readText(r.expires_at) : null;
        setPoll((p) => ({
          pairingCode: readText(r.pairing_code),
          pairingExpiresAt: expires === null ? p.pairingExpiresAt : expires,
          onboardingStatus: offline ? 'pairing_offline' : 'pairing_pending',
          offline,
        }));
        await pollStatus();
      } else {
        set({ pairingUi: 'failed', pairingError: failureText(reply.error, 'Could not get a new code.') });
        appendLog('new code failed');
      }
    } finally {
      set({ accountBusy: false });
    }
  }

  async function setAvailability(on) {
    if (guards.availabilityInFlight) return;
    const wanted = on === true;
    guards.availabilityInFlight = true;
    try {
      set({ availabilityBusy: true, availabilityError: '' });
      appendLog(wanted ? 'turning on' : 'pausing');
      const reply = await ask('availability_set', { available: wanted });
      if (reply.ok) {
        const r = asObject(reply.value);
        const changes = { available: readFlag(r.available) };
        if (r.ok !== false) changes.explicitPause = !wanted;
        set(changes);
        if (r.ok === false) {
          const text = readText(r.repair_error_detail) || readText(r.reason) || 'availability update failed';
          set({ availabilityError: text.trim() });
          appendLog('availability update failed');
        } else {
          appendLog(wanted ? 'availability on' : 'availability off');
        }
      } else {
        set({ availabilityError: failureText(reply.error, 'availability update failed') });
        appendLog('availability update failed');
      }
    } finally {
      guards.availabilityInFlight = false;
      set({ availabilityBusy: false });
    }
  }

  function updateCommandFor(ui) {
    if (ui === 'ready_to_restart' || ui === 'restart_required') return 'update_apply_native';
    if (ui === 'update_available') return 'update_download_native';
    return 'update_check_native';
  }

  async function runUpdateAction() {
    const shown = shownUpdateStatus(store.state.updateStatus, APP_VERSION);
    if (store.state.updateBusy || isUpdateStepRunning(shown.ui)) return;
    set({ updateBusy: true });
    try {
      appendLog(shown.phrase);
      const reply = await ask(updateCommandFor(shown.ui));
      if (reply.ok) {
        const r = { ...asObject(reply.value) };
        const outcome = r.action;
        delete r.action;
        // A finished download answers with its outcome "ready" and, from some
        // versions of the node, a phrase but no state: it is ready to restart.
        if (!isUpdateState(r.ui) && outcome === 'ready') r.ui = 'ready_to_restart';
        set({ updateStatus: shownUpdateStatus(r, APP_VERSION) });
        if (hasValue(asObject(reply.value).error) && shownUpdateStatus(reply.value, APP_VERSION).ui === 'failed') {
          appendLog('update failed');
        }
      } else {
        const text = failureText(reply.error, '');
        if (text === 'UPDATE_DOWNGRADE_BLOCKED' || text === 'UPDATE_SAME_VERSION') {
          set({ updateStatus: shownUpdateStatus({ ui: 'up_to_date', error: text }, APP_VERSION) });
        } else {
          set((s) => ({
            updateStatus: shownUpdateStatus(
              { ...s.updateStatus, ui: 'failed', phrase: 'Update failed', action: 'Try again', error: text },
              APP_VERSION,
            ),
          }));
          appendLog('update failed');
        }
      }
    } finally {
      set({ updateBusy: false });
      refreshStaticInfo();
    }
  }

  async function runPrepare() {
    const { id } = store.state.dependencyReport.repair;
    if (!store.state.dependencyReport.repair.app_trigger || store.state.preparing) return;
    if (readRuntimeProgress(store.state.runtimeSetup).inProgress) return;
    let timer = null;
    try {
      const changes = { preparing: true };
      if (id === 'install_python3') changes.pythonSetupError = '';
      if (id === 'materialize_runtime') changes.blenderSetupError = '';
      set(changes);
      appendLog(`prepare ${id}`);
      if (id === 'materialize_runtime') {
        timer = clock.setInterval(() => {
          readRuntimeSetup();
        }, RUNTIME_READ_INTERVAL_MS);
      }
      const reply = await ask('dependency_repair_native', { action: id });
      if (reply.ok) {
        applyDependencyReport(reply.value);
        const r = asObject(reply.value);
        const detail = () => (readText(r.repair_error_detail) || readText(r.repair_error)).trim() || 'setup failed';
        if (id === 'install_python3' && readFlag(r.repair_failed)) {
          set({ pythonSetupError: detail() });
          appendLog('python setup failed');
        } else if (id === 'materialize_runtime' && readFlag(r.repair_failed)) {
          set({ blenderSetupError: detail() });
          appendLog('blender setup failed');
        } else {
          appendLog(readFlag(r.restart_required) ? 'restart required' : 'prepare updated');
        }
      } else {
        if (id === 'install_python3') set({ pythonSetupError: 'setup failed' });
        if (id === 'materialize_runtime') set({ blenderSetupError: 'setup failed' });
        appendLog('prepare failed');
      }
    } finally {
      if (timer !== null) clock.clearInterval(timer);
      await readRuntimeSetup();
      set({ preparing: false });
      await refreshStaticInfo();
    }
  }

  async function runBenchmark() {
    if (store.state.testing) return;
    const started = clock.now();
    try {
      set({ testing: true, benchReason: '', benchSummary: null });
      appendLog('quibb benchmark start');
      const reply = await ask('quibb_bench_v6_native');
      const elapsed = clock.now() - started;
      if (reply.ok) {
        const r = asObject(reply.value);
        const stage = readText(r.state) || readText(r.stage);
        const qualification = readText(r.qualification_id);
        set({ benchSummary: summarizeBenchmark(reply.value, elapsed) });
        if (qualification) {
          setPoll((p) => ({
            fqual: qualification,
            onboardingStatus: isKnownOnboardingStatus(r.onboarding_status) ? r.onboarding_status : p.onboardingStatus,
            offline: false,
          }));
        }
        if (r.ok === true) {
          appendLog(`quibb benchmark ${stage || 'ok'}`);
          set({ benchReason: r.capability_published === false ? readText(r.reason) : '' });
        } else {
          set({ benchReason: readText(r.reason) || 'Quibb Benchmark could not finish. Try again.' });
          appendLog('quibb benchmark failed');
        }
      } else {
        set({
          benchReason: failureText(reply.error, 'Quibb Benchmark could not finish. Try again.'),
          benchSummary: summarizeBenchmark({ ok: false }, elapsed),
        });
        appendLog('quibb benchmark failed');
      }
    } finally {
      set({ testing: false });
      refreshStaticInfo();
    }
  }

  async function copyText(text) {
    let written = true;
    try {
      await clipboard.writeText(readText(text));
    } catch {
      written = false;
    }
    appendLog(written ? 'copied' : 'copy failed');
  }

  async function dispatchPrimary(id) {
    if (id === 'pair' || id === 'reconnect') return connectAccount();
    if (id === 'new_code') return requestNewCode();
    if (id === 'retry_remove') return removeThisPc();
    if (id === 'prepare' || id === 'retry_prepare') return runPrepare();
    if (id === 'update') return runUpdateAction();
    await refreshStaticInfo();
    return pollStatus();
  }

  function refreshNow() {
    appendLog('capability refresh');
    const live = readLiveJob();
    const poll = pollStatus();
    const refresh = refreshStaticInfo();
    return Promise.all([live, poll, refresh]);
  }

  function toggleSettings() {
    set((s) => ({ settingsOpen: !s.settingsOpen, detailsOpen: false }));
  }

  function toggleDetails() {
    set((s) => ({ detailsOpen: !s.detailsOpen }));
  }

  function toggleLogs() {
    set((s) => ({ logsOpen: !s.logsOpen }));
  }

  function toggleUpdateDetails() {
    set((s) => ({ updateDetailsOpen: !s.updateDetailsOpen }));
  }

  return {
    readRuntimeSetup,
    removeThisPc,
    switchAccount,
    connectAccount,
    requestNewCode,
    setAvailability,
    runUpdateAction,
    runPrepare,
    runBenchmark,
    copyText,
    dispatchPrimary,
    refreshNow,
    toggleSettings,
    toggleDetails,
    toggleLogs,
    toggleUpdateDetails,
  };
}
