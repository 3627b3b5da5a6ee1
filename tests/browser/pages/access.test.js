// The access password in the browser: the login page a client that must log in is sent to, and
// the settings view's 访问密码 section with its warning. Chromium reaches the server on loopback,
// so the login tests turn on loopback login (the reverse-proxy switch) to be asked at all.
import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';
import { shot, startEnv, viewReady, waitFor } from '../harness.js';

const PASSWORD = 'correct horse battery';

async function freshPage(env) {
  const ctx = await env.browser.newContext({ viewport: { width: 1280, height: 800 }, locale: 'zh-CN' });
  const page = await ctx.newPage();
  page.errors = [];
  page.on('pageerror', (e) => page.errors.push(e));
  return page;
}

// Submits the password on the login page the browser is on and waits for where it leads.
async function logIn(page, landing) {
  await page.getByLabel('访问密码').fill(PASSWORD);
  await page.getByRole('button', { name: '登录' }).click();
  await page.waitForURL(landing);
}

describe('access password: login page', () => {
  let env;
  before(async () => {
    env = await startEnv({ env: { ACCESS_PASSWORD: PASSWORD }, settings: { access_loopback_login: true } });
  });
  after(() => env.close());

  it('sends the browser to the login page, refuses a wrong password and lets the right one in', async () => {
    const page = await freshPage(env);
    await page.goto(`${env.server.url}/`);
    assert.equal(new URL(page.url()).pathname, '/login');
    assert.equal(await page.title(), 'Nimbrel 登录');
    await page.getByLabel('访问密码').fill('not the password');
    await page.getByRole('button', { name: '登录' }).click();
    await waitFor(async () => (await page.locator('#error').textContent()) === '访问密码错误', { what: 'the refusal' });
    await shot(page, 'access-login-refused');

    await page.getByLabel('访问密码').fill(PASSWORD);
    await page.keyboard.press('Enter');
    await page.waitForURL(`${env.server.url}/`);
    await viewReady(page);
    const cookies = await page.context().cookies();
    const session = cookies.find((c) => c.name === 'nimbrel_session');
    assert.ok(session && session.httpOnly && session.sameSite === 'Strict', JSON.stringify(cookies));
    // A page reached with a session goes straight on.
    await page.goto(`${env.server.url}/login`);
    await page.waitForURL(`${env.server.url}/`);
    assert.deepEqual(page.errors, []);
  });

  it('goes to the login page when the session ends and comes back to the same view', async () => {
    const page = await freshPage(env);
    await page.goto(`${env.server.url}/login`);
    await logIn(page, `${env.server.url}/`);
    await page.evaluate(() => { window.location.hash = '#/history?q=abc'; });
    await viewReady(page);

    // The session ends (as it does when the password changes or the server restarts): the next
    // request of the page is refused with access_login, and no error box or toast shows it.
    await page.context().clearCookies();
    await page.evaluate(() => { window.location.hash = '#/tasks'; });
    await page.waitForURL(/\/login\?next=/);
    assert.equal(new URL(page.url()).searchParams.get('next'), '/#/tasks');
    await logIn(page, `${env.server.url}/#/tasks`);
    await viewReady(page);
    assert.equal(await page.locator('#view').getAttribute('data-view'), 'tasks');
    assert.deepEqual(page.errors, []);
  });

  it('sends a login to another site back to this server', async () => {
    const page = await freshPage(env);
    for (const next of ['//example.org/x', '/\t/example.org', '/\\example.org', 'https://example.org/']) {
      await page.goto(`${env.server.url}/login?next=${encodeURIComponent(next)}`);
      await logIn(page, `${env.server.url}/`);
      // Off the app first: once its session is gone it goes to the login page by itself, which
      // would race the next goto.
      await page.goto('about:blank');
      await page.context().clearCookies();
    }
  });

  it('shows that the environment sets the password', async () => {
    const page = await freshPage(env);
    await page.goto(`${env.server.url}/login`);
    await logIn(page, `${env.server.url}/`);
    await page.evaluate(() => { window.location.hash = '#/settings'; });
    await page.waitForSelector('#sec-access');
    assert.match(await page.locator('#access-state').textContent(), /环境变量 ACCESS_PASSWORD/);
    assert.ok(await page.locator('#access-password').isDisabled());
    assert.equal(await page.locator('#access-warning').count(), 0);
  });
});

describe('access password: settings', () => {
  let env;
  before(async () => {
    env = await startEnv({ env: { HOST: '0.0.0.0' } });
  });
  after(() => env.close());

  it('warns while the server listens on every interface without a password, and sets one', async () => {
    const page = await env.open('/settings');
    await page.waitForSelector('#sec-access');
    await page.locator('#sec-access').scrollIntoViewIfNeeded();
    assert.match(await page.locator('#access-warning').textContent(), /没有设置访问密码/);
    await shot(page, 'access-settings-warning');

    await page.locator('#access-password').fill(PASSWORD);
    await page.locator('#settings-save').click();
    await waitFor(async () => (await env.server.api('/api/settings')).settings.access_password_set === true, {
      what: 'the password saved',
    });
    const status = await env.server.api('/api/status');
    assert.equal(status.access.warning, false);
    // An unchanged, empty field on the next save leaves the password alone.
    await page.locator('#settings-save').click();
    await page.waitForTimeout(500);
    assert.equal((await env.server.api('/api/settings')).settings.access_password_set, true);
    assert.deepEqual(page.errors, []);
  });
});
