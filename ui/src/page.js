// Everything the page shows, derived from the held state in one pass.
import { identityPaired, identityWorkerId, shownUpdateStatus } from './normalize.js';
import { isJobRunningPhase, versionDriverLine } from './hints.js';
import {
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

export function derivePage(state, uiVersion) {
  const inputs = deriveViewInputs(state, uiVersion);
  const view = deriveView(inputs);
  const shownUpdate = shownUpdateStatus(state.updateStatus, uiVersion);
  const boardInputs = deriveConnectBoardInputs(state, inputs, view);
  const board = deriveConnectBoard(boardInputs);
  const gpuCards = deriveGpuBoard(deriveGpuBoardInputs(state, inputs, board));
  const earnings = summarizeEarnings([]);
  return {
    inputs,
    view,
    shownUpdate,
    board,
    boardInputs,
    gpuCards,
    earningsLine: earningsLineText(earnings, board),
    tone: statusTone(board.status),
    updateStripShown: updateStripShown(shownUpdate, view.kind),
    refusalLine: availabilityRefusalLine(view.kind, state.availabilityError),
    errorLine: view.kind === 'offline' ? '' : errorLineText(view.errorWhat, view.errorNext),
    jobLine: jobLine(view.kind, state.jobStartedMs, state.nowMs),
    benchLine: benchmarkLine(view.kind, inputs.blenderQualified, state.benchSummary),
    versionLine: versionDriverLine(uiVersion, state.gpuInfo.driver),
    viewButton: viewButton(view.primary, state, inputs, shownUpdate),
    paired: identityPaired(state.identity),
    workerId: identityWorkerId(state.identity),
    jobRunning: isJobRunningPhase(state.jobPhase),
  };
}
