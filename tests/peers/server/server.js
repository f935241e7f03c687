'use strict';
// Loopback tracking server: the peer of the tests and the development server of `make run`.
//
//   node server.js [--port N] [--host 127.0.0.1] [--tls-cert FILE --tls-key FILE] [--no-seed] [--watch-stdin]
//                  [--state FILE] [--keep-alive-ms N]
//
// --keep-alive-ms: how long an idle connection is kept open (default 5000, which the tests rely on; common servers
// keep them for a minute or more).
// Prints one line "LISTENING <port>" once it accepts connections. The API lives under /api/v1; the tests read and
// steer the server under /__control/ (see README.md). Every request outside /__control/ is recorded with its raw
// headers and body. Nothing here is meant to face anything but 127.0.0.1.

const http = require('http');
const https = require('https');
const crypto = require('crypto');
const fs = require('fs');
const busboy = require('busboy');
const syncReplyForms = require('./sync_reply_forms');
const realtimeSocket = require('./realtime');
const lossy = require('./lossy');

const ROOT = '/api/v1';

function parseArgs(argv) {
  const out = {
    port: 0,
    host: '127.0.0.1',
    tlsCert: null,
    tlsKey: null,
    seed: true,
    watchStdin: false,
    stateFile: null,
    keepAliveMs: 5000,
  };
  for (let i = 2; i < argv.length; i++) {
    const a = argv[i];
    const next = () => {
      if (i + 1 >= argv.length) throw new Error(`missing value after ${a}`);
      return argv[++i];
    };
    if (a === '--port') out.port = Number(next());
    else if (a === '--host') out.host = next();
    else if (a === '--tls-cert') out.tlsCert = next();
    else if (a === '--tls-key') out.tlsKey = next();
    else if (a === '--no-seed') out.seed = false;
    else if (a === '--watch-stdin') out.watchStdin = true;
    else if (a === '--state') out.stateFile = next();
    else if (a === '--keep-alive-ms') out.keepAliveMs = Number(next());
    else throw new Error(`unknown argument ${a}`);
  }
  return out;
}

// ---------------------------------------------------------------------------------------------------------------
// State

const DEMO = {
  userId: '5b0c7f0e-2d1a-4c55-9a51-2f6f3c0d9a01',
  email: 'demo@kelvaro.test',
  password: 'demo-password',
  orgId: '0f8e2b7c-6a43-4d1e-8c3b-7e9f1a2b3c4d',
  memberId: 'c3a1e6d2-9b7f-4e08-a5d4-1f2e3d4c5b6a',
  projects: [
    { id: '8a6d4c2e-1f3b-4a5c-9d7e-0b1c2d3e4f50', name: 'Website redesign', status: 'ACTIVE' },
    { id: '8a6d4c2e-1f3b-4a5c-9d7e-0b1c2d3e4f51', name: 'Customer support', status: 'ACTIVE' },
    { id: '8a6d4c2e-1f3b-4a5c-9d7e-0b1c2d3e4f52', name: 'Archived work', status: 'ARCHIVED' },
  ],
};

function defaultSettings() {
  return {
    screenshotIntervalMinutes: 10,
    amountOfScreenshotsPerInterval: 3,
    idleTimeoutSeconds: 300,
    keepIdleTime: 'PROMPT',
    requireNotes: false,
    locationTrackingEnabled: false,
    tracking: { screenshots: true, idleDetection: true, appTracking: true },
    policy: {
      canTrackTime: true,
      dailyLimitHours: null,
      weeklyLimitHours: null,
      disabledTrackingDays: [],
      dailyLimitDays: [],
      weekStartsOn: 1,
    },
  };
}

let state;

function freshState() {
  return {
    config: { accessTtl: 3600, refreshTtl: 30 * 86400, publicIp: null },
    users: new Map(), // id -> user
    orgs: new Map(), // id -> { id, name, settings, members: Map userId -> { memberId, role } }
    projects: new Map(), // id -> { id, name, status, orgId }
    accessTokens: new Map(), // token -> { userId, expiresAt }
    refreshTokens: new Map(),
    timeEntries: new Map(), // server id -> entry
    entryByClientId: new Map(),
    screenshots: new Map(), // clientScreenshotId -> screenshot
    idlePeriods: new Map(), // clientIdleId -> idle period
    notes: new Map(), // clientNoteId -> note
    heartbeats: [],
    presence: new Map(), // userId -> the member's latest presence
  };
}

