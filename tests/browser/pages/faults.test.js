// The faults of issue 20, each driven through the page: the naming rule the settings view saves,
// the log panel that follows only while at its end, the form limits that come from the server's
// key table, the page's Content-Security-Policy and markup writers, the banner and backoff when
// the server goes away, and the desktop notification when a task ends.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import { shot, startEnv, viewReady, waitFor } from '../harness.js';

async function go(page, hash) {
  await page.evaluate((h) => { window.location.hash = h; }, hash);
  await viewReady(page);
}

// Log rows written straight into the store, as the server's own log writer would.
function addLogs(env, messages) {
  const script = `import json, sqlite3, sys, time
db = sqlite3.connect(sys.argv[1], timeout=10)
db.executemany("INSERT INTO applog (ts, level, message) VALUES (?, 'info', ?)", [(time.time(), m) for m in json.loads(sys.argv[2])])
db.commit()`;
  execFileSync('/usr/bin/python3', ['-c', script, join(env.server.dataDir, 'app.db'), JSON.stringify(messages)]);
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

describe('issue 20 faults, through the page', () => {
  let env;
  before(async () => {
    env = await startEnv();
  });
  after(() => env.close());

  it('saves the default naming rule, which a reload shows again', async () => {
    const page = await env.open('/settings');
    await page.fill('#set-rule', 'mine/{user_id}/{id}-{title}');
    const sent = page.waitForRequest((r) => r.url().endsWith('/api/settings') && r.method() === 'POST');
    await page.click('#settings-save');
    assert.equal((await sent).postDataJSON().settings.name_rule, 'mine/{user_id}/{id}-{title}');
    await page.waitForSelector('.toast.ok >> text=设置已保存');
    await page.reload();
    await viewReady(page);
    assert.equal(await page.inputValue('#set-rule'), 'mine/{user_id}/{id}-{title}');
    assert.equal((await env.server.api('/api/settings')).settings.name_rule, 'mine/{user_id}/{id}-{title}');
  });

  it('takes every number bound from the server key table, which the reply documents', async () => {
    const reply = await env.server.api('/api/settings');
    const schema = new Map(reply.schema.map((k) => [k.key, k]));
    assert.deepEqual(schema.get('zero_padding_length'), { key: 'zero_padding_length', kind: 'integer', default: 3, min: 1, max: 6 });
    assert.equal(schema.get('scheduler_scan_seconds').max, 3600);
    const derived = ['cookie_set', 'cookie_masked', 'proxy_default', 'access_password_set', 'access_password_env'];
    const shown = Object.keys(reply.settings).filter((k) => !derived.includes(k));
    assert.deepEqual(shown.filter((k) => !schema.has(k)), [], 'every key of the record is described');
    const page = await env.open('/settings');
    const inputs = await page.$$eval('input[type=number][data-setting]', (els) => els.map((e) => ({ key: e.dataset.setting, min: e.min, max: e.max })));
    assert.ok(inputs.length >= 8, `number fields: ${inputs.length}`);
    for (const { key, min, max } of inputs) {
      const k = schema.get(key);
      assert.equal(Number(min), k.min, `${key} min`);
      assert.equal(Number(max), k.max, `${key} max`);
    }
    // The Part's rule for empty and zero fields stays: a cleared length sends its default, a 0
    // where 0 is allowed sends 0, and 8 padding digits reach the server, which keeps 6.
    await page.fill('[data-setting=max_filename_len]', '');
    await page.fill('[data-setting=retries]', '0');
    await page.fill('[data-setting=scheduler_scan_seconds]', '1800');
    await page.fill('[data-setting=zero_padding_length]', '8');
    assert.equal(await page.$eval('[data-setting=zero_padding_length]', (e) => e.validity.rangeOverflow), true);
    const sent = page.waitForRequest((r) => r.url().endsWith('/api/settings') && r.method() === 'POST');
    await page.click('#settings-save');
    const patch = (await sent).postDataJSON().settings;
    assert.equal(patch.max_filename_len, 210);
    assert.equal(patch.retries, 0);
    await page.waitForSelector('.toast.ok >> text=设置已保存');
    const saved = (await env.server.api('/api/settings')).settings;
    assert.equal(saved.scheduler_scan_seconds, 1800);
    assert.equal(saved.zero_padding_length, 6);
    await env.server.api('/api/settings', { method: 'PUT', body: { retries: 0, zero_padding_length: 3, scheduler_scan_seconds: 30 } });
  });

  it('the log panel follows new lines only while it is scrolled to its end', async () => {
    addLogs(env, Array.from({ length: 150 }, (_, i) => `旧日志 ${i}`));
    const page = await env.open('/tasks');
    const panel = page.locator('#log-panel');
    await waitFor(async () => (await panel.textContent()).includes('旧日志 149'), { what: 'log lines' });
    const atEnd = () => panel.evaluate((el) => el.scrollHeight - el.scrollTop - el.clientHeight < 4);
    assert.equal(await atEnd(), true, 'the first drawing shows the newest line');
    // Scrolled up to read: new lines arrive, the panel stays where the reader put it.
    await panel.evaluate((el) => { el.scrollTop = 40; });
    addLogs(env, ['新日志 A']);
    await waitFor(async () => (await panel.textContent()).includes('新日志 A'), { what: 'new line drawn' });
    assert.equal(await panel.evaluate((el) => el.scrollTop), 40);
    await sleep(3000);
    assert.equal(await panel.evaluate((el) => el.scrollTop), 40, 'a poll without news leaves it too');
    // Back at the end: it follows again.
    await panel.evaluate((el) => { el.scrollTop = el.scrollHeight; });
    addLogs(env, ['新日志 B']);
    await waitFor(async () => (await panel.textContent()).includes('新日志 B'), { what: 'second new line' });
    assert.equal(await atEnd(), true);
  });

  it('sends a Content-Security-Policy that admits only its own scripts', async () => {
    const res = await fetch(`${env.server.url}/`);
    const csp = res.headers.get('content-security-policy');
    assert.match(csp, /script-src 'self' 'sha256-[A-Za-z0-9+/=]{44}'(;|$)/);
    assert.match(csp, /img-src 'self' data:/);
    assert.match(csp, /object-src 'none'/);
    assert.doesNotMatch(csp, /unsafe-inline|unsafe-eval/);
    const page = await env.open('/discover');
    // A script the page did not ship does not run, and the refusal is reported.
    const ran = await page.evaluate(() => {
      const s = document.createElement('script');
      s.textContent = 'window.__inline = 1';
      document.body.append(s);
      const img = document.createElement('img');
      img.setAttribute('onerror', 'window.__handler = 1');
      img.src = 'data:,x';
      document.body.append(img);
      return new Promise((r) => setTimeout(() => r([window.__inline, window.__handler]), 300));
    });
    assert.deepEqual(ran, [undefined, undefined]);
    await waitFor(() => page.cspViolations.length >= 2, { what: 'refusals reported' });
    page.cspViolations.length = 0;
  });

  it('writes markup only from html`` results: a plain string is an error', async () => {
    const page = await env.open('/discover');
    const version = await page.getAttribute('meta[name=version]', 'content');
    const outcome = await page.evaluate(async (v) => {
      const ui = await import(`/static/${v}/js/ui.js`);
      const { html } = await import(`/static/${v}/js/format.js`);
      const el = document.createElement('div');
      const refused = [];
      for (const write of [() => ui.setHtml(el, '<b>x</b>'), () => ui.fromHtml('<b>x</b>'), () => ui.modal('t', '<b>x</b>')]) {
        try {
          write();
          refused.push(false);
        } catch (e) {
          refused.push(e instanceof TypeError);
        }
      }
      ui.setHtml(el, html`<b>${'<i>'}</b>`);
      return { refused, written: el.innerHTML };
    }, version);
    assert.deepEqual(outcome, { refused: [true, true, true], written: '<b>&lt;i&gt;</b>' });
  });

  it('says when the server stops answering, backs off, and recovers', async () => {
    const page = await env.open('/tasks');
    const banner = page.locator('#conn-banner');
    assert.equal(await banner.isHidden(), true);
    const polls = [];
    page.on('request', (r) => {
      if (new URL(r.url()).pathname === '/api/tasks') polls.push(Date.now());
    });
    await page.route('**/api/**', (route) => route.abort('connectionrefused'));
    await banner.waitFor({ state: 'visible', timeout: 20000 });
    assert.match(await banner.textContent(), /连接已断开/);
    assert.equal(await page.textContent('#task-live'), '连接已断开');
    await shot(page, 'connection-lost-light');
    const from = polls.length;
    await sleep(12000);
    // Every 2.5 s would be 4 or 5 tries; doubling pauses (5 s, 10 s, …) give at most 2.
    assert.ok(polls.length - from <= 2, `tries while gone: ${polls.length - from}`);
    await page.unroute('**/api/**');
    await banner.waitFor({ state: 'hidden', timeout: 30000 });
    assert.equal(await page.textContent('#task-live'), '实时刷新');
  });

  it('pauses the polls while the tab is hidden and catches up when it is shown', async () => {
    const page = await env.open('/tasks');
    const polls = [];
    page.on('request', (r) => {
      if (new URL(r.url()).pathname === '/api/tasks') polls.push(Date.now());
    });
    const setHidden = (hidden) =>
      page.evaluate((h) => {
        Object.defineProperty(document, 'hidden', { configurable: true, get: () => h });
        Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => (h ? 'hidden' : 'visible') });
        document.dispatchEvent(new Event('visibilitychange'));
      }, hidden);
    await waitFor(() => polls.length >= 1, { what: 'a poll while shown' });
    await setHidden(true);
    await sleep(3000);
    const whileHidden = polls.length;
    await sleep(6000);
    assert.equal(polls.length, whileHidden, 'no poll while hidden');
    // A tick that found the tab hidden scheduled nothing: only the catch-up on showing polls again.
    await setHidden(false);
    await waitFor(() => polls.length > whileHidden, { what: 'a poll on showing', timeout: 10000 });
  });

  it('notifies once when a task ends, with its counts, after the switch was turned on', async () => {
    const context = await env.browser.newContext({ viewport: { width: 1440, height: 900 }, locale: 'zh-CN' });
    await context.addInitScript(() => {
      window.__notes = [];
      window.__asked = 0;
      class FakeNotification {
        static permission = 'default';
        static async requestPermission() {
          window.__asked += 1;
          FakeNotification.permission = 'granted';
          return 'granted';
        }
        constructor(title, options) {
          window.__notes.push({ title, body: options.body });
        }
      }
      window.Notification = FakeNotification;
    });
    const page = await env.open('/settings', { context });
    await page.click('#notify-switch', { force: true });
    await page.waitForSelector('.toast.ok >> text=任务结束时会发送桌面通知');
    assert.equal(await page.evaluate(() => window.__asked), 1);
    assert.equal(await page.evaluate(() => localStorage.getItem('pixiv-notify')), '1');
    await go(page, '/discover');
    await page.click('#refresh-btn');
    await viewReady(page);
    const r = await env.server.api('/api/tasks', {
      method: 'POST',
      body: { name: '通知测试', works: [{ id: '110000001', type: 0, title: 't' }], options: { skip_downloaded: false, overwrite: true } },
    });
    const id = r.task.id;
    await waitFor(async () => (await env.server.api(`/api/tasks/${id}?limit=1`)).task.status === 'completed', { what: 'task completed' });
    await page.click('#refresh-btn');
    await waitFor(async () => (await page.evaluate(() => window.__notes.length)) === 1, { what: 'one notification' });
    assert.deepEqual(await page.evaluate(() => window.__notes), [{ title: '下载完成：通知测试', body: '成功 1 · 失败 0 · 跳过 0' }]);
    await page.click('#refresh-btn');
    await go(page, '/tasks');
    await sleep(3000);
    assert.equal(await page.evaluate(() => window.__notes.length), 1, 'one per task, whatever view reads it');
    await context.close();
  });
});

describe('the server quits under an open page', () => {
  let env;
  before(async () => {
    env = await startEnv();
  });
  after(() => env.close());

  it('shows the banner instead of a live header', async () => {
    const page = await env.open('/tasks');
    assert.equal(await page.textContent('#task-live'), '实时刷新');
    env.server.proc.kill('SIGKILL');
    await page.locator('#conn-banner').waitFor({ state: 'visible', timeout: 15000 });
    assert.equal(await page.textContent('#task-live'), '连接已断开');
  });
});
