// Keyword search of works and novels, a page at a time.
import { fmtNum, html } from '../format.js';
import { navigate } from '../router.js';
import { emptyBox, gridLoading, icon, setHtml, $ } from '../ui.js';
import { drawPage, head, withParams } from './common.js';

const opt = (v, label, cur) => html`<option value="${v}"${v === cur ? ' selected' : ''}>${label}</option>`;

export async function renderSearch(ctx) {
  const word = ctx.params.get('word') || '';
  const type = ctx.params.get('type') || 'artwork';
  const order = ctx.params.get('order') || 'date_d';
  const page = Math.max(1, parseInt(ctx.params.get('page'), 10) || 1);
  setHtml(
    ctx.view,
    html`${head('搜索', '搜索 Pixiv 作品与画师，或直接输入 PID / UID 定位')}
<form class="inline-form" id="search-form">
  <input type="text" name="word" value="${word}" placeholder="关键词、标签或作品名" class="grow" aria-label="关键词">
  <select name="type" aria-label="类型">${opt('artwork', '作品', type)}${opt('novel', '小说', type)}</select>
  <select name="order" aria-label="排序">${opt('date_d', '最新', order)}${opt('date', '最早', order)}${opt('popular_d', '热门', order)}</select>
  <button class="btn primary" type="submit">${icon('search')}搜索</button>
</form>
<div id="results">${word ? gridLoading() : ''}</div>`,
  );
  const form = $('#search-form', ctx.view);
  form.addEventListener('submit', (e) => {
    e.preventDefault();
    const w = form.word.value.trim();
    navigate(`#${withParams('/search', { word: w, type: form.type.value, order: form.order.value, page: 1 })}`);
  });
  const results = $('#results', ctx.view);
  if (!word) {
    setHtml(results, emptyBox('输入关键词开始搜索', '也可以直接在上方输入作品 PID 或作者 UID。'));
    return;
  }
  const r = await ctx.wait(ctx.api(`/api/search?${new URLSearchParams({ word, type, order, page })}`));
  const works = r.works || [];
  if (!works.length) {
    setHtml(results, emptyBox('没有找到作品', '换个关键词，或检查 Cookie / 代理设置。'));
    return;
  }
  drawPage(results, {
    text: html`找到 <b>${fmtNum(r.total)}</b> 个结果 · 第 ${page} 页`,
    works,
    next: page < Number(r.last_page) ? `#${withParams('/search', { word, type, order, page: page + 1 })}` : '',
    title: '下载搜索结果',
    subtitle: `第 ${page} 页 · ${works.length} 个作品`,
  });
}
