// The project's native test programs as child processes: each prints its port
// (and, for some, more lines) on start and serves until SIGTERM.
import { execFile, spawn } from 'node:child_process';
import { promisify } from 'node:util';
import { existsSync } from 'node:fs';
import { mkdtemp, readFile, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

export function programPath(name) {
  const dir = process.env.QFH_TEST_PROGRAMS;
  if (!dir) throw new Error('QFH_TEST_PROGRAMS is not set (run the tests through ctest)');
  const path = join(dir, name);
  if (!existsSync(path)) throw new Error(`${path} is not built`);
  return path;
}

// Starts `name` and waits for its first `lines` output lines.
export async function startProgram(name, args = [], { env = {}, lines = 1 } = {}) {
  const child = spawn(programPath(name), args, {
    env: { ...process.env, ...env },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let out = '';
  let err = '';
  child.stderr.on('data', (chunk) => { err += chunk; });
  const exited = new Promise((resolve) => child.once('exit', (code, signal) => resolve({ code, signal })));
  const head = await new Promise((resolve, reject) => {
    const onData = (chunk) => {
      out += chunk;
      const got = out.split('\n');
      if (got.length > lines) {
        child.stdout.off('data', onData);
        resolve(got.slice(0, lines));
      }
    };
    child.stdout.on('data', onData);
    exited.then(({ code, signal }) => reject(new Error(`${name} ended (${code ?? signal}) before it started: ${err}`)));
  });
  return {
    child,
    lines: head,
    port: Number(head[0]),
    stderr: () => err,
    async stop() {
      if (child.exitCode === null && child.signalCode === null) child.kill('SIGTERM');
      return exited;
    },
  };
}

async function recordOf(file) {
  let text = '';
  try {
    text = await readFile(file, 'utf8');
  } catch {
    return [];
  }
  // Whole lines only: the last one may still be being written.
  return text.split('\n').slice(0, -1).filter(Boolean).map((line) => JSON.parse(line));
}

// A server program with a request record; origin on localhost (a secure origin).
async function startServer(name, args, env, lines) {
  const dir = await mkdtemp(join(tmpdir(), 'qfh-ui-'));
  const record = join(dir, 'requests.jsonl');
  const program = await startProgram(name, ['--record', record, ...args], { env, lines });
  return {
    ...program,
    origin: `http://localhost:${program.port}`,
    // Paths requested so far, in order.
    async requests() {
      return (await recordOf(record)).map((request) => request.path);
    },
    // The commands posted to /__invoke so far, in order.
    async commands() {
      return (await recordOf(record))
        .filter((request) => request.path === '/__invoke' && typeof request.body === 'string')
        .map((request) => JSON.parse(request.body).cmd);
    },
    async close() {
      await program.stop();
      await rm(dir, { recursive: true, force: true });
    },
  };
}

// The embedded page served by exact key.
export function startAssetServer() {
  return startServer('asset-server', [], {}, 1);
}

// The embedded page with its commands run by the node against `apiBase`.
// `pair` pairs the node with the worker-double at `apiBase` before it serves.
export async function startCommandBridge(apiBase, { scenario = 'default', pair = false, qualified = false, seedRuntime = false } = {}) {
  const args = ['--scenario', scenario];
  if (pair) args.push('--pair');
  if (qualified) args.push('--qualified');
  if (seedRuntime) args.push('--seed-runtime');
  const server = await startServer('command-bridge', args, { QUIBB_API_BASE: apiBase }, 2);
  return {
    ...server,
    dataDir: server.lines[1],
    // One command run by the node's handler, as the page would send it.
    async invoke(cmd, args = {}) {
      const response = await fetch(`${server.origin}/__invoke`, { method: 'POST', body: JSON.stringify({ cmd, args }) });
      return response.json();
    },
    async window() {
      const response = await fetch(`http://127.0.0.1:${server.port}/__window`);
      return response.json();
    },
  };
}

// The stateful worker service double; `control` sends it one control request.
export async function startWorkerDouble() {
  const dir = await mkdtemp(join(tmpdir(), 'qfh-double-'));
  const record = join(dir, 'requests.jsonl');
  const program = await startProgram('worker-double', ['--record', record]);
  const origin = `http://127.0.0.1:${program.port}`;
  return {
    ...program,
    origin,
    requests: () => recordOf(record),
    async control(...args) {
      const { stdout } = await promisify(execFile)(programPath('worker-double'), ['--control', origin, ...args]);
      return JSON.parse(stdout);
    },
    async close() {
      await program.stop();
      await rm(dir, { recursive: true, force: true });
    },
  };
}
