// Updated works: the "已更新" mark on cards whose listing is newer than the history, and the
// option "重新下载已更新作品" in the settings, the author download dialog and the subscription editor.
import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';
import { axeScan, shot, startEnv, viewReady, waitFor } from '../harness.js';

const AUTHOR = '20001';
const TWO_PAGES = '110000004';

async function runTask(env, body) {
  const { task } = await env.server.api('/api/tasks', { method: 'POST', body });
  return waitFor(async () => {
    const r = await env.server.api(`/api/tasks/${task.id}`);
    return ['completed', 'partial', 'failed', 'cancelled'].includes(r.task.status) ? r : null;
  }, { what: `task ${task.id} to end` });
}

const markOf = (page, id) => page.locator(`.card[data-id="${id}"] .dl-mark:visible`);

describe('updated works', () => {
  let env;
  before(async () => {
    env = await startEnv();
    await runTask(env, { uid: AUTHOR, options: { skip_downloaded: true, filters: { types: ['illust'] } } });
    await env.fake.control('works', { id: TWO_PAGES, pages: 3, upload_hours: 5 });
  });
  after(() => env.close());

  for (const theme of ['light', 'dark']) {
    it(`an updated work's card says 已更新 where others say 已下载 (${theme})`, async () => {
      const page = await env.open(`/author/${AUTHOR}`, { storage: { 'pixiv-theme': theme } });
      await viewReady(page);
      await waitFor(async () => (await markOf(page, TWO_PAGES).count()) === 1, { what: 'marks drawn' });
      assert.equal(await markOf(page, TWO_PAGES).textContent(), '已更新');
      assert.equal(await markOf(page, '110000001').textContent(), '已下载');
      assert.equal(await markOf(page, '130000002').count(), 0, 'a work never downloaded has no mark');
      const [updatedBox, doneBox] = await Promise.all([markOf(page, TWO_PAGES).boundingBox(), markOf(page, '110000001').boundingBox()]);
      assert.equal(Math.round(updatedBox.height), Math.round(doneBox.height), 'both marks sit alike');
      await shot(page, `updated-card-${theme}`);
      await axeScan(page);
    });
  }

  it('the author dialog sends the option and the task fetches only the new page', async () => {
    const page = await env.open(`/author/${AUTHOR}`);
    await viewReady(page);
    await page.click('#au-all');
    await page.waitForSelector('.modal');
    const box = page.locator('#dl-updated');
    assert.equal(await box.isChecked(), false, 'off by default');
    await box.check();
    await page.click('.modal details.filters summary');
    for (const t of ['manga', 'ugoira', 'novel']) await page.uncheck(`.modal [name=dlf-type][value=${t}]`);
    await shot(page, 'updated-author-dialog-light');
    await axeScan(page);
    const sent = page.waitForRequest((r) => r.url().endsWith('/api/tasks') && r.method() === 'POST');
    await page.click('#dl-start');
    const body = (await sent).postDataJSON();
    assert.equal(body.options.redownload_updated, true);
    await page.waitForSelector('.modal', { state: 'detached' });
    const task = await waitFor(async () => {
      const { tasks } = await env.server.api('/api/tasks');
      const t = tasks.find((x) => x.options.updated_ids && x.options.updated_ids.includes(TWO_PAGES));
      return t && ['completed', 'partial', 'failed'].includes(t.status) ? t : null;
    }, { what: 'the re-download to end' });
    assert.equal(task.status, 'completed');
    assert.equal(task.success, 1);
    const { items } = await env.server.api(`/api/history?q=${TWO_PAGES}`);
    assert.equal(items[0].page_count, 3);
    await page.reload();
    await viewReady(page);
    await waitFor(async () => (await markOf(page, TWO_PAGES).count()) === 1, { what: 'marks drawn' });
    assert.equal(await markOf(page, TWO_PAGES).textContent(), '已下载', 'the mark clears once downloaded again');

    // A list of works has no listing to compare: the dialog does not offer the option there.
    await page.click(`.card[data-id="${TWO_PAGES}"] .sel-mark`);
    await page.click('#sel-dialog');
    await page.waitForSelector('.modal');
    assert.equal(await page.locator('#dl-updated').count(), 0);
    await page.click('.modal [data-close]');
    await page.click('#sel-clear');
  });

  it('the setting and the subscription editor carry the option', async () => {
    const page = await env.open('/settings');
    await viewReady(page);
    const setting = page.locator('#set-redownload_updated');
    assert.equal(await setting.isChecked(), false);
    await setting.check();
    await page.click('#settings-save');
    await page.waitForSelector('.toast.ok >> text=设置已保存');
    assert.equal((await env.server.api('/api/settings')).settings.redownload_updated, true);

    await page.evaluate(() => { window.location.hash = '#/subs'; });
    await viewReady(page);
    await page.click('#view [data-new]');
    await page.waitForSelector('.modal');
    const toggle = page.locator('#sub-updated');
    assert.equal(await toggle.isChecked(), true, 'a new subscription starts from the setting');
    await page.fill('#sub-uid', AUTHOR);
    await shot(page, 'updated-subs-editor-light');
    await page.evaluate(() => document.body.classList.add('dark'));  // the theme button sits under the dialog
    await shot(page, 'updated-subs-editor-dark');
    await axeScan(page);
    await toggle.uncheck({ force: true });
    const sent = page.waitForRequest((r) => r.url().endsWith('/api/subscriptions') && r.method() === 'POST');
    await page.click('#sub-save');
    assert.equal((await sent).postDataJSON().options.redownload_updated, false);
    await page.waitForSelector('.sub-card');
    const { subscriptions } = await env.server.api('/api/subscriptions');
    assert.equal(subscriptions[0].options.redownload_updated, false);
    await page.click('#view .sub-card [data-act=edit]');
    await page.waitForSelector('.modal');
    assert.equal(await page.locator('#sub-updated').isChecked(), false, 'the stored choice, not the setting');
  });
});
