// Waits for a condition of the test's own side (the bridge's record, a file):
// polls until `check` returns a truthy value, which it returns, or throws when the
// deadline passes. The deadline is generous: a busy machine must not fail a test.
export const WAIT_MS = 120_000;

export async function until(check, { timeout = WAIT_MS, what = 'the condition' } = {}) {
  const deadline = Date.now() + timeout;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`timed out after ${timeout} ms waiting for ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
}
