// A manga series: its cover, title and description, and every work in series order.
import { download } from '../download.js';
import { html, thumbUrl } from '../format.js';
import { icon, setHtml, $ } from '../ui.js';
import { bindGrids, head } from './common.js';
import { grid } from '../cards.js';

// Line breaks of the description become blanks; any other markup shows as the text it is.
function seriesDescription(text) {
  return String(text || '').replace(/<br\s*\/?>/gi, ' ');
}

export async function renderSeries(ctx) {
  const r = await ctx.wait(ctx.api(`/api/series?id=${encodeURIComponent(ctx.id)}`));
  const s = r.series || {};
  const works = Array.isArray(s.works) ? s.works : [];
  const first = works[0] || {};
  const cover = first.thumb || first.preview || '';
  const title = s.title || `系列 ${ctx.id}`;
  setHtml(
    ctx.view,
    html`${head('系列作品', `${works.length} 个作品`, html`<button class="btn primary" type="button" id="series-dl">${icon('download')}下载全部</button>`)}
<div class="panel series-head">
  ${cover ? html`<img src="${thumbUrl(cover)}" alt="" data-hide-on-error>` : html`<div class="series-ph" aria-hidden="true">📚</div>`}
  <div><h2>${title}</h2><p class="muted">${seriesDescription(s.description)}</p></div>
</div>
${grid(works)}`,
  );
  bindGrids(ctx.view);
  $('#series-dl', ctx.view).addEventListener('click', () => download({ works, dialog: true, title: '下载系列作品', subtitle: s.title || '' }));
}
