// pixiv's rate limit as the user sees it: while every pixiv request waits out a cooldown, the page
// header says so and counts the seconds down, in both themes; when pixiv answers again it goes.
import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';
import { axeScan, shot, startEnv, waitFor } from '../harness.js';

const PILL = /^限流冷却中（(\d+) 秒）$/;

describe('rate-limit cooldown', () => {
  let env;
  before(async () => {
    env = await startEnv();
  });
  after(() => env.close());

  it('shows the cooldown in the header, counts it down and hides it when pixiv answers again', async () => {
    await env.fake.control('faults', { status: 429, retry_after: '15', seconds: 15 });
    const created = await env.server.api('/api/tasks', {
      method: 'POST',
      body: { works: [{ id: '180000001', type: 0, title: '習作 #1' }], options: { skip_downloaded: false } },
    });
    await waitFor(async () => (await env.server.api('/api/status')).cooldown.active, { what: 'a cooldown' });

    for (const theme of ['light', 'dark']) {
      const page = await env.open('/tasks', { storage: { 'pixiv-theme': theme } });
      const pill = page.locator('#cooldown-pill');
      await pill.waitFor({ state: 'visible' });
      const first = Number(PILL.exec(await pill.textContent())[1]);
      assert.ok(first >= 1 && first <= 15, `seconds: ${first}`);
      await shot(page, `cooldown-${theme}`);
      assert.deepEqual(await axeScan(page), []);
      if (first > 2) {
        // Counted down between the status polls, without asking the server every second.
        await waitFor(async () => Number((PILL.exec(await pill.textContent()) || [])[1]) < first, { timeout: 3000, what: 'countdown' });
      }
      await page.close();
    }

    const page = await env.open('/tasks');
    await waitFor(async () => (await env.server.api(`/api/tasks/${created.task.id}`)).task.status === 'completed', { what: 'task done' });
    await page.locator('#cooldown-pill').waitFor({ state: 'hidden', timeout: 30000 });
  });
});
