// The window's one page: a narrow column rendered from the controller's state.
import { useLayoutEffect, useReducer, useState } from 'preact/hooks';
import { isUpdateStepRunning, rowStateLabel } from './normalize.js';
import { APP_VERSION, DEFAULT_PUBLISHER } from './version.js';

const DASH = '\u2014';

function useControllerState(controller) {
  const [state, setState] = useState(controller.getState());
  // Start as soon as the first render is in the document.
  useLayoutEffect(() => {
    const unsubscribe = controller.subscribe(setState);
    controller.start();
    return () => {
      unsubscribe();
      controller.stop();
    };
  }, [controller]);
  return state;
}

function GearIcon() {
  return (
    <svg viewBox="0 0 16 16" width="16" height="16" aria-hidden="true" focusable="false">
      <path
        fill-rule="evenodd"
        d="M6.9 1h2.2l.4 1.9 1.1.5 1.7-1 1.5 1.5-1 1.7.5 1.1 1.9.4v2.2l-1.9.4-.5 1.1 1 1.7-1.5 1.5-1.7-1-1.1.5-.4 1.9H6.9l-.4-1.9-1.1-.5-1.7 1-1.5-1.5 1-1.7-.5-1.1L.8 9.1V6.9l1.9-.4.5-1.1-1-1.7 1.5-1.5 1.7 1 1.1-.5zM8 5.6a2.4 2.4 0 1 0 0 4.8 2.4 2.4 0 0 0 0-4.8z"
      />
    </svg>
  );
}

function KvRow({ label, value, mono, copy, onCopy }) {
  const empty = value === '' || value === null || value === undefined;
  return (
    <div class="kv">
      <span class="kvLabel">{label}</span>
      <span class={mono && !empty ? 'kvValue mono' : 'kvValue'}>{empty ? DASH : value}</span>
      {copy && !empty ? (
        <button type="button" aria-label={`Copy ${label}`} onClick={() => onCopy(value)}>
          Copy
        </button>
      ) : (
        <span />
      )}
    </div>
  );
}

function FailureBlock({ kind, summary, text }) {
  return (
    <details class={`fine ${kind}`}>
      <summary>{summary}</summary>
      <p>{text}</p>
    </details>
  );
}

function UpdateStrip({ status, c, state }) {
  let line = status.phrase;
  if (status.available_version) line += ` \u00b7 ${status.available_version}`;
  if (status.mandatory) line += ' \u00b7 Required';
  return (
    <section class="updateStrip" aria-label="Update">
      <span>{line}</span>
      <button type="button" class="secondary" disabled={state.updateBusy || isUpdateStepRunning(status.ui)} onClick={c.runUpdateAction}>
        {status.action}
      </button>
    </section>
  );
}

function GpuCards({ cards }) {
  return (
    <ul class="gpuBoard" aria-label="GPUs on this PC">
      {cards.map((card) => (
        <li key={card.uuid || card.model}>
          <strong>{card.model}</strong>
          <span>{`${card.vram} \u00b7 ${card.workload}`}</span>
          <span>{`${card.qualification} \u00b7 ${card.expiry}`}</span>
          <span>{card.availability}</span>
          {card.failure ? <p class="cardFailure">{card.failure}</p> : null}
          <p>{card.next}</p>
        </li>
      ))}
    </ul>
  );
}

function Pill({ on, yes, no }) {
  return <span class={on ? 'pill on' : 'pill'}>{on ? yes : no}</span>;
}

