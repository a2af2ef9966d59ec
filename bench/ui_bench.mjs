// Web UI figures: asset sizes, time to a settled page, idle cost and the cost of
// the runtime-setup reads. Usage: node bench/ui_bench.mjs DIST_DIR [--minutes N]
import { execFileSync } from 'node:child_process';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { startStaticServer } from '../ui/test/support/static_server.mjs';
import { launchBrowser, newContext } from '../ui/test/support/browser.mjs';
import { QUALIFIED_NODE } from '../ui/test/support/node_replies.mjs';

const dist = process.argv[2];
if (!dist) {
  console.error('usage: node bench/ui_bench.mjs DIST_DIR [--minutes N]');
  process.exit(2);
}
const minutesArg = process.argv.indexOf('--minutes');
const windowMs = (minutesArg > 0 ? Number(process.argv[minutesArg + 1]) : 1) * 60000;

const FILES = ['assets/index-EFqtjtcM.js', 'assets/index-CJcF2oz9.css', 'index.html'];
const REFERENCE = { script: [257123, 71672], all: [263428, 73428] };

function sizes() {
  const rows = FILES.map((name) => {
    const plain = readFileSync(join(dist, name)).length;
    const brotli = execFileSync('brotli', ['-q', '11', '-c', join(dist, name)], { maxBuffer: 1 << 26 }).length;
    return { name, plain, brotli };
  });
  const all = rows.reduce((sum, row) => ({ plain: sum.plain + row.plain, brotli: sum.brotli + row.brotli }), { plain: 0, brotli: 0 });
  console.log('== sizes (bytes; ratio to the reference sizes)');
  for (const row of rows) console.log(`${row.name}\tplain ${row.plain}\tbrotli -q 11 ${row.brotli}`);
  console.log(`script\tplain ${(rows[0].plain / REFERENCE.script[0]).toFixed(3)}x\tbrotli ${(rows[0].brotli / REFERENCE.script[1]).toFixed(3)}x`);
  console.log(`all\tplain ${all.plain} (${(all.plain / REFERENCE.all[0]).toFixed(3)}x)\tbrotli ${all.brotli} (${(all.brotli / REFERENCE.all[1]).toFixed(3)}x)`);
}

// A bridge inside the page that answers at once from a table and counts calls.
// With __direct the runtime-setup reads repeat one answer (the page changes
// nothing) and the stub itself sets the progress line's text, as a read that
// moves only that line must at least cost.
function installStub(replies) {
  const calls = [];
  let reads = 0;
  window.__benchCalls = calls;
  window.webkit = {
    messageHandlers: {
      quibb: {
        postMessage(text) {
          const { cmd } = JSON.parse(text);
          calls.push({ cmd, at: performance.now() });
          if (cmd === 'dependency_repair_native' && replies.__holdRepair) return new Promise(() => {});
          if (cmd === 'runtime_setup_status_native' && replies.__progress) {
            reads += 1;
            const percent = (reads * replies.__progress) % 100;
            const phrase = 'Downloading Blender\u2026';
            if (!replies.__direct) return Promise.resolve(JSON.stringify({ in_progress: true, phrase, percent }));
            const line = document.querySelector('.home [role=status]');
            if (line && reads > 1) line.firstChild.data = `${phrase} ${Math.floor(percent + 0.5)}%`;
            return Promise.resolve(JSON.stringify({ in_progress: true, phrase, percent: 0 }));
          }
          if (!(cmd in replies)) return Promise.reject(new Error(`no reply for ${cmd}`));
          return Promise.resolve(JSON.stringify(replies[cmd]));
        },
      },
    },
  };
  new MutationObserver(() => {
    const status = document.querySelector('.statusLine');
    if (window.__settledAt === undefined && status && status.textContent !== 'Checking this PC\u2026') {
      window.__settledAt = performance.now();
    }
  }).observe(document, { subtree: true, childList: true, characterData: true });
}

const WINDOW = {
  'plugin:window|inner_size': { width: 460, height: 720 },
  'plugin:window|scale_factor': 1,
  'plugin:window|set_size': null,
};

async function openStubbed(browser, server, replies) {
  const context = await newContext(browser, server.origin);
  await context.addInitScript(installStub, { ...WINDOW, ...replies });
  const page = await context.newPage();
  await page.goto(`${server.origin}/index.html`);
  await page.waitForFunction(() => window.__settledAt !== undefined);
  return { context, page };
}

async function settleTimes(browser, server, rounds = 7) {
  const ratios = [];
  const samples = [];
  for (let i = 0; i < rounds; i += 1) {
    const { context, page } = await openStubbed(browser, server, QUALIFIED_NODE);
    const { load, settled } = await page.evaluate(() => ({
      load: performance.getEntriesByType('navigation')[0].loadEventStart,
      settled: window.__settledAt,
    }));
    samples.push({ load, settled });
    ratios.push(settled / load);
    await context.close();
  }
  ratios.sort((a, b) => a - b);
  console.log('== instant stub: navigation to settled against navigation to load');
  for (const s of samples) console.log(`load ${s.load.toFixed(1)} ms\tsettled ${s.settled.toFixed(1)} ms\tratio ${(s.settled / s.load).toFixed(2)}`);
  console.log(`median ratio ${ratios[Math.floor(ratios.length / 2)].toFixed(2)} (target <= 1.5)`);
}

