import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readdir, readFile } from 'node:fs/promises';
import { join } from 'node:path';
import { invoke } from '../../src/bridge.js';

function installHandler(postMessage) {
  const posted = [];
  globalThis.window = {
    webkit: { messageHandlers: { quibb: { postMessage: (text) => { posted.push(text); return postMessage(text); } } } },
  };
  return posted;
}

test('invoke posts {cmd, args} as JSON text and parses the reply text', async () => {
  const posted = installHandler(async () => '{"width":690,"height":1080}');
  assert.deepEqual(await invoke('plugin:window|inner_size'), { width: 690, height: 1080 });
  assert.deepEqual(await invoke('availability_set', { available: true }), { width: 690, height: 1080 });
  assert.deepEqual(posted, ['{"cmd":"plugin:window|inner_size","args":{}}', '{"cmd":"availability_set","args":{"available":true}}']);
  installHandler(async () => 'null');
  assert.equal(await invoke('runtime_setup_status_native'), null);
  installHandler(async () => '1.5');
  assert.equal(await invoke('plugin:window|scale_factor'), 1.5);
});

test('invoke rejects with the error text as a string', async () => {
  installHandler(async () => { throw new Error('switch_blocked_old_identity_live'); });
  await assert.rejects(invoke('switch_account_native'), (error) => error === 'switch_blocked_old_identity_live');
  installHandler(() => { throw new TypeError('no handler'); });
  await assert.rejects(invoke('x'), (error) => error === 'no handler');
  installHandler(async () => '{not json');
  await assert.rejects(invoke('x'), (error) => error === 'invalid reply');
  installHandler(async () => ({ already: 'parsed' }));
  await assert.rejects(invoke('x'), (error) => error === 'invalid reply');
  globalThis.window = {};
  await assert.rejects(invoke('x'), (error) => typeof error === 'string' && error.length > 0);
});

test('the page code keeps native text out of markup and makes no request of its own', async () => {
  const dir = new URL('../../src/', import.meta.url).pathname;
  const forbidden = [
    'innerHTML', 'outerHTML', 'dangerouslySetInnerHTML', 'insertAdjacentHTML', 'document.write', 'eval(', 'new Function',
    'fetch(', 'XMLHttpRequest', 'WebSocket', 'EventSource', 'localStorage', 'sessionStorage', 'indexedDB', 'document.cookie',
    'modulepreload', 'sendBeacon',
  ];
  for (const name of await readdir(dir)) {
    const text = await readFile(join(dir, name), 'utf8');
    for (const word of forbidden) assert.ok(!text.includes(word), `${name} uses ${word}`);
  }
});
