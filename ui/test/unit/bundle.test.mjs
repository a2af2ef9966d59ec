import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFile } from 'node:fs/promises';
import { join } from 'node:path';
import { distDir, projectVersion } from '../support/dist.mjs';

test('the page names its script and stylesheet under the fixed asset names', async () => {
  const html = await readFile(join(distDir(), 'index.html'), 'utf8');
  assert.match(html, /<script type="module" crossorigin src="\.\/assets\/index-EFqtjtcM\.js"><\/script>/);
  assert.match(html, /<link rel="stylesheet" crossorigin href="\.\/assets\/index-CJcF2oz9\.css">/);
  assert.match(html, /<title>Quibb FrameHopper<\/title>/);
  assert.match(html, /<div id="root"><\/div>/);
});

test('the bundle carries the project version as a literal', async () => {
  const script = await readFile(join(distDir(), 'assets/index-EFqtjtcM.js'), 'utf8');
  assert.ok(script.includes(JSON.stringify(projectVersion())), 'version literal missing');
  assert.ok(!script.includes('UI_VERSION'), 'UI_VERSION left undefined');
});
