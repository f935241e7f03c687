'use strict';
// Lossy mode: the server fails a share of the upload calls at random, the way a bad network and an overloaded
// server do: a 5xx answer, a reset connection, a request that is never answered (the client times out), or a
// request carried out whose reply is lost. Steered with PUT /__control/lossy {rate, seed?, prefix?}; rate 0 turns
// it off. A seed makes a run repeatable.

const KINDS = [
  { action: 'status', status: 500 },
  { action: 'status', status: 503 },
  { action: 'drop' },
  { action: 'stall' },
  { action: 'lose_reply' },
];

function mulberry32(seed) {
  let a = seed >>> 0;
  return () => {
    a = (a + 0x6d2b79f5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

let config = { rate: 0, seed: null, prefix: '/api/v1/desktop/' };
let random = Math.random;
const tally = { seen: 0, failed: 0, byAction: {} };

function configure(body) {
  const rate = Number(body.rate);
  if (!(rate >= 0 && rate <= 1)) throw new Error('rate must be a number from 0 to 1');
  config = { rate, seed: body.seed === undefined ? null : body.seed, prefix: body.prefix || '/api/v1/desktop/' };
  random = config.seed === null ? Math.random : mulberry32(Number(config.seed));
  tally.seen = 0;
  tally.failed = 0;
  tally.byAction = {};
  return { ...config, tally };
}

// The fault for this request, or null. Only POSTs under the prefix are touched (the probe and sign-in never are).
function pick(method, pathname) {
  if (config.rate <= 0 || method !== 'POST' || !pathname.startsWith(config.prefix)) return null;
  tally.seen++;
  if (random() >= config.rate) return null;
  const kind = KINDS[Math.floor(random() * KINDS.length)];
  tally.failed++;
  const name = kind.action === 'status' ? `status ${kind.status}` : kind.action;
  tally.byAction[name] = (tally.byAction[name] || 0) + 1;
  return { action: kind.action, status: kind.status || 500, body: JSON.stringify({ code: 'LOSSY', message: 'lossy server',
    retryable: true }), headers: { 'Content-Type': 'application/json' }, delayMs: 0 };
}

function report() {
  return { ...config, tally };
}

function reset() {
  configure({ rate: 0 });
}

module.exports = { configure, pick, report, reset };
