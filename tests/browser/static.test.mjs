// The sample web client served by the adaptor (stand-alone) to headless Chromium: a secure,
// cross-origin isolated page whose script arrives Brotli-encoded, and whose policy keeps
// the page from talking to any other origin.
import assert from 'node:assert/strict';
import http from 'node:http';
import path from 'node:path';
import { after, before, test } from 'node:test';

import * as h from './lib/harness.mjs';

let node;
let adaptor;
let browser;

before(async () => {
  node = h.makeHome();
  const root = h.installClient(path.join(node.home, 'runtime/packages'));
  // Nothing listens on the proxy port: these tests open no session.
  adaptor = await h.startStandaloneAdaptor({ home: node.home, root, connectPort: await h.freePort() });
  browser = await h.launchBrowser(node.cert);
});

after(h.cleanup);

test('page loads over HTTPS, isolated, with its script in Brotli form', async () => {
  const page = await browser.newPage();
  const scriptResponse = page.waitForResponse((r) => r.url().endsWith('/app.js'));
  const response = await page.goto(`${adaptor.origin}/`);
  assert.equal(response.status(), 200);
  assert.equal(new URL(page.url()).protocol, 'https:');

  // The script ran, so it was decoded: the page reports itself ready.
  await page.waitForFunction(() => window.demo?.loaded === true, null, { timeout: 10_000 });
  const seen = await page.evaluate(() => ({
    secure: self.isSecureContext,
    isolated: self.crossOriginIsolated,
    shown: document.getElementById('isolated').textContent,
    status: document.getElementById('status').dataset.state,
  }));
  assert.deepEqual(seen, { secure: true, isolated: true, shown: 'true', status: 'ready' });

  const js = await scriptResponse;
  assert.equal(js.status(), 200);
  assert.match((await js.request().allHeaders())['accept-encoding'] ?? '', /\bbr\b/);
  const headers = await js.allHeaders();
  assert.equal(headers['content-encoding'], 'br');
  assert.match(headers.vary ?? '', /Accept-Encoding/i);
  assert.match(headers['content-type'] ?? '', /^text\/javascript/);
  await page.close();
});

test('the page policy blocks a fetch to another origin', async (t) => {
  // Another loopback origin that would answer any browser: only the page's own policy
  // can stop the request.
  let hits = 0;
  const other = http.createServer((req, res) => {
    hits += 1;
    res.writeHead(200, {
      'Access-Control-Allow-Origin': '*',
      'Cross-Origin-Resource-Policy': 'cross-origin',
      'Content-Type': 'text/plain',
    });
    res.end('reached');
  });
  await new Promise((resolve) => other.listen(0, '127.0.0.1', resolve));
  t.after(() => {
    other.closeAllConnections();
    return new Promise((resolve) => other.close(resolve));
  });
  const target = `http://127.0.0.1:${other.address().port}/probe`;

  const page = await browser.newPage();
  t.after(() => page.close());
  await page.goto(`${adaptor.origin}/`);
  await page.waitForFunction(() => window.demo?.loaded === true, null, { timeout: 10_000 });

  const result = await page.evaluate(async (url) => {
    const violation = new Promise((resolve) => {
      document.addEventListener('securitypolicyviolation', (e) => resolve({
        directive: e.effectiveDirective, blocked: e.blockedURI,
      }), { once: true });
    });
    const own = await fetch('style.css').then((r) => r.status, (e) => String(e));
    const foreign = await fetch(url).then((r) => `answered ${r.status}`, (e) => e.name);
    return { own, foreign, violation: await violation };
  }, target);

  assert.equal(result.own, 200, 'same-origin fetch works');
  assert.equal(result.foreign, 'TypeError', 'cross-origin fetch fails');
  assert.equal(result.violation.directive, 'connect-src');
  assert.equal(new URL(result.violation.blocked).origin, new URL(target).origin);
  assert.equal(hits, 0, 'the request never left the browser');

  // The same fetch from a page without that policy reaches the server.
  const plain = await browser.newPage();
  t.after(() => plain.close());
  await plain.goto(`http://127.0.0.1:${other.address().port}/`);
  assert.equal(await plain.evaluate((url) => fetch(url).then((r) => r.text()), target), 'reached');
  assert.ok(hits >= 2);
});

test('adaptor ends in order on SIGTERM', async () => {
  await browser.close();
  const { code, signal } = await adaptor.proc.stop();
  assert.equal(signal, null, adaptor.proc.output());
  assert.equal(code, 0, adaptor.proc.output());
});
