// The two comic-archive switches in the download dialog, the settings view and the subscription
// editor: "仅保留 CBZ" is disabled until "漫画打包为 CBZ" is on, what they send reaches the server,
// and a task sent from the dialog leaves only the archive. Both themes, axe-clean.
import assert from 'node:assert/strict';
import { existsSync, readdirSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import { axeScan, shot, startEnv, viewReady, waitFor } from '../harness.js';

const nextTaskPost = (page) =>
  page.waitForRequest((r) => r.url().endsWith('/api/tasks') && r.method() === 'POST').then((r) => r.postDataJSON());

const enabled = (page, sel) => page.locator(sel).isEnabled();
const checked = (page, sel) => page.locator(sel).isChecked();

describe('comic archive switches', () => {
  let env;
  before(async () => {
    env = await startEnv({ settings: { quick_download: false } });
  });
  after(() => env.close());

  it('the dialog keeps "only" disabled until packing is on, and the task keeps only the archive', async () => {
    for (const theme of ['light', 'dark']) {
      const page = await env.open('/work/120000004', { storage: { 'pixiv-theme': theme } });
      await viewReady(page);
      await page.click('#work-dl');
      await page.waitForSelector('.modal #dl-cbz');
      assert.equal(await checked(page, '#dl-cbz'), false, 'off by default');
      assert.equal(await enabled(page, '#dl-cbz-only'), false, 'disabled while packing is off');
      await page.locator('#dl-cbz').check();
      assert.equal(await enabled(page, '#dl-cbz-only'), true);
      // Keyboard: Tab from the first switch reaches the second, Space ticks it.
      await page.focus('#dl-cbz');
      await page.keyboard.press('Tab');
      assert.equal(await page.evaluate(() => document.activeElement.id), 'dl-cbz-only');
      await page.keyboard.press('Space');
      assert.equal(await checked(page, '#dl-cbz-only'), true);
      await page.locator('#dl-cbz').scrollIntoViewIfNeeded();
      assert.deepEqual(await axeScan(page), [], `${theme} dialog`);
      await shot(page, `cbz-dialog-${theme}`);
      // Unticking the first disables the second again (its own tick is kept for later).
      await page.locator('#dl-cbz').uncheck();
      assert.equal(await enabled(page, '#dl-cbz-only'), false);
      await shot(page, `cbz-dialog-off-${theme}`);
      if (theme === 'dark') break;

      await page.locator('#dl-cbz').check();
      await page.fill('#dl-subdir', 'comic');
      const sent = nextTaskPost(page);
      await page.click('#dl-start');
      const body = await sent;
      assert.equal(body.options.make_cbz, true);
      assert.equal(body.options.cbz_only, true);
      // The request has left, not necessarily been answered: wait for the task to exist.
      const { id } = await waitFor(async () => (await env.server.api('/api/tasks')).tasks[0], { what: 'the task' });
      const task = await waitFor(async () => {
        const r = await env.server.api(`/api/tasks/${id}`);
        return ['completed', 'partial', 'failed'].includes(r.task.status) ? r : null;
      }, { what: 'the task to end' });
      assert.equal(task.task.status, 'completed');
      assert.deepEqual(task.items[0].files, ['comic/pixiv/林小雨-20002/120000004-赛博茶馆.cbz']);
      const folder = join(env.server.downloadRoot, 'comic', 'pixiv', '林小雨-20002');
      assert.ok(existsSync(folder));
      assert.deepEqual(readdirSync(folder), ['120000004-赛博茶馆.cbz']);
      await page.close();
    }
  });

  it('the settings view saves both switches; a new subscription starts from them', async () => {
    for (const theme of ['light', 'dark']) {
      const page = await env.open('/settings', { storage: { 'pixiv-theme': theme } });
      await viewReady(page);
      assert.equal(await enabled(page, '#set-cbz_only'), false);
      await page.locator('#set-make_cbz').check();
      await page.locator('#set-cbz_only').check();
      await page.locator('#set-make_cbz').scrollIntoViewIfNeeded();
      assert.deepEqual(await axeScan(page), [], `${theme} settings`);
      await shot(page, `cbz-settings-${theme}`);
      await page.close();
    }
    const page = await env.open('/settings');
    await viewReady(page);
    await page.locator('#set-make_cbz').check();
    await page.locator('#set-cbz_only').check();
    await page.click('text=保存设置');
    await page.waitForSelector('.toast.ok');
    const { settings } = await env.server.api('/api/settings');
    assert.equal(settings.make_cbz, true);
    assert.equal(settings.cbz_only, true);

    for (const theme of ['light', 'dark']) {
      const subs = await env.open('/subs', { storage: { 'pixiv-theme': theme } });
      await viewReady(subs);
      await subs.click('[data-new]');
      await subs.waitForSelector('.modal #sub-cbz');
      assert.equal(await checked(subs, '#sub-cbz'), true, 'from the settings');
      assert.equal(await enabled(subs, '#sub-cbz-only'), true);
      await subs.locator('#sub-cbz').uncheck({ force: true });
      assert.equal(await enabled(subs, '#sub-cbz-only'), false);
      await subs.locator('#sub-cbz').scrollIntoViewIfNeeded();
      assert.deepEqual(await axeScan(subs), [], `${theme} subscription editor`);
      await shot(subs, `cbz-subscription-${theme}`);
      if (theme === 'dark') break;
      await subs.fill('#sub-uid', '20002');
      const sent = subs.waitForRequest((r) => r.url().endsWith('/api/subscriptions') && r.method() === 'POST');
      await subs.click('#sub-save');
      const body = (await sent).postDataJSON();
      assert.equal(body.options.make_cbz, false);
      await subs.waitForSelector('.toast.ok');
      const stored = (await env.server.api('/api/subscriptions')).subscriptions[0];
      assert.equal(stored.options.make_cbz, false);
      assert.equal(stored.options.cbz_only, true);
      await subs.close();
    }
  });
});
