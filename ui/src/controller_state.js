// The controller's state and its timers: the held state and derived page, their
// listeners, the log, the command channel, the window fit and the poll timer.
// Named for the state it holds; the poll and the actions only change it through here.
import {
  DEFAULT_DEPENDENCY_REPORT,
  DEFAULT_IDENTITY,
  DEFAULT_UPDATE_STATUS,
  EMPTY_GPU_INFO,
  asObject,
} from './normalize.js';
import { isJobRunningPhase } from './hints.js';
import { derivePage } from './page.js';
import { APP_VERSION } from './version.js';

export const POLL_INTERVAL_MS = 15000;
export const FIT_DELAY_MS = 30;
export const LOG_LIMIT = 18;
export const MIN_FIT_HEIGHT = 180;
export const MAX_FIT_HEIGHT = 720;

export const DISPLAY_UNAVAILABLE = 'ACCOUNT_OWNER_DISPLAY_UNAVAILABLE';

// What a new identity, a removal or a switch forgets with the old qualification:
// the last benchmark's result, failed or not.
export const WITHOUT_BENCHMARK = Object.freeze({ benchReason: '', benchSummary: null });

export const INITIAL_POLL_STATE = Object.freeze({
  onboardingStatus: 'unpaired',
  mayClaim: false,
  offline: false,
  pairingCode: '',
  pairingExpiresAt: '',
  fqual: '',
  lastPoll: '-', // '-' until a poll ends, then the time it ended (ms)
});

export function initialState(nowMs) {
  return {
    identity: DEFAULT_IDENTITY,
    gpuInfo: EMPTY_GPU_INFO,
    gpuList: [],
    connectView: null,
    dependencyReport: DEFAULT_DEPENDENCY_REPORT,
    runtimeSetup: {},
    updateStatus: DEFAULT_UPDATE_STATUS,
    pollState: INITIAL_POLL_STATE,
    benchSummary: null,
    logLines: [],
    available: false,
    explicitPause: false,
    accountDisplay: '',
    accountDisplayStatus: DISPLAY_UNAVAILABLE,
    pairingUi: 'idle',
    pairingError: '',
    reconnecting: false,
    accountBusy: false,
    accountError: '',
    testing: false,
    benchReason: '',
    preparing: false,
    pythonSetupError: '',
    blenderSetupError: '',
    availabilityError: '',
    availabilityBusy: false,
    updateBusy: false,
    jobPhase: 'idle',
    jobFailDetail: '',
    credentialError: '',
    jobStartedMs: 0,
    nowMs,
    statusSettled: false,
    detailsOpen: false,
    settingsOpen: false,
    logsOpen: false,
    updateDetailsOpen: false,
  };
}

export function hasValue(value) {
  return value !== undefined && value !== null;
}

// The values whose change makes the window fit its height again.
function fitSignature(state, page) {
  return [
    page.view.kind,
    state.detailsOpen,
    state.settingsOpen,
    state.testing,
    page.viewButton ? page.viewButton.label : '',
    state.benchSummary,
    page.view.pairingCode,
    isJobRunningPhase(state.jobPhase),
    page.view.errorWhat,
    page.updateStripShown,
    page.versionLine,
    state.statusSettled,
  ];
}

function sameSignature(a, b) {
  return a !== null && a.length === b.length && a.every((value, index) => Object.is(value, b[index]));
}

// Replies and the values derived from them (records, lists, texts, numbers,
// flags), compared by value.
function sameData(a, b) {
  if (Object.is(a, b)) return true;
  if (a === null || b === null || typeof a !== 'object' || typeof b !== 'object') return false;
  if (Array.isArray(a) !== Array.isArray(b)) return false;
  const keys = Object.keys(a);
  return keys.length === Object.keys(b).length
    && keys.every((key) => Object.prototype.hasOwnProperty.call(b, key) && sameData(a[key], b[key]));
}

// The fields of a derived page that a runtime-setup read may move on its own.
const RUNTIME_LINE_FIELDS = Object.freeze({ view: ['progress'], inputs: ['preparePhrase', 'preparePercent'] });

// True when two pages differ at most in the runtime-setup line.
function sameBesidesRuntimeLine(a, b) {
  return Object.keys(a).every((key) => {
    const skipped = RUNTIME_LINE_FIELDS[key];
    if (!skipped) return sameData(a[key], b[key]);
    return Object.keys(a[key]).every((field) => skipped.includes(field) || sameData(a[key][field], b[key][field]));
  });
}

