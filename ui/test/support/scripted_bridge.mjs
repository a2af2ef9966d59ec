// A stand-in for the node's command interface. Per command a queue of replies
// and rejections; deferred replies that the test releases; standing answers for
// commands asked again and again; a record of every call with the fake time.
// Unscripted commands reject with "no reply scripted for CMD".

function clone(value) {
  return value === undefined ? undefined : JSON.parse(JSON.stringify(value));
}

export function createScriptedBridge({ now = () => Date.now() } = {}) {
  const queues = new Map();
  const standing = new Map();
  const calls = [];
  const open = new Set();

  function queueOf(cmd) {
    if (!queues.has(cmd)) queues.set(cmd, []);
    return queues.get(cmd);
  }

  function settle(entry) {
    if (entry.kind === 'reply') return Promise.resolve(clone(entry.value));
    return Promise.reject(entry.value);
  }

  const bridge = {
    calls,
    invoke(cmd, args = {}) {
      const call = { cmd, args: clone(args), at: now(), settled: false };
      calls.push(call);
      const queue = queueOf(cmd);
      const entry = queue.length ? queue.shift() : standing.get(cmd);
      let result;
      if (!entry) result = Promise.reject(`no reply scripted for ${cmd}`);
      else if (entry.kind === 'defer') {
        result = new Promise((resolve, reject) => {
          entry.handle.call = call;
          entry.handle.resolveWith = resolve;
          entry.handle.rejectWith = reject;
        });
        open.add(entry.handle);
      } else result = settle(entry);
      return result.finally(() => {
        call.settled = true;
      });
    },
    reply(cmd, value) {
      queueOf(cmd).push({ kind: 'reply', value });
      return bridge;
    },
    reject(cmd, text) {
      queueOf(cmd).push({ kind: 'reject', value: text });
      return bridge;
    },
    // The next call of cmd waits until the test releases it.
    defer(cmd) {
      const handle = {
        call: null,
        get asked() {
          return handle.call !== null;
        },
        resolve(value) {
          if (!handle.resolveWith) throw new Error(`${cmd} was not asked yet`);
          open.delete(handle);
          handle.resolveWith(clone(value));
        },
        reject(text) {
          if (!handle.rejectWith) throw new Error(`${cmd} was not asked yet`);
          open.delete(handle);
          handle.rejectWith(text);
        },
      };
      queueOf(cmd).push({ kind: 'defer', handle });
      return handle;
    },
    always(cmd, value) {
      standing.set(cmd, { kind: 'reply', value });
      return bridge;
    },
    alwaysReject(cmd, text) {
      standing.set(cmd, { kind: 'reject', value: text });
      return bridge;
    },
    names() {
      return calls.map((call) => call.cmd);
    },
    callsOf(cmd) {
      return calls.filter((call) => call.cmd === cmd);
    },
    openCount() {
      return open.size;
    },
    reset() {
      calls.length = 0;
    },
  };
  return bridge;
}