async function taskDuration(cdp) {
  return (await durations(cdp)).TaskDuration;
}

// Main-thread time so far (ms): all tasks, script, layout.
async function durations(cdp) {
  const { metrics } = await cdp.send('Performance.getMetrics');
  const ms = (name) => metrics.find((m) => m.name === name).value * 1000;
  return { TaskDuration: ms('TaskDuration'), ScriptDuration: ms('ScriptDuration'), LayoutDuration: ms('LayoutDuration') };
}

async function idle(browser, server) {
  const { context, page } = await openStubbed(browser, server, QUALIFIED_NODE);
  await page.waitForTimeout(500);
  const cdp = await context.newCDPSession(page);
  await cdp.send('Performance.enable');
  const before = await page.evaluate(() => window.__benchCalls.length);
  const busyBefore = await taskDuration(cdp);
  const wallStart = Date.now();
  await page.waitForTimeout(windowMs);
  const wall = Date.now() - wallStart;
  const busy = (await taskDuration(cdp)) - busyBefore;
  const calls = await page.evaluate((from) => window.__benchCalls.slice(from).map((c) => c.cmd), before);
  const counts = {};
  for (const cmd of calls) counts[cmd] = (counts[cmd] || 0) + 1;
  console.log(`== idle ${(wall / 1000).toFixed(1)} s`);
  console.log(`calls ${calls.length}: ${JSON.stringify(counts)}`);
  console.log(`TaskDuration ${busy.toFixed(1)} ms = ${((busy / wall) * 100).toFixed(3)} % of wall time (target <= 1 %)`);
  await context.close();
}

// step: how far the percentage moves per read (1: the text changes every read).
// press: "click" leaves the pointer on the page, as an owner's click does, and
// Chromium then hit-tests it after every layout; "keyboard" keeps it off.
// direct: the floor (see installStub).
async function runtimeReads(browser, server, { step, press = 'click', direct = false }) {
  const replies = {
    ...QUALIFIED_NODE,
    dependency_preflight_native: {
      ok: false,
      rows: { wsl: 'ready', ubuntu: 'ready', python: 'ready', nvidia: 'ready', blender_runtime: 'needs_setup' },
      repair: { id: 'materialize_runtime', label: 'Set up Blender', app_trigger: true },
    },
    __holdRepair: true,
    __progress: step,
    __direct: direct,
  };
  const { context, page } = await openStubbed(browser, server, replies);
  const cdp = await context.newCDPSession(page);
  await cdp.send('Performance.enable');
  const prepare = page.getByRole('button', { name: 'Prepare' });
  if (press === 'click') await prepare.click();
  else {
    await prepare.focus();
    await page.keyboard.press('Enter');
  }
  const from = await page.evaluate(() => window.__benchCalls.length);
  const before = await durations(cdp);
  const wallStart = Date.now();
  await page.waitForTimeout(windowMs);
  const wall = Date.now() - wallStart;
  const after = await durations(cdp);
  const calls = await page.evaluate((start) => window.__benchCalls.slice(start).map((c) => c.cmd), from);
  const reads = calls.filter((cmd) => cmd === 'runtime_setup_status_native').length;
  const progress = await page.locator('.home [role=status]').textContent();
  const per = (name) => ((after[name] - before[name]) / Math.max(1, reads)).toFixed(3);
  const how = `${direct ? 'floor (line set by the stub), ' : ''}Prepare by ${press}`;
  console.log(`== runtime setup ${(wall / 1000).toFixed(1)} s, percentage +${step} a read, ${how}`);
  console.log(`reads ${reads} (${((reads * 60000) / wall).toFixed(1)} a minute, target 150 +- 2); other calls ${calls.length - reads}`);
  console.log(`a read: TaskDuration ${per('TaskDuration')} ms (target <= 2 ms), script ${per('ScriptDuration')} ms, layout ${per('LayoutDuration')} ms; last progress "${progress}"`);
  await context.close();
}

sizes();
const server = await startStaticServer(dist);
const browser = await launchBrowser();
try {
  await settleTimes(browser, server);
  await idle(browser, server);
  await runtimeReads(browser, server, { step: 0.25 });
  await runtimeReads(browser, server, { step: 1 });
  await runtimeReads(browser, server, { step: 1, press: 'keyboard' });
  await runtimeReads(browser, server, { step: 1, direct: true });
  await runtimeReads(browser, server, { step: 1, press: 'keyboard', direct: true });
} finally {
  await browser.close();
  await server.close();
}
