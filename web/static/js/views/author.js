// An author's page: profile header, tabs per kind, works loaded 48 at a time, and downloads of
// the selection or of everything the author made.
import { grid } from '../cards.js';
import { download } from '../download.js';
import { fmtNum, html, isDigits, thumbUrl } from '../format.js';
import { ORIGIN } from '../origin.js';
import { clearSelection, onSelectionChange, selectWorks } from '../selection.js';
import { state } from '../state.js';
import { emptyBox, icon, setHtml, toast, $ } from '../ui.js';
import { bindGrids } from './common.js';

const LIMIT = 48;
const KINDS = [
  ['all', '全部'],
  ['illust', '插画'],
  ['manga', '漫画'],
  ['novel', '小说'],
];

function header(uid, a, all) {
  const p = a.profile || {};
  const name = p.name || uid;
  const c = a.counts || {};
  // pixiv sends the background as an object; the profile keeps only text, so read the raw one.
  const rawBg = p.raw && p.raw.background;
  const bg = (typeof p.background === 'string' && p.background) || (rawBg && typeof rawBg === 'object' ? rawBg.url : '') || '';
  return html`<section class="author-head">
  <div class="author-cover">${bg ? html`<img src="${thumbUrl(bg)}" alt="" data-hide-on-error>` : ''}</div>
  <div class="author-main">
    <img class="avatar big" src="${thumbUrl(p.avatar || '')}" alt="" data-hide-on-error>
    <div class="author-info">
      <h1>${name}${p.raw && p.raw.premium === true ? html`<span class="premium">Pixiv Premium</span>` : ''}</h1>
      <div class="muted">UID ${uid} · 关注 ${fmtNum(Number(p.following) || 0)} · 我的画集 ${fmtNum(Number(p.mypixiv_count) || 0)}</div>
      <div class="figures">
        <span><b>${fmtNum(all)}</b>作品</span><span><b>${fmtNum(Number(c.illust) || 0)}</b>插画</span>
        <span><b>${fmtNum(Number(c.manga) || 0)}</b>漫画</span><span><b>${fmtNum(Number(c.novel) || 0)}</b>小说</span>
        <a href="${ORIGIN}/users/${encodeURIComponent(uid)}" target="_blank" rel="noopener noreferrer">${icon('external')}在 Pixiv 打开</a>
      </div>
    </div>
    <div class="author-actions">
      <button class="btn" type="button" id="au-select-all">${icon('check')}全选已加载</button>
      <button class="btn ghost" type="button" id="au-clear">清空选择</button>
      <button class="btn primary" type="button" id="au-all">${icon('download')}下载全部作品</button>
    </div>
  </div>
  <nav class="tabs">${KINDS.map(([k, label]) => {
    const n = k === 'all' ? all : Number(c[k]) || 0;
    return html`<a href="#/author/${uid}?kind=${k}" class="${k === a.kind ? 'active' : ''}">${label}<span class="tab-count">${fmtNum(n)}</span></a>`;
  })}</nav>
</section>`;
}

function drawToolbar(root, a) {
  const bar = $('#au-toolbar', root);
  if (!bar) return;
  const n = state.selection.size;
  setHtml(
    $('.toolbar-text', bar),
    html`已加载 <b>${a.works.length}</b> / ${fmtNum(Number(a.total) || 0)} 个作品 · 已选 <b>${n}</b> 个`,
  );
  $('#au-dl-selected', bar).disabled = n === 0;
}

function drawWorks(root, a) {
  const host = $('#au-works', root);
  setHtml(
    host,
    a.works.length
      ? html`${grid(a.works)}${a.hasMore ? html`<div class="more"><button class="btn" type="button" id="au-more">加载更多</button></div>` : ''}`
      : emptyBox('这个分类下没有作品', '切换其他分类看看。'),
  );
  bindGrids(host);
  drawToolbar(root, a);
}

export async function renderAuthor(ctx) {
  const uid = ctx.id;
  if (!isDigits(uid)) throw new Error('作者 UID 无效');
  const kind = ctx.params.get('kind') || 'all';
  const r = await ctx.wait(ctx.api(`/api/user?${new URLSearchParams({ id: uid, kind, limit: LIMIT, offset: 0 })}`));
  const works = r.works || [];
  const a = {
    uid,
    kind,
    profile: r.profile || {},
    counts: r.counts || {},
    total: r.total,
    works,
    hasMore: r.has_more === true,
    offset: works.length,
  };
  // The figures follow the selection while the view is current.
  onSelectionChange(() => drawToolbar(ctx.view, a), ctx.signal);
  const c = a.counts;
  const all = (Number(c.illust) || 0) + (Number(c.manga) || 0) + (Number(c.novel) || 0);
  setHtml(
    ctx.view,
    html`${header(uid, a, all)}
<div class="toolbar" id="au-toolbar"><div class="toolbar-text"></div><div class="toolbar-actions">
  <button class="btn primary" type="button" id="au-dl-selected">${icon('download')}下载选中作品</button></div></div>
<div id="au-works"></div>`,
  );
  drawWorks(ctx.view, a);
  const name = a.profile.name || uid;
  $('#au-select-all', ctx.view).addEventListener('click', () => selectWorks(a.works));
  $('#au-clear', ctx.view).addEventListener('click', clearSelection);
  $('#au-all', ctx.view).addEventListener('click', () =>
    download({
      uid,
      dialog: true,
      title: '下载全部作品',
      name: `作者 ${name} 全部作品`,
      subtitle: `${name} · 全部类型共 ${fmtNum(all)} 个作品`,
      filters: { types: ['illust', 'manga', 'ugoira', 'novel'] },
    }),
  );
  $('#au-dl-selected', ctx.view).addEventListener('click', () => {
    const sel = Array.from(state.selection.values());
    if (!sel.length) return;
    download({
      works: sel,
      quickName: `下载选中 ${sel.length} 个作品`,
      name: '下载选中作品',
      title: '下载选中作品',
      subtitle: `已选 ${sel.length} 个作品`,
    });
  });
  $('#au-works', ctx.view).addEventListener('click', async (e) => {
    const more = e.target.closest('#au-more');
    if (!more) return;
    more.disabled = true;
    more.textContent = '加载中…';
    try {
      const q = new URLSearchParams({ id: uid, kind, limit: LIMIT, offset: a.works.length });
      const next = await ctx.wait(ctx.api(`/api/user?${q}`));
      const got = next.works || [];
      a.works = a.works.concat(got);
      a.offset += got.length;
      a.hasMore = next.has_more === true;
      drawWorks(ctx.view, a);
    } catch (err) {
      if (!ctx.alive()) return;
      toast(err.message, 'err');
      if (document.contains(more)) {
        more.disabled = false;
        more.textContent = '加载更多';
      }
    }
  });
}
