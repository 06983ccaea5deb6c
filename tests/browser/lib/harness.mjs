// Shared by the browser tests: throw-away node homes, the adaptor and its peers as child
// processes, and headless Chromium that trusts exactly the node's own certificate.
import { execFileSync, spawn } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

let chromium;
try {
  ({ chromium } = await import('playwright-core'));
} catch (e) {
  throw new Error(`playwright-core is not installed in tests/browser (run scripts/install-deps): ${e.message}`);
}

export const REPO = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../..');
const BUILD_DIR = process.env.NODE_BUILD_DIR || path.join(REPO, 'build-check');
const CHROMIUM = '/usr/bin/chromium';

// Everything a test file starts or creates, undone by cleanup() in reverse order.
const undo = [];
const children = new Set();

export async function cleanup() {
  while (undo.length) {
    try {
      await undo.pop()();
    } catch (e) {
      console.error('cleanup:', e);
    }
  }
}

// Last resort when the runner dies mid-test: no process outlives the test file.
process.on('exit', () => {
  for (const c of children) c.kill('SIGKILL');
});

export function program(name) {
  return process.env[name.toUpperCase()] || path.join(BUILD_DIR, 'src', name, name);
}

export function tempDir(prefix) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), `${prefix}-`));
  undo.push(() => fs.rmSync(dir, { recursive: true, force: true }));
  return dir;
}

// A node home with the node key and certificate made by the registrar.
export function makeHome() {
  const home = tempDir('node-home');
  for (const d of ['runtime/keys', 'runtime/logs']) fs.mkdirSync(path.join(home, d), { recursive: true });
  execFileSync(program('enrolctl'), ['gencert'], {
    env: { ...cleanEnv(), VAROR_HOME: home },
    stdio: ['ignore', 'ignore', 'pipe'],
    timeout: 30_000,
  });
  const cert = fs.readFileSync(path.join(home, 'runtime/keys/qvocert.pem'), 'utf8');
  return { home, cert };
}

// The sample web client copied into dir, with app.js also in Brotli form beside it.
export function installClient(dir) {
  fs.mkdirSync(dir, { recursive: true });
  fs.cpSync(path.join(REPO, 'demo/web'), dir, { recursive: true });
  const js = path.join(dir, 'app.js');
  execFileSync('brotli', ['-f', '-q', '11', '-o', `${js}.br`, js], { timeout: 30_000 });
  return dir;
}

export function cleanEnv(extra = {}) {
  const env = {};
  for (const [k, v] of Object.entries(process.env)) {
    if (!k.startsWith('VAROR_') && k !== 'PM_ACCEPTED_SOCKET_FD') env[k] = v;
  }
  return { ...env, ...extra };
}

export function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.unref();
    srv.on('error', reject);
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

// Resolves once something accepts TCP connections on the port; rejects after the
// deadline, or at once when the process meant to listen there has exited.
export async function waitForPort(port, proc, timeoutMs = 20_000) {
  const deadline = Date.now() + timeoutMs;
  let pause = 10;
  for (;;) {
    if (proc && proc.exitCode !== null) {
      throw new Error(`${proc.name} exited (${proc.exitCode}) before listening on ${port}:\n${proc.output()}`);
    }
    const ok = await new Promise((resolve) => {
      const s = net.connect({ port, host: '127.0.0.1' });
      s.once('connect', () => {
        s.destroy();
        resolve(true);
      });
      s.once('error', () => resolve(false));
    });
    if (ok) return;
    if (Date.now() > deadline) throw new Error(`nothing listens on port ${port} after ${timeoutMs} ms`);
    await new Promise((r) => setTimeout(r, pause));
    pause = Math.min(pause * 2, 200);
  }
}

