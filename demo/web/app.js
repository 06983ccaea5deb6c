'use strict';
// Sample web client: opens a proxy session through the adaptor's WebSocket and lists
// the units the proxy sends back. Everything it knows is kept on window.demo so that
// a test (or a curious person with the console open) can read it.
(() => {
  const PROXY_SOCKET = 0x12;
  const HEAD_BYTES = 16;
  const KEEP_MESSAGES = 500; // the list shows (and keeps) only the latest ones
  // Little-endian X11 connection setup, protocol 11.0, no authorization.
  const DEFAULT_SETUP = [0x6c, 0, 11, 0, 0, 0, 0, 0, 0, 0, 0, 0];

  const $ = (id) => document.getElementById(id);
  const hex = (bytes) => Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join(' ');

  let ws = null;

  const demo = {
    loaded: true,
    secure: self.isSecureContext,
    isolated: self.crossOriginIsolated,
    state: 'idle', // idle, connecting, handshake, x11, refused, closed
    protocol: null,
    reqId: null,
    reply: null, // the proxy-socket reply as an array of byte values
    replyOk: null,
    messages: [], // {size, head, bytes} for the latest binary messages after the reply
    received: 0, // binary messages after the reply
    receivedBytes: 0,
    texts: [], // text messages (the adaptor's notices)
    close: null, // {code, reason, wasClean}
    error: null,
    connect,
    send,
    disconnect,
  };
  window.demo = demo;

  // 'T','Q', opcode, Val, ReqID, Len (whole message, big-endian), then opaque bytes.
  function proxySocketRequest(val, reqId, payload) {
    const msg = new Uint8Array(12 + payload.length);
    const view = new DataView(msg.buffer);
    msg[0] = 0x54;
    msg[1] = 0x51;
    msg[2] = PROXY_SOCKET;
    msg[3] = val;
    view.setUint32(4, reqId);
    view.setUint32(8, msg.length);
    msg.set(payload, 12);
    return msg;
  }

  // Cuts bytes at the given offsets, so the setup can arrive in several messages.
  function cut(bytes, offsets) {
    const parts = [];
    let from = 0;
    for (const at of [...offsets, bytes.length]) {
      if (at > from && at <= bytes.length) {
        parts.push(bytes.subarray(from, at));
        from = at;
      }
    }
    return parts;
  }

  function setState(state) {
    demo.state = state;
    $('session').textContent = state;
  }

  function addRow(n, size, head) {
    const row = document.createElement('tr');
    for (const text of [String(n), String(size), head]) {
      const cell = document.createElement('td');
      cell.textContent = text;
      row.append(cell);
    }
    $('messages').append(row);
  }

  // options: val, reqId (32-bit), payload (byte array), setup (byte array),
  // split (offsets at which the setup is cut into separate messages).
  function connect(options = {}) {
    if (ws) disconnect();
    const val = options.val ?? 0;
    const reqId = options.reqId ?? crypto.getRandomValues(new Uint32Array(1))[0];
    const payload = Uint8Array.from(options.payload ?? []);
    const setup = Uint8Array.from(options.setup ?? DEFAULT_SETUP);
    const split = options.split ?? [5];

    Object.assign(demo, {
      reqId, protocol: null, reply: null, replyOk: null, messages: [], received: 0, receivedBytes: 0,
      texts: [], close: null, error: null,
    });
    $('messages').replaceChildren();
    $('reply').textContent = '–';
    setState('connecting');

    const sock = new WebSocket(`wss://${location.host}/qvo12`, ['qvo12']);
    sock.binaryType = 'arraybuffer';
    ws = sock;

    sock.onopen = () => {
      demo.protocol = sock.protocol;
      setState('handshake');
      sock.send(proxySocketRequest(val, reqId, payload));
    };

    sock.onmessage = (ev) => {
      if (typeof ev.data === 'string') {
        demo.texts.push(ev.data);
        return;
      }
      const bytes = new Uint8Array(ev.data);
      if (demo.state === 'handshake') {
        demo.reply = Array.from(bytes);
        demo.replyOk = bytes.length >= 12 && bytes[0] === 0x54 && bytes[1] === 0x50 && bytes[2] === 0;
        $('reply').textContent = hex(bytes.subarray(0, HEAD_BYTES));
        if (!demo.replyOk) {
          setState('refused');
          sock.close(1000);
          return;
        }
        setState('x11');
        for (const part of cut(setup, split)) sock.send(part);
        return;
      }
      const head = hex(bytes.subarray(0, HEAD_BYTES));
      demo.received += 1;
      demo.receivedBytes += bytes.length;
      demo.messages.push({ size: bytes.length, head, bytes: Array.from(bytes) });
      addRow(demo.received, bytes.length, head);
      if (demo.messages.length > KEEP_MESSAGES) {
        demo.messages.shift();
        $('messages').firstElementChild.remove();
      }
    };

    sock.onerror = () => {
      demo.error = 'websocket error';
    };

    sock.onclose = (ev) => {
      demo.close = { code: ev.code, reason: ev.reason, wasClean: ev.wasClean };
      if (demo.state !== 'refused') setState('closed');
      if (ws === sock) ws = null;
    };
  }

  // Further bytes for the proxy, once the session is in its X11 phase.
  function send(bytes) {
    if (!ws || demo.state !== 'x11') throw new Error('no X11 session');
    ws.send(Uint8Array.from(bytes));
  }

  function disconnect() {
    if (ws) ws.close(1000);
  }

  $('isolated').textContent = String(demo.isolated);
  $('connect').addEventListener('click', () => connect());
  $('connect').disabled = false;
  $('status').textContent = 'Client loaded.';
  $('status').dataset.state = 'ready';
})();
