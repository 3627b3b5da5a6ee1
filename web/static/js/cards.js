// Work cards and grids: how a work looks in every listing, what a click, a middle click, Enter
// and a right click on it do, and the "已下载" marks.
import { fmtNum, html, isNovel, thumbUrl, typeLabel } from './format.js';
import { navigate } from './router.js';
import { toggleWorkSelection } from './selection.js';
import { state, workCache } from './state.js';
import { $, $$, fromHtml, icon, toast } from './ui.js';

function badges(w) {
  const type = Number(w.type);
  const out = [];
  if (type === 3) out.push(html`<span class="badge blue">小说</span>`);
  else if (type === 2) out.push(html`<span class="badge blue">动图</span>`);
  const xr = Number(w.x_restrict) || 0;
  if (xr > 0) out.push(html`<span class="badge red">${xr === 2 ? 'R-18G' : 'R-18'}</span>`);
  if (Number(w.ai_type) === 2) out.push(html`<span class="badge violet">AI</span>`);
  return out;
}

function workCard(w) {
  const id = String(w.id ?? '');
  const type = Number(w.type) || 0;
  workCache.set(id, w);
  const novel = isNovel(w);
  const pages = Number(w.page_count) || 1;
  const src = thumbUrl(w.thumb || w.preview || '');
  const selected = state.selection.has(id);
  const done = state.downloaded.has(id);
  const bookmarks = Number(w.bookmark_count) || 0;
  return html`<article class="card${selected ? ' selected' : ''}${done ? ' downloaded' : ''}${w.updated === true ? ' updated' : ''}" tabindex="0" data-id="${id}" data-type="${type}">
  <div class="thumb">
    ${src ? html`<img src="${src}" alt="${w.title || ''}" loading="lazy" decoding="async" data-hide-on-error>` : html`<div class="ph" aria-hidden="true">📖</div>`}
    <div class="badges">${badges(w)}</div>
    ${!novel && pages > 1 ? html`<span class="page-count">${pages}P</span>` : ''}
    <span class="sel-mark" role="checkbox" aria-checked="${String(selected)}" title="选择">${icon('check')}</span>
  </div>
  <div class="card-body">
    <div class="card-title"><span class="t" title="${w.title || ''}">${w.title || ''}</span><span class="dl-mark">已下载</span><span class="dl-mark upd-mark" title="作者在下载后更新了这个作品">已更新</span></div>
    <div class="card-meta">${typeLabel(w)}${novel ? '' : html` · ${pages}P`}${w.series_title ? ' · 系列' : ''}</div>
    <div class="card-meta"><span class="who">${icon('user')}<span>${w.user_name || ''}</span></span>${bookmarks ? html`<span class="bm">${icon('bookmark')}${fmtNum(bookmarks)}</span>` : ''}</div>
  </div>
</article>`;
}

export function grid(works) {
  return html`<div class="grid" data-grid>${works.map(workCard)}</div>`;
}

function workHash(id, type) {
  return `#/work/${encodeURIComponent(id)}?type=${Number(type) || 0}`;
}

function workAddress(card) {
  return `${window.location.pathname}${window.location.search}${workHash(card.dataset.id, card.dataset.type)}`;
}

function openCard(card, how) {
  const addr = workAddress(card);
  if (how === 'window') window.open(addr, '_blank', 'noopener,width=1200,height=900');
  else window.open(addr, '_blank', 'noopener');
}

export function bindGridOpen(gridEl) {
  gridEl.addEventListener('click', (e) => {
    const card = e.target.closest('.card[data-id]');
    if (!card) return;
    if (e.target.closest('.sel-mark') || state.multiMode) {
      toggleWorkSelection(card.dataset.id, card);
      return;
    }
    navigate(workHash(card.dataset.id, card.dataset.type));
  });
  // The middle button's own action (autoscroll) is suppressed; the card opens elsewhere instead.
  gridEl.addEventListener('mousedown', (e) => {
    if (e.button === 1 && e.target.closest('.card[data-id]')) e.preventDefault();
  });
  gridEl.addEventListener('auxclick', (e) => {
    const card = e.target.closest('.card[data-id]');
    if (e.button !== 1 || !card) return;
    e.preventDefault();
    openCard(card, e.shiftKey ? 'window' : 'tab');
  });
  gridEl.addEventListener('keydown', (e) => {
    const card = e.target.closest('.card[data-id]');
    if (!card || e.target !== card) return;
    if (e.key === 'Enter') {
      e.preventDefault();
      if (state.multiMode) toggleWorkSelection(card.dataset.id, card);
      else navigate(workHash(card.dataset.id, card.dataset.type));
    } else if (e.key === ' ') {
      e.preventDefault();
      toggleWorkSelection(card.dataset.id, card);
    } else if (e.key.startsWith('Arrow')) {
      moveFocus(gridEl, card, e.key);
      e.preventDefault();
    }
  });
}

