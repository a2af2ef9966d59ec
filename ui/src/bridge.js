// The one place that knows how commands reach the node: the window's script
// message handler "quibb" answers each posted {cmd, args} with the compact
// JSON text of the reply, or fails with the error text.

function errorText(error) {
  if (error !== null && typeof error === 'object' && typeof error.message === 'string') return error.message;
  return error === undefined || error === null ? '' : String(error);
}

export function invoke(cmd, args = {}) {
  return new Promise((resolve, reject) => {
    let pending;
    try {
      pending = window.webkit.messageHandlers.quibb.postMessage(JSON.stringify({ cmd, args }));
    } catch (error) {
      reject(errorText(error));
      return;
    }
    Promise.resolve(pending).then(
      (text) => {
        if (typeof text !== 'string') {
          reject('invalid reply');
          return;
        }
        try {
          resolve(JSON.parse(text));
        } catch {
          reject('invalid reply');
        }
      },
      (error) => reject(errorText(error)),
    );
  });
}
