// Work cards, the grid's mouse and keyboard behaviour, the context menu and the selection.
import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';
import { shot, startEnv, viewReady, waitFor } from '../harness.js';

const card = (page, id) => page.locator(`#view .card[data-id="${id}"]`);
const stored = (page) => page.evaluate(() => JSON.parse(localStorage.getItem('pixiv-selection-v1') || '[]'));

describe('work cards and multi-select', () => {
  let env;
  before(async () => {
    env = await startEnv();
  });
  after(() => env.close());

  it('draws badges, page counts and placeholders', async () => {
    const page = await env.open('/author/20005');
    await viewReady(page);
    const badges = async (id) => card(page, id).locator('.badge').allTextContents();
    assert.deepEqual(await badges('150000002'), ['R-18G', 'AI']);
    assert.deepEqual(await badges('150000001'), ['AI']);
    assert.deepEqual(await badges('130000003'), ['动图']);
    await page.goto(`${env.server.url}/#/author/20001`);
    await viewReady(page);
    assert.equal(await card(page, '110000004').locator('.page-count').textContent(), '2P');
    assert.equal(await card(page, '110000001').locator('.page-count').count(), 0);
    assert.match(await card(page, '110000004').locator('.card-meta').first().textContent(), /插画 · 2P/);
    await page.goto(`${env.server.url}/#/search?word=%E5%B0%8F%E8%AA%AC&type=novel`);
    await viewReady(page);
    const novel = card(page, '140000001');
    assert.deepEqual(await novel.locator('.badge').allTextContents(), ['小说']);
    assert.equal(await novel.locator('.page-count').count(), 0);
    assert.doesNotMatch(await novel.locator('.card-meta').first().textContent(), /P/);
    await shot(page, 'search-novels-light');
  });

  it('selects with the mark, opens with a click, toggles with Enter in multi-select mode', async () => {
    const page = await env.open('/ranking');
    await viewReady(page);
    const first = page.locator('#view .card').first();
    const id = await first.getAttribute('data-id');
    await first.hover();
    await first.locator('.sel-mark').click();
    assert.equal(await page.evaluate(() => window.location.hash), '#/ranking');
    assert.ok(await first.evaluate((c) => c.classList.contains('selected')));
    assert.ok(await page.locator('#selection-bar').isVisible());
    assert.equal(await page.textContent('#multi-count'), '1');
    await first.locator('.sel-mark').click();
    assert.ok(await page.locator('#selection-bar').isHidden());
    assert.equal(await page.textContent('#multi-count'), '');

    await page.click('#multi-btn');
    assert.equal(await page.getAttribute('#multi-btn', 'title'), '关闭多选模式');
    await first.focus();
    await page.keyboard.press('Enter');
    assert.equal(await page.textContent('#sel-count'), '1');
    await page.keyboard.press('ArrowRight');
    await page.keyboard.press('Enter');
    assert.equal(await page.textContent('#sel-count'), '2');
    await page.keyboard.press('Enter');
    await first.focus();
    await page.keyboard.press('Enter');
    assert.ok(await page.locator('#selection-bar').isHidden());
    await page.click('#multi-btn');
    await first.click();
    await waitFor(async () => (await page.evaluate(() => window.location.hash)) === `#/work/${id}?type=0`, { what: 'work opened' });
  });

  it('keeps the selection across views and reloads, and stores at most 3000', async () => {
    const page = await env.open('/ranking');
    await viewReady(page);
    await page.click('#multi-btn');
    const ranked = page.locator('#view .card');
    const a = await ranked.nth(0).getAttribute('data-id');
    const b = await ranked.nth(1).getAttribute('data-id');
    await ranked.nth(0).click();
    await ranked.nth(1).click();
    // Novels are in no ranking, so this one is not selected yet.
    await page.evaluate(() => { window.location.hash = '#/author/20003'; });
    await viewReady(page);
    await card(page, '140000001').click();
    assert.equal(await page.textContent('#sel-count'), '3');
    assert.equal(await page.locator('#au-toolbar b').nth(1).textContent(), '3');
    await page.reload();
    await viewReady(page);
    assert.equal(await page.textContent('#sel-count'), '3');
    assert.ok(await page.evaluate(() => document.body.classList.contains('multi-mode')));
    assert.deepEqual((await stored(page)).map((w) => w.id), [a, b, '140000001']);
    assert.ok(await card(page, '140000001').evaluate((c) => c.classList.contains('selected')));
    await shot(page, 'author-selection-light');
    await page.click('#sel-clear');
    assert.deepEqual(await stored(page), []);

    const many = Array.from({ length: 3001 }, (_, i) => ({ id: String(900000000 + i), type: 0, title: `w${i}` }));
    await page.evaluate((list) => localStorage.setItem('pixiv-selection-v1', JSON.stringify(list)), many);
    await page.reload();
    await viewReady(page);
    assert.equal(await page.textContent('#sel-count'), '3001');
    await card(page, '140000001').click();
    assert.equal(await page.textContent('#sel-count'), '3002');
    const kept = await stored(page);
    assert.equal(kept.length, 3000);
    assert.equal(kept[2999].id, '900002999');
    await page.evaluate(() => localStorage.setItem('pixiv-selection-v1', '{not json'));
    await page.reload();
    await viewReady(page);
    assert.equal(await page.textContent('#sel-count'), '0');
    await page.click('#multi-btn');
  });

  it('opens the context menu inside the window and opens works in new tabs', async () => {
    const page = await env.open('/ranking', { width: 1300, height: 800 });
    await viewReady(page);
    const vw = await page.evaluate(() => document.documentElement.clientWidth);
    await page.locator('#view .card').first().click({ button: 'right', position: { x: 5, y: 5 } });
    assert.equal(await page.locator('.ctx-menu button').count(), 3);
    const lastInRow = page.locator('#view .card').nth(await page.$eval('#view .grid', (g) => getComputedStyle(g).gridTemplateColumns.split(' ').length - 1));
    const box = await lastInRow.boundingBox();
    await page.mouse.click(box.x + box.width - 2, box.y + 40, { button: 'right' });
    const menu = await page.locator('.ctx-menu').boundingBox();
    assert.ok(menu.x + menu.width <= vw - 8 + 0.5, `menu right edge ${menu.x + menu.width} within ${vw - 8}`);
    await shot(page, 'context-menu-light');
    await page.keyboard.press('Escape');
    assert.equal(await page.locator('.ctx-menu').count(), 0);

    const id = await page.locator('#view .card').first().getAttribute('data-id');
    const [tab] = await Promise.all([page.context().waitForEvent('page'), page.locator('#view .card').first().click({ button: 'middle' })]);
    await tab.waitForLoadState();
    assert.ok(tab.url().endsWith(`/#/work/${id}?type=0`), tab.url());
    assert.equal(await page.evaluate(() => window.location.hash), '#/ranking', 'the page itself stays');
    await page.context().grantPermissions(['clipboard-read', 'clipboard-write']);
    await page.locator('#view .card').first().click({ button: 'right' });
    await page.click('.ctx-menu [data-act=copy]');
    await page.waitForSelector('.toast.ok');
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), `${env.server.url}/#/work/${id}?type=0`);
  });
});
