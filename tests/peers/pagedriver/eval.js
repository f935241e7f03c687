// Evaluates JavaScript expressions in the program's pages through WebKitGTK's remote debugging server
// (WEBKIT_INSPECTOR_HTTP_SERVER=127.0.0.1:PORT in the program's environment).
//
//   node --experimental-websocket eval.js PORT PATH EXPRESSION [--until] [--timeout MS]
//   node --experimental-websocket eval.js PORT --serve
//
// PATH selects the page whose URL path equals it ("/privacy", "/index.html"). With --until the expression is
// evaluated again until its value is truthy. The first form prints the value as JSON and exits 0, or exits 1 on an
// exception, a missing page or the deadline. With --serve, each line of standard input is one request
// {"path", "expression", "until", "timeoutMs"} and each answer one line: {"ok": true, "value"} or {"ok": false,
// "error"}; a test keeps one such process instead of starting Node for every evaluation.
'use strict';

const args = process.argv.slice(2);
const port = args[0];
const pause = (ms) => new Promise((r) => setTimeout(r, ms));

// The debugging server's HTML list of targets: each row holds the page URL and its socket path.
async function findTarget(path) {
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
function evaluateOnce(socketPath, expression, deadline) {
  return new Promise((resolve, reject) => {
    const ws = new WebSocket(`ws://127.0.0.1:${port}/${socketPath}`);
    const timer = setTimeout(() => { ws.close(); reject(new Error('no answer from the page')); }, Math.max(1000, deadline - Date.now()));
    ws.onerror = () => { clearTimeout(timer); reject(new Error('debugging socket failed')); };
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

async function evaluate({ path, expression, until = false, timeoutMs = 20000 }) {
  const deadline = Date.now() + timeoutMs;
  let last = 'no page at ' + path;
  while (Date.now() < deadline) {
    try {
      const socketPath = await findTarget(path);
      if (socketPath) {
        const r = await evaluateOnce(socketPath, expression, deadline);
        if (r.exception !== undefined) {
          last = 'exception: ' + r.exception;
          if (!until) break;
        } else if (!until || r.value) {
          return { ok: true, value: r.value === undefined ? null : r.value };
        } else {
          last = 'value still ' + JSON.stringify(r.value);
        }
      }
    } catch (e) {
      last = e.cause ? `${e.message} (${e.cause.code || e.cause.message})` : e.message;
    }
    await pause(100);
  }
  return { ok: false, error: `${path}: ${last}` };
}

if (args[1] === '--serve') {
  let queue = Promise.resolve();
  require('readline').createInterface({ input: process.stdin }).on('line', (line) => {
    queue = queue.then(async () => {
      let answer;
      try {
        answer = await evaluate(JSON.parse(line));
      } catch (e) {
        answer = { ok: false, error: e.message };
      }
      process.stdout.write(JSON.stringify(answer) + '\n');
    });
  });
} else {
  const until = args.includes('--until');
  const ti = args.indexOf('--timeout');
  const timeoutMs = ti >= 0 ? Number(args[ti + 1]) : 20000;
  const [path, expression] = args.slice(1).filter((a, i) => !a.startsWith('--') && (ti < 0 || i + 1 !== ti + 1));
  if (!port || !path || expression === undefined) {
    console.error('usage: eval.js PORT PATH EXPRESSION [--until] [--timeout MS] | PORT --serve');
    process.exit(2);
  }
  evaluate({ path, expression, until, timeoutMs }).then((r) => {
    if (r.ok) {
      process.stdout.write(JSON.stringify(r.value) + '\n');
      process.exit(0);
    }
    console.error('eval.js: ' + r.error);
    process.exit(1);
  });
}