function addAccount(spec) {
  if (typeof spec.email !== 'string' || typeof spec.password !== 'string') {
    throw new Error('an account needs "email" and "password"');
  }
  const user = {
    id: spec.id || crypto.randomUUID(),
    email: spec.email,
    password: spec.password,
    name: spec.name === undefined ? null : spec.name,
    firstName: spec.firstName === undefined ? null : spec.firstName,
    lastName: spec.lastName === undefined ? null : spec.lastName,
    avatar: spec.avatar === undefined ? null : spec.avatar,
    role: spec.role || 'MEMBER',
    createdAt: spec.createdAt || new Date().toISOString(),
  };
  state.users.set(user.id, user);
  const orgs = [];
  for (const o of spec.orgs || []) {
    let org = o.id ? state.orgs.get(o.id) : undefined;
    if (!org) {
      org = { id: o.id || crypto.randomUUID(), name: o.name || 'Organisation', settings: o.settings || defaultSettings(),
              members: new Map() };
      state.orgs.set(org.id, org);
    }
    const memberId = o.memberId || crypto.randomUUID();
    org.members.set(user.id, { memberId, role: o.role || user.role });
    const projects = [];
    for (const p of o.projects || []) {
      const project = { id: p.id || crypto.randomUUID(), name: p.name || 'Project', status: p.status || 'ACTIVE',
                        orgId: org.id };
      state.projects.set(project.id, project);
      projects.push(project);
    }
    orgs.push({ id: org.id, name: org.name, memberId, projects });
  }
  return { id: user.id, email: user.email, orgs };
}

function reset(seed) {
  state = freshState();
  syncReplyForms.reset();
  if (seed) {
    addAccount({
      id: DEMO.userId, email: DEMO.email, password: DEMO.password, name: 'Demo User', firstName: 'Demo',
      lastName: 'User', role: 'MEMBER', createdAt: '2026-01-01T00:00:00.000Z',
      orgs: [{ id: DEMO.orgId, name: 'Demo Organisation', memberId: DEMO.memberId, projects: DEMO.projects }],
    });
  }
}

// With --state FILE the state (accounts, tokens, entries and the rest; not the recorded requests or the faults) is
// read from FILE at start and written back after every request that may change it and when the server stops, so a
// development server started again keeps its sign-ins. A missing file starts from the seed; one that cannot be read
// ends the server with a line naming it and is left as it is.
let stateFile = null;

const mapsOut = (key, value) => (value instanceof Map ? { $map: [...value] } : value);
const mapsIn = (key, value) =>
  value && typeof value === 'object' && Array.isArray(value.$map) && Object.keys(value).length === 1
    ? new Map(value.$map) : value;

function loadState(file, seed) {
  let text;
  try {
    text = fs.readFileSync(file, 'utf8');
  } catch (e) {
    if (e.code !== 'ENOENT') throw new Error(`cannot read state ${file}: ${e.message}`);
    reset(seed);
    return;
  }
  let saved;
  try {
    saved = JSON.parse(text, mapsIn);
  } catch (e) {
    throw new Error(`cannot read state ${file}: ${e.message} (remove it to start from the seed)`);
  }
  if (!saved || typeof saved !== 'object' || !(saved.users instanceof Map)) {
    throw new Error(`cannot read state ${file}: not a saved server state (remove it to start from the seed)`);
  }
  reset(false);
  state = Object.assign(state, saved);
}

// Written beside the file and renamed over it, so a server killed while it writes leaves the last whole state.
function saveState() {
  if (!stateFile) return true;
  const tmp = `${stateFile}.tmp`;
  try {
    fs.writeFileSync(tmp, JSON.stringify(state, mapsOut), { mode: 0o600 });
    fs.renameSync(tmp, stateFile);
    return true;
  } catch (e) {
    process.stderr.write(`server: cannot write state ${stateFile}: ${e.message}\n`);
    return false;
  }
}

function publicUser(u) {
  return { id: u.id, name: u.name, firstName: u.firstName, lastName: u.lastName, email: u.email, avatar: u.avatar,
           role: u.role, createdAt: u.createdAt };
}

function issueTokens(userId) {
  const now = Date.now();
  const access = 'at_' + crypto.randomBytes(24).toString('hex');
  const refresh = 'rt_' + crypto.randomBytes(24).toString('hex');
  state.accessTokens.set(access, { userId, expiresAt: now + state.config.accessTtl * 1000 });
  state.refreshTokens.set(refresh, { userId, expiresAt: now + state.config.refreshTtl * 1000 });
  return { access_token: access, refresh_token: refresh, expires_in: state.config.accessTtl,
           refresh_token_expires_in: state.config.refreshTtl };
}

// ---------------------------------------------------------------------------------------------------------------
// Recording and faults

let requests = [];
let seq = 0;
let faults = [];
let faultSeq = 0;
const openSockets = new Set();
let acceptedConnections = 0;  // TCP connections accepted (each one TLS handshake with --tls-cert)
let realtime = null;  // the Socket.IO side (realtime.js), attached in main()

