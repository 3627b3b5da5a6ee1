// Bringing works into the history without downloading them: the history view's "导入已有文件"
// (dry run, then confirm) and the download dialog's box for pasted links.
import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import { axeScan, shot, startEnv, viewReady, waitFor } from '../harness.js';

function makeArchive(root) {
  const old = join(root, 'old');
  const ruled = join(root, 'old', 'pixiv', 'A-7');
  mkdirSync(ruled, { recursive: true });
  for (let n = 0; n < 12; n += 1) writeFileSync(join(old, `${70000000 + n}_p0.jpg`), 'x');
  for (let n = 0; n < 4; n += 1) writeFileSync(join(ruled, `${60000000 + n}-标题${n}.png`), 'y');
  writeFileSync(join(old, 'readme.txt'), 'not a work');
}

describe('archive import and pasted links', () => {
  let env;
  before(async () => {
    env = await startEnv();
    makeArchive(env.server.downloadRoot);
  });
  after(() => env.close());

  for (const theme of ['light', 'dark']) {
    it(`the history view previews an import, then imports on confirmation (${theme})`, async () => {
      const page = await env.open('/history', { storage: { 'pixiv-theme': theme } });
      await viewReady(page);
      await page.click('#hist-import');
      await page.waitForSelector('.modal #imp-folder');
      assert.equal(await page.isDisabled('#imp-confirm'), true, 'nothing to confirm before a preview');
      await page.fill('#imp-folder', '../');
      await page.click('#imp-dry');
      await page.waitForSelector('.toast.err');
      assert.match(await page.textContent('.toast.err'), /只能导入下载目录之内的文件夹/);

      await page.fill('#imp-folder', 'old');
      await page.click('#imp-dry');
      await waitFor(async () => (await page.textContent('#imp-result')).includes('预览完成'), { what: 'dry run' });
      const counts = await page.locator('.imp-counts dd').allTextContents();
      const expectNew = theme === 'light' ? '16' : '0';
      assert.deepEqual(counts, ['17', '16', theme === 'light' ? '0' : '16', expectNew, '1']);
      assert.match(await page.textContent('#imp-result'), /old\/readme\.txt/);
      assert.equal((await env.server.api('/api/history')).total, theme === 'light' ? 0 : 16, 'a dry run writes nothing');
      assert.deepEqual(await axeScan(page), []);
      await shot(page, `history-import-${theme}`);
      if (theme === 'dark') {
        // The light run imported everything: nothing is left to confirm.
        assert.equal(await page.isDisabled('#imp-confirm'), true);
        return;
      }
      // An edited folder makes the preview stale.
      await page.fill('#imp-folder', 'old/pixiv');
      assert.equal(await page.isDisabled('#imp-confirm'), true);
      await page.fill('#imp-folder', 'old');
      assert.equal(await page.isDisabled('#imp-confirm'), false);
      await page.click('#imp-confirm');
      await waitFor(async () => (await page.textContent('#imp-result')).includes('导入完成'), { what: 'import' });
      assert.equal((await env.server.api('/api/history')).total, 16);
      await page.click('.modal-foot [data-close]');
      await waitFor(async () => (await page.locator('.hist-table tbody tr').count()) === 16, { what: 'history rows' });
      const ids = (await env.server.api('/api/history/ids')).ids;
      assert.ok(ids.includes('70000000') && ids.includes('60000003'));
    });
  }

  it('the download dialog takes pasted links and ids as one task', async () => {
    const page = await env.open('/tasks');
    await viewReady(page);
    await page.click('#tasks-paste');
    await page.waitForSelector('.modal #dl-links');
    assert.equal(await page.textContent('.modal-head h3'), '粘贴链接下载');
    assert.equal(await page.locator('.modal details.filters').count(), 1, 'authors take the filters');
    await page.fill('#dl-links', 'https://www.pixiv.net/artworks/110000002\n\nnot a link\nhttps://www.pixiv.net/users/20004\n110000007');
    await shot(page, 'download-links-dialog-light');
    assert.deepEqual(await axeScan(page), []);
    const sent = page.waitForRequest((r) => r.url().endsWith('/api/tasks') && r.method() === 'POST').then((r) => r.postDataJSON());
    await page.click('#dl-start');
    const body = await sent;
    assert.equal(body.links.split('\n').length, 5);
    await page.waitForSelector('.toast.warn');
    assert.match(await page.textContent('.toast.warn'), /第 3 行无法识别/);
    await waitFor(async () => (await page.locator('.modal').count()) === 0, { what: 'dialog closed' });
    const task = (await env.server.api('/api/tasks')).tasks[0];
    const items = (await env.server.api(`/api/tasks/${task.id}`)).items.map((i) => i.work_id);
    assert.equal(items[0], '110000002');
    assert.ok(items.includes('110000007') && items.length >= 3, items.join());
  });

  it('the links box reads well in the dark theme', async () => {
    const page = await env.open('/tasks', { storage: { 'pixiv-theme': 'dark' } });
    await viewReady(page);
    await page.click('#tasks-paste');
    await page.fill('#dl-links', 'https://www.pixiv.net/artworks/110000002\n110000007');
    assert.deepEqual(await axeScan(page), []);
    await shot(page, 'download-links-dialog-dark');
  });
});
