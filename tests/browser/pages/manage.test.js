// The views where downloads are watched and steered: tasks with their log and poll, history,
// subscriptions, settings; and the desktop client's shut-down.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import { shot, startEnv, viewReady, waitFor } from '../harness.js';

const ENDED = ['completed', 'partial', 'failed', 'cancelled'];
const work = (id) => ({ id, type: 0, title: `作品 ${id}` });

async function go(page, hash) {
  await page.evaluate((h) => { window.location.hash = h; }, hash);
  await viewReady(page);
}

async function taskStatus(env, id) {
  return (await env.server.api(`/api/tasks/${id}?limit=1`)).task.status;
}

// Rows written straight into the store, as an older or other writer of app.db would.
function addHistory(env, rows) {
  const script = `import json, sqlite3, sys
db = sqlite3.connect(sys.argv[1], timeout=10)
db.executemany("INSERT INTO history (work_id, task_id, kind, title, rel_dir, files_json, size, downloaded_at) VALUES (?, '', 0, ?, ?, ?, ?, ?)", json.loads(sys.argv[2]))
db.commit()`;
  execFileSync('/usr/bin/python3', ['-c', script, join(env.server.dataDir, 'app.db'), JSON.stringify(rows)]);
}

describe('tasks, history, subscriptions and settings', () => {
  let env;
  before(async () => {
    env = await startEnv();
  });
  after(() => env.close());

  it('a task started from a work view runs to completion in the tasks view', async () => {
    const page = await env.open('/work/110000002');
    await viewReady(page);
    await page.click('#work-dl');
    await page.waitForSelector('.toast.ok');
    await go(page, '/tasks');
    const card = page.locator('.task-card').first();
    await waitFor(async () => (await card.locator('.status-badge').textContent()) === '已完成', { what: 'completed badge' });
    assert.match(await card.locator('.task-figures').textContent(), /进度 1\/1.*成功 1/);
    assert.equal(await card.locator('.seg.ok').evaluate((e) => e.style.width), '100%');
    assert.deepEqual(await card.locator('.task-actions button').allTextContents(), ['删除']);
    await card.locator('[data-act=toggle]').click();
    await waitFor(async () => (await card.locator('.item-row').count()) === 1, { what: 'item details' });
    assert.equal(await card.locator('.item-row .tag').textContent(), 'success');
    await waitFor(async () => (await page.locator('#log-panel .log-line').count()) > 0, { what: 'log lines' });
    const logs = (await env.server.api('/api/logs?limit=200')).logs;
    assert.ok((await page.textContent('#log-panel')).includes(logs[logs.length - 1].message));
  });

  it('pause, resume, cancel, retry and bulk actions change the server state', async () => {
    await env.fake.control('faults', { path_prefix: '/img-original/', delay_ms: 4000, statuses: [200], repeat: true });
    const ids = [];
    for (const w of ['110000001', '110000004', '110000007']) {
      const r = await env.server.api('/api/tasks', { method: 'POST', body: { name: `held ${w}`, works: [work(w)], options: { skip_downloaded: false, overwrite: true } } });
      ids.push(r.task.id);
    }
    const page = await env.open('/tasks');
    const cardOf = (id) => page.locator(`.task-card[data-task="${id}"]`);
    page.on('dialog', (d) => d.accept());
    // The queued third task: pause it, then it offers resume and delete.
    await cardOf(ids[2]).locator('[data-act=pause]').click();
    await waitFor(async () => (await taskStatus(env, ids[2])) === 'paused', { what: 'paused' });
    await waitFor(async () => (await cardOf(ids[2]).locator('.task-actions button').allTextContents()).join() === '继续,删除', { what: 'paused buttons' });
    await cardOf(ids[2]).locator('[data-act=resume]').click();
    await waitFor(async () => ['queued', 'running'].includes(await taskStatus(env, ids[2])), { what: 'resumed' });
    // Tick two of three: the toolbar shows the mixed state and the bulk pause sends exactly those.
    await cardOf(ids[1]).locator('.task-check').check();
    await cardOf(ids[2]).locator('.task-check').check();
    assert.equal(await page.$eval('#task-all', (b) => b.indeterminate), true);
    assert.equal(await page.textContent('#task-selected'), '2');
    const bulk = page.waitForRequest((r) => r.url().endsWith('/api/tasks/bulk'));
    await page.click('[data-bulk=pause][data-scope=selected]');
    const sentBulk = (await bulk).postDataJSON();
    assert.equal(sentBulk.action, 'pause');
    assert.deepEqual(sentBulk.ids.sort(), [ids[1], ids[2]].sort());
    await waitFor(async () => (await page.textContent('#task-selected')) === '0', { what: 'ticks cleared' });
    // Everything cancelled through "全部取消", which names all unfinished tasks.
    let asked = '';
    page.removeAllListeners('dialog');
    page.on('dialog', (d) => {
      asked = d.message();
      d.accept();
    });
    const all = page.waitForRequest((r) => r.url().endsWith('/api/tasks/bulk'));
    await page.click('[data-bulk=cancel][data-scope=all]');
    assert.deepEqual((await all).postDataJSON(), { action: 'cancel', ids: [] });
    assert.equal(asked, '确定要取消所有未完成任务？已下载文件不会删除。');
    await env.fake.control('faults', undefined, 'DELETE');
    for (const id of ids) await waitFor(async () => ENDED.includes(await taskStatus(env, id)), { what: `task ${id} ended` });
    const statuses = await Promise.all(ids.map((id) => taskStatus(env, id)));
    const stopped = ids[statuses.indexOf('cancelled')];
    assert.ok(stopped, `a cancelled task among ${statuses}`);
    await waitFor(async () => (await cardOf(stopped).locator('[data-act=retry]').count()) === 1, { what: 'retry button' });
    await cardOf(stopped).locator('[data-act=retry]').click();
    await waitFor(async () => (await taskStatus(env, stopped)) === 'completed', { what: 'retried task completes' });
    await shot(page, 'tasks-light');
    await page.click('#theme-btn');
    await shot(page, 'tasks-dark');
    await page.click('#theme-btn');
  });

  it('the poll stops when the view is left', async () => {
    const page = await env.open('/tasks');
    let polls = 0;
    page.on('request', (r) => {
      if (new URL(r.url()).pathname === '/api/tasks') polls += 1;
    });
    await waitFor(async () => polls >= 1, { what: 'a poll while open' });
    await go(page, '/search');
    const seen = polls;
    await page.waitForTimeout(6000);
    assert.equal(polls, seen);
  });

  it('history pages through 250 entries and deletes one copy by its folder', async () => {
    const now = Date.now() / 1000;
    const rows = Array.from({ length: 250 }, (_, i) => [String(170000000 + i), `历史 ${i}`, `h/${i}`, JSON.stringify([`h/${i}/a.jpg`]), 1024 * (i + 1), now - i]);
    rows.push(['170000000', '历史 0 副本', 'copy/0', JSON.stringify(['copy/0/a.jpg']), 10, now - 1000]);
    addHistory(env, rows);
    const page = await env.open('/history?q=%E5%8E%86%E5%8F%B2');
    assert.equal(await page.locator('.hist-table tbody tr').count(), 100);
    assert.match(await page.textContent('#view .view-head p'), /共 251 条记录/);
    await page.click('#view .more a');
    await waitFor(async () => (await page.evaluate(() => location.hash)).endsWith('page=2'));
    await viewReady(page);
    assert.equal(await page.locator('#view .more a').count(), 1);
    await page.click('#view .more a');
    await waitFor(async () => (await page.evaluate(() => location.hash)).endsWith('page=3'));
    await viewReady(page);
    assert.equal(await page.locator('.hist-table tbody tr').count(), 51);
    assert.equal(await page.locator('#view .more a').count(), 0);
    const copy = page.locator('.hist-table tbody tr', { hasText: '历史 0 副本' });
    assert.match(await copy.locator('.hist-files').getAttribute('title'), /copy\/0\/a\.jpg/);
    page.on('dialog', (d) => d.accept());
    const del = page.waitForRequest((r) => r.url().endsWith('/api/history') && r.method() === 'DELETE');
    await copy.locator('[data-del]').click();
    assert.deepEqual((await del).postDataJSON(), { confirm: true, work_id: '170000000', rel_dir: 'copy/0' });
    await waitFor(async () => (await page.locator('.hist-table tbody tr').count()) === 50, { what: 'row gone' });
    const left = await env.server.api('/api/history?q=170000000');
    assert.deepEqual(left.items.map((e) => e.rel_dir), ['h/0']);
    await go(page, '/history');
    await shot(page, 'history-light');
    await page.click('#theme-btn');
    await shot(page, 'history-dark');
  });

  it('a subscription made in the editor is checked and its task appears', async () => {
    const page = await env.open('/subs');
    assert.equal(await page.textContent('#view .state-box h3'), '还没有追更订阅');
    await page.click('#view .state-box [data-new]');
    await page.waitForSelector('.modal');
    assert.equal(await page.textContent('.modal-head h3'), '新增追更');
    assert.equal(await page.locator('.modal details.filters[open]').count(), 1);
    await page.fill('#sub-uid', '20002');
    await page.fill('#sub-interval', '');
    await page.fill('#sub-path', 'subs/lin');
    const sent = page.waitForRequest((r) => r.url().endsWith('/api/subscriptions') && r.method() === 'POST');
    await page.click('#sub-save');
    const body = (await sent).postDataJSON();
    assert.equal(body.interval_minutes, 60);
    assert.equal(body.uid, '20002');
    await viewReady(page);
    const card = page.locator('.sub-card').first();
    await card.waitFor();
    assert.match(await card.textContent(), /UID 20002 · 每 60 分钟/);
    const id = await card.getAttribute('data-sub');
    await card.locator('[data-act=check]').click();
    await page.waitForSelector('.toast.ok >> text=已提交检查，稍后刷新查看');
    await waitFor(async () => (await env.server.api('/api/tasks?limit=80')).tasks.find((t) => t.source === `subscription:${id}`), { what: 'subscription task' });
    // A failing switch stays where it was.
    await env.server.api(`/api/subscriptions/${id}`, { method: 'DELETE', body: { confirm: true } });
    await card.locator('.switch input').click({ force: true });
    await page.waitForSelector('.toast.err');
    assert.equal(await card.locator('.switch input').isChecked(), true);
    await go(page, '/subs');
    await page.click('#view [data-new]');
    await page.fill('#sub-uid', '20001');
    await page.click('#sub-save');
    await page.waitForSelector('.sub-card');
    await shot(page, 'subs-light');
    await page.click('#theme-btn');
    await shot(page, 'subs-dark');
    await page.click('#view .sub-card [data-act=edit]');
    await page.waitForSelector('.modal');
    assert.equal(await page.textContent('.modal-head h3'), '编辑追更');
    assert.equal(await page.inputValue('#sub-uid'), '20001');
    await shot(page, 'subs-editor-dark');
  });

  it('settings are saved and shown unchanged, and survive export then import', async () => {
    const page = await env.open('/settings');
    const value = (key) => page.inputValue(`[data-setting="${key}"]`);
    assert.equal(await value('cookie'), '');
    assert.match(await page.getAttribute('[data-setting=cookie]', 'placeholder'), /^已登录：测试账号/);
    assert.ok(!(await page.content()).includes('valid-session'), 'the cookie never reaches the page');
    assert.equal(await value('tags_separator'), ', ');
    await page.fill('[data-setting=max_filename_len]', '');
    await page.fill('[data-setting=retries]', '0');
    await page.fill('[data-setting=multi_image_folder]', '  多图/{id}  ');
    await page.click('[data-add=tag_aliases]');
    await page.locator('.alias-row .a-alias').last().fill('只有名字');
    await page.click('#preset-add');
    assert.equal(await page.locator('.preset-row .p-name').last().inputValue(), '预设 1');
    const sent = page.waitForRequest((r) => r.url().endsWith('/api/settings') && r.method() === 'POST');
    await page.click('#settings-save');
    const patch = (await sent).postDataJSON().settings;
    await page.waitForSelector('.toast.ok >> text=设置已保存');
    assert.equal(patch.tags_separator, ', ');
    assert.equal(patch.max_filename_len, 210);
    assert.equal(patch.retries, 0);
    assert.equal(patch.multi_image_folder, '多图/{id}');
    assert.deepEqual(patch.tag_aliases, []);
    assert.equal('cookie' in patch, false);
    assert.equal('desktop_download_dir' in patch, false);
    await page.reload();
    await viewReady(page);
    assert.equal(await value('tags_separator'), ', ');
    assert.equal(await value('multi_image_folder'), '多图/{id}');
    assert.equal(await page.locator('.preset-row').count(), 1);
    assert.equal(await page.locator('#shutdown, #open-folder').count(), 0, 'no desktop controls in a container');
    await shot(page, 'settings-light');

    const [download] = await Promise.all([page.waitForEvent('download'), page.click('.view-head [data-export]')]);
    assert.equal(download.suggestedFilename(), 'nimbrel-settings.json');
    const file = join(env.dir, 'exported.json');
    await download.saveAs(file);
    const exported = JSON.parse(readFileSync(file, 'utf8'));
    assert.equal(exported.data.settings.multi_image_folder, '多图/{id}');
    await env.server.api('/api/settings', { method: 'PUT', body: { multi_image_folder: 'changed', naming_presets: [] } });
    await page.setInputFiles('#import-file', file);
    await page.waitForSelector('.toast.ok >> text=设置已导入');
    await viewReady(page);
    await waitFor(async () => (await value('multi_image_folder')) === '多图/{id}', { what: 'imported value shown' });
    assert.equal((await env.server.api('/api/settings')).settings.multi_image_folder, '多图/{id}');
    writeFileSync(file, '{broken');
    await page.setInputFiles('#import-file', file);
    await page.waitForSelector('.toast.err >> text=导入失败');
  });

  it('a proxy test through an unreachable proxy says so', async () => {
    const page = await env.open('/settings');
    await page.fill('[data-setting=proxy_url]', 'http://127.0.0.1:9');
    await page.click('#proxy-test');
    await waitFor(async () => (await page.textContent('#proxy-msg')).startsWith('代理不可用：'), { what: 'proxy failure' });
    assert.ok(await page.locator('#proxy-msg.error').isVisible());
    await page.click('#theme-btn');
    await shot(page, 'settings-dark');
  });
});

describe('desktop client', () => {
  let env;
  before(async () => {
    env = await startEnv({ env: { DESKTOP_MODE: '1' } });
  });
  after(() => env.close());

  it('shows the desktop fields and shuts the server down with status 0', async () => {
    const page = await env.open('/settings');
    assert.equal(await page.textContent('#sec-env h2'), '环境与客户端');
    assert.equal(await page.locator('[data-setting=desktop_download_dir]').count(), 1);
    const sent = page.waitForRequest((r) => r.url().endsWith('/api/settings') && r.method() === 'POST');
    await page.click('#settings-save');
    assert.ok('desktop_download_dir' in (await sent).postDataJSON().settings);
    page.on('dialog', (d) => d.accept());
    const exited = new Promise((ok) => env.server.proc.once('exit', (code) => ok(code)));
    await page.click('#shutdown');
    await page.waitForSelector('.bye');
    assert.equal(await page.textContent('body'), '客户端已退出，可以关闭此窗口。');
    assert.equal(await exited, 0);
    assert.ok(existsSync(env.server.dataDir));
  });
});