function ConnectBoard({ page, state, c }) {
  const { board, paired, jobRunning } = page;
  const pendingRemove = state.pollState.onboardingStatus === 'remove_pending_remote_revoke';
  const showButtons = board.testEnabled || state.testing || jobRunning || paired;
  let activity = 'Idle';
  if (!state.statusSettled) activity = 'Checking';
  else if (jobRunning) activity = 'Working';
  return (
    <>
      {board.status !== 'Checking this PC\u2026' ? (
        <div class="stateStrip" role="group" aria-label="Standing">
          <Pill on={board.detected} yes="Detected" no="Not detected" />
          <Pill on={board.qualified} yes="Qualified" no="Not qualified" />
          <Pill on={board.online} yes="Online" no={state.pollState.offline ? 'Offline' : 'Not online'} />
          <Pill on={board.eligible} yes="Eligible" no="Not eligible" />
        </div>
      ) : null}
      <div class="connectGrid">
        <div class="connectRow">
          <span>Account</span>
          <span>{board.pairingStatus}</span>
        </div>
        <div class="connectRow">
          <span>Qualification</span>
          <span>{board.benchmarkStatus}</span>
        </div>
        <div class="connectRow">
          <span>Result</span>
          <span>{board.qualification}</span>
        </div>
        <div class="connectRow">
          <span>Availability</span>
          <span>
            <button
              type="button"
              role="switch"
              aria-checked={board.availabilityOn ? 'true' : 'false'}
              aria-label="Available for work"
              class={board.availabilityOn ? 'switch on' : 'switch'}
              disabled={!board.availabilityEnabled || state.availabilityBusy}
              onClick={() => c.setAvailability(!board.availabilityOn)}
            >
              {state.availabilityBusy ? '\u2026' : board.availabilityOn ? 'On' : 'Off'}
            </button>
          </span>
        </div>
        <div class="connectRow">
          <span>Activity</span>
          <span>{activity}</span>
        </div>
        {board.showLastJob ? (
          <div class="connectRow">
            <span>Last job</span>
            <span class="mono">{board.lastJob}</span>
          </div>
        ) : null}
        {board.showReceipt ? (
          <div class="connectRow">
            <span>Receipt</span>
            <span class="mono">{board.receipt}</span>
          </div>
        ) : null}
        {board.pairedNow && state.statusSettled ? (
          <div class="connectRow">
            <span>USD earned</span>
            <span>{board.showUsd ? board.usd : 'None recorded'}</span>
          </div>
        ) : null}
      </div>
      <p class="nextLine">{board.next}</p>
      {showButtons ? (
        <div class="actions">
          {board.testEnabled || state.testing ? (
            <button
              type="button"
              class={board.qualified ? 'secondary' : 'primary'}
              disabled={!board.testEnabled}
              onClick={c.runBenchmark}
            >
              {state.testing ? 'Testing' : board.testLabel}
            </button>
          ) : null}
          {jobRunning ? (
            <button type="button" class="secondary" onClick={() => c.setAvailability(false)}>
              Pause
            </button>
          ) : null}
          {paired ? (
            <button type="button" class="secondary" disabled={state.accountBusy} onClick={c.removeThisPc}>
              {pendingRemove ? 'Try again' : 'Remove this PC'}
            </button>
          ) : null}
        </div>
      ) : null}
    </>
  );
}

function BenchLine({ line, state, page, c }) {
  const time = line.timeLabel ? `${line.timeLabel} \u00b7 ` : '';
  if (line.plain) return <p class="benchLine">{`Last benchmark: ${time}${line.verdict}`}</p>;
  const disabled = state.testing || !page.inputs.pcReady || page.inputs.runtimeBusy;
  return (
    <div class="benchLine">
      <span>{`Benchmark: ${time}${line.verdict}`}</span>
      <button type="button" class="textLink" disabled={disabled} onClick={c.runBenchmark}>
        Run again
      </button>
      {line.resultUrl ? (
        <a class="textLink" href={line.resultUrl} target="_blank" rel="noopener noreferrer">
          View result
        </a>
      ) : null}
    </div>
  );
}

// The runtime-setup line: redrawn by itself while the 400 ms reads move only it.
function RuntimeLine({ c }) {
  const [, redraw] = useReducer((n) => n + 1, 0);
  useLayoutEffect(() => c.subscribeRuntimeLine(redraw), [c]);
  const text = c.getPage().view.progress;
  return text ? (
    <p class="meta" role="status">
      {text}
    </p>
  ) : null;
}

function MessageBlock({ page, state, c }) {
  const { view } = page;
  const kind = view.kind;
  let failure = '';
  if (kind === 'pairing_failed') failure = state.pairingError;
  if (kind === 'prepare_failed') failure = state.pythonSetupError || state.blenderSetupError;
  if (kind === 'benchmark_failed') failure = state.benchReason;
  const button = page.viewButton;
  const onButton = () => {
    if (button.id === 'pair' || button.id === 'reconnect') c.connectAccount();
    else c.dispatchPrimary(button.id);
  };
  return (
    <>
      {page.bodyLine ? <p class="meta bodyLine">{page.bodyLine}</p> : null}
      {(kind === 'offline' || kind === 'pairing_offline') && view.hint ? <p class="meta">{view.hint}</p> : null}
      {kind === 'job_running' ? <p class="meta">{page.jobLine}</p> : null}
      <RuntimeLine c={c} />
      {view.pairingCode ? (
        <div class="pairLine">
          <span>Code:</span>
          <strong class="mono pairCode">{view.pairingCode}</strong>
          {view.pairingExpires ? <span class="meta">{view.pairingExpires}</span> : null}
          <button type="button" class="secondary" onClick={() => c.copyText(view.pairingCode)}>
            Copy code
          </button>
        </div>
      ) : null}
      {page.errorLine ? <p class="errorLine">{page.errorLine}</p> : null}
      {kind === 'job_failed' && state.jobFailDetail ? (
        <FailureBlock kind="blenderSetupFailed" summary="Details" text={state.jobFailDetail} />
      ) : null}
      {failure ? <FailureBlock kind="pairingFailed" summary="Details" text={failure} /> : null}
      {page.refusalLine ? <p class="errorLine">{page.refusalLine}</p> : null}
      {button ? (
        <div class="actions">
          <button type="button" class="primary" disabled={button.disabled} onClick={onButton}>
            {button.label}
          </button>
        </div>
      ) : null}
      {page.benchLine ? <BenchLine line={page.benchLine} state={state} page={page} c={c} /> : null}
    </>
  );
}

