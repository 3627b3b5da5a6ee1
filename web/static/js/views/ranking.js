// pixiv's rankings by mode and date.
import { html } from '../format.js';
import { go, navigate } from '../router.js';
import { emptyBox, gridLoading, icon, setHtml, $, $$ } from '../ui.js';
import { drawPage, head, withParams } from './common.js';

const MODES = [
  ['daily', '每日'],
  ['weekly', '每周'],
  ['monthly', '每月'],
  ['rookie', '新人'],
  ['original', '原创'],
  ['male', '男性向'],
  ['female', '女性向'],
];

function dateField(date) {
  return /^\d{8}$/.test(date) ? `${date.slice(0, 4)}-${date.slice(4, 6)}-${date.slice(6)}` : date;
}

export async function renderRanking(ctx) {
  const mode = ctx.params.get('mode') || 'daily';
  const date = ctx.params.get('date') || '';
  const page = Math.max(1, parseInt(ctx.params.get('page'), 10) || 1);
  setHtml(
    ctx.view,
    html`${head('排行榜', 'Pixiv 官方榜单，点击作品可直接下载')}
<div class="toolbar">
  <div class="segmented" role="tablist">${MODES.map(([m, label]) => html`<button type="button" role="tab" data-mode="${m}" aria-selected="${String(m === mode)}" class="${m === mode ? 'active' : ''}">${label}</button>`)}</div>
  <div class="toolbar-actions"><input type="date" id="rank-date" value="${dateField(date)}" aria-label="日期"><button class="btn" type="button" id="rank-refresh">${icon('refresh')}刷新</button></div>
</div>
<div id="results">${gridLoading()}</div>`,
  );
  for (const b of $$('[data-mode]', ctx.view)) {
    b.addEventListener('click', () => navigate(`#${withParams('/ranking', { mode: b.dataset.mode, date })}`));
  }
  $('#rank-refresh', ctx.view).addEventListener('click', () => {
    const d = $('#rank-date', ctx.view).value.replace(/-/g, '');
    go(`#${withParams('/ranking', { mode, date: d })}`);
  });
  const params = { mode, page };
  if (date) params.date = date;
  const r = await ctx.wait(ctx.api(`/api/ranking?${new URLSearchParams(params)}`));
  const works = r.works || [];
  const results = $('#results', ctx.view);
  if (!works.length) {
    setHtml(results, emptyBox('榜单为空', '换个日期或模式再试。'));
    return;
  }
  drawPage(results, {
    text: html`${r.date || ''} · 第 ${page} 页`,
    works,
    next: r.has_more ? `#${withParams('/ranking', { mode, date, page: page + 1 })}` : '',
    title: '下载排行榜作品',
    subtitle: `第 ${page} 页 · ${works.length} 个作品`,
  });
}
