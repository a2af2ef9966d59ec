import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createHarness } from '../support/controller_harness.mjs';

async function started(height = 400) {
  const h = createHarness({ height });
  await h.controller.start();
  await h.fake.tickAsync(30);
  return h;
}

test('the first fit asks for the clamped height at the logical width', async () => {
  for (const [height, wanted] of [[400, 400], [100, 180], [900, 720], [399.2, 400]]) {
    const h = await started(height);
    assert.deepEqual(h.setSizes(), [{ width: 460, height: wanted }], String(height));
    assert.deepEqual(h.windowBridge.names(), ['plugin:window|inner_size', 'plugin:window|scale_factor', 'plugin:window|set_size']);
    h.controller.stop();
  }
});

test('fits follow their triggers, 30 ms after the last of a burst', async () => {
  const h = await started(400);
  h.main.height = 500;
  h.controller.toggleLogs();
  h.controller.toggleUpdateDetails();
  await h.fake.tickAsync(100);
  assert.equal(h.setSizes().length, 1, 'the log list and update details are no trigger');

  h.controller.toggleDetails();
  await h.fake.tickAsync(20);
  h.controller.toggleDetails();
  await h.fake.tickAsync(20);
  h.controller.toggleDetails();
  await h.fake.tickAsync(29);
  assert.equal(h.setSizes().length, 1, 'still waiting 30 ms after the last trigger');
  await h.fake.tickAsync(1);
  assert.deepEqual(h.setSizes()[1], { width: 460, height: 500 });

  h.main.height = 501;
  h.controller.toggleSettings();
  await h.fake.tickAsync(30);
  assert.equal(h.setSizes().length, 2, 'under 2 px asks for nothing');
  h.main.height = 502;
  h.controller.toggleSettings();
  await h.fake.tickAsync(30);
  assert.deepEqual(h.setSizes()[2], { width: 460, height: 502 });
  h.controller.stop();
});

test('a failed or unusable window answer ends the fit and is not repeated for that height', async () => {
  const cases = [
    ['scale 0', (w) => w.reply('plugin:window|scale_factor', 0)],
    ['negative scale', (w) => w.reply('plugin:window|scale_factor', -1)],
    ['scale as text', (w) => w.reply('plugin:window|scale_factor', '1.5')],
    ['width as text', (w) => w.reply('plugin:window|inner_size', { width: '690', height: 900 })],
    ['no size object', (w) => w.reply('plugin:window|inner_size', null)],
    ['size rejected', (w) => w.reject('plugin:window|inner_size', 'not allowed')],
    ['scale rejected', (w) => w.reject('plugin:window|scale_factor', 'not allowed')],
  ];
  for (const [name, script] of cases) {
    const h = createHarness({ height: 400 });
    script(h.windowBridge);
    await h.controller.start();
    await h.fake.tickAsync(30);
    assert.deepEqual(h.setSizes(), [], name);
    h.controller.toggleDetails();
    await h.fake.tickAsync(30);
    assert.deepEqual(h.setSizes(), [], `${name}: same height not asked again`);
    h.main.height = 450;
    h.controller.toggleDetails();
    await h.fake.tickAsync(30);
    assert.deepEqual(h.setSizes(), [{ width: 460, height: 450 }], `${name}: the next height is fitted`);
    h.controller.stop();
  }
});

test('no main element, no fit', async () => {
  const h = createHarness({ height: null });
  await h.controller.start();
  await h.fake.tickAsync(30);
  assert.deepEqual(h.windowBridge.names(), []);
  h.controller.stop();
});

test('settling the status is a trigger', async () => {
  const h = createHarness({ height: 300 });
  const gpu = h.bridge.defer('gpu_public');
  h.controller.start();
  await h.fake.tickAsync(30);
  assert.deepEqual(h.setSizes(), [{ width: 460, height: 300 }]);
  h.main.height = 600;
  gpu.resolve({ gpu_uuid: 'GPU-1', model: 'RTX', driver: '551.86' });
  await h.fake.tickAsync(30);
  assert.deepEqual(h.setSizes()[1], { width: 460, height: 600 });
  h.controller.stop();
});