function record(req, pathname, query, body) {
  const headers = [];
  for (let i = 0; i < req.rawHeaders.length; i += 2) headers.push([req.rawHeaders[i], req.rawHeaders[i + 1]]);
  requests.push({ seq: ++seq, method: req.method, url: req.url, path: pathname, query, headers,
                  body: body.toString('base64') });
}

function takeFault(method, pathname) {
  for (let i = 0; i < faults.length; i++) {
    const f = faults[i];
    if (f.method && f.method !== method) continue;
    if (f.path !== undefined && f.path !== pathname) continue;
    if (f.prefix !== undefined && !pathname.startsWith(f.prefix)) continue;
    f.hits++;
    if (f.times !== null) {
      f.times--;
      if (f.times <= 0) faults.splice(i, 1);
    }
    return f;
  }
  return null;
}

// ---------------------------------------------------------------------------------------------------------------
// Replies

function reply(status, body, headers) {
  return { status, body, headers: headers || {} };
}
function json(status, value) {
  return reply(status, JSON.stringify(value), { 'Content-Type': 'application/json' });
}
function apiError(status, code, message, retryable) {
  return json(status, { code, message, retryable: !!retryable });
}

function send(res, r) {
  if (res.destroyed || res.writableEnded) return;
  const body = r.body === undefined || r.body === null ? '' : r.body;
  const buf = Buffer.isBuffer(body) ? body : Buffer.from(typeof body === 'string' ? body : JSON.stringify(body));
  const headers = Object.assign({ 'Content-Length': String(buf.length) }, r.headers);
  try {
    res.writeHead(r.status, headers);
    res.end(buf);
  } catch (e) {
    res.destroy();
  }
}

function parseJsonBody(body) {
  try {
    const v = JSON.parse(body.toString('utf8'));
    return { ok: true, value: v };
  } catch (e) {
    return { ok: false, error: apiError(400, 'INVALID_BODY', `request body is not JSON: ${e.message}`) };
  }
}

function authenticate(req) {
  const h = req.headers['authorization'];
  const m = typeof h === 'string' ? /^Bearer ([^\s]+)$/.exec(h) : null;
  if (!m) return { error: apiError(401, 'UNAUTHORIZED', 'missing bearer token') };
  const t = state.accessTokens.get(m[1]);
  if (!t) return { error: apiError(401, 'UNAUTHORIZED', 'unknown access token') };
  if (t.expiresAt <= Date.now()) return { error: apiError(401, 'TOKEN_EXPIRED', 'access token expired') };
  const user = state.users.get(t.userId);
  if (!user) return { error: apiError(401, 'UNAUTHORIZED', 'the account is gone') };
  return { user };
}

function memberOrg(user, orgId) {
  const org = state.orgs.get(orgId);
  if (!org) return { error: apiError(404, 'ORGANIZATION_NOT_FOUND', 'no such organization') };
  const member = org.members.get(user.id);
  if (!member) return { error: apiError(403, 'NOT_A_MEMBER', 'not a member of this organization') };
  return { org, member };
}

function userOrgIds(user) {
  const ids = [];
  for (const org of state.orgs.values()) if (org.members.has(user.id)) ids.push(org.id);
  return ids;
}

const isInt = (v) => typeof v === 'number' && Number.isInteger(v);
const isText = (v) => typeof v === 'string';

// ---------------------------------------------------------------------------------------------------------------
// API routes. Each handler gets { req, params, query, body, origin } and returns a reply (or a promise of one).
// Later endpoints (heartbeat, realtime) join this table.

const routes = [];
function route(method, pattern, handler) {
  routes.push({ method, pattern, handler });
}

route('GET', /^\/?$/, () => json(200, { service: 'kelvaro-dev-server', status: 'ok' }));

route('POST', /^\/auth\/login$/, ({ body }) => {
  const p = parseJsonBody(body);
  if (!p.ok) return p.error;
  const { email, password } = p.value || {};
  if (!isText(email) || !isText(password)) return apiError(400, 'VALIDATION_ERROR', 'email and password required');
  const user = [...state.users.values()].find((u) => u.email.toLowerCase() === email.toLowerCase());
  if (!user || user.password !== password) return apiError(401, 'INVALID_CREDENTIALS', 'Invalid email or password');
  return json(200, Object.assign({ user: publicUser(user) }, issueTokens(user.id)));
});

route('POST', /^\/auth\/refresh$/, ({ body }) => {
  const p = parseJsonBody(body);
  if (!p.ok) return p.error;
  const token = p.value && p.value.refreshToken;
  if (!isText(token)) return apiError(400, 'VALIDATION_ERROR', 'refreshToken required');
  const t = state.refreshTokens.get(token);
  if (!t) return apiError(401, 'INVALID_REFRESH_TOKEN', 'unknown refresh token');
  if (t.expiresAt <= Date.now()) return apiError(401, 'REFRESH_TOKEN_EXPIRED', 'refresh token expired');
  state.refreshTokens.delete(token);  // rotation: a refresh token works once
  return json(200, issueTokens(t.userId));
});

