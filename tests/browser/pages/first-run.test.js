// The first run (issue 22): from an empty data folder with the default settings, where nothing
// listens on the default proxy's port, to the first download, through the welcome box that stands
// in for the pixiv views until a cookie is saved; the box's other ways (another proxy address, a
// cookie that does not log in, looking around first) and its look in both themes.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { existsSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import { firstRunEnv, portListens, runFirstRun } from '../first-run.js';
import { axeScan, freePort, shot, startEnv, VALID_COOKIE, viewReady, waitFor } from '../harness.js';

describe('first run: from a fresh install to the first download', () => {
  let env;
  before(async () => {
    env = await startEnv({ fresh: true, env: await firstRunEnv() });
  });
  after(() => env.close());

  it('walks the welcome box to a finished download', async () => {
    const settings = (await env.server.api('/api/settings')).settings;
    assert.equal(settings.proxy_enabled, true, 'the default proxy is on');
    assert.equal(await portListens(Number(new URL(settings.proxy_url).port)), false);
    const page = await env.open('');
    const { clicks, task } = await runFirstRun(page, {
      cookie: VALID_COOKIE,
      server: env.server,
      checks: {
        async connectFailed(welcome) {
          const box = welcome.locator('[data-step="connect"] .msg-box.error');
          assert.equal(await box.locator('b').textContent(), `无法连接代理 ${settings.proxy_url}：代理未运行或地址有误`);
          assert.match(await box.locator('.msg-detail').textContent(), /^网络请求失败：/);
          // Nothing of the pixiv view was asked for meanwhile.
          assert.equal((await env.fake.control('requests?path_prefix=/ranking.php')).total, 0);
        },
        async account(welcome) {
          assert.equal(await welcome.locator('.account-card b').textContent(), '已登录：测试账号');
          assert.match(await welcome.locator('.account-card').textContent(), /UID 10001/);
          await waitFor(async () => (await page.locator('#account-text').textContent()) === '测试账号', { what: 'the sidebar account' });
        },
        async grid() {
          assert.equal(await page.locator('.welcome').count(), 0);
          assert.equal(await page.locator('#view .section .card').count(), 24);
        },
      },
    });
    assert.equal(task.status, 'completed', JSON.stringify(task));
    assert.equal(clicks, 5);
    const saved = (await env.server.api('/api/settings')).settings;
    assert.deepEqual([saved.proxy_enabled, saved.cookie_set, saved.logged_in], [false, true, true]);
    const { items } = await env.server.api(`/api/tasks/${task.id}`);
    assert.ok(items[0].files.length && items[0].files.every((f) => existsSync(join(env.server.downloadRoot, f))), JSON.stringify(items));

    // It never comes back once a cookie is saved.
    await page.reload();
    await viewReady(page);
    assert.equal(await page.locator('.welcome').count(), 0);
  });
});

