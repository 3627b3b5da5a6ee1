// Shared pieces of the page: icons, toasts, the one modal dialog, and the loading, error and
// empty boxes every view uses.
import { describeError } from './failure.js';
import { html, isSafeHtml } from './format.js';
import { state } from './state.js';

export const $ = (sel, root = document) => root.querySelector(sel);
export const $$ = (sel, root = document) => Array.from(root.querySelectorAll(sel));

export function icon(name, cls = '') {
  return html`<svg class="icon${cls ? ` ${cls}` : ''}" aria-hidden="true"><use href="#i-${name}"/></svg>`;
}

// The only ways markup enters the page; both take html`` results and refuse anything else, so a
// server value can reach the page only escaped.
function checked(markup) {
  if (!isSafeHtml(markup)) throw new TypeError('markup must be built by html``');
  return markup.toString();
}

export function setHtml(el, markup) {
  el.innerHTML = checked(markup);
  return el;
}

export function fromHtml(markup) {
  const t = document.createElement('template');
  t.innerHTML = checked(markup).trim();
  return t.content.firstElementChild;
}

// Appends the elements of an html`` result at the end of `el`.
export function appendHtml(el, markup) {
  el.insertAdjacentHTML('beforeend', checked(markup));
}

export function toast(message, type = '', title = '') {
  const root = document.getElementById('toast-root');
  const el = fromHtml(html`<div class="toast ${type}" role="${type === 'err' ? 'alert' : 'status'}">
    ${title ? html`<div class="toast-title">${title}</div>` : ''}<div class="toast-msg">${message}</div></div>`);
  root.append(el);
  setTimeout(() => el.classList.add('leaving'), 4200);
  setTimeout(() => el.remove(), 4600);
  return el;
}

let openModal = null;

const FOCUSABLE = 'a[href], button:not([disabled]), input:not([disabled]):not([type=hidden]), select:not([disabled]), textarea:not([disabled]), summary, [tabindex]:not([tabindex="-1"])';

function onModalKey(e) {
  if (!openModal) return;
  if (e.key === 'Escape') {
    e.preventDefault();
    openModal.close();
  } else if (e.key === 'Tab') {
    // Tab cycles inside the dialog instead of wandering into the page behind the mask.
    const items = $$(FOCUSABLE, openModal.el).filter((el) => el.offsetParent !== null);
    if (!items.length) return;
    const first = items[0];
    const last = items[items.length - 1];
    if (e.shiftKey && (document.activeElement === first || !openModal.el.contains(document.activeElement))) {
      e.preventDefault();
      last.focus();
    } else if (!e.shiftKey && (document.activeElement === last || !openModal.el.contains(document.activeElement))) {
      e.preventDefault();
      first.focus();
    }
  }
}

const checkedPart = (markup) => {
  checked(markup);
  return markup;
};

// At most one dialog: opening one replaces the other. Elements marked data-close close it.
export function modal(title, body, footer = '', size = '') {
  closeModal();
  const root = document.getElementById('modal-root');
  const before = document.activeElement;
  const mask = fromHtml(html`<div class="modal-mask">
    <div class="modal ${size}" role="dialog" aria-modal="true" aria-labelledby="modal-title">
      <div class="modal-head"><h3 id="modal-title">${title}</h3>
        <button class="icon-btn" type="button" title="关闭" aria-label="关闭" data-close>${icon('close')}</button></div>
      <div class="modal-body">${checkedPart(body)}</div>
      ${footer ? html`<div class="modal-foot">${checkedPart(footer)}</div>` : ''}
    </div></div>`);
  const dialog = mask.firstElementChild;
  const close = () => {
    if (openModal !== handle) return;
    openModal = null;
    document.removeEventListener('keydown', onModalKey);
    root.replaceChildren();
    if (before && document.contains(before) && typeof before.focus === 'function') before.focus();
  };
  const handle = { el: dialog, close };
  mask.addEventListener('mousedown', (e) => {
    if (e.target === mask) close();
  });
  dialog.addEventListener('click', (e) => {
    if (e.target.closest('[data-close]')) close();
  });
  root.replaceChildren(mask);
  openModal = handle;
  document.addEventListener('keydown', onModalKey);
  const first = dialog.querySelector('.modal-body input, .modal-body select, .modal-body textarea');
  (first || dialog.querySelector('[data-close]')).focus({ preventScroll: true });
  return handle;
}

export function closeModal() {
  if (openModal) openModal.close();
}

export function loadingBox(text = '加载中…') {
  return html`<div class="state-box loading"><div class="spinner"></div><div>${text}</div></div>`;
}

// A failure named by its cause, with its fix beside the reload button and the transport's text
// under it (failure.js).
export function errorBox(error) {
  const status = state.status || {};
  const proxy = status.proxy && status.proxy !== '直连' ? status.proxy : '';
  const f = describeError(error, { proxy, cookieSet: !status.settings || status.settings.cookie_set !== false });
  return html`<div class="state-box error" role="alert">
    <div class="state-emoji">⚠️</div><h3>加载失败</h3><p class="state-cause">${f.text}</p>
    ${f.detail ? html`<p class="state-detail">${f.detail}</p>` : ''}
    <div class="btn-row">${f.fix ? html`<a class="btn primary" href="${f.fix.href}">${icon('settings')}${f.fix.label}</a>` : ''}
    <button class="btn" type="button" data-reload>${icon('refresh')}重新加载</button></div></div>`;
}

export function emptyBox(title, text = '', action = '') {
  return html`<div class="state-box empty">
    <div class="state-emoji">🖼️</div><h3>${title}</h3>${text ? html`<p>${text}</p>` : ''}${action}</div>`;
}

export function gridLoading() {
  const cell = html`<div class="card skeleton"><div class="thumb"></div><div class="card-body">
    <div class="sk-line"></div><div class="sk-line short"></div></div></div>`;
  return html`<div class="grid">${Array(12).fill(cell)}</div>`;
}
