// Pieces the browse views share: page heads, toolbars, grids bound to their behaviour, "next
// page" links and the download entry points.
import { bindGridOpen, grid } from '../cards.js?v=1.1.0';
import { quickOn, quickOrFail, openDownload } from '../download.js?v=1.1.0';
import { html } from '../format.js?v=1.1.0';
import { $, $$, icon, setHtml } from '../ui.js?v=1.1.0';

export function head(title, line, right = '') {
  return html`<div class="view-head"><div><h1>${title}</h1>${line ? html`<p class="muted">${line}</p>` : ''}</div>${right ? html`<div class="head-actions">${right}</div>` : ''}</div>`;
}

export function toolbar(left, right = '') {
  return html`<div class="toolbar"><div class="toolbar-text">${left}</div><div class="toolbar-actions">${right}</div></div>`;
}

export const downloadPageButton = () => html`<button class="btn" type="button" data-dl-page>${icon('download')}下载本页</button>`;

// Draws works as a grid into el and wires the grid's clicks, keys and middle clicks.
export function drawGrid(el, works) {
  setHtml(el, grid(works));
  bindGridOpen($('[data-grid]', el));
}

export function bindGrids(root) {
  for (const g of $$('[data-grid]', root)) bindGridOpen(g);
}

export function bindPageDownload(root, works, title, subtitle) {
  const b = $('[data-dl-page]', root);
  if (b) b.addEventListener('click', () => openDownload({ works, title, subtitle }));
}

export function nextPageLink(hash) {
  return html`<div class="more"><a class="btn" href="${hash}">加载下一页</a></div>`;
}

// The quick download of the views: at once when the settings allow, else the dialog.
export async function quickOrDialog(works, quickName, dialog) {
  if (quickOn()) return quickOrFail(works, quickName);
  return openDownload({ works, ...dialog });
}

export function withParams(path, params) {
  const q = new URLSearchParams();
  for (const [k, v] of Object.entries(params)) if (v !== undefined && v !== null && v !== '') q.set(k, String(v));
  const s = q.toString();
  return s ? `${path}?${s}` : path;
}
