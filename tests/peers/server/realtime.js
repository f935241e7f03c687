'use strict';
// The realtime socket of the loopback server: a real Socket.IO server, namespace "/realtime", on the same HTTP(S)
// server as the API. A CONNECT is accepted when its auth token is a live access token. Tests steer it under
// /__control/realtime (see README.md): the mode of the next connections, the ping timing, events to push, and the
// list of CONNECT attempts with the token each carried.

const crypto = require('crypto');
const { Server } = require('socket.io');

const NAMESPACE = '/realtime';
const MODES = ['normal', 'refuse', 'no_ack', 'drop', 'no_open'];
const DEFAULT_PING = { pingInterval: 25000, pingTimeout: 20000 };

function attach(httpServer, hooks) {
  const io = new Server(httpServer, { path: '/socket.io/', transports: ['websocket'], serveClient: false,
                                      ...DEFAULT_PING });
  const ns = io.of(NAMESPACE);
  let mode = 'normal';
  let attempts = [];
  let seq = 0;
  let pongs = 0;  // PONG packets received on every connection
  const held = new Set();  // sockets of the no_open mode

  ns.use((socket, next) => {
    const token = socket.handshake.auth ? socket.handshake.auth.token : undefined;
    const attempt = { seq: ++seq, token: token === undefined ? null : token, at: Date.now(), accepted: false };
    attempts.push(attempt);
    if (mode === 'no_ack') return;  // the CONNECT is never answered
    if (mode === 'refuse') return next(new Error('refused'));
    const user = typeof token === 'string' ? hooks.userOfToken(token) : null;
    if (!user) return next(new Error('unauthorized'));
    socket.data.userId = user.id;
    attempt.accepted = true;
    attempt.userId = user.id;
    next();
  });
  ns.on('connection', (socket) => {
    if (mode === 'drop') {
      socket.disconnect(true);
      return;
    }
    socket.conn.on('packet', (p) => {
      if (p.type === 'pong') pongs++;
    });
  });

  // In the no_open mode the upgrade is answered by hand and then nothing is ever sent.
  const engineUpgrade = httpServer.listeners('upgrade');
  httpServer.removeAllListeners('upgrade');
  httpServer.on('upgrade', (req, socket, head) => {
    if (mode === 'no_open' && req.url.startsWith('/socket.io/')) {
      const key = req.headers['sec-websocket-key'] || '';
      const accept = crypto.createHash('sha1').update(key + '258EAFA5-E914-47DA-95CA-C5AB0DC85B11').digest('base64');
      socket.write('HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n' +
                   `Sec-WebSocket-Accept: ${accept}\r\n\r\n`);
      held.add(socket);
      socket.on('close', () => held.delete(socket));
      socket.on('error', () => {});
      return;
    }
    for (const l of engineUpgrade) l.call(httpServer, req, socket, head);
  });

  function setPing(p) {
    io.engine.opts.pingInterval = p.pingInterval;
    io.engine.opts.pingTimeout = p.pingTimeout;
  }

  function disconnectAll() {
    for (const s of ns.sockets.values()) s.disconnect(true);
    for (const s of held) s.destroy();
  }

  return {
    reset() {
      mode = 'normal';
      attempts = [];
      pongs = 0;
      setPing(DEFAULT_PING);
      disconnectAll();
    },
    // The organisation's settings changed: every connected member of it hears of it.
    settingsChanged(orgId) {
      for (const s of ns.sockets.values()) {
        if (hooks.isMember(orgId, s.data.userId)) s.emit('organization.settings.updated', { organizationId: orgId });
      }
    },
    // Returns a reply for /__control/realtime..., or null when the path is not ours.
    control(method, pathname, parse, json) {
      const key = `${method} ${pathname}`;
      if (key === 'GET /__control/realtime') {
        return json(200, { mode, attempts, connected: ns.sockets.size, pongs,
                           pingInterval: io.engine.opts.pingInterval, pingTimeout: io.engine.opts.pingTimeout });
      }
      if (key === 'PUT /__control/realtime/config') {
        const b = parse();
        if (b.mode !== undefined) {
          if (!MODES.includes(b.mode)) throw new Error(`mode must be one of ${MODES.join(', ')}`);
          mode = b.mode;
        }
        setPing({ pingInterval: b.pingInterval || io.engine.opts.pingInterval,
                  pingTimeout: b.pingTimeout || io.engine.opts.pingTimeout });
        return json(200, { mode });
      }
      if (key === 'POST /__control/realtime/emit') {
        const b = parse();
        if (typeof b.event !== 'string') throw new Error('an emit needs "event"');
        const args = b.data === undefined ? [] : [b.data];
        ns.emit(b.event, ...args);
        return json(200, { sockets: ns.sockets.size });
      }
      if (key === 'POST /__control/realtime/disconnect') {
        const n = ns.sockets.size + held.size;
        disconnectAll();
        return json(200, { disconnected: n });
      }
      return null;
    },
  };
}

module.exports = { attach };