const REMOVE_PENDING_LINE = "QUIBB couldn't disconnect this PC yet. Keep this PC paired until Try again succeeds.";

function AccountFailure({ state }) {
  return state.accountError ? (
    <FailureBlock kind="blenderSetupFailed" summary={`Account action failed ${DASH} Details`} text={state.accountError} />
  ) : null;
}

function DetailsDrawer({ page, state, c }) {
  const report = state.dependencyReport;
  const pendingRemove = state.pollState.onboardingStatus === 'remove_pending_remote_revoke';
  const lastPoll = state.pollState.lastPoll === '-' ? 'Not yet' : c.lastPollText();
  const prepareRows = [
    ['WSL', report.rows.wsl],
    ['Ubuntu', report.rows.ubuntu],
    ['Python', report.rows.python],
    ['GPU', report.rows.nvidia],
    ['Blender', report.rows.blender_runtime],
  ];
  return (
    <section class="drawer" aria-label="Details">
      <KvRow label="Worker ID" value={page.workerId} mono copy onCopy={c.copyText} />
      <KvRow label="Qualification ID" value={state.pollState.fqual} mono copy onCopy={c.copyText} />
      <KvRow label="Driver" value={state.gpuInfo.driver} />
      <KvRow label="Runtime" value={report.blender_runtime_phrase || report.rows.blender_runtime} />
      <div class="kv">
        <span class="kvLabel">Refresh</span>
        <span class="kvValue">{lastPoll}</span>
        <button type="button" onClick={c.refreshNow}>
          Refresh
        </button>
      </div>
      <KvRow label="Update channel" value={page.shownUpdate.channel === 'Production' ? 'Production' : 'Private'} />
      <KvRow label="App version" value={APP_VERSION} />
      <div class="depMini" role="group" aria-label="Prepare status">
        {prepareRows.map(([name, rowState]) => (
          <span key={name}>
            {`${name} `}
            <b class={rowState}>{rowStateLabel(rowState)}</b>
          </span>
        ))}
      </div>
      {state.pythonSetupError && report.rows.python !== 'ready' ? (
        <FailureBlock kind="pythonSetupFailed" summary={`Python setup failed ${DASH} Details`} text={state.pythonSetupError} />
      ) : null}
      {state.blenderSetupError && report.rows.blender_runtime !== 'ready' && !page.inputs.runtimeBusy ? (
        <FailureBlock kind="blenderSetupFailed" summary={`Blender setup failed ${DASH} Details`} text={state.blenderSetupError} />
      ) : null}
      {page.paired ? (
        <div class="actions">
          {page.jobRunning ? (
            <button type="button" class="secondary" onClick={() => c.setAvailability(false)}>
              Pause
            </button>
          ) : null}
          <button type="button" class="secondary" disabled={state.accountBusy} onClick={c.removeThisPc}>
            {pendingRemove ? 'Try again' : 'Remove this PC'}
          </button>
          <button type="button" class="secondary" disabled={state.accountBusy || pendingRemove} onClick={c.switchAccount}>
            Switch account
          </button>
        </div>
      ) : null}
      {pendingRemove ? <p class="errorLine">{REMOVE_PENDING_LINE}</p> : null}
      <AccountFailure state={state} />
      <button type="button" class="ghost" aria-expanded={state.logsOpen ? 'true' : 'false'} onClick={c.toggleLogs}>
        {state.logsOpen ? 'Hide logs' : 'Logs'}
      </button>
      {state.logsOpen ? (
        <div class="terminal" role="log">
          {state.logLines.map((entry, index) => (
            <div key={`${index}:${entry.at}`}>{c.logLineText(entry)}</div>
          ))}
        </div>
      ) : null}
    </section>
  );
}

