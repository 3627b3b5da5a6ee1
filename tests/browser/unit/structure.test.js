// The page's rules that are plain data or pure functions: markup only from html``, the key
// table's number fallbacks, the polls' backoff and which actions each task status allows.
import assert from 'node:assert/strict';
import { describe, it } from 'node:test';
import { html, isSafeHtml } from '../../../web/static/js/format.js';
import { backoff, BACKOFF_MAX_MS } from '../../../web/static/js/poll.js';
import { keyTable, numberFallback } from '../../../web/static/js/settings-keys.js';
import { ACTIONS, taskCard } from '../../../web/static/js/views/tasks/card.js';

describe('markup is built by html`` only', () => {
  it('a template result is safe markup, a string or a forged call is not', () => {
    assert.equal(isSafeHtml(html`<b>${'<i>'}</b>`), true);
    assert.equal(String(html`<b>${'<i>'}</b>`), '<b>&lt;i&gt;</b>');
    assert.equal(isSafeHtml('<b>x</b>'), false);
    assert.throws(() => html(['<script>alert(1)</script>']), TypeError);
  });
});

describe('settings form limits from the key table', () => {
  const keys = keyTable([
    { key: 'max_filename_len', kind: 'integer', default: 210, min: 40, max: 240 },
    { key: 'retries', kind: 'integer', default: 3, min: 0, max: 10 },
    { key: 'rate_limit', kind: 'number', default: 1, min: 0, max: 10 },
    { key: 'scheduler_scan_seconds', kind: 'integer', default: 30, min: 10, max: 3600 },
  ]);
  it('an empty or zero field sends 0 where the key allows it, else the key default', () => {
    assert.equal(numberFallback(keys.get('max_filename_len')), 210);
    assert.equal(numberFallback(keys.get('retries')), 0);
    assert.equal(numberFallback(keys.get('rate_limit')), 0);
    assert.equal(numberFallback(keys.get('scheduler_scan_seconds')), 30);
    assert.equal(numberFallback(undefined), 0);
    assert.equal(keyTable(null).size, 0);
  });
});

describe('polls back off while the server is gone', () => {
  it('doubles the pause per failed run up to the ceiling', () => {
    assert.equal(backoff(2500, 0), 2500);
    assert.equal(backoff(2500, 1), 5000);
    assert.equal(backoff(2500, 3), 20000);
    assert.equal(backoff(2500, 10), BACKOFF_MAX_MS);
  });
});

describe('task actions by status', () => {
  const buttons = (status) => [...String(taskCard({ id: 1, status, total: 10, success: 3, failed: 1, skipped: 1 }, { expanded: false, items: [], ticked: false }))
    .matchAll(/data-act="(\w+)"/g)].map((m) => m[1]).filter((a) => a !== 'toggle');
  it('each status shows exactly the buttons of its row, in order', () => {
    const want = {
      queued: ['pause', 'cancel'], running: ['pause', 'cancel'], paused: ['resume', 'delete'],
      failed: ['retry', 'delete'], partial: ['retry', 'delete'], cancelled: ['retry', 'delete'],
      completed: ['delete'], interrupted: ['delete'],
    };
    assert.deepEqual(ACTIONS, want);
    for (const [status, acts] of Object.entries(want)) assert.deepEqual(buttons(status), acts, status);
    assert.deepEqual(buttons('something-new'), ['delete']);
  });
  it('the bar carries its segment widths as data, not as style attributes', () => {
    const card = String(taskCard({ id: 1, status: 'running', total: 10, success: 3, failed: 1, skipped: 1 }, { expanded: false, items: [], ticked: false }));
    assert.deepEqual([...card.matchAll(/data-w="([\d.]+)"/g)].map((m) => Number(m[1])), [30, 10, 10]);
    assert.equal(card.includes('style='), false);
    assert.match(card, /进度 <b>5\/10<\/b>/);
  });
});
