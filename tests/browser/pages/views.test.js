// The browse and work views against the fake service's data, and a screenshot of each in both
// themes.
import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';
import { shot, startEnv, viewReady, waitFor } from '../harness.js';

async function go(page, hash) {
  await page.evaluate((h) => { window.location.hash = h; }, hash);
  await viewReady(page);
}

const serverRequest = (page, path) => page.waitForRequest((r) => new URL(r.url()).pathname === path);

describe('browse and work views', () => {
  let env;
  before(async () => {
    env = await startEnv();
  });
  after(() => env.close());

  it('search, ranking and bookmarks page through real replies', async () => {
    const page = await env.open('/search');
    assert.equal(await page.textContent('#view .state-box h3'), '输入关键词开始搜索');
    await page.fill('#search-form [name=word]', '風景');
    await page.click('#search-form button');
    await viewReady(page);
    assert.equal(await page.evaluate(() => window.location.hash), '#/search?word=%E9%A2%A8%E6%99%AF&type=artwork&order=date_d&page=1');
    assert.match(await page.textContent('#view .toolbar-text'), /找到 \d+ 个结果 · 第 1 页/);
    assert.ok((await page.locator('#view .card').count()) > 0);

    const sent = serverRequest(page, '/api/ranking');
    await go(page, '/ranking?mode=weekly&date=20240314');
    assert.equal(new URL((await sent).url()).searchParams.get('date'), '20240314');
    assert.equal(await page.inputValue('#rank-date'), '2024-03-14');
    assert.equal(await page.textContent('#view .segmented .active'), '每周');
    await page.click('#view .segmented [data-mode=daily]');
    await waitFor(async () => (await page.evaluate(() => window.location.hash)) === '#/ranking?mode=daily&date=20240314');
    await viewReady(page);
    assert.match(await page.textContent('#view .toolbar-text'), /20240314 · 第 1 页/);
    await page.click('#view .more a');
    await waitFor(async () => (await page.evaluate(() => window.location.hash)).endsWith('page=2'));

    const bm = serverRequest(page, '/api/bookmarks');
    await go(page, '/bookmarks?page=2');
    assert.equal(new URL((await bm).url()).searchParams.get('offset'), '48');
    assert.match(await page.textContent('#view .toolbar-text'), /共 \d+ 个收藏/);
    await go(page, '/following');
    assert.match(await page.textContent('#view .toolbar-text'), /最近 \d+ 个作品/);
  });

  it('the author view counts kinds, pages by 48 and follows the selection', async () => {
    const page = await env.open('/author/29999?kind=illust');
    await viewReady(page);
    const tabs = await page.locator('#view .tabs a').allTextContents();
    assert.deepEqual(tabs, ['全部225', '插画200', '漫画25', '小说0']);
    assert.equal(await page.textContent('#view .tabs a.active'), '插画200');
    assert.equal(await page.locator('#view .card').count(), 48);
    assert.match(await page.textContent('#au-toolbar .toolbar-text'), /已加载 48 \/ 200 个作品 · 已选 0 个/);
    assert.equal(await page.isEnabled('#au-dl-selected'), false);
    await page.click('#au-more');
    await waitFor(async () => (await page.locator('#view .card').count()) === 96, { what: 'second page' });
    assert.match(await page.textContent('#au-toolbar .toolbar-text'), /已加载 96 \/ 200/);
    await page.locator('#view .card .sel-mark').nth(60).click({ force: true });
    assert.match(await page.textContent('#au-toolbar .toolbar-text'), /已选 1 个/);
    assert.equal(await page.isEnabled('#au-dl-selected'), true);
    await page.click('#au-select-all');
    assert.equal(await page.textContent('#sel-count'), '96');
    await page.click('#au-clear');
    assert.equal(await page.textContent('#sel-count'), '0');
    await go(page, '/author/20006');
    assert.equal(await page.textContent('#view .state-box h3'), '这个分类下没有作品');
    await page.goto(`${env.server.url}/#/author/abc`);
    await page.waitForSelector('#view .state-box.error');
    assert.equal(await page.textContent('#view .state-box p'), '作者 UID 无效');
  });

  it('the work view shows pages, falls back to the novel reply, and loads a full text', async () => {
    const page = await env.open('/work/110000004');
    await viewReady(page);
    assert.equal(await page.locator('.page-thumb').count(), 2);
    const first = await page.getAttribute('#main-image', 'src');
    await page.locator('.page-thumb').nth(1).click();
    assert.notEqual(await page.getAttribute('#main-image', 'src'), first);
    assert.ok(await page.locator('.page-thumb').nth(1).evaluate((b) => b.classList.contains('active')));
    assert.match(await page.textContent('.kvs'), /页数2/);
    assert.equal(await page.getAttribute('a[title="在 Pixiv 官网打开该作品"]', 'href'), 'https://www.pixiv.net/artworks/110000004');

    const illust = serverRequest(page, '/api/illust');
    const novel = serverRequest(page, '/api/novel');
    await go(page, '/work/140000003');
    await illust;
    await novel;
    assert.match(await page.textContent('.kvs'), /字数/);
    const shortLength = (await page.textContent('#novel-text')).length;
    await page.click('#novel-full');
    await waitFor(async () => (await page.textContent('#novel-text')).length > shortLength, { what: 'full text' });
    assert.equal(await page.locator('#novel-full').count(), 0);

    await go(page, '/work/110000001');
    const tags = await page.locator('.tags a.pill').allTextContents();
    assert.ok(tags.includes('風景 / 风景'), tags.join('|'));
    assert.equal(await page.getAttribute('.tags a.pill >> nth=0', 'href'), '#/search?word=%E9%A2%A8%E6%99%AF&type=artwork&order=date_d');
    assert.match(await page.textContent('.desc'), /素材：example\.com </);
  });

  it('markup in titles, tags and descriptions shows as text', async () => {
    const page = await env.open('/work/110000099');
    await viewReady(page);
    assert.equal(await page.textContent('#work-title'), '<img src=x onerror="window.__pwned=1"><b>粗体</b>标题');
    const tags = await page.locator('.tags a.pill').allTextContents();
    assert.deepEqual(tags, ['<script>window.__pwned=2</script>', '<i>斜体</i>']);
    assert.match(await page.textContent('.desc'), /^正文\n第二行window.__pwned=3$/);
    assert.equal(await page.locator('#work-title *, .tags .pill *, .desc *').count(), 0);
    assert.equal(await page.locator('img[onerror]').count(), 0);
    assert.equal(await page.evaluate(() => [...document.scripts].some((s) => s.textContent.includes('__pwned'))), false);
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
    // The same title on a card, through the selection restored from storage.
    await go(page, '/author/20004');
    const unsafe = page.locator('#view .card[data-id="110000005"] .card-title .t');
    assert.equal(await unsafe.textContent(), 'A/B: <测试>*?|"第5号"');
  });

  it('series lists its works in order', async () => {
    const page = await env.open('/series/5001');
    await viewReady(page);
    assert.equal(await page.textContent('.series-head h2'), '猫咪日常');
    assert.deepEqual(await page.locator('#view .card').evaluateAll((cs) => cs.map((c) => c.dataset.id)), ['120000001', '120000002', '120000003']);
    assert.equal(await page.textContent('#view .view-head p'), '3 个作品');
  });

  it('saves a screenshot of every view in both themes', async () => {
    const views = [
      ['discover', '/discover'], ['search', '/search?word=%E7%8C%AB'], ['ranking', '/ranking'],
      ['bookmarks', '/bookmarks'], ['following', '/following'], ['author', '/author/20001'],
      ['work-illust', '/work/110000004'], ['work-novel', '/work/140000001?type=3'], ['series', '/series/5002'],
      ['empty-search', '/search'],
    ];
    for (const theme of ['light', 'dark']) {
      const page = await env.open('', { storage: { 'pixiv-theme': theme } });
      for (const [name, hash] of views) {
        await go(page, hash);
        await page.waitForLoadState('networkidle').catch(() => {});
        await shot(page, `${name}-${theme}`);
      }
      assert.deepEqual(page.errors, []);
      await page.close();
    }
  });
});
