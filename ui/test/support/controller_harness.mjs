// A controller wired to scripted commands, a fake clock, a recording clipboard
// and a main element of adjustable height.
import './globals.mjs';
import FakeTimers from '@sinonjs/fake-timers';
import { createController } from '../../src/controller.js';
import { createScriptedBridge } from './scripted_bridge.mjs';
import { QUALIFIED_NODE } from './node_replies.mjs';

export { QUALIFIED_NODE };

export const START_MS = Date.UTC(2026, 0, 1, 12, 0, 0);

export const timeOfDay = (ms) => `T+${(ms - START_MS) / 1000}`;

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
    messages: () => controller.getState().logLines.map((entry) => entry.message),
    lines: () => controller.getState().logLines.map((entry) => controller.logLineText(entry)),
    setSizes: () => windowBridge.callsOf('plugin:window|set_size').map((call) => call.args),
  };
}
