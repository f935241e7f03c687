// Evaluates a JavaScript expression in one of the program's pages through WebKitGTK's remote inspector
// (WEBKIT_INSPECTOR_HTTP_SERVER=127.0.0.1:PORT in the program's environment) and prints the value as JSON.
//
//   node --experimental-websocket eval.js PORT PATH EXPRESSION [--until] [--timeout MS]
//
// PATH selects the page whose URL path equals it ("/privacy", "/index.html"). With --until the expression is
// evaluated again until its value is truthy. Exits 0 with the value, 1 on an exception, a missing page or the deadline.
'use strict';

const args = process.argv.slice(2);
const until = args.includes('--until');
const ti = args.indexOf('--timeout');
const timeoutMs = ti >= 0 ? Number(args[ti + 1]) : 20000;
const [port, path, expression] = args.filter((a, i) => !a.startsWith('--') && (ti < 0 || i !== ti + 1));
if (!port || !path || expression === undefined) {
  console.error('usage: eval.js PORT PATH EXPRESSION [--until] [--timeout MS]');
  process.exit(2);
}
const deadline = Date.now() + timeoutMs;
const pause = (ms) => new Promise((r) => setTimeout(r, ms));

// The inspector's HTML list of targets: each row holds the page URL and its socket path.
async function findTarget() {
  const res = await fetch(`http://127.0.0.1:${port}/`);
  const html = await res.text();
  const rows = html.split('<tbody>').slice(1);
  for (const row of rows) {
    const url = /class="targeturl">([^<]*)</.exec(row);
    const socket = /'\/(socket\/[^']+)'/.exec(row);
    if (!url || !socket) continue;
    let p;
    try { p = new URL(url[1]).pathname; } catch { continue; }
    if (p === path) return socket[1];
  }
  return null;
}

// One evaluation over a fresh connection; resolves {value} or {exception}.
function evaluateOnce(socketPath) {
  return new Promise((resolve, reject) => {
    const ws = new WebSocket(`ws://127.0.0.1:${port}/${socketPath}`);
    const timer = setTimeout(() => { ws.close(); reject(new Error('no answer from the page')); }, Math.max(1000, deadline - Date.now()));
    ws.onerror = () => { clearTimeout(timer); reject(new Error('inspector socket failed')); };
    ws.onmessage = (event) => {
      const msg = JSON.parse(event.data);
      if (msg.method === 'Target.targetCreated') {
        const inner = { id: 1, method: 'Runtime.evaluate', params: { expression, returnByValue: true } };
        ws.send(JSON.stringify({ id: 1, method: 'Target.sendMessageToTarget',
          params: { targetId: msg.params.targetInfo.targetId, message: JSON.stringify(inner) } }));
      } else if (msg.method === 'Target.dispatchMessageFromTarget') {
        const inner = JSON.parse(msg.params.message);
        if (inner.id !== 1) return;
        clearTimeout(timer);
        ws.close();
        if (inner.error) return reject(new Error(inner.error.message));
        const r = inner.result;
        if (r.wasThrown) return resolve({ exception: r.result.description || String(r.result.value) });
        resolve({ value: r.result.value });
      }
    };
  });
}

(async () => {
  let last = 'no page at ' + path;
  while (Date.now() < deadline) {
    try {
      const socketPath = await findTarget();
      if (socketPath) {
        const r = await evaluateOnce(socketPath);
        if (r.exception !== undefined) {
          last = 'exception: ' + r.exception;
          if (!until) break;
        } else if (!until || r.value) {
          process.stdout.write(JSON.stringify(r.value === undefined ? null : r.value) + '\n');
          process.exit(0);
        } else {
          last = 'value still ' + JSON.stringify(r.value);
        }
      }
    } catch (e) {
      last = e.message;
    }
    await pause(100);
  }
  console.error(`eval.js: ${path}: ${last}`);
  process.exit(1);
})();