route('GET', /^\/users\/([^/]+)$/, ({ req, params }) => {
  const a = authenticate(req);
  if (a.error) return a.error;
  const target = state.users.get(params[0]);
  if (!target) return apiError(404, 'USER_NOT_FOUND', 'no such user');
  const shared = userOrgIds(a.user).some((id) => state.orgs.get(id).members.has(target.id));
  if (target.id !== a.user.id && !shared) return apiError(403, 'FORBIDDEN', 'not allowed');
  return json(200, publicUser(target));
});

route('GET', /^\/organizations$/, ({ req }) => {
  const a = authenticate(req);
  if (a.error) return a.error;
  return json(200, userOrgIds(a.user).map((id) => ({ id, name: state.orgs.get(id).name })));
});

route('GET', /^\/organizations\/([^/]+)\/members\/me$/, ({ req, params }) => {
  const a = authenticate(req);
  if (a.error) return a.error;
  const m = memberOrg(a.user, params[0]);
  if (m.error) return m.error;
  const projects = [...state.projects.values()]
    .filter((p) => p.orgId === m.org.id && p.status === 'ACTIVE')
    .map((p) => ({ id: p.id, name: p.name }));
  return json(200, { id: m.member.memberId, role: m.member.role, projects });
});

route('GET', /^\/organizations\/([^/]+)\/members\/settings\/me$/, ({ req, params }) => {
  const a = authenticate(req);
  if (a.error) return a.error;
  const m = memberOrg(a.user, params[0]);
  if (m.error) return m.error;
  return json(200, m.org.settings);
});

route('GET', /^\/desktop\/network-context$/, ({ req, query }) => {
  const a = authenticate(req);
  if (a.error) return a.error;
  const orgId = query.get('organizationId');
  if (!orgId) return apiError(400, 'VALIDATION_ERROR', 'organizationId required');
  const m = memberOrg(a.user, orgId);
  if (m.error) return m.error;
  const enabled = m.org.settings.locationTrackingEnabled === true;
  const ip = state.config.publicIp !== null ? state.config.publicIp : req.socket.remoteAddress;
  return json(200, enabled ? { enabled, ip } : { enabled });
});

function checkEntry(user, e) {
  if (!e || typeof e !== 'object') return ['VALIDATION_ERROR', 'entry is not an object'];
  for (const k of ['projectId', 'startedAt', 'endedAt', 'type']) {
    if (!isText(e[k])) return ['VALIDATION_ERROR', `${k} must be a string`];
  }
  for (const k of ['durationSeconds', 'activityPercent', 'keyboardActivityPercent', 'mouseActivityPercent']) {
    if (!isInt(e[k])) return ['VALIDATION_ERROR', `${k} must be an integer`];
  }
  if (!Array.isArray(e.appActivity)) return ['VALIDATION_ERROR', 'appActivity must be an array'];
  const project = state.projects.get(e.projectId);
  if (!project || !userOrgIds(user).includes(project.orgId)) return ['PROJECT_NOT_FOUND', 'no such project'];
  if (project.status !== 'ACTIVE') return ['PROJECT_ARCHIVED', 'the project is archived'];
  const start = Date.parse(e.startedAt);
  const end = Date.parse(e.endedAt);
  if (Number.isNaN(start) || Number.isNaN(end)) return ['VALIDATION_ERROR', 'startedAt and endedAt must be instants'];
  if (end < start) return ['INVALID_TIME_RANGE', 'endedAt is before startedAt'];
  if (e.durationSeconds < 0) return ['INVALID_DURATION', 'durationSeconds is negative'];
  return null;
}

