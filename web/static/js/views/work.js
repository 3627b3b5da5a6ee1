// One work: its images or novel text, its figures and tags, and its download button.
import { api } from '../api.js';
import { download } from '../download.js';
import { dateSeconds, descText, fmtNum, fmtTime, html, isNovel, thumbUrl, typeLabel } from '../format.js';
import { ORIGIN } from '../origin.js';
import { state } from '../state.js';
import { emptyBox, icon, setHtml, toast, $, $$ } from '../ui.js';

async function fetchWork(ctx) {
  if (ctx.params.get('type') === '3') return { reply: await ctx.wait(ctx.api(`/api/novel?id=${encodeURIComponent(ctx.id)}`)), novel: true };
  try {
    return { reply: await ctx.wait(ctx.api(`/api/illust?id=${encodeURIComponent(ctx.id)}`)), novel: false };
  } catch (err) {
    if (err.status !== 404) throw err;
    return { reply: await ctx.wait(ctx.api(`/api/novel?id=${encodeURIComponent(ctx.id)}`)), novel: true };
  }
}

function row(label, value) {
  return html`<div class="kv"><span class="k">${label}</span><span class="v">${value}</span></div>`;
}

function novelPanel(w) {
  const cover = w.cover_url || w.thumb || '';
  const images = Array.isArray(w.embedded_images) ? w.embedded_images : [];
  return html`<div class="panel work-media novel">
  ${cover ? html`<img class="novel-cover" src="${thumbUrl(cover)}" alt="${w.title || ''}" data-hide-on-error>` : ''}
  <div class="novel-text" id="novel-text" tabindex="0">${w.novel_text || '（加载正文…）'}</div>
  ${images.length ? html`<div class="embedded">${images.map((u) => html`<img src="${thumbUrl(typeof u === 'string' ? u : u.url || u.original || u.regular || '')}" alt="插图" loading="lazy" data-hide-on-error>`)}</div>` : ''}
  ${w.text_truncated === true ? html`<div class="more"><button class="btn" type="button" id="novel-full">加载全文</button></div>` : ''}
</div>`;
}

function imagePanel(w, pages) {
  const first = pages[0] || {};
  const main = first.regular || first.url || w.thumb || '';
  if (!main) return html`<div class="panel work-media">${emptyBox('无预览图', '该作品没有可显示的图片。')}</div>`;
  return html`<div class="panel work-media">
  <div class="main-image"><img id="main-image" src="${thumbUrl(main)}" alt="${w.title || ''}"></div>
  ${pages.length > 1 ? html`<div class="page-strip">${pages.map((p, i) => html`<button type="button" class="page-thumb${i === 0 ? ' active' : ''}" data-page="${i}" aria-label="第 ${i + 1} 页"><img src="${thumbUrl(p.thumb || p.regular || '')}" alt="第 ${i + 1} 页" loading="lazy" data-hide-on-error></button>`)}</div>` : ''}
</div>`;
}

function tagsHTML(w) {
  const tags = Array.isArray(w.tags) ? w.tags : [];
  const tr = Array.isArray(w.tags_translated) ? w.tags_translated : [];
  const bm = Array.isArray(w.bookmark_tags) ? w.bookmark_tags : [];
  return html`<div class="tags">${tags.length
    ? tags.map((t, i) => html`<a class="pill" href="#/search?word=${encodeURIComponent(t)}&type=artwork&order=date_d" title="搜索标签 ${t}">${t}${tr[i] ? ` / ${tr[i]}` : ''}</a>`)
    : html`<span class="pill">无标签</span>`}</div>
  ${bm.length ? html`<div class="tags"><span class="muted small">收藏标签：</span>${bm.map((t) => html`<span class="pill soft">${t}</span>`)}</div>` : ''}`;
}

