// The start page: a banner, quick ways in, and the first works of the daily and weekly rankings.
import { grid } from '../cards.js';
import { html } from '../format.js';
import { icon, setHtml } from '../ui.js';
import { bindGrids } from './common.js';

function quickCard(hash, iconName, title, line) {
  return html`<a class="quick-card" href="${hash}"><span class="quick-icon">${icon(iconName)}</span><span><b>${title}</b><span class="muted">${line}</span></span></a>`;
}

function section(title, hash, works) {
  return html`<section class="section"><div class="section-head"><h2>${title}</h2><a href="${hash}">查看全部 ›</a></div>${grid(works.slice(0, 12))}</section>`;
}

export async function renderDiscover(ctx) {
  const [daily, weekly, status] = await ctx.wait(
    Promise.all([
      ctx.api('/api/ranking?mode=daily&page=1'),
      ctx.api('/api/ranking?mode=weekly&page=1'),
      ctx.api('/api/status').catch(() => null),
    ]),
  );
  const logged = Boolean(status && status.logged_in);
  const running = Number(status && status.stats && status.stats.tasks && status.stats.tasks.running) || 0;
  setHtml(
    ctx.view,
    html`<div class="hero">
  <div class="hero-mark" aria-hidden="true">N</div>
  <h1>发现值得收藏的作品</h1>
  <p>输入 PID 直达作品、输入 UID 进入作者主页批量下载，也可以像 Pixiv 一样浏览排行与搜索。支持多图、动图、小说与定时追更。</p>
  <div class="hero-actions"><a class="btn primary" href="#/ranking?mode=daily">${icon('rank')}查看每日排行</a><a class="btn" href="#/subs">${icon('clock')}定时追更</a></div>
</div>
<div class="quick-cards">
  ${quickCard('#/search', 'search', '搜索作品', '关键词 / 标签 / 画师')}
  ${quickCard('#/bookmarks', 'bookmark', '我的收藏', logged ? '按收藏标签筛选下载' : '需要登录 Cookie')}
  ${quickCard('#/following', 'follow', '关注动态', logged ? '最新关注作品' : '需要登录 Cookie')}
  ${quickCard('#/tasks', 'tasks', '下载队列', `${running} 个进行中`)}
</div>
${section('每日排行', '#/ranking?mode=daily', daily.works || [])}
${section('本周热门', '#/ranking?mode=weekly', weekly.works || [])}`,
  );
  bindGrids(ctx.view);
}