route('POST', /^\/desktop\/time-entries\/sync-v2$/, ({ req, body }) => {
  const a = authenticate(req);
  if (a.error) return a.error;
  const p = parseJsonBody(body);
  if (!p.ok) return p.error;
  const b = p.value;
  if (!b || !Array.isArray(b.entries)) return apiError(400, 'VALIDATION_ERROR', 'entries must be an array');
  const refusal = syncReplyForms.requestRefusal(b.entries);
  if (refusal) return json(refusal.status, refusal.body);
  let synced = 0;
  let failed = 0;
  const results = [];
  for (const e of b.entries) {
    const clientId = e && isText(e.clientId) ? e.clientId : undefined;
    const startedAt = e && isText(e.startedAt) ? e.startedAt : undefined;
    if (clientId !== undefined && state.entryByClientId.has(clientId)) {
      const id = state.entryByClientId.get(clientId);
      synced++;
      results.push({ clientId, timeEntryId: id, startedAt, status: 'SYNCED', deduped: true });
      continue;
    }
    const forced = syncReplyForms.entryOverride(e);
    if (forced) {
      if (forced.failed) failed++;
      else synced++;
      results.push(forced.result);
      continue;
    }
    const problem = checkEntry(a.user, e);
    if (problem) {
      failed++;
      results.push({ clientId, startedAt, synced: false,
                     error: { code: problem[0], message: problem[1], retryable: false } });
      continue;
    }
    const id = crypto.randomUUID();
    const span = Math.round((Date.parse(e.endedAt) - Date.parse(e.startedAt)) / 1000);
    const entry = { id, userId: a.user.id, deviceId: b.deviceId, clientVersion: b.clientVersion, os: b.os, ...e };
    state.timeEntries.set(id, entry);
    if (clientId !== undefined) state.entryByClientId.set(clientId, id);
    synced++;
    const result = { clientId, timeEntryId: id, startedAt, status: 'SYNCED', deduped: false };
    if (e.durationSeconds > span) result.normalizedDurationSeconds = span;
    results.push(result);
  }
  return json(200, { synced, failed, entries: syncReplyForms.shape(results, b.entries), requestId: crypto.randomUUID() });
});

function ownEntry(user, id) {
  const entry = state.timeEntries.get(id);
  if (!entry || entry.userId !== user.id) return null;
  return entry;
}

function readMultipart(req, body) {
  return new Promise((resolve) => {
    let bb;
    try {
      bb = busboy({ headers: req.headers, preservePath: true });
    } catch (e) {
      resolve({ error: e.message });
      return;
    }
    const parts = [];
    bb.on('file', (name, stream, info) => {
      // The part takes its place in the order when it begins; its bytes arrive later.
      const part = { name, filename: info.filename, mimeType: info.mimeType, data: Buffer.alloc(0) };
      parts.push(part);
      const chunks = [];
      stream.on('data', (c) => chunks.push(c));
      stream.on('end', () => {
        part.data = Buffer.concat(chunks);
      });
    });
    bb.on('field', (name, value, info) => parts.push({ name, value, mimeType: info.mimeType }));
    bb.on('error', (e) => resolve({ error: e.message }));
    bb.on('close', () => resolve({ parts }));
    bb.end(body);
  });
}

route('POST', /^\/desktop\/time-entries\/([^/]+)\/screenshots$/, async ({ req, params, body, origin }) => {
  const a = authenticate(req);
  if (a.error) return a.error;
  const entry = ownEntry(a.user, params[0]);
  if (!entry) return apiError(404, 'TIME_ENTRY_NOT_FOUND', 'no such time entry');
  const form = await readMultipart(req, body);
  if (form.error) return apiError(400, 'INVALID_MULTIPART', form.error);
  const file = form.parts.find((p) => p.name === 'file' && p.data !== undefined);
  const field = (n) => {
    const f = form.parts.find((p) => p.name === n && p.value !== undefined);
    return f ? f.value : undefined;
  };
  if (!file) return apiError(400, 'VALIDATION_ERROR', 'file part missing');
  for (const n of ['clientScreenshotId', 'takenAt', 'sha256']) {
    if (field(n) === undefined) return apiError(400, 'VALIDATION_ERROR', `${n} part missing`);
  }
  const digest = crypto.createHash('sha256').update(file.data).digest('hex');
  if (digest !== field('sha256')) return apiError(400, 'CHECKSUM_MISMATCH', 'sha256 does not match the file');
  const clientId = field('clientScreenshotId');
  const known = state.screenshots.get(clientId);
  if (known) return json(200, { url: known.url, deduped: true, canonicalTakenAt: known.takenAt });
  const id = crypto.randomUUID();
  const shot = {
    id, clientScreenshotId: clientId, timeEntryId: entry.id, takenAt: field('takenAt'), sha256: digest,
    size: file.data.length, filename: file.filename, mimeType: file.mimeType,
    parts: form.parts.map((p) => p.name), fields: Object.fromEntries(form.parts.filter((p) => p.value !== undefined)
      .map((p) => [p.name, p.value])),
    url: `${origin}/files/screenshots/${id}`,
  };
  state.screenshots.set(clientId, shot);
  return json(201, { url: shot.url, deduped: false, canonicalTakenAt: shot.takenAt });
});

