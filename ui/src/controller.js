// The page's controller: the state and its timers (controller_state.js), the
// status poll with its apply functions (controller_poll.js) and the owner's
// actions (controller_actions.js), composed into the one object the page uses.
// Everything reaches the node through `invoke`; nothing here touches the document.
import { createStore } from './controller_state.js';
import { createPoll } from './controller_poll.js';
import { createActions } from './controller_actions.js';

export function createController({ invoke, windowCommand, clock, timeOfDay, clipboard, measureMain }) {
  const store = createStore({ invoke, windowCommand, clock, timeOfDay, measureMain });
  const poll = createPoll(store);
  const actions = createActions(store, poll, clipboard);
  return {
    getState: () => store.state,
    getPage: () => store.page,
    subscribe: store.subscribe,
    subscribeRuntimeLine: store.subscribeRuntimeLine,
    start: () => store.start({ first: poll.startup, onTimer: poll.onTimer }),
    stop: store.stop,
    pollStatus: poll.pollStatus,
    refreshStaticInfo: poll.refreshStaticInfo,
    readRuntimeSetup: actions.readRuntimeSetup,
    fitWindowHeight: store.fitWindowHeight,
    appendLog: store.appendLog,
    logLineText: store.logLineText,
    lastPollText: store.lastPollText,
    removeThisPc: actions.removeThisPc,
    switchAccount: actions.switchAccount,
    connectAccount: actions.connectAccount,
    requestNewCode: actions.requestNewCode,
    setAvailability: actions.setAvailability,
    runUpdateAction: actions.runUpdateAction,
    runPrepare: actions.runPrepare,
    runBenchmark: actions.runBenchmark,
    copyText: actions.copyText,
    dispatchPrimary: actions.dispatchPrimary,
    refreshNow: actions.refreshNow,
    toggleSettings: actions.toggleSettings,
    toggleDetails: actions.toggleDetails,
    toggleLogs: actions.toggleLogs,
    toggleUpdateDetails: actions.toggleUpdateDetails,
  };
}
