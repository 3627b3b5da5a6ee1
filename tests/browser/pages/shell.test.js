// The shell: routing, the stale-route rule, the global search, the status display, boxes,
// theme and narrow windows.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import { REPO, shot, startEnv, viewReady, waitFor } from '../harness.js';

const hashOf = (page) => page.evaluate(() => window.location.hash);
const toastTexts = (page) => page.$$eval('.toast', (ts) => ts.map((t) => t.textContent.replace(/\s+/g, ' ').trim()));

describe('shell', () => {
  let env;
  before(async () => {
    env = await startEnv();
  });
  after(() => env.close());

  it('draws discover for an empty or unknown address and highlights its entry', async () => {
    const page = await env.open();
    await viewReady(page);
    assert.equal(await page.locator('#nav a.active').textContent(), '发现');
    assert.equal(await page.locator('.hero h1').textContent(), '发现值得收藏的作品');
    assert.equal(await page.locator('.section').nth(0).locator('.card').count(), 12);
    assert.equal(await page.locator('.section').nth(1).locator('.card').count(), 12);
    const version = /project\(nimbrel VERSION ([0-9.]+)/.exec(readFileSync(join(REPO, 'CMakeLists.txt'), 'utf8'))[1];
    assert.equal(await page.title(), `Nimbrel v${version}`);
    await page.evaluate(() => { window.location.hash = '#/nowhere/1'; });
    await waitFor(async () => (await hashOf(page)) === '#/discover', { what: 'redirect to discover' });
    await page.evaluate(() => { window.location.hash = '#/author/20001'; });
    await viewReady(page);
    assert.equal(await page.locator('#nav a.active').count(), 0, 'author highlights no entry');
    assert.deepEqual(page.errors, []);
  });

  it('a slow reply of a left view never overwrites the next view', async () => {
    await env.fake.control('faults', { path_prefix: '/ranking.php', query_contains: 'mode=monthly', delay_ms: 2500, statuses: [200] });
    const page = await env.open('/ranking?mode=monthly');
    await page.evaluate(() => { window.location.hash = '#/search?word=%E7%8C%AB'; });
    await viewReady(page);
    const cards = await page.locator('#view .card').count();
    assert.ok(cards > 0);
    await page.waitForTimeout(3000);
    assert.equal(await page.locator('#view .view-head h1').textContent(), '搜索');
    assert.equal(await page.locator('#view .card').count(), cards);
    assert.equal(await page.locator('#view .segmented').count(), 0, 'no ranking toolbar drawn');
  });

  it('routes the global search by kind and shows its errors', async () => {
    const page = await env.open('/search');
    const search = async (text, kind) => {
      await page.fill('#global-q', text);
      await page.selectOption('#global-kind', kind);
      await page.click('#global-search button[type=submit]');
    };
    await search('12a', 'work');
    await page.waitForSelector('.toast.err');
    assert.ok((await toastTexts(page)).some((t) => t.includes('作品 PID 应为纯数字')));
    assert.equal(await hashOf(page), '#/search');
    await search('x9', 'user');
    await waitFor(async () => (await toastTexts(page)).some((t) => t.includes('作者 UID 应为纯数字')));

    const cases = [
      ['春の猫', 'auto', '#/search?word=%E6%98%A5%E3%81%AE%E7%8C%AB'],
      ['110000004', 'work', '#/work/110000004'],
      ['20001', 'user', '#/author/20001'],
      ['https://www.pixiv.net/artworks/110000001', 'auto', '#/work/110000001'],
      ['20002', 'auto', '#/author/20002'],
    ];
    for (const [text, kind, want] of cases) {
      await search(text, kind);
      await waitFor(async () => (await hashOf(page)) === want, { what: `${text} → ${want}` });
    }
    await search('199999999', 'auto');
    await waitFor(async () => (await toastTexts(page)).some((t) => t.startsWith('没有定位到作品或作者')), { what: 'resolve error toast' });
    await search('https://www.pixiv.net/users/abc', 'auto');
    await waitFor(async () => (await toastTexts(page)).some((t) => t.startsWith('链接解析失败')), { what: 'link error toast' });
  });

  it('shows the account, the proxy line and the active tasks', async () => {
    const page = await env.open();
    await waitFor(async () => (await page.textContent('#account-text')) === '测试账号', { what: 'account name' });
    assert.equal(await page.textContent('#proxy-line'), '代理：直连');
    assert.ok(await page.locator('#task-pill').isHidden());
    assert.ok(await page.locator('#task-badge').isHidden());
    // One task held running by a slow image, one queued behind it.
    await env.fake.control('faults', { path_prefix: '/img-original/', delay_ms: 8000, statuses: [200], repeat: true });
    const work = (id) => ({ id, type: 0, title: `t${id}` });
    const a = await env.server.api('/api/tasks', { method: 'POST', body: { name: 'held', works: [work('110000002')], options: { skip_downloaded: false } } });
    const b = await env.server.api('/api/tasks', { method: 'POST', body: { name: 'queued', works: [work('110000001')], options: { skip_downloaded: false } } });
    await page.click('#refresh-btn');
    await waitFor(async () => (await page.textContent('#task-pill')) === '2 个任务进行中', { what: 'task pill' });
    assert.equal(await page.textContent('#task-badge'), '2');
    await shot(page, 'status-two-tasks');
    await env.fake.control('faults', undefined, 'DELETE');
    for (const t of [b, a]) await env.server.api(`/api/tasks/${t.task.id}/cancel`, { method: 'POST', body: {} });
    await page.click('#refresh-btn');
    await waitFor(async () => page.locator('#task-pill').isHidden(), { what: 'pill hidden' });
  });

  it('shows error, empty and not-logged-in boxes', async () => {
    const page = await env.open('/work/199999999');
    await page.waitForSelector('#view .state-box.error');
    assert.equal(await page.textContent('#view .state-box h3'), '加载失败');
    assert.ok(await page.locator('#view [data-reload]').isVisible());
    await page.evaluate(() => { window.location.hash = '#/search?word=zzzznothing'; });
    await page.waitForSelector('#view .state-box.empty');
    assert.equal(await page.textContent('#view .state-box h3'), '没有找到作品');
    await env.server.api('/api/settings', { method: 'PUT', body: { cookie: '' } });
    await page.evaluate(() => { window.location.hash = '#/bookmarks'; });
    await page.waitForSelector('#view .state-box.empty');
    assert.equal(await page.textContent('#view .state-box h3'), '需要登录 Pixiv');
    assert.equal(await page.getAttribute('#view .state-box a', 'href'), '#/settings');
    await page.evaluate(() => { window.location.hash = '#/following'; });
    await page.waitForSelector('#view .state-box.empty');
    assert.equal(await page.textContent('#view .state-box p'), '关注动态需要登录 Cookie。');
    await page.click('#refresh-btn');
    await waitFor(async () => (await page.textContent('#account-text')) === '未登录 · 点击设置 Cookie', { what: 'logged out line' });
    await shot(page, 'following-logged-out');
    await env.server.api('/api/settings', { method: 'PUT', body: { cookie: 'valid-session' } });
  });

  it('keeps the theme across reloads and works without local storage', async () => {
    const page = await env.open();
    assert.equal(await page.evaluate(() => document.body.classList.contains('dark')), false);
    assert.equal(await page.getAttribute('#theme-btn use', 'href'), '#i-moon');
    await page.click('#theme-btn');
    assert.equal(await page.getAttribute('#theme-btn use', 'href'), '#i-sun');
    await page.reload();
    await viewReady(page);
    assert.equal(await page.evaluate(() => document.body.classList.contains('dark')), true);
    assert.equal(await page.getAttribute('#theme-btn use', 'href'), '#i-sun');
    const bg = await page.evaluate(() => getComputedStyle(document.body).backgroundColor);
    assert.equal(bg, 'rgb(15, 20, 27)');

    const ctx = await env.browser.newContext({ viewport: { width: 1200, height: 800 } });
    await ctx.addInitScript(() => {
      Object.defineProperty(window, 'localStorage', { get() { throw new Error('storage denied'); } });
    });
    const locked = await env.open('', { context: ctx });
    await viewReady(locked);
    assert.equal(await locked.locator('.section .card').count(), 24);
    await locked.click('#theme-btn');
    await locked.click('#multi-btn');
    await locked.locator('.section .card .sel-mark').first().click();
    assert.equal(await locked.textContent('#sel-count'), '1');
    assert.deepEqual(locked.errors, []);
  });

  it('lays out a 900 px window without the sidebar, the kind selector and the pill', async () => {
    const page = await env.open('/ranking', { width: 900, height: 800 });
    await viewReady(page);
    const box = await page.locator('#sidebar').boundingBox();
    assert.ok(box.x + box.width <= 0, `sidebar off screen (x ${box.x})`);
    assert.ok(await page.locator('#global-kind').isHidden());
    const cols = await page.$eval('#view .grid', (g) => getComputedStyle(g).gridTemplateColumns.split(' ').length);
    const viewWidth = await page.$eval('#view .grid', (g) => g.clientWidth);
    assert.equal(cols, Math.floor((viewWidth + 14) / (150 + 14)), 'columns of at least 150 px');
    await shot(page, 'ranking-900-light');
    await page.click('#menu-btn');
    await waitFor(async () => (await page.locator('#sidebar').boundingBox()).x >= 0, { what: 'sidebar opened' });
    await page.click('#nav a[data-view=search]');
    await waitFor(async () => (await page.locator('#sidebar').boundingBox()).x < 0, { what: 'sidebar closed after navigating' });
  });
});