route('POST', /^\/desktop\/time-entries\/([^/]+)\/idle-periods$/, ({ req, params, body }) => {
  const a = authenticate(req);
  if (a.error) return a.error;
  const entry = ownEntry(a.user, params[0]);
  if (!entry) return apiError(404, 'TIME_ENTRY_NOT_FOUND', 'no such time entry');
  const p = parseJsonBody(body);
  if (!p.ok) return p.error;
  const b = p.value || {};
  for (const k of ['clientIdleId', 'startedAt', 'endedAt']) {
    if (!isText(b[k])) return apiError(400, 'VALIDATION_ERROR', `${k} must be a string`);
  }
  if (!isInt(b.durationSeconds) || b.durationSeconds < 0) {
    return apiError(400, 'INVALID_DURATION', 'durationSeconds must be a non-negative integer');
  }
  const known = state.idlePeriods.get(b.clientIdleId);
  if (known) {
    return json(200, { idlePeriodId: known.id, deduped: true, normalizedDurationSeconds: known.durationSeconds });
  }
  const idle = { id: crypto.randomUUID(), timeEntryId: entry.id, ...b };
  state.idlePeriods.set(b.clientIdleId, idle);
  return json(201, { idlePeriodId: idle.id, deduped: false, normalizedDurationSeconds: idle.durationSeconds });
});

route('POST', /^\/desktop\/notes$/, ({ req, body }) => {
  const a = authenticate(req);
  if (a.error) return a.error;
  const p = parseJsonBody(body);
  if (!p.ok) return p.error;
  const b = p.value || {};
  for (const k of ['clientNoteId', 'projectId', 'content', 'createdAt']) {
    if (!isText(b[k])) return apiError(400, 'VALIDATION_ERROR', `${k} must be a string`);
  }
  if (b.content.trim() === '') return apiError(400, 'VALIDATION_ERROR', 'content is empty');
  const project = state.projects.get(b.projectId);
  if (!project || !userOrgIds(a.user).includes(project.orgId)) {
    return apiError(404, 'PROJECT_NOT_FOUND', 'no such project');
  }
  const known = state.notes.get(b.clientNoteId);
  if (known) return json(200, { noteId: known.id, deduped: true });
  const note = { id: crypto.randomUUID(), userId: a.user.id, ...b };
  state.notes.set(b.clientNoteId, note);
  return json(201, { noteId: note.id, deduped: false });
});

// Presence: every heartbeat is kept (state.heartbeats); the reply lists the latest presence of every member who
// shares an organisation with the sender, the sender included. A project id the server does not know is refused.
route('POST', /^\/users\/heartbeat$/, ({ req, body }) => {
  const a = authenticate(req);
  if (a.error) return a.error;
  const p = parseJsonBody(body);
  if (!p.ok) return p.error;
  const b = p.value || {};
  if (typeof b.isTimerRunning !== 'boolean' || !isText(b.timestamp)) {
    return apiError(400, 'VALIDATION_ERROR', 'isTimerRunning and timestamp required');
  }
  const project = b.projectId === null || b.projectId === undefined ? null : state.projects.get(b.projectId);
  if (b.projectId !== null && b.projectId !== undefined && !project) {
    return apiError(400, 'PROJECT_NOT_FOUND', 'Project not found');
  }
  state.heartbeats.push({ userId: a.user.id, ...b });
  state.presence.set(a.user.id, {
    userId: a.user.id, name: a.user.name || a.user.email, avatar: a.user.avatar, isTimerRunning: b.isTimerRunning,
    projectId: project ? project.id : null, projectName: project ? project.name : null,
    lastSeenAt: new Date().toISOString(),
    activityPercent: b.activityPercent === undefined ? null : b.activityPercent,
    activeApp: b.activeApp === undefined ? null : b.activeApp,
  });
  const orgs = userOrgIds(a.user);
  const presence = [...state.presence.values()].filter((m) => orgs.some((id) => state.orgs.get(id).members.has(m.userId)));
  return json(200, { presence });
});

async function handleApi(req, pathname, query, body, origin) {
  if (pathname !== ROOT && !pathname.startsWith(ROOT + '/')) return apiError(404, 'NOT_FOUND', 'not an API path');
  const sub = pathname.slice(ROOT.length);
  let pathMatched = false;
  for (const r of routes) {
    const m = r.pattern.exec(sub);
    if (!m) continue;
    pathMatched = true;
    if (r.method !== req.method) continue;
    let params;
    try {
      params = m.slice(1).map(decodeURIComponent);
    } catch (e) {
      return apiError(400, 'VALIDATION_ERROR', 'malformed path');
    }
    return r.handler({ req, params, query, body, origin });
  }
  if (pathMatched) return apiError(405, 'METHOD_NOT_ALLOWED', 'method not allowed');
  return apiError(404, 'NOT_FOUND', `no route for ${req.method} ${pathname}`);
}

// ---------------------------------------------------------------------------------------------------------------
// Control endpoints

