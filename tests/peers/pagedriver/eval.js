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

// One debugging connection to a page. An evaluation that is tried again and again (--until) keeps its connection:
// attaching the inspector to the page anew for every try cost the page's web process far more than the expression,
// and a test that waited a minute kept a core busy with it.
function openSession(socketPath, deadline) {
  return new Promise((resolve, reject) => {
    const ws = new WebSocket(`ws://127.0.0.1:${port}/${socketPath}`);
    const session = { socketPath, closed: false, targetId: null, nextId: 1, pending: new Map() };
    const fail = (error) => {
      session.closed = true;
      for (const p of session.pending.values()) p.reject(error);
      session.pending.clear();
    };
    const timer = setTimeout(() => { ws.close(); reject(new Error('no answer from the page')); },
      Math.max(1000, deadline - Date.now()));
    ws.onerror = () => { clearTimeout(timer); fail(new Error('debugging socket failed')); reject(new Error('debugging socket failed')); };
    ws.onclose = () => { clearTimeout(timer); fail(new Error('debugging socket closed')); reject(new Error('debugging socket closed')); };
    ws.onmessage = (event) => {
      const msg = JSON.parse(event.data);
      if (msg.method === 'Target.targetCreated' && session.targetId === null) {
        clearTimeout(timer);
        session.targetId = msg.params.targetInfo.targetId;
        resolve(session);
      } else if (msg.method === 'Target.dispatchMessageFromTarget') {
        const inner = JSON.parse(msg.params.message);
        const p = session.pending.get(inner.id);
        if (!p) return;
        session.pending.delete(inner.id);
        p.resolve(inner);
      }
    };
    session.ws = ws;
    session.close = () => { session.closed = true; ws.close(); };
  });
}

// One evaluation over the session; resolves {value} or {exception}.
function evaluateIn(session, expression, deadline) {
  return new Promise((resolve, reject) => {
    const id = session.nextId++;
    const timer = setTimeout(() => {
      session.pending.delete(id);
      session.close();
      reject(new Error('no answer from the page'));
    }, Math.max(1000, deadline - Date.now()));
    session.pending.set(id, {
      reject: (e) => { clearTimeout(timer); reject(e); },
      resolve: (inner) => {
        clearTimeout(timer);
        if (inner.error) return reject(new Error(inner.error.message));
        const r = inner.result;
        if (r.wasThrown) return resolve({ exception: r.result.description || String(r.result.value) });
        resolve({ value: r.result.value });
      },
    });
    const inner = { id, method: 'Runtime.evaluate', params: { expression, returnByValue: true } };
    session.ws.send(JSON.stringify({ id, method: 'Target.sendMessageToTarget',
      params: { targetId: session.targetId, message: JSON.stringify(inner) } }));
  });
}

async function evaluate({ path, expression, until = false, timeoutMs = 20000 }) {
  const deadline = Date.now() + timeoutMs;
  let last = 'no page at ' + path;
  let session = null;
  try {
    while (Date.now() < deadline) {
      try {
        // The page at PATH is looked up on every try, so a page that went to another address is not asked again
        // over the connection kept from before.
        const socketPath = await findTarget(path);
        if (session && (session.closed || session.socketPath !== socketPath)) {
          session.close();
          session = null;
        }
        if (socketPath && !session) session = await openSession(socketPath, deadline);
        if (session) {
          const r = await evaluateIn(session, expression, deadline);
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
  } finally {
    session?.close();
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
