// Downloads from the page: the dialog in both modes, quick download, the naming-rule editor.
import assert from 'node:assert/strict';
import { existsSync, readdirSync, statSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import { shot, startEnv, viewReady, waitFor } from '../harness.js';

function filesUnder(root) {
  if (!existsSync(root)) return [];
  const out = [];
  for (const name of readdirSync(root)) {
    const p = join(root, name);
    if (statSync(p).isDirectory()) out.push(...filesUnder(p).map((f) => `${name}/${f}`));
    else out.push(name);
  }
  return out;
}

// The body of the next POST /api/tasks the page sends.
function nextTaskPost(page) {
  return page.waitForRequest((r) => r.url().endsWith('/api/tasks') && r.method() === 'POST').then((r) => r.postDataJSON());
}

async function waitTask(env, id) {
  return waitFor(async () => {
    const r = await env.server.api(`/api/tasks/${id}`);
    return ['completed', 'partial', 'failed', 'cancelled'].includes(r.task.status) ? r.task : null;
  }, { what: `task ${id} to end` });
}

describe('downloads', () => {
  let env;
  before(async () => {
    env = await startEnv({ settings: { download_root: 'lib', naming_presets: [{ name: '按作者', rule: '{user}/{id}', note: '简单' }] } });
  });
  after(() => env.close());

  it('the dialog creates a task that the server runs to completion', async () => {
    const page = await env.open('/work/110000004');
    await viewReady(page);
    await env.server.api('/api/settings', { method: 'PUT', body: { quick_download: false } });
    await page.click('#refresh-btn');
    await viewReady(page);
    await page.click('#work-dl');
    await page.waitForSelector('.modal');
    assert.equal(await page.textContent('.modal-head h3'), '下载作品');
    assert.match(await page.textContent('.dl-banner'), /四季/);
    assert.equal(await page.locator('.modal details.filters').count(), 0, 'no filters in list mode');
    await page.fill('#dl-subdir', 'dialog');
    await page.fill('#dl-rule', '{pid}/{pid}_{p}');
    // One preview, the naming editor's, of the work to download (not the server's sample work).
    assert.equal(await page.locator('.modal .naming-preview').count(), 1);
    await waitFor(async () => (await page.textContent('.modal .naming-preview')).includes('110000004/110000004_0'), { what: 'dialog preview' });
    await shot(page, 'download-dialog-light');
    const sent = nextTaskPost(page);
    await page.click('#dl-start');
    const body = await sent;
    assert.equal(body.name, '下载 1 个作品');
    assert.equal(body.options.subdir, 'dialog');
    assert.equal(body.options.naming_rule, '{pid}/{pid}_{p}');
    assert.equal(body.options.filters, undefined);
    await page.waitForSelector('.toast.ok');
    assert.equal(await page.locator('.modal').count(), 0);
    const tasks = await env.server.api('/api/tasks');
    const task = await waitTask(env, tasks.tasks[0].id);
    assert.equal(task.status, 'completed');
    const files = filesUnder(join(env.server.downloadRoot, 'lib', 'dialog'));
    assert.deepEqual(files.filter((f) => f.startsWith('110000004/110000004_')).sort(), ['110000004/110000004_0.png', '110000004/110000004_1.jpg']);
    // The downloaded mark follows the next poll of the history ids.
    await waitFor(async () => page.locator('#work-dl-mark').isVisible(), { timeout: 15000, what: 'downloaded mark' });
    await env.server.api('/api/settings', { method: 'PUT', body: { quick_download: true } });
  });

  it('quick download sends the settings as options and an empty sub-folder', async () => {
    await env.server.api('/api/settings', { method: 'PUT', body: { quick_download: true } });
    const page = await env.open('/author/20002');
    await viewReady(page);
    await page.locator('#view .card .sel-mark').nth(0).click({ force: true });
    await page.locator('#view .card .sel-mark').nth(1).click({ force: true });
    const sent = nextTaskPost(page);
    await page.click('#sel-download');
    const body = await sent;
    assert.equal(body.name, '批量下载 2 个作品');
    assert.equal(body.works.length, 2);
    assert.equal(body.options.subdir, '');
    assert.equal(body.options.skip_downloaded, true);
    assert.equal(body.options.threads, 3);
    await waitFor(async () => (await page.$$eval('.toast.ok', (t) => t.map((x) => x.textContent))).some((t) => t.includes('已开始下载 2 个作品')), { what: 'quick toast' });
    assert.equal(await page.textContent('#sel-count'), '2', 'a download keeps the selection');
    await page.click('#sel-dialog');
    await page.waitForSelector('.modal');
    assert.equal(await page.textContent('.modal-head h3'), '下载选中作品');
    for (let i = 0; i < 80; i++) await page.keyboard.press(i % 3 ? 'Tab' : 'Shift+Tab');
    assert.ok(await page.evaluate(() => Boolean(document.activeElement.closest('.modal'))), 'Tab stays inside the dialog');
    await page.keyboard.press('Escape');
    assert.equal(await page.locator('.modal').count(), 0);
    await page.click('#sel-clear');
  });

  it('the author dialog sends uid, kinds and filters, and stays open on a refusal', async () => {
    await env.server.api('/api/settings', { method: 'PUT', body: { threads: 7 } });
    const page = await env.open('/author/20001');
    await viewReady(page);
    await page.click('#au-all');
    await page.waitForSelector('.modal');
    assert.equal(await page.inputValue('#dl-threads'), '1', 'a thread count not offered falls back to the first');
    assert.equal(await page.locator('.modal details.filters[open]').count(), 0, 'filters start closed');
    await page.click('.modal details.filters summary');
    for (const t of ['illust', 'manga', 'ugoira', 'novel']) await page.uncheck(`.modal [name=dlf-type][value=${t}]`);
    await page.check('.modal [name=dlf-type][value=illust]');
    await page.fill('.modal [name=dlf-tags_include]', '風景，海 , 猫 ,,');
    await page.selectOption('.modal [name=dlf-downloaded]', 'skip');
    await page.selectOption('#dl-preset', '0');
    assert.equal(await page.inputValue('#dl-rule'), '{user}/{id}');
    await shot(page, 'download-author-dialog-light');
    await page.fill('#dl-rule', '..');
    let sent = nextTaskPost(page);
    await page.click('#dl-start');
    const body = await sent;
    assert.equal(body.uid, '20001');
    assert.deepEqual(body.kinds, ['illust', 'manga', 'ugoira', 'novel']);
    assert.equal(body.works, undefined);
    assert.deepEqual(body.options.filters.types, ['illust']);
    assert.deepEqual(body.options.filters.tags_include, ['風景', '海', '猫']);
    assert.equal(body.options.filters.downloaded, 'skip');
    assert.equal(body.name, '作者 山田花子 全部作品');
    await page.waitForSelector('.toast.err');
    assert.match(await page.textContent('.toast.err'), /创建任务失败/);
    assert.equal(await page.locator('.modal').count(), 1, 'the dialog stays');
    assert.equal(await page.isEnabled('#dl-start'), true);
    await page.fill('#dl-rule', '{user}/{id}');
    sent = nextTaskPost(page);
    await page.click('#dl-start');
    assert.equal((await sent).options.naming_rule, '{user}/{id}');
    await page.waitForSelector('.modal', { state: 'detached' });
    await env.server.api('/api/settings', { method: 'PUT', body: { threads: 3 } });
  });

  it('the naming preview follows typing, and a chip goes where the caret is', async () => {
    const page = await env.open('/work/110000001');
    await viewReady(page);
    await env.server.api('/api/settings', { method: 'PUT', body: { quick_download: false } });
    await page.click('#refresh-btn');
    await viewReady(page);
    await page.click('#work-dl');
    const preview = page.locator('.naming-editor .naming-preview');
    await waitFor(async () => (await preview.textContent()).includes('/'), { what: 'first preview' });
    await page.fill('#dl-rule', 'typed/{id}');
    await waitFor(async () => (await preview.textContent()).includes('typed/'), { what: 'preview after typing' });
    await page.fill('#dl-rule', 'pixiv/-x');
    await page.click('#dl-rule');
    await page.keyboard.press('Home');
    for (let i = 0; i < 6; i++) await page.keyboard.press('ArrowRight');
    const previewed = page.waitForRequest((r) => r.url().endsWith('/api/naming/preview') && r.postDataJSON().rule === 'pixiv/{title}-x');
    await page.click('.chip[data-key=title]');
    assert.equal(await page.inputValue('#dl-rule'), 'pixiv/{title}-x');
    await previewed;
    await page.fill('#dl-rule', '   ');
    await waitFor(async () => (await preview.textContent()).includes('规则不能为空'), { what: 'empty rule' });
    await page.keyboard.press('Escape');
    await env.server.api('/api/settings', { method: 'PUT', body: { quick_download: true } });
  });
});