function dumpState() {
  const users = [...state.users.values()].map((u) => ({ ...u }));
  const orgs = [...state.orgs.values()].map((o) => ({
    id: o.id, name: o.name, settings: o.settings,
    members: [...o.members.entries()].map(([userId, m]) => ({ userId, memberId: m.memberId, role: m.role })),
  }));
  return {
    config: state.config,
    users, orgs,
    projects: [...state.projects.values()],
    accessTokens: [...state.accessTokens.entries()].map(([token, t]) => ({ token, ...t })),
    refreshTokens: [...state.refreshTokens.entries()].map(([token, t]) => ({ token, ...t })),
    timeEntries: [...state.timeEntries.values()],
    screenshots: [...state.screenshots.values()],
    idlePeriods: [...state.idlePeriods.values()],
    notes: [...state.notes.values()],
    heartbeats: state.heartbeats,
  };
}

function handleControl(req, pathname, body) {
  const parse = () => {
    const p = parseJsonBody(body);
    if (!p.ok) throw new Error('control body is not JSON');
    return p.value;
  };
  try {
    const key = `${req.method} ${pathname}`;
    if (key === 'GET /__control/requests') return json(200, requests);
    if (key === 'GET /__control/connections') return json(200, { accepted: acceptedConnections });
    if (key === 'DELETE /__control/requests') {
      requests = [];
      return json(200, {});
    }
    if (key === 'GET /__control/faults') return json(200, faults);
    if (key === 'POST /__control/faults') {
      const f = parse();
      const actions = ['status', 'delay', 'stall', 'drop', 'lose_reply', 'cut_body', 'trickle'];
      if (!actions.includes(f.action)) throw new Error(`action must be one of ${actions.join(', ')}`);
      const fault = {
        id: ++faultSeq, method: f.method, path: f.path, prefix: f.prefix, action: f.action,
        status: f.status || 500, body: f.body === undefined ? '' : f.body, headers: f.headers || {},
        bodyBase64: typeof f.bodyBase64 === 'string' ? f.bodyBase64 : null,
        delayMs: f.delayMs || 0, times: f.times === undefined || f.times === null ? null : f.times, hits: 0,
      };
      faults.push(fault);
      return json(200, { id: fault.id });
    }
    if (key === 'DELETE /__control/faults') {
      faults = [];
      return json(200, {});
    }
    if (key === 'GET /__control/state') return json(200, dumpState());
    if (key === 'PUT /__control/lossy') return json(200, lossy.configure(parse()));
    if (key === 'GET /__control/lossy') return json(200, lossy.report());
    if (key === 'POST /__control/reset') {
      const b = body.length ? parse() : {};
      reset(b.seed !== false);
      if (realtime) realtime.reset();
      lossy.reset();
      requests = [];
      faults = [];
      return json(200, {});
    }
    if (key === 'POST /__control/accounts') return json(200, addAccount(parse()));
    if (key === 'PUT /__control/sync-reply-forms') return json(200, syncReplyForms.set(parse()));
    if (key === 'PUT /__control/config') {
      const b = parse();
      for (const k of ['accessTtl', 'refreshTtl', 'publicIp']) if (k in b) state.config[k] = b[k];
      return json(200, state.config);
    }
    if (key === 'POST /__control/tokens/expire') {
      const b = parse();
      const kinds = b.kind === 'refresh' ? [state.refreshTokens] : b.kind === 'access' ? [state.accessTokens]
        : [state.accessTokens, state.refreshTokens];
      for (const map of kinds) {
        for (const [token, t] of map) if (!b.token || b.token === token) t.expiresAt = 0;
      }
      return json(200, {});
    }
    if (realtime && pathname.startsWith('/__control/realtime')) {
      const r = realtime.control(req.method, pathname, parse, json);
      if (r) return r;
    }
    const m = /^\/__control\/orgs\/([^/]+)\/settings$/.exec(pathname);
    if (m && req.method === 'PUT') {
      const org = state.orgs.get(decodeURIComponent(m[1]));
      if (!org) return json(404, { error: 'no such organization' });
      org.settings = parse();
      if (realtime) realtime.settingsChanged(org.id);
      return json(200, org.settings);
    }
    return json(404, { error: `no control endpoint ${key}` });
  } catch (e) {
    return json(400, { error: e.message });
  }
}

// ---------------------------------------------------------------------------------------------------------------
// Server

function sleep(ms) {
  return new Promise((r) => setTimeout(r, ms));
}

