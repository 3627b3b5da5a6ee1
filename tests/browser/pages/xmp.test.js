// The option "写入图片元数据" wherever a download is set up: the settings view, the download
// dialog and the subscription editor, each sending it, and a file downloaded with it on.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import { axeScan, shot, startEnv, viewReady, waitFor } from '../harness.js';

const XMP_NAMESPACE = 'https://nimbrel.invalid/ns/pixiv/1.0/';

describe('write_xmp option', () => {
  let env;
  before(async () => {
    env = await startEnv({ settings: { quick_download: false } });
  });
  after(() => env.close());

  it('the settings view shows it off, saves it on, and shows it again after a reload', async () => {
    const page = await env.open('/settings');
    const box = page.locator('#set-write_xmp');
    assert.equal(await box.isChecked(), false);
    assert.equal(await page.textContent('label[for="set-write_xmp"], label:has(#set-write_xmp)'), '写入图片元数据');
    await box.scrollIntoViewIfNeeded();
    await box.focus();
    await page.keyboard.press('Space');
    assert.equal(await box.isChecked(), true, 'reachable and switched by keyboard');
    const sent = page.waitForRequest((r) => r.url().endsWith('/api/settings') && r.method() === 'POST');
    await page.click('#settings-save');
    assert.equal((await sent).postDataJSON().settings.write_xmp, true);
    await page.waitForSelector('.toast.ok >> text=设置已保存');
    assert.equal((await env.server.api('/api/settings')).settings.write_xmp, true);
    await page.reload();
    await viewReady(page);
    assert.equal(await page.locator('#set-write_xmp').isChecked(), true);
    await page.locator('#set-write_xmp').scrollIntoViewIfNeeded();
    await shot(page, 'xmp-settings-light');
    await page.click('#theme-btn');
    assert.deepEqual(await axeScan(page), []);
    await shot(page, 'xmp-settings-dark');
    await page.click('#theme-btn');
  });

  it('the dialog starts from the setting and its choice reaches the file', async () => {
    const page = await env.open('/work/110000002');
    await viewReady(page);
    await page.click('#work-dl');
    await page.waitForSelector('.modal');
    assert.equal(await page.locator('#dl-xmp').isChecked(), true, 'the saved setting is the default');
    assert.deepEqual(await axeScan(page), []);
    await shot(page, 'xmp-download-dialog');
    await page.fill('#dl-subdir', 'xmp');
    await page.fill('#dl-rule', '{id}');
    const sent = page.waitForRequest((r) => r.url().endsWith('/api/tasks') && r.method() === 'POST');
    await page.click('#dl-start');
    assert.equal((await sent).postDataJSON().options.write_xmp, true);
    const task = await waitFor(async () => {
      const t = (await env.server.api('/api/tasks')).tasks[0];
      return t && ['completed', 'partial', 'failed'].includes(t.status) ? t : null;
    }, { what: 'the task to end' });
    assert.equal(task.status, 'completed');
    const file = readFileSync(join(env.server.downloadRoot, 'xmp', '110000002.jpg'));
    assert.ok(file.includes(XMP_NAMESPACE) && file.includes('桜と猫'), 'the packet is in the JPEG');

    await page.click('#work-dl');
    await page.waitForSelector('.modal');
    await page.uncheck('#dl-xmp');
    const off = page.waitForRequest((r) => r.url().endsWith('/api/tasks') && r.method() === 'POST');
    await page.click('#dl-start');
    assert.equal((await off).postDataJSON().options.write_xmp, false);
  });

  it('the subscription editor offers it and saves it with the subscription', async () => {
    const page = await env.open('/subs');
    await page.click('#view .state-box [data-new]');
    await page.waitForSelector('.modal');
    assert.equal(await page.locator('#sub-xmp').isChecked(), true, 'a new subscription starts from the setting');
    await page.fill('#sub-uid', '20006');
    // A forced click skips Playwright's wait for a still element: the modal's opening animation
    // must have ended, or the click lands beside the switch.
    await page.waitForFunction(() => document.getAnimations().every((a) => a.playState !== 'running'));
    await page.locator('#sub-xmp').uncheck({ force: true });
    assert.equal(await page.locator('#sub-xmp').isChecked(), false);
    await page.locator('#sub-xmp').check({ force: true });
    assert.deepEqual(await axeScan(page), []);
    await shot(page, 'xmp-subscription-editor');
    const sent = page.waitForRequest((r) => r.url().endsWith('/api/subscriptions') && r.method() === 'POST');
    await page.click('#sub-save');
    assert.equal((await sent).postDataJSON().options.write_xmp, true);
    // An empty list is no answer: the POST may still be on its way.
    const sub = await waitFor(async () => (await env.server.api('/api/subscriptions')).subscriptions[0], { what: 'the subscription' });
    assert.equal(sub.options.write_xmp, true);
    await page.waitForSelector('.sub-card');
    await page.click('.sub-card [data-act=edit]');
    await page.waitForSelector('.modal');
    assert.equal(await page.locator('#sub-xmp').isChecked(), true, 'the editor shows the stored choice');
  });
});
