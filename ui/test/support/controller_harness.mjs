// A controller wired to scripted commands, a fake clock, a recording clipboard
// and a main element of adjustable height.
import './globals.mjs';
import FakeTimers from '@sinonjs/fake-timers';
import { createController } from '../../src/controller.js';
import { createScriptedBridge } from './scripted_bridge.mjs';

export const START_MS = Date.UTC(2026, 0, 1, 12, 0, 0);

export const timeOfDay = (ms) => `T+${(ms - START_MS) / 1000}`;

// Replies of a paired, prepared and qualified node with availability off.
export const QUALIFIED_NODE = Object.freeze({
  identity_public: { paired: true, worker_id: 'wrk-1' },
  pair_tick_native: { status: 'paired', worker_id: 'wrk-1' },
  worker_tick_native: { ok: true, status: 'qualified_unavailable', onboarding_status: 'qualified_unavailable', may_claim: false, job_phase: 'idle', fqual_ref: 'fq-1' },
  dependency_preflight_native: {
    ok: true,
    rows: { wsl: 'ready', ubuntu: 'ready', python: 'ready', nvidia: 'ready', blender_runtime: 'ready' },
    repair: { id: 'ready', label: 'Ready', app_trigger: false },
  },
  gpu_public: { gpu_uuid: 'GPU-1', model: 'NVIDIA GeForce RTX 4090', vram: '24 GB', driver: '551.86' },
  gpus_public: { gpus: [{ uuid: 'GPU-1', model: 'NVIDIA GeForce RTX 4090', vram: '24 GB', driver: '551.86' }] },
  connect_gpu_public: { gpu_model: 'NVIDIA GeForce RTX 4090', vram: '24 GB', qualification_match: true, available: false },
  account_display_public_cmd: { display: 'Ada Owner', status: 'ACCOUNT_OWNER_DISPLAY_OK' },
  update_status_native: { ui: 'up_to_date' },
});

export const POLL_COMMANDS = ['identity_public', 'pair_tick_native', 'worker_tick_native', 'dependency_preflight_native'];
export const REFRESH_COMMANDS = [
  'gpu_public', 'gpus_public', 'connect_gpu_public', 'dependency_preflight_native', 'account_display_public_cmd',
  'update_status_native',
];

export function createHarness({ replies = QUALIFIED_NODE, height = 400 } = {}) {
  const fake = FakeTimers.createClock(START_MS);
  const bridge = createScriptedBridge({ now: () => fake.now });
  for (const [cmd, value] of Object.entries(replies)) bridge.always(cmd, value);
  const windowBridge = createScriptedBridge({ now: () => fake.now });
  windowBridge.always('plugin:window|inner_size', { width: 690, height: 1080 });
  windowBridge.always('plugin:window|scale_factor', 1.5);
  windowBridge.always('plugin:window|set_size', null);
  const main = { height };
  const clipboard = {
    texts: [],
    refuse: false,
    writeText(text) {
      if (clipboard.refuse) return Promise.reject(new Error('NotAllowedError'));
      clipboard.texts.push(text);
      return Promise.resolve();
    },
  };
  const controller = createController({
    invoke: bridge.invoke,
    windowCommand: windowBridge.invoke,
    clock: {
      now: () => fake.now,
      setTimeout: (fn, ms) => fake.setTimeout(fn, ms),
      clearTimeout: (id) => fake.clearTimeout(id),
      setInterval: (fn, ms) => fake.setInterval(fn, ms),
      clearInterval: (id) => fake.clearInterval(id),
    },
    timeOfDay,
    clipboard,
    measureMain: () => main.height,
  });
  return {
    fake,
    bridge,
    windowBridge,
    main,
    clipboard,
    controller,
    state: () => controller.getState(),
    page: () => controller.getPage(),
    // Log messages without their time, newest first.
    messages: () => controller.getState().logLines.map((line) => line.replace(/^T\+[0-9.]+ {2}/, '')),
    setSizes: () => windowBridge.callsOf('plugin:window|set_size').map((call) => call.args),
  };
}
