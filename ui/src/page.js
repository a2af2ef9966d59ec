// Everything the page shows, derived from the held state in one pass.
import { identityPaired, identityWorkerId, shownUpdateStatus } from './normalize.js';
import { isJobRunningPhase, versionDriverLine } from './hints.js';
import {
  QUIET_VIEW_KINDS,
  availabilityRefusalLine,
  benchmarkLine,
  deriveConnectBoardInputs,
  deriveGpuBoardInputs,
  deriveView,
  deriveViewInputs,
  errorLineText,
  jobLine,
  statusTone,
  updateStripShown,
  viewButton,
} from './view.js';
import { deriveConnectBoard, deriveGpuBoard, earningsLineText, summarizeEarnings } from './boards.js';

// The lines of the page that may repeat one another, each kept only where it first
// stands, in this order: the next line, the error line, the refusal line, the view's
// body, then each card's failure and next step. A sentence stands once on the page.
function shownOnce(board, view, errorLine, refusalLine, cards) {
  const seen = new Set([board.next.trim()]);
  const once = (text, key = text) => {
    const k = key.trim();
    if (!k || seen.has(k)) return '';
    seen.add(k);
    return text;
  };
  const error = view.kind === 'offline' ? '' : once(errorLine, view.errorWhat);
  const refusal = once(refusalLine);
  const body = QUIET_VIEW_KINDS.includes(view.kind) ? '' : once(view.body);
  const shownCards = cards.map((card) => ({ ...card, failure: once(card.failure), next: once(card.next) }));
  return { error, refusal, body, cards: shownCards };
}

export function derivePage(state, uiVersion) {
  const inputs = deriveViewInputs(state, uiVersion);
  const view = deriveView(inputs);
  const shownUpdate = shownUpdateStatus(state.updateStatus, uiVersion);
  const boardInputs = deriveConnectBoardInputs(state, inputs, view);
  const board = deriveConnectBoard(boardInputs);
  const lines = shownOnce(
    board,
    view,
    errorLineText(view.errorWhat, view.errorNext),
    availabilityRefusalLine(view.kind, state.availabilityError),
    deriveGpuBoard(deriveGpuBoardInputs(state, inputs, board)),
  );
  const earnings = summarizeEarnings([]);
  return {
    inputs,
    view,
    shownUpdate,
    board,
    boardInputs,
    gpuCards: lines.cards,
    earningsLine: earningsLineText(earnings, board),
    tone: statusTone(board.status),
    updateStripShown: updateStripShown(shownUpdate, view.kind),
    refusalLine: lines.refusal,
    errorLine: lines.error,
    bodyLine: lines.body,
    jobLine: jobLine(view.kind, state.jobStartedMs, state.nowMs),
    benchLine: benchmarkLine(view.kind, inputs.blenderQualified, state.benchSummary),
    versionLine: versionDriverLine(uiVersion, state.gpuInfo.driver),
    viewButton: viewButton(view.primary, state, inputs, shownUpdate),
    paired: identityPaired(state.identity),
    workerId: identityWorkerId(state.identity),
    jobRunning: isJobRunningPhase(state.jobPhase),
  };
}