export function createStore({ invoke, windowCommand, clock, timeOfDay, measureMain }) {
  let state = initialState(clock.now());
  const listeners = new Set();
  // Told when only the runtime-setup line changed; the other listeners are not.
  const runtimeLineListeners = new Set();
  // The in-flight marks the poll and the actions share.
  const guards = {
    pollInFlight: false,
    // Counts polls and their tick replies: a live job read sent before either is stale.
    tickSerial: 0,
    lastPolled: null, // the onboarding status and offline flag the last poll ended with
    reconnectInFlight: false,
    availabilityInFlight: false,
  };
  let lastFittedHeight = 0;
  let pollTimer = null;
  let fitTimer = null;
  let lastSignature = null;
  let page = derivePage(state, APP_VERSION);

  function call(cmd, args) {
    try {
      return Promise.resolve(args === undefined ? invoke(cmd) : invoke(cmd, args));
    } catch (error) {
      return Promise.reject(error);
    }
  }

  // A command's outcome as a value, so that only the command's own failure is
  // absorbed and nothing the reply does to the state is hidden.
  async function ask(cmd, args) {
    try {
      return { ok: true, value: await call(cmd, args) };
    } catch (error) {
      return { ok: false, error };
    }
  }

  function scheduleFit() {
    if (fitTimer !== null) clock.clearTimeout(fitTimer);
    fitTimer = clock.setTimeout(() => {
      fitTimer = null;
      fitWindowHeight();
    }, FIT_DELAY_MS);
  }

  function commit(next, derived = derivePage(next, APP_VERSION)) {
    state = next;
    page = derived;
    const signature = fitSignature(state, page);
    if (lastSignature !== null && !sameSignature(lastSignature, signature)) scheduleFit();
    lastSignature = signature;
    for (const listener of listeners) listener(state);
  }

  function set(patch) {
    const changes = typeof patch === 'function' ? patch(state) : patch;
    const next = { ...state, ...changes };
    if (hasValue(changes.jobPhase)) {
      if (isJobRunningPhase(next.jobPhase)) {
        if (next.jobStartedMs === 0) next.jobStartedMs = clock.now();
      } else {
        next.jobStartedMs = 0;
      }
    }
    commit(next);
  }

  function setPoll(changes) {
    set((s) => ({ pollState: { ...s.pollState, ...(typeof changes === 'function' ? changes(s.pollState) : changes) } }));
  }

  // Holds a runtime-setup progress that was read.
  function setRuntimeSetup(progress) {
    // Most reads repeat the last answer; those change nothing.
    if (JSON.stringify(progress) === JSON.stringify(state.runtimeSetup)) return;
    const next = { ...state, runtimeSetup: progress };
    const nextPage = derivePage(next, APP_VERSION);
    if (!sameBesidesRuntimeLine(page, nextPage)) {
      commit(next, nextPage);
      return;
    }
    // Only the progress line can differ: the rest of the page stays as drawn (the
    // page reads the runtime setup only through the derived page).
    const lineChanged = nextPage.view.progress !== page.view.progress;
    state = next;
    page = nextPage;
    if (lineChanged) for (const listener of runtimeLineListeners) listener();
  }

  function appendLog(message) {
    const entry = { at: clock.now(), message: String(message) };
    set((s) => ({ logLines: [entry, ...s.logLines].slice(0, LOG_LIMIT) }));
  }

  // Times of day are formatted only when shown: the first use of the locale's
  // time format is slow and must not hold up the first view.
  const timeTexts = new Map();
  function timeText(ms) {
    if (!timeTexts.has(ms)) {
      if (timeTexts.size > 4 * LOG_LIMIT) timeTexts.clear();
      timeTexts.set(ms, timeOfDay(ms));
    }
    return timeTexts.get(ms);
  }

  function logLineText(entry) {
    return `${timeText(entry.at)}  ${entry.message}`;
  }

  function lastPollText() {
    const at = state.pollState.lastPoll;
    return at === '-' ? '-' : timeText(at);
  }

  async function fitWindowHeight() {
    let measured;
    try {
      measured = measureMain();
    } catch {
      return;
    }
    if (typeof measured !== 'number' || !Number.isFinite(measured)) return;
    const wanted = Math.min(MAX_FIT_HEIGHT, Math.max(MIN_FIT_HEIGHT, Math.ceil(measured)));
    if (Math.abs(wanted - lastFittedHeight) < 2) return;
    lastFittedHeight = wanted;
    try {
      const inner = asObject(await windowCommand('plugin:window|inner_size', {}));
      const scale = await windowCommand('plugin:window|scale_factor', {});
      const innerWidth = typeof inner.width === 'number' ? inner.width : Number.NaN;
      if (typeof scale !== 'number' || !Number.isFinite(scale) || scale <= 0) return;
      if (!Number.isFinite(innerWidth)) return;
      const width = Math.round(innerWidth / scale);
      await windowCommand('plugin:window|set_size', { width, height: wanted });
    } catch {
      // The shell keeps the size it has.
    }
  }

  // Runs once, after the page's first render: `first` starts the reads the
  // status settles on, `onTimer` runs every poll interval.
  function start({ first, onTimer }) {
    lastSignature = fitSignature(state, page);
    scheduleFit();
    const settled = Promise.allSettled(first()).then(() => {
      set({ statusSettled: true });
    });
    pollTimer = clock.setInterval(() => {
      set({ nowMs: clock.now() });
      onTimer();
    }, POLL_INTERVAL_MS);
    return settled;
  }

  function stop() {
    if (pollTimer !== null) clock.clearInterval(pollTimer);
    if (fitTimer !== null) clock.clearTimeout(fitTimer);
    pollTimer = null;
    fitTimer = null;
  }

  return {
    get state() {
      return state;
    },
    get page() {
      return page;
    },
    clock,
    guards,
    ask,
    set,
    setPoll,
    setRuntimeSetup,
    appendLog,
    logLineText,
    lastPollText,
    fitWindowHeight,
    subscribe(listener) {
      listeners.add(listener);
      return () => listeners.delete(listener);
    },
    subscribeRuntimeLine(listener) {
      runtimeLineListeners.add(listener);
      return () => runtimeLineListeners.delete(listener);
    },
    start,
    stop,
  };
}