function infoPanel(w, novel, pages) {
  const u = w.user || {};
  const created = dateSeconds(w.create_date);
  const xr = Number(w.x_restrict) || 0;
  const tools = Array.isArray(w.tools) ? w.tools.filter(Boolean) : [];
  const rows = [
    row('作品类型', typeLabel(w)),
    row('投稿时间', created ? fmtTime(created) : '—'),
    w.upload_date && w.upload_date !== w.create_date ? row('更新时间', fmtTime(dateSeconds(w.upload_date))) : '',
    row('收藏', fmtNum(Number(w.bookmark_count) || 0)),
    row('点赞', fmtNum(Number(w.like_count) || 0)),
    row('浏览', fmtNum(Number(w.view_count) || 0)),
    row('评论', Number(w.comment_count) || 0),
    novel ? row('字数', fmtNum(Number(w.char_count) || 0)) : row('页数', Number(w.page_count) || pages.length),
    row('尺寸', `${Number(w.width) || 0} × ${Number(w.height) || 0}`),
    row('年龄分级', xr === 0 ? '全年龄' : xr === 2 ? 'R-18G' : 'R-18'),
    row('AI', Number(w.ai_type) === 2 ? 'AI 生成' : '非 AI'),
    tools.length ? row('使用工具', tools.join('、')) : '',
    w.language ? row('语言', w.language) : '',
    w.series_id
      ? row('系列', html`<a href="#/series/${encodeURIComponent(w.series_id)}">${w.series_title || w.series_id}</a>${w.series_order ? ` · 第 ${w.series_order} 话` : ''}`)
      : '',
  ];
  return html`<div class="side">
  <div class="panel">
    <div class="author-line">
      <img class="avatar" src="${thumbUrl(u.avatar || '')}" alt="" data-hide-on-error>
      <div class="grow"><b>${u.name || w.user_name || ''}</b><div class="muted small">UID ${w.user_id || ''} · 点击进入作者页</div></div>
      <a class="btn small" href="#/author/${encodeURIComponent(w.user_id || '')}">作者页</a>
    </div>
    <div class="kvs">${rows}</div>
    <hr>
    ${tagsHTML(w)}
  </div>
  ${w.description ? html`<div class="panel"><h3 class="panel-title">简介</h3><div class="desc">${descText(w.description)}</div></div>` : ''}
</div>`;
}

export async function renderWork(ctx) {
  const { reply, novel: viaNovel } = await fetchWork(ctx);
  const w = reply.work;
  if (!w) throw new Error('作品不存在');
  const novel = viaNovel || isNovel(w);
  const pages = Array.isArray(reply.pages) ? reply.pages : [];
  const id = String(w.id ?? ctx.id);
  const created = dateSeconds(w.create_date);
  const link = novel ? `${ORIGIN}/novel/show.php?id=${encodeURIComponent(id)}` : `${ORIGIN}/artworks/${encodeURIComponent(id)}`;
  setHtml(
    ctx.view,
    html`<div class="view-head work-head">
  <div class="grow">
    <a class="back" href="#/author/${encodeURIComponent(w.user_id || '')}">${icon('left')}返回作者</a>
    <h1><span id="work-title">${w.title || ''}</span><span class="dl-mark" id="work-dl-mark" data-id="${id}"${state.downloaded.has(id) ? '' : ' hidden'}>已下载</span></h1>
    <div class="muted">${typeLabel(w)} · ${fmtTime(created)} · ${id}</div>
  </div>
  <div class="head-actions">
    <button class="btn primary" type="button" id="work-dl">${icon('download')}下载</button>
    <a class="btn" href="${link}" target="_blank" rel="noopener noreferrer" title="在 Pixiv 官网打开该作品">${icon('external')}官网详情</a>
  </div>
</div>
<div class="work-layout">${novel ? novelPanel(w) : imagePanel(w, pages)}${infoPanel(w, novel, pages)}</div>`,
  );
  for (const b of $$('.page-thumb', ctx.view)) {
    b.addEventListener('click', () => {
      for (const o of $$('.page-thumb', ctx.view)) o.classList.toggle('active', o === b);
      const p = pages[Number(b.dataset.page)] || {};
      $('#main-image', ctx.view).src = thumbUrl(p.regular || p.url || '');
    });
  }
  const full = $('#novel-full', ctx.view);
  if (full) {
    full.addEventListener('click', async () => {
      full.disabled = true;
      try {
        const r = await api(`/api/novel?full=1&id=${encodeURIComponent(id)}`);
        const t = $('#novel-text', ctx.view);
        if (t) t.textContent = (r.work && r.work.novel_text) || '';
        full.closest('.more').remove();
      } catch (err) {
        toast(err.message, 'err');
        full.disabled = false;
      }
    });
  }
  const dl = $('#work-dl', ctx.view);
  dl.addEventListener('click', async () => {
    const label = [...dl.childNodes];
    dl.disabled = true;
    dl.textContent = '提交中…';
    try {
      await download({ works: [w], quickName: `下载 ${w.title || id}`, title: '下载作品', subtitle: w.title || '' });
    } finally {
      dl.disabled = false;
      dl.replaceChildren(...label);
    }
  });
}
