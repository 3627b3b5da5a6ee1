// axe-core over every view of the page, its dialogs and its states, in both themes: no serious or
// critical WCAG 2.1 A/AA violation. Each state is also saved as a screenshot to look at.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import { axeScan, shot, startEnv, viewReady, waitFor } from '../harness.js';

async function go(page, hash) {
  await page.evaluate((h) => { window.location.hash = h; }, hash);
  await viewReady(page);
  await page.waitForLoadState('networkidle').catch(() => {});
}

function addHistory(env, n) {
  const script = `import json, sqlite3, sys, time
db = sqlite3.connect(sys.argv[1], timeout=10)
db.executemany("INSERT INTO history (work_id, task_id, kind, title, rel_dir, files_json, size, downloaded_at) VALUES (?, '', 0, ?, ?, ?, 2048, ?)",
  [(str(180000000 + i), '历史 %d' % i, 'a/%d' % i, json.dumps(['a/%d/x.jpg' % i]), time.time() - i) for i in range(int(sys.argv[2]))])
db.commit()`;
  execFileSync('/usr/bin/python3', ['-c', script, join(env.server.dataDir, 'app.db'), String(n)]);
}

describe('accessibility of every view in both themes', () => {
  let env;
  before(async () => {
    env = await startEnv();
    // Something in every list: a finished task (with an expanded item list), a subscription,
    // history rows, a toast-worthy selection.
    const r = await env.server.api('/api/tasks', { method: 'POST', body: { name: '无障碍检查', works: [{ id: '110000001', type: 0, title: 't' }], options: { skip_downloaded: false, overwrite: true } } });
    await waitFor(async () => (await env.server.api(`/api/tasks/${r.task.id}?limit=1`)).task.status === 'completed', { what: 'task done' });
    await env.server.api('/api/subscriptions', { method: 'POST', body: { uid: '20001', name: '山田花子', interval_minutes: 60, enabled: true } });
    addHistory(env, 3);
  });
  after(() => env.close());

  it('has no serious or critical violation anywhere', async () => {
    const views = [
      ['discover', '/discover'], ['search', '/search?word=%E7%8C%AB'], ['search-empty', '/search'], ['ranking', '/ranking'],
      ['bookmarks', '/bookmarks'], ['following', '/following'], ['author', '/author/20001'],
      ['work-illust', '/work/110000004'], ['work-novel', '/work/140000001?type=3'], ['series', '/series/5002'],
      ['tasks', '/tasks'], ['subs', '/subs'], ['history', '/history'], ['settings', '/settings'],
    ];
    const found = [];
    for (const theme of ['light', 'dark']) {
      const page = await env.open('', { storage: { 'pixiv-theme': theme, 'pixiv-multimode': '1' } });
      const scan = async (name) => {
        for (const v of await axeScan(page)) found.push(`${theme} ${name}: ${v}`);
        await shot(page, `a11y-${name}-${theme}`);
      };
      for (const [name, hash] of views) {
        await go(page, hash);
        await scan(name);
      }
      // The states a view passes through: a selected card with the selection bar, an expanded
      // task, the download dialog, the subscription editor, a toast.
      await go(page, '/ranking');
      await page.click('#view .card >> nth=0');
      await scan('ranking-selected');
      await page.click('#sel-dialog');
      await page.waitForSelector('.modal');
      await scan('download-dialog');
      await page.keyboard.press('Escape');
      await go(page, '/author/20001');
      await page.click('#au-all');
      await page.waitForSelector('.modal details.filters');
      await page.click('.modal details.filters summary');
      await scan('download-dialog-author');
      await page.keyboard.press('Escape');
      await go(page, '/tasks');
      await page.click('.task-card [data-act=toggle]');
      await page.waitForSelector('.item-list');
      await scan('tasks-expanded');
      await go(page, '/subs');
      await page.click('.sub-card [data-act=edit]');
      await page.waitForSelector('.modal');
      await scan('subs-editor');
      await page.keyboard.press('Escape');
      await page.click('#sel-clear');
      await page.click('#multi-btn'); // off (the stored mode was on)
      await page.click('#multi-btn'); // on again: its toast
      await page.waitForSelector('.toast');
      await scan('toast');
      await page.close();
    }
    assert.deepEqual(found, []);
  });
});
