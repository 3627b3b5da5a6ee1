// Starts what a browser test needs, all real: the fake pixiv service over HTTPS, a
// nimbrel-server pointed at it with its own data and download folders, and Debian's Chromium
// driven by Playwright. Screenshots land in tests/browser/artifacts/.
import { spawn } from 'node:child_process';
import { mkdirSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { request as httpsRequest } from 'node:https';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';
import { createRequire } from 'node:module';
import { chromium } from 'playwright-core';

const AXE_SOURCE = readFileSync(createRequire(import.meta.url).resolve('axe-core/axe.min.js'), 'utf8');

const HERE = dirname(fileURLToPath(import.meta.url));
export const REPO = resolve(HERE, '../..');
export const ARTIFACTS = join(HERE, 'artifacts');
const SERVER = process.env.NIMBREL_SERVER || join(REPO, 'build/bin/nimbrel-server');
const CHROMIUM = process.env.CHROMIUM || '/usr/bin/chromium';

export const VALID_COOKIE = 'valid-session';
// No pacing, no retries, no proxy: runs against the fake service are quick.
export const QUICK = { proxy_enabled: false, rate_limit: 0, retries: 0 };

// Variables of the developer's shell that would change what the server does under test.
const SCRUBBED = ['DATA_DIR', 'DOWNLOAD_ROOT', 'HOST', 'PORT', 'DEBUG', 'DESKTOP_MODE', 'APP_VERSION', 'PIXIV_PROXY',
  'PIXIV_ORIGIN', 'PIXIV_IMAGE_HOSTS', 'PIXIV_DOWNLOAD_PATH', 'ALLOWED_ORIGINS', 'ALLOWED_HOSTS', 'HTTPS_PROXY',
  'https_proxy', 'HTTP_PROXY', 'http_proxy', 'ALL_PROXY', 'all_proxy'];

// A port on loopback that was free a moment ago (nothing listens there until someone binds it).
export function freePort() {
  return new Promise((ok, fail) => {
    const s = createServer();
    s.on('error', fail);
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => ok(port));
    });
  });
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function startFake(dir) {
  const proc = spawn('/usr/bin/python3', ['-m', 'tests.fakes.pixiv_service', '--port', '0', '--ca-dir', join(dir, 'ca')], {
    cwd: REPO,
    stdio: ['ignore', 'pipe', 'inherit'],
  });
  const line = await new Promise((ok, fail) => {
    const rl = createInterface({ input: proc.stdout });
    rl.once('line', ok);
    proc.once('exit', (code) => fail(new Error(`fake pixiv service ended with ${code}`)));
  });
  const info = JSON.parse(line);
  const ca = readFileSync(info.ca_file);
  // The control API speaks HTTPS like the rest of the fake, with the test CA, on the image base:
  // connection faults aimed at the web origin's name leave it reachable.
  const control = (path, body, method = body === undefined ? 'GET' : 'POST') =>
    new Promise((ok, fail) => {
      const data = body === undefined ? null : Buffer.from(JSON.stringify(body));
      const req = httpsRequest(
        `${info.image_base}/__control/${path}`,
        { method, ca, headers: data ? { 'Content-Type': 'application/json', 'Content-Length': data.length } : {} },
        (res) => {
          const chunks = [];
          res.on('data', (c) => chunks.push(c));
          res.on('end', () => {
            const text = Buffer.concat(chunks).toString();
            if (res.statusCode >= 300) fail(new Error(`control ${path}: ${res.statusCode} ${text}`));
            else ok(text ? JSON.parse(text) : null);
          });
        },
      );
      req.on('error', fail);
      req.end(data);
    });
  return { proc, ...info, control };
}

