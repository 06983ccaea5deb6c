// A browser session end to end: the sample web client opens "/qvo12", completes the
// proxy-socket handshake and the X11 setup against the sample X11 proxy, and receives the
// proxy's stream as whole units; stand-alone, and in PM mode behind the stand-in Proxy
// Manager, which hands the browser's connection over and runs the StartSSL exchange.
import assert from 'node:assert/strict';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import * as h from './lib/harness.mjs';
import { cutIntoUnits } from './lib/units.mjs';

const VERSION = '1.2.3';
const REQ_ID = 0x01020304;
const VAL = 7;
const PAYLOAD = Array.from(Buffer.from('session'));
const REQUEST = [0x54, 0x51, 0x12, VAL, 1, 2, 3, 4, 0, 0, 0, 12 + PAYLOAD.length, ...PAYLOAD];
// 'T','P', success, Val 0, the request's id, Len 13, one content byte.
const SUCCESS_REPLY = [0x54, 0x50, 0, 0, 1, 2, 3, 4, 0, 0, 0, 13, 0];
// The page's little-endian setup, and the client-address request for 127.0.0.1.
const SETUP = [0x6c, 0, 11, 0, 0, 0, 0, 0, 0, 0, 0, 0];
const ADDR_REQUEST = [0x80, 0xff, 5, 0, 9, 0, 0, 0, ...Buffer.from('127.0.0.1'), 0, 0, 0];
const NO_OPERATION = [127, 0, 1, 0];
const TICKS = 3;

after(h.cleanup);

// Opens the page, runs a session to the point where the setup reply, the X11 units and
// a few Kelvo units have arrived, and returns what the page saw.
async function runSession(browser, url) {
  const page = await browser.newPage();
  await page.goto(url);
  await page.waitForFunction(() => window.demo?.loaded === true, null, { timeout: 10_000 });
  assert.equal(await page.evaluate(() => self.crossOriginIsolated), true);

  await page.evaluate((o) => window.demo.connect(o), { reqId: REQ_ID, val: VAL, payload: PAYLOAD, split: [5] });
  await page.waitForFunction(
    (ticks) => window.demo.received >= 2 + ticks || window.demo.close !== null,
    TICKS, { timeout: 20_000 },
  );
  await page.evaluate((b) => window.demo.send(b), NO_OPERATION);
  const seen = await page.evaluate(() => JSON.parse(JSON.stringify(window.demo)));
  return { page, seen };
}

// The sample proxy's demo stream: setup reply (a = 8), an X11 error and a reply with two
// extra words, then Kelvo units "tick 1", "tick 2", ... of type 5.
function checkDemoStream(seen) {
  assert.equal(seen.close, null, `session closed early: ${JSON.stringify(seen.close)} ${seen.texts}`);
  assert.equal(seen.protocol, 'qvo12');
  assert.equal(seen.replyOk, true);
  assert.deepEqual(seen.texts, []);

  const phases = cutIntoUnits(seen.messages, true);
  assert.deepEqual(seen.messages[0].bytes, [1, 0, 11, 0, 0, 0, 8, 0, ...Array(32).fill(0x5a)]);

  const x11 = seen.messages.filter((m, i) => phases[i].phase === 'x11').flatMap((m) => m.bytes);
  assert.deepEqual(phases.filter((p) => p.phase === 'x11').flatMap((p) => p.units), [32, 40]);
  assert.deepEqual(x11.slice(0, 4), [0, 3, 1, 0]);
  assert.deepEqual(x11.slice(32, 40), [1, 0, 1, 0, 2, 0, 0, 0]);

  const kelvo = Buffer.from(seen.messages.filter((m, i) => phases[i].phase === 'kelvo').flatMap((m) => m.bytes));
  const ticks = [];
  for (let at = 0; at < kelvo.length; at += 2 + kelvo[at + 1]) {
    assert.equal(kelvo[at], 5);
    ticks.push(kelvo.subarray(at + 2, at + 2 + kelvo[at + 1]).toString());
  }
  assert.ok(ticks.length >= TICKS, `only ${ticks.length} Kelvo units`);
  assert.deepEqual(ticks, ticks.map((_, i) => `tick ${i + 1}`));
}

async function closeSession(page) {
  await page.evaluate(() => window.demo.disconnect());
  await page.waitForFunction(() => window.demo.close !== null, null, { timeout: 10_000 });
  const close = await page.evaluate(() => window.demo.close);
  assert.equal(close.code, 1000);
  await page.close();
}

describe('stand-alone', () => {
  let node;
  let adaptor;
  let browser;

  before(async () => {
    node = h.makeHome();
    const proxy = await h.startX11Proxy();
    const root = h.installClient(path.join(node.home, 'runtime/packages'));
    adaptor = await h.startStandaloneAdaptor({ home: node.home, root, connectPort: proxy.port });
    browser = await h.launchBrowser(node.cert);
  });

  test('the adaptor answers the handshake and relays whole units', async () => {
    const { page, seen } = await runSession(browser, `${adaptor.origin}/`);
    assert.deepEqual(seen.reply, SUCCESS_REPLY);
    checkDemoStream(seen);
    await closeSession(page);
  });

  test('adaptor ends in order on SIGTERM', async () => {
    await browser.close();
    const { code, signal } = await adaptor.proc.stop();
    assert.deepEqual({ code, signal }, { code: 0, signal: null }, adaptor.proc.output());
  });
});

describe('PM mode', () => {
  let node;
  let pm;
  let browser;
  let origin;

  before(async () => {
    node = h.makeHome();
    const proxy = await h.startX11Proxy();
    h.installClient(path.join(node.home, `runtime/packages/qvoproxy-${VERSION}/dudared-${VERSION}`));
    pm = h.startPeer('tests/browser/peers/pm_node.py', [
      '--qvoadaptor', h.program('qvoadaptor'), '--home', node.home, '--x11-port', String(proxy.port),
      '--', '-loglevel', '3',
    ], { stdin: 'pipe' });
    const { browser_port: port } = await pm.jsonLine(0);
    origin = `https://localhost:${port}`;
    browser = await h.launchBrowser(node.cert);
  });

  test('the Proxy Manager hands the browser over and relays the handshake; units arrive whole', async () => {
    const { page, seen } = await runSession(browser, `${origin}/dudared-${VERSION}/`);
    assert.deepEqual(seen.reply, SUCCESS_REPLY);
    checkDemoStream(seen);

    // What the Proxy Manager saw: StartSSL, the page's request inside TLS, then in plain
    // the setup block, the client-address request and the page's later bytes.
    pm.send('report');
    const { sessions, handed_over: handedOver } = await pm.jsonLine(1);
    assert.ok(handedOver >= 1);
    assert.equal(sessions.length, 1);
    const [s] = sessions;
    assert.equal(s.tls_error, null);
    assert.match(s.startssl, /^54511b00[0-9a-f]{8}0000000c$/);
    assert.equal(s.request, Buffer.from(REQUEST).toString('hex'));
    const want = Buffer.from([...SETUP, ...ADDR_REQUEST, ...NO_OPERATION]).toString('hex');
    await pm.until(() => {
      pm.send('report');
      return pm.stdout().includes(want);
    }, 'the browser bytes at the proxy', 10_000);

    await closeSession(page);
  });

  test('adaptor ends in order when the Proxy Manager closes its channel', async () => {
    await browser.close();
    pm.send('stop');
    const exit = await pm.until(() => pm.stdout().match(/^\{"adaptor_exit": (-?\d+)\}$/m), 'the adaptor\'s exit');
    assert.equal(Number(exit[1]), 0, pm.output());
  });
});
