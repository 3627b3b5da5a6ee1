// The account's own bookmarks, filtered by bookmark tag, and the new works of followed authors.
import { fmtNum, html } from '../format.js';
import { navigate } from '../router.js';
import { emptyBox, gridLoading, icon, setHtml, $ } from '../ui.js';
import { drawPage, head, replyOrErrorBox, withParams } from './common.js';

const PAGE = 48;

// Both views need a login: without one they say so instead of asking pixiv.
async function loggedIn(ctx) {
  try {
    const s = await ctx.wait(ctx.api('/api/status'));
    return s.logged_in === true;
  } catch (err) {
    if (!ctx.alive()) throw err;
    return false;
  }
}

const loginBox = (text) => emptyBox('需要登录 Pixiv', text, html`<a class="btn primary" href="#/settings">去设置</a>`);

export async function renderBookmarks(ctx) {
  const tag = ctx.params.get('tag') || '';
  const page = Math.max(1, parseInt(ctx.params.get('page'), 10) || 1);
  setHtml(
    ctx.view,
    html`${head('我的收藏', '按收藏标签筛选，并批量下载到本地')}
<form class="inline-form" id="bm-form">
  <input type="text" name="tag" value="${tag}" placeholder="收藏标签（留空 = 全部）" class="grow" aria-label="收藏标签">
  <button class="btn primary" type="submit">${icon('search')}筛选</button>
</form>
<div id="results">${gridLoading()}</div>`,
  );
  const form = $('#bm-form', ctx.view);
  form.addEventListener('submit', (e) => {
    e.preventDefault();
    const t = form.tag.value.trim();
    navigate(t ? `#/bookmarks?tag=${encodeURIComponent(t)}` : '#/bookmarks');
  });
  const results = $('#results', ctx.view);
  if (!(await loggedIn(ctx))) {
    setHtml(results, loginBox('收藏与关注需要登录 Cookie。前往设置粘贴 Cookie。'));
    return;
  }
  const params = { offset: (page - 1) * PAGE };
  if (tag) params.tag = tag;
  const r = await replyOrErrorBox(ctx, results, ctx.api(`/api/bookmarks?${new URLSearchParams(params)}`));
  if (!r) return;
  const works = r.works || [];
  if (!works.length) {
    setHtml(results, emptyBox('没有收藏作品', '这个标签下还没有收藏。'));
    return;
  }
  const total = Number(r.total) || works.length;
  drawPage(results, {
    text: html`共 <b>${fmtNum(total)}</b> 个收藏`,
    works,
    next: r.has_more ? `#${withParams('/bookmarks', { tag, page: page + 1 })}` : '',
    title: '下载收藏作品',
    subtitle: `${works.length} 个作品`,
  });
}

export async function renderFollowing(ctx) {
  setHtml(ctx.view, html`${head('关注动态', '关注画师的最新作品')}<div id="results">${gridLoading()}</div>`);
  const results = $('#results', ctx.view);
  if (!(await loggedIn(ctx))) {
    setHtml(results, loginBox('关注动态需要登录 Cookie。'));
    return;
  }
  const r = await replyOrErrorBox(ctx, results, ctx.api('/api/following'));
  if (!r) return;
  const works = r.works || [];
  if (!works.length) {
    setHtml(results, emptyBox('暂无关注动态', '你还没有关注画师，或 Cookie 已失效。'));
    return;
  }
  drawPage(results, { text: html`最近 <b>${works.length}</b> 个作品`, works, title: '下载关注动态', subtitle: `${works.length} 个作品` });
}