async function startServer(dir, fakeEnv, extraEnv) {
  const port = await freePort();
  const env = { ...process.env };
  for (const k of SCRUBBED) delete env[k];
  Object.assign(env, fakeEnv, {
    DATA_DIR: join(dir, 'data'),
    DOWNLOAD_ROOT: join(dir, 'downloads'),
    HOST: '127.0.0.1',
    PORT: String(port),
    ...extraEnv,
  });
  const proc = spawn(SERVER, [], { env, stdio: ['ignore', 'ignore', 'pipe'] });
  let stderr = '';
  proc.stderr.on('data', (d) => {
    stderr += d;
  });
  const url = `http://127.0.0.1:${port}`;
  const deadline = Date.now() + 15000;
  for (;;) {
    if (proc.exitCode !== null) throw new Error(`nimbrel-server ended with ${proc.exitCode}: ${stderr}`);
    try {
      const r = await fetch(`${url}/api/health`);
      if (r.ok) break;
    } catch {
      /* not listening yet */
    }
    if (Date.now() > deadline) throw new Error(`nimbrel-server did not answer: ${stderr}`);
    await sleep(50);
  }
  const api = async (path, { method = 'GET', body } = {}) => {
    const res = await fetch(url + path, {
      method,
      headers: body === undefined ? {} : { 'Content-Type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    return res.json();
  };
  return { proc, url, port, dataDir: env.DATA_DIR, downloadRoot: env.DOWNLOAD_ROOT, api, stderr: () => stderr };
}

// Creates every part; `settings` go to the server before any page opens (logged in unless
// `loggedIn` is false). `fresh`: nothing is saved, the server starts from an empty data folder
// with the default settings, as on a new machine.
export async function startEnv({ loggedIn = true, settings = {}, env = {}, fakeHttp = false, fresh = false } = {}) {
  mkdirSync(ARTIFACTS, { recursive: true });
  const dir = mkdtempSync(join(tmpdir(), 'nimbrel-browser-'));
  const fake = await startFake(dir, fakeHttp);
  const server = await startServer(dir, fake.env, env);
  if (!fresh) {
    const saved = await server.api('/api/settings', {
      method: 'PUT',
      body: { ...QUICK, ...(loggedIn ? { cookie: VALID_COOKIE } : {}), ...settings },
    });
    if (!saved.ok || (saved.errors && saved.errors.length)) throw new Error(`settings refused: ${JSON.stringify(saved)}`);
  }
  const browser = await chromium.launch({
    executablePath: CHROMIUM,
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--disable-background-networking',
      '--disable-component-update', '--disable-sync', '--no-first-run'],
  });
  const pages = [];
  const envObj = {
    fake,
    server,
    browser,
    dir,
    // A fresh browser context (its own local storage) with one page on the front end.
    async open(hash = '', { width = 1440, height = 900, storage = null, context = null } = {}) {
      const ctx = context || (await browser.newContext({ viewport: { width, height }, locale: 'zh-CN', timezoneId: 'Asia/Shanghai' }));
      if (storage) {
        await ctx.addInitScript((entries) => {
          if (sessionStorage.getItem('__seeded')) return;
          for (const [k, v] of Object.entries(entries)) localStorage.setItem(k, v);
          sessionStorage.setItem('__seeded', '1');
        }, storage);
      }
      const page = await ctx.newPage();
      const errors = [];
      page.on('pageerror', (e) => errors.push(e));
      page.errors = errors;
      // Whatever the page's Content-Security-Policy refuses is a fault of the page.
      const refused = [];
      page.on('console', (m) => {
        if (/Content[- ]Security[- ]Policy/i.test(m.text())) refused.push(m.text());
      });
      page.cspViolations = refused;
      pages.push(page);
      await page.goto(`${server.url}/${hash ? `#${hash}` : ''}`);
      await page.waitForSelector('#view:not(:has(.state-box.loading))');
      return page;
    },
    // Ends everything; then fails when any page opened meanwhile had an uncaught error or a
    // refusal of the page's Content-Security-Policy, so every suite checks every page it used.
    async close() {
      const faults = pages.flatMap((p) => [...p.errors.map((e) => `page error: ${e.message}`), ...p.cspViolations]);
      await browser.close().catch(() => {});
      for (const p of [server.proc, fake.proc]) if (p.exitCode === null) p.kill('SIGTERM');
      await sleep(100);
      rmSync(dir, { recursive: true, force: true });
      if (faults.length) throw new Error(`page faults:\n${faults.join('\n')}`);
    },
  };
  return envObj;
}

// axe-core over the page as it is now: the WCAG 2.1 A and AA rules; answers the serious and
// critical violations, each as "rule: target …" lines for an assertion message.
export async function axeScan(page) {
  // Evaluated through the debugging protocol, which the page's policy does not govern; a script
  // element would be refused by it.
  if (!(await page.evaluate(() => Boolean(window.axe)))) await page.evaluate(AXE_SOURCE);
  // Colours are judged as they settle: a dialog, toast or bar still fading in blends its text with
  // what lies behind it. Endless animations (spinners, the task pill's pulse) are left out.
  await page.waitForFunction(
    () => document.getAnimations().every((a) => a.playState !== 'running' || a.effect.getComputedTiming().iterations === Infinity),
    null,
    { timeout: 5000 },
  );
  const result = await page.evaluate(() =>
    window.axe.run(document, { runOnly: { type: 'tag', values: ['wcag2a', 'wcag2aa', 'wcag21a', 'wcag21aa'] }, resultTypes: ['violations'] }),
  );
  return result.violations
    .filter((v) => v.impact === 'serious' || v.impact === 'critical')
    .map((v) => `${v.id} (${v.impact}): ${v.nodes.slice(0, 6).map((n) => `${n.target.join(' ')}${n.any[0] && n.any[0].data && n.any[0].data.contrastRatio ? ` [${n.any[0].data.contrastRatio}:1 ${n.any[0].data.fgColor} on ${n.any[0].data.bgColor}]` : ''}`).join(' | ')}${v.nodes.length > 6 ? ` (+${v.nodes.length - 6})` : ''}`);
}

export async function shot(page, name) {
  await page.screenshot({ path: join(ARTIFACTS, `${name}.png`), fullPage: false });
}

// Waits until the view area holds what a view draws after its data arrived.
export async function viewReady(page) {
  await page.waitForSelector('#view:not(:has(.state-box.loading)):not(:has(.skeleton))');
}

export async function waitFor(fn, { timeout = 30000, what = 'condition' } = {}) {
  const deadline = Date.now() + timeout;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await sleep(100);
  }
}