function SettingsDrawer({ page, state, c }) {
  const status = page.shownUpdate;
  const details = status.details;
  const pendingRemove = state.pollState.onboardingStatus === 'remove_pending_remote_revoke';
  let account = 'Not connected';
  if (page.paired) {
    if (state.accountDisplay) account = `Connected as ${state.accountDisplay}`;
    else if (state.accountDisplayStatus === 'ACCOUNT_OWNER_DISPLAY_UNAVAILABLE') {
      account = `Connected ${DASH} account name not provided by QUIBB`;
    } else account = 'Connected';
  }
  let updateLine = status.phrase;
  if (status.available_version && status.ui !== 'up_to_date') updateLine += ` \u00b7 ${status.available_version}`;
  return (
    <section class="drawer" aria-label="Settings">
      <p class="meta accountLine">{account}</p>
      <div class="kv">
        <span class="kvLabel">Update</span>
        <span class="kvValue">{updateLine}</span>
        <button type="button" disabled={state.updateBusy || isUpdateStepRunning(status.ui)} onClick={c.runUpdateAction}>
          {status.action}
        </button>
      </div>
      {status.mandatory ? <p class="meta">This update is required.</p> : null}
      <button
        type="button"
        class="ghost"
        aria-expanded={state.updateDetailsOpen ? 'true' : 'false'}
        onClick={c.toggleUpdateDetails}
      >
        {state.updateDetailsOpen ? 'Hide update details' : 'Update details'}
      </button>
      {state.updateDetailsOpen ? (
        <>
          <KvRow label="Publisher" value={details.publisher || DEFAULT_PUBLISHER} />
          <KvRow label="Signature" value="Authenticode required" />
          <KvRow label="Architecture" value={details.architecture || 'x64'} />
          <KvRow label="SHA256" value={details.sha256 || ''} mono />
        </>
      ) : null}
      {status.ui === 'failed' && status.error ? <p class="errorLine">Update could not finish. Try again.</p> : null}
      <div class="actions">
        <button type="button" class="secondary" disabled={!page.paired || state.accountBusy} onClick={c.removeThisPc}>
          {pendingRemove ? 'Try again' : 'Remove this PC'}
        </button>
        <button type="button" class="secondary" disabled={state.accountBusy || pendingRemove} onClick={c.switchAccount}>
          Switch QUIBB account
        </button>
      </div>
      {pendingRemove ? <p class="errorLine">{REMOVE_PENDING_LINE}</p> : null}
      <AccountFailure state={state} />
      <p class="closeNote">Closing this window quits FrameHopper and stops work.</p>
    </section>
  );
}

export function App({ controller }) {
  const state = useControllerState(controller);
  const page = controller.getPage();
  const c = controller;
  return (
    <main class="app">
      {page.updateStripShown ? <UpdateStrip status={page.shownUpdate} c={c} state={state} /> : null}
      <header class="topline">
        <span class="brand">QUIBB FrameHopper</span>
        <button
          type="button"
          class="iconBtn"
          aria-label="Settings"
          aria-pressed={state.settingsOpen ? 'true' : 'false'}
          onClick={c.toggleSettings}
        >
          <GearIcon />
        </button>
      </header>
      <h1 class="gpuLine">{page.board.gpuLine}</h1>
      <GpuCards cards={page.gpuCards} />
      <p class="earningsLine">{page.earningsLine}</p>
      <p class={page.tone ? `statusLine ${page.tone}` : 'statusLine'} role="status">
        {page.board.status}
      </p>
      <p class="compactMeta">{page.versionLine}</p>
      {!state.settingsOpen ? (
        <section class="home" aria-label="Connect this GPU">
          <p class="purpose">Connect this GPU to a QUIBB account, qualify it, then turn availability on for work.</p>
          <ConnectBoard page={page} state={state} c={c} />
          <MessageBlock page={page} state={state} c={c} />
          <button
            type="button"
            class="ghost"
            aria-expanded={state.detailsOpen ? 'true' : 'false'}
            onClick={c.toggleDetails}
          >
            {`Details ${state.detailsOpen ? '\u25b4' : '\u25be'}`}
          </button>
        </section>
      ) : null}
      {state.detailsOpen && !state.settingsOpen ? <DetailsDrawer page={page} state={state} c={c} /> : null}
      {state.settingsOpen ? <SettingsDrawer page={page} state={state} c={c} /> : null}
    </main>
  );
}
