// The first five minutes as a new user lives them, from an empty data folder with the default
// settings and nothing listening on the default proxy's port: the welcome box, "改为直连", the
// cookie pasted, the account shown, the first grid, a first download. The browser test asserts
// each step (pages/first-run.test.js); bench/first_run.mjs times the whole and counts the clicks.
import { createConnection } from 'node:net';
import { freePort } from './harness.js';

// The built-in default proxy; the test needs nothing to listen there.
export const DEFAULT_PROXY_PORT = 7890;

export function portListens(port) {
  return new Promise((resolve) => {
    const socket = createConnection({ host: '127.0.0.1', port });
    socket.once('connect', () => {
      socket.destroy();
      resolve(true);
    });
    socket.once('error', () => resolve(false));
  });
}

// Environment for startEnv({ fresh: true }): the defaults as they are, unless something listens
// on 7890 on this machine; then the default proxy points at a port that is surely closed, which
// the server's PIXIV_PROXY sets as the settings' default the same way.
export async function firstRunEnv() {
  return (await portListens(DEFAULT_PROXY_PORT)) ? { PIXIV_PROXY: `http://127.0.0.1:${await freePort()}` } : {};
}

// Runs the flow on `page` (already open on the front end); `checks` are called at each step with
// what the user sees, so the test can assert while the bench only counts. Answers the clicks.
export async function runFirstRun(page, { cookie, server, checks = {} }) {
  let clicks = 0;
  const click = async (locator) => {
    clicks += 1;
    await locator.click();
  };
  const welcome = page.locator('.welcome');

  // 1. The connection: the default proxy is not there.
  await welcome.locator('[data-step="connect"][data-state="failed"]').waitFor();
  if (checks.connectFailed) await checks.connectFailed(welcome);
  await click(welcome.getByRole('button', { name: '改为直连' }));
  await welcome.locator('[data-step="connect"][data-state="done"]').waitFor();

  // 2. The cookie, pasted (no click) and saved.
  await welcome.getByLabel('pixiv Cookie').fill(cookie);
  if (checks.cookieStep) await checks.cookieStep(welcome);
  await click(welcome.getByRole('button', { name: '保存并登录' }));

  // 3. The account it logs in as.
  await welcome.locator('.account-card').waitFor();
  if (checks.account) await checks.account(welcome);
  await click(welcome.getByRole('button', { name: /开始使用/ }));

  // The view asked for (discover) with its first grid, then one work downloaded.
  await page.locator('#view .section .card').first().waitFor();
  if (checks.grid) await checks.grid(page);
  await click(page.locator('#view .section .card').first());
  const download = page.locator('#view').getByRole('button', { name: '下载', exact: true });
  await download.waitFor();
  await click(download);
  const task = await waitForTask(server);
  return { clicks, task };
}

// The first task, once it has ended.
async function waitForTask(server, timeoutMs = 120000) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const { tasks = [] } = await server.api('/api/tasks');
    const done = tasks.find((t) => !['queued', 'running'].includes(t.status));
    if (done) return done;
    if (Date.now() > deadline) throw new Error(`no task ended: ${JSON.stringify(tasks)}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}