async function onRequest(req, res, scheme) {
  const chunks = [];
  req.on('data', (c) => chunks.push(c));
  await new Promise((resolve) => {
    req.on('end', resolve);
    req.on('error', resolve);
    req.on('close', resolve);
  });
  const body = Buffer.concat(chunks);
  const origin = `${scheme}://${req.headers.host || '127.0.0.1'}`;
  const url = new URL(req.url, origin);
  const pathname = url.pathname;
  if (pathname.startsWith('/__control/')) {
    send(res, handleControl(req, pathname, body));
    if (req.method !== 'GET') saveState();
    return;
  }
  record(req, pathname, url.search, body);
  const fault = takeFault(req.method, pathname) || lossy.pick(req.method, pathname);
  if (fault) {
    const faultBody = () => fault.bodyBase64 !== null && fault.bodyBase64 !== undefined
      ? Buffer.from(fault.bodyBase64, 'base64')
      : Buffer.from(typeof fault.body === 'string' ? fault.body : JSON.stringify(fault.body));
    if (fault.action === 'status') {
      send(res, reply(fault.status, faultBody(), fault.headers));
      return;
    }
    if (fault.action === 'trickle') {
      // The whole body is announced, then sent one byte every delayMs (1000 by default).
      const b = faultBody();
      res.writeHead(fault.status, Object.assign({ 'Content-Length': String(b.length) }, fault.headers));
      res.flushHeaders();
      let at = 0;
      const step = () => {
        if (res.destroyed || req.socket.destroyed) return;
        if (at >= b.length) {
          res.end();
          return;
        }
        res.write(b.subarray(at, at + 1));
        at++;
        setTimeout(step, fault.delayMs || 1000);
      };
      step();
      return;
    }
    if (fault.action === 'cut_body') {
      // The head promises more body than is sent, then the connection closes.
      const b = Buffer.from(typeof fault.body === 'string' ? fault.body : JSON.stringify(fault.body));
      res.writeHead(fault.status, Object.assign({ 'Content-Length': String(b.length + 100) }, fault.headers));
      res.write(b);
      setTimeout(() => req.socket.destroy(), 50);
      return;
    }
    if (fault.action === 'stall') return;  // the connection stays open and silent until the client gives up
    if (fault.action === 'drop') {
      req.socket.destroy();
      return;
    }
    if (fault.action === 'delay') await sleep(fault.delayMs);
  }
  let r;
  try {
    r = await handleApi(req, pathname, url.searchParams, body, origin);
  } catch (e) {
    r = apiError(500, 'INTERNAL', e.message, true);
  }
  if (req.method !== 'GET') saveState();
  if (fault && fault.action === 'lose_reply') {
    req.socket.destroy();  // the state changed, the client never hears of it
    return;
  }
  send(res, r);
}

function main() {
  let args;
  try {
    args = parseArgs(process.argv);
  } catch (e) {
    process.stderr.write(`server: ${e.message}\n`);
    process.exit(2);
  }
  try {
    if (args.stateFile) {
      stateFile = args.stateFile;
      loadState(stateFile, args.seed);
      if (!saveState()) process.exit(2);
    } else {
      reset(args.seed);
    }
  } catch (e) {
    process.stderr.write(`server: ${e.message}\n`);
    process.exit(2);
  }
  const tls = args.tlsCert && args.tlsKey;
  const scheme = tls ? 'https' : 'http';
  const handler = (req, res) => {
    onRequest(req, res, scheme).catch((e) => {
      process.stderr.write(`server: ${e.stack}\n`);
      res.destroy();
    });
  };
  const server = tls
    ? https.createServer({ cert: fs.readFileSync(args.tlsCert), key: fs.readFileSync(args.tlsKey) }, handler)
    : http.createServer(handler);
  server.keepAliveTimeout = args.keepAliveMs;
  realtime = realtimeSocket.attach(server, {
    userOfToken: (token) => {
      const t = state.accessTokens.get(token);
      return t && t.expiresAt > Date.now() ? state.users.get(t.userId) || null : null;
    },
    isMember: (orgId, userId) => {
      const org = state.orgs.get(orgId);
      return !!org && org.members.has(userId);
    },
  });
  server.on('connection', (s) => {
    acceptedConnections++;
    openSockets.add(s);
    s.on('close', () => openSockets.delete(s));
  });
  server.on('tlsClientError', () => {});
  // A port held by another process ends the server with one clear line instead of a stack trace.
  const listenFailed = (e) => {
    const why = e.code === 'EADDRINUSE' ? 'another process holds the port' : e.message;
    process.stderr.write(`server: cannot listen on ${args.host}:${args.port}: ${why}\n`);
    process.exit(3);
  };
  server.once('error', listenFailed);
  server.listen(args.port, args.host, () => {
    server.off('error', listenFailed);
    process.stdout.write(`LISTENING ${server.address().port}\n`);
  });
  const stop = () => {
    saveState();
    for (const s of openSockets) s.destroy();
    server.close(() => process.exit(0));
    setTimeout(() => process.exit(0), 500).unref();
  };
  process.on('SIGTERM', stop);
  process.on('SIGINT', stop);
  // With --watch-stdin a test that dies leaves no server behind: when its end of our standard input closes, we stop.
  if (args.watchStdin) {
    process.stdin.on('end', stop);
    process.stdin.on('error', stop);
    process.stdin.resume();
  }
}

main();
