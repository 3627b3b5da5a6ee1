// Pieces the browse views share: page heads, toolbars, grids bound to their behaviour, "next
// page" links and the download entry points.
import { bindGridOpen, grid } from '../cards.js';
import { download } from '../download.js';
import { html } from '../format.js';
import { $, $$, errorBox, icon, setHtml } from '../ui.js';

export function head(title, line, right = '') {
  return html`<div class="view-head"><div><h1>${title}</h1>${line ? html`<p class="muted">${line}</p>` : ''}</div>${right ? html`<div class="head-actions">${right}</div>` : ''}</div>`;
}

function toolbar(left, right = '') {
  return html`<div class="toolbar"><div class="toolbar-text">${left}</div><div class="toolbar-actions">${right}</div></div>`;
}

const downloadPageButton = () => html`<button class="btn" type="button" data-dl-page>${icon('download')}下载本页</button>`;

// One page of a listing: the toolbar with its text and "下载本页" (the dialog for these works),
// the grid, and "加载下一页" when `next` names the following page's address.
export function drawPage(el, { text, works, next = '', title, subtitle }) {
  setHtml(el, html`${toolbar(text, downloadPageButton())}<div data-grid-host></div>${next ? html`<div class="more"><a class="btn" href="${next}">加载下一页</a></div>` : ''}`);
  setHtml($('[data-grid-host]', el), grid(works));
  bindGridOpen($('[data-grid]', el));
  $('[data-dl-page]', el).addEventListener('click', () => download({ works, dialog: true, title, subtitle }));
}

export function bindGrids(root) {
  for (const g of $$('[data-grid]', root)) bindGridOpen(g);
}

// A reply that fills the results area of a view whose head and form stay: a failure draws the
// error box there instead of replacing the whole view. Null after such a failure.
export async function replyOrErrorBox(ctx, el, request) {
  try {
    return await ctx.wait(request);
  } catch (err) {
    if (!ctx.alive()) throw err;
    setHtml(el, errorBox(err));
    return null;
  }
}

export function withParams(path, params) {
  const q = new URLSearchParams();
  for (const [k, v] of Object.entries(params)) if (v !== undefined && v !== null && v !== '') q.set(k, String(v));
  const s = q.toString();
  return s ? `${path}?${s}` : path;
}