// Arrow keys walk the grid as it is laid out: left/right by card, up/down by a row.
function moveFocus(gridEl, card, key) {
  const cards = $$('.card[data-id]', gridEl);
  const i = cards.indexOf(card);
  const cols = Math.max(1, getComputedStyle(gridEl).gridTemplateColumns.split(' ').length);
  const step = { ArrowLeft: -1, ArrowRight: 1, ArrowUp: -cols, ArrowDown: cols }[key];
  const next = cards[i + step];
  if (next) next.focus();
}

export function applyDownloadedBadges() {
  for (const card of $$('.card[data-id]')) card.classList.toggle('downloaded', state.downloaded.has(card.dataset.id));
  const mark = $('#work-dl-mark');
  if (mark) mark.hidden = !state.downloaded.has(mark.dataset.id);
}

let menu = null;

function closeMenu() {
  if (menu) {
    menu.remove();
    menu = null;
  }
}

async function copyLink(card) {
  const addr = `${window.location.origin}${workAddress(card)}`;
  try {
    await navigator.clipboard.writeText(addr);
    toast('已复制作品链接', 'ok');
  } catch {
    toast('复制失败，可右键复制页面地址', 'err');
  }
}

function showCardMenu(card, x, y) {
  closeMenu();
  menu = fromHtml(html`<div class="ctx-menu" role="menu">
    <button type="button" role="menuitem" data-act="tab">${icon('external')}在新标签页打开</button>
    <button type="button" role="menuitem" data-act="window">${icon('external')}在新窗口打开</button>
    <button type="button" role="menuitem" data-act="copy">${icon('plus', 'hidden-icon')}复制作品链接</button>
  </div>`);
  document.body.append(menu);
  const r = menu.getBoundingClientRect();
  // The visible area, less a scroll bar: innerWidth would count the bar as room for the menu.
  const { clientWidth, clientHeight } = document.documentElement;
  const left = Math.max(8, Math.min(x, clientWidth - r.width - 8));
  const top = Math.max(8, Math.min(y, clientHeight - r.height - 8));
  menu.style.left = `${left}px`;
  menu.style.top = `${top}px`;
  menu.addEventListener('click', (e) => {
    const b = e.target.closest('button[data-act]');
    if (!b) return;
    const act = b.dataset.act;
    closeMenu();
    if (act === 'copy') copyLink(card);
    else openCard(card, act);
  });
  menu.addEventListener('keydown', (e) => {
    const items = $$('button', menu);
    const i = items.indexOf(document.activeElement);
    if (e.key === 'ArrowDown' || e.key === 'ArrowUp') {
      e.preventDefault();
      items[(i + (e.key === 'ArrowDown' ? 1 : items.length - 1)) % items.length].focus();
    }
  });
  menu.querySelector('button').focus({ preventScroll: true });
}

export function installCardMenu() {
  document.addEventListener('contextmenu', (e) => {
    const card = e.target.closest && e.target.closest('.card[data-id]');
    if (!card) return;
    e.preventDefault();
    showCardMenu(card, e.clientX, e.clientY);
  });
  // Shift+F10 and the context-menu key open it for the focused card.
  document.addEventListener('keydown', (e) => {
    const card = document.activeElement?.closest?.('.card[data-id]');
    if (card && (e.key === 'ContextMenu' || (e.key === 'F10' && e.shiftKey))) {
      e.preventDefault();
      const r = card.getBoundingClientRect();
      showCardMenu(card, r.left + 16, r.top + 16);
    }
    if (e.key === 'Escape') closeMenu();
  });
  document.addEventListener('mousedown', (e) => {
    if (menu && !menu.contains(e.target)) closeMenu();
  });
  window.addEventListener('scroll', closeMenu, true);
  window.addEventListener('resize', closeMenu);
  // Thumbnails that fail are hidden rather than shown broken.
  document.addEventListener(
    'error',
    (e) => {
      const t = e.target;
      if (t instanceof HTMLImageElement && t.hasAttribute('data-hide-on-error')) t.classList.add('broken');
    },
    true,
  );
}