// A child process whose output is kept for failure messages and for tests that read it.
// stop() sends SIGTERM and waits for the exit (SIGKILL after a grace period).
export function start(name, argv, { env = cleanEnv(), stdio = ['ignore', 'pipe', 'pipe'] } = {}) {
  const child = spawn(argv[0], argv.slice(1), { env, stdio });
  children.add(child);
  let out = '';
  let stdout = '';
  const waiters = new Set();
  const wake = () => {
    for (const w of waiters) w();
    waiters.clear();
  };
  child.stdout?.on('data', (d) => {
    out += d;
    stdout += d;
    wake();
  });
  child.stderr?.on('data', (d) => {
    out += d;
    wake();
  });
  const exited = new Promise((resolve) => {
    child.on('exit', (code, signal) => {
      children.delete(child);
      resolve({ code, signal });
    });
    // A program that cannot be started at all (missing, not executable).
    child.on('error', (e) => {
      out += `cannot start ${argv[0]}: ${e.message}\n`;
      children.delete(child);
      resolve({ code: 127, signal: null, error: e });
    });
  });
  let failed = null;
  exited.then((r) => { failed = r.error ? r.code : null; });
  const proc = {
    name,
    child,
    pid: child.pid,
    exited,
    get exitCode() {
      return failed ?? child.exitCode ?? (child.signalCode ? -1 : null);
    },
    output: () => out,
    stdout: () => stdout,
    // One line to its standard input (started with stdio[0] 'pipe').
    send: (line) => child.stdin.write(`${line}\n`),
    // Resolves with check()'s first truthy result, re-checked as output arrives.
    async until(check, what, timeoutMs = 20_000) {
      const deadline = Date.now() + timeoutMs;
      for (;;) {
        const found = check();
        if (found) return found;
        if (proc.exitCode !== null) throw new Error(`${name} exited before ${what}:\n${out}`);
        if (Date.now() > deadline) throw new Error(`${name}: no ${what} within ${timeoutMs} ms:\n${out}`);
        let timer;
        await Promise.race([
          new Promise((r) => waiters.add(r)),
          new Promise((r) => { timer = setTimeout(r, Math.max(0, deadline - Date.now())); }),
          exited,
        ]);
        clearTimeout(timer);
      }
    },
    // The output's first match of re.
    waitFor(re, timeoutMs) {
      return proc.until(() => out.match(re), `output matching ${re}`, timeoutMs);
    },
    // The JSON line number n (from 0) on standard output.
    jsonLine(n = 0, timeoutMs) {
      return proc.until(() => {
        const lines = stdout.split('\n').slice(0, -1).filter((l) => l.startsWith('{'));
        return lines.length > n && JSON.parse(lines[n]);
      }, `JSON line ${n}`, timeoutMs);
    },
    async stop(timeoutMs = 10_000) {
      if (proc.exitCode === null && child.pid !== undefined) {
        child.kill('SIGTERM');
        const timer = setTimeout(() => child.kill('SIGKILL'), timeoutMs);
        await exited;
        clearTimeout(timer);
      }
      return exited;
    },
  };
  undo.push(() => proc.stop());
  return proc;
}

// The adaptor in stand-alone mode on a fresh port, serving root and dialling connectPort.
export async function startStandaloneAdaptor({ home, root, connectPort, extraArgs = [] }) {
  const port = await freePort();
  const proc = start('qvoadaptor', [
    program('qvoadaptor'), '-standalone', '-listen', String(port), '-root', root,
    '-connect', String(connectPort), '-loglevel', '4', ...extraArgs,
  ], { env: cleanEnv({ VAROR_HOME: home }) });
  await waitForPort(port, proc);
  return { proc, port, origin: `https://localhost:${port}` };
}

// A python peer: a path relative to the repository.
export function startPeer(script, args = [], { env = cleanEnv(), stdin = 'ignore' } = {}) {
  return start(path.basename(script), ['/usr/bin/python3', '-u', path.join(REPO, script), ...args], {
    env: { ...env, PYTHONDONTWRITEBYTECODE: '1' },
    stdio: [stdin, 'pipe', 'pipe'],
  });
}

// The sample X11 proxy serving its demo stream (Kelvo units every intervalSeconds).
export async function startX11Proxy(intervalSeconds = 0.05) {
  const proc = startPeer('tests/e2e/peers/x11_proxy.py', ['--port', '0', '--interval', String(intervalSeconds)]);
  const [, port] = await proc.waitFor(/demo stream on 127\.0\.0\.1:(\d+)/);
  return { proc, port: Number(port) };
}

export function spkiHash(certPem) {
  const der = new crypto.X509Certificate(certPem).publicKey.export({ type: 'spki', format: 'der' });
  return crypto.createHash('sha256').update(der).digest('base64');
}

// Headless Chromium with a fresh profile that accepts exactly the node certificate's key;
// every other certificate error stays an error.
export async function launchBrowser(certPem) {
  const profile = tempDir('chromium-profile');
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    headless: true,
    args: [
      '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync',
      `--ignore-certificate-errors-spki-list=${spkiHash(certPem)}`,
    ],
    timeout: 60_000,
  });
  // Registered after the profile's removal so that it runs first.
  undo.push(() => context.close());
  return context;
}