describe('first run: the welcome box', () => {
  let env;
  let closedProxy;
  before(async () => {
    closedProxy = `http://127.0.0.1:${await freePort()}`;
    env = await startEnv({ loggedIn: false, settings: { proxy_enabled: true, proxy_url: closedProxy } });
  });
  after(() => env.close());

  // Back to a first run: no cookie, the proxy that is not there.
  const restart = () => env.server.api('/api/settings', { method: 'PUT', body: { cookie: '', proxy_enabled: true, proxy_url: closedProxy } });

  it('looks right and is axe-clean at every step, in both themes', async () => {
    for (const theme of ['light', 'dark']) {
      await restart();
      const page = await env.open('/ranking', { storage: { 'pixiv-theme': theme } });
      const welcome = page.locator('.welcome');
      await welcome.locator('[data-step="connect"][data-state="failed"]').waitFor();
      assert.deepEqual(await axeScan(page), [], `${theme}: connection failed`);
      await shot(page, `first-run-connect-${theme}`);

      await welcome.getByRole('button', { name: '改为直连' }).click();
      await welcome.getByLabel('pixiv Cookie').waitFor();
      assert.equal(await page.evaluate(() => document.activeElement.id), 'welcome-cookie');
      assert.deepEqual(await axeScan(page), [], `${theme}: cookie step`);
      await shot(page, `first-run-cookie-${theme}`);

      await welcome.getByLabel('pixiv Cookie').fill(VALID_COOKIE);
      await welcome.getByRole('button', { name: '保存并登录' }).click();
      await welcome.locator('.account-card').waitFor();
      assert.deepEqual(await axeScan(page), [], `${theme}: account`);
      await shot(page, `first-run-account-${theme}`);
      // The view asked for is the one that loads.
      await welcome.getByRole('button', { name: /开始使用/ }).click();
      await page.locator('#view .segmented').waitFor();
      assert.equal(await page.locator('#view').getAttribute('data-view'), 'ranking');
      await page.context().close();
    }
  });

  it('tests another proxy address and keeps it once it works', async () => {
    await restart();
    const port = await freePort();
    const proxy = await startTinyproxy(env.dir, port);
    try {
      const page = await env.open('/discover');
      const welcome = page.locator('.welcome');
      await welcome.locator('[data-step="connect"][data-state="failed"]').waitFor();
      const address = welcome.getByLabel('代理地址');
      // Another address that is not there either: named in the failure, and not saved.
      await address.fill(`http://127.0.0.1:${await freePort()}`);
      await welcome.getByRole('button', { name: '测试此地址' }).click();
      await waitFor(async () => (await welcome.locator('.msg-box b').textContent()) === `无法连接代理 ${await address.inputValue()}：代理未运行或地址有误`, { what: 'the second failure' });
      assert.equal((await env.server.api('/api/settings')).settings.proxy_url, closedProxy);

      await welcome.getByLabel('代理地址').fill(`http://127.0.0.1:${port}`);
      await welcome.getByLabel('代理地址').press('Enter');
      await welcome.locator('[data-step="connect"][data-state="done"]').waitFor();
      assert.match(await welcome.locator('[data-step="connect"]').textContent(), new RegExp(`经代理 http://127\\.0\\.0\\.1:${port}`));
      const saved = (await env.server.api('/api/settings')).settings;
      assert.deepEqual([saved.proxy_enabled, saved.proxy_url], [true, `http://127.0.0.1:${port}`]);
    } finally {
      proxy.kill('SIGTERM');
    }
  });

  it('refuses a cookie that does not log in, and lets guests look around first', async () => {
    await restart();
    await env.server.api('/api/settings', { method: 'PUT', body: { proxy_enabled: false } });
    const page = await env.open('/discover');
    const welcome = page.locator('.welcome');
    await welcome.getByLabel('pixiv Cookie').fill('not-a-session');
    await welcome.getByRole('button', { name: '保存并登录' }).click();
    await waitFor(async () => /Cookie 无效或已过期/.test(await welcome.locator('.msg-slot').textContent()), { what: 'the refusal' });
    // Not kept: the box stays until a cookie logs in.
    assert.equal((await env.server.api('/api/settings')).settings.cookie_set, false);

    await welcome.getByRole('button', { name: '暂不登录，先随便看看' }).click();
    await page.locator('#view .hero').waitFor();
    assert.equal(await page.locator('.welcome').count(), 0);
  });
});

// A real HTTP proxy (tinyproxy) on `port`, ready when it accepts connections.
async function startTinyproxy(dir, port) {
  const conf = join(dir, 'tinyproxy.conf');
  writeFileSync(conf, `Port ${port}\nListen 127.0.0.1\nTimeout 30\nMaxClients 20\nAllow 127.0.0.1\nLogLevel Critical\n`);
  const proc = spawn('tinyproxy', ['-d', '-c', conf], { stdio: 'ignore' });
  await waitFor(() => portListens(port), { timeout: 10000, what: 'tinyproxy' });
  return proc;
}
