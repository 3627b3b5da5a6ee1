// Multi-select: a selection of works shared by every view, kept across reloads, and the mode in
// which a click on a card selects instead of opening.
import { KEYS, SELECTION_STORED_MAX, state, storeGet, storeSet, workCache } from './state.js';
import { $, $$, toast } from './ui.js';

const listeners = new Set();

// Views that show selection figures of their own (the author view) follow every change while
// `signal` (their route's lifetime) lasts.
export function onSelectionChange(fn, signal) {
  listeners.add(fn);
  signal.addEventListener('abort', () => listeners.delete(fn), { once: true });
}

export function restoreSelection() {
  let list;
  try {
    list = JSON.parse(storeGet(KEYS.selection) || 'null');
  } catch {
    return;
  }
  if (!Array.isArray(list)) return;
  for (const w of list) {
    if (w && typeof w === 'object' && w.id !== undefined && w.id !== null && w.id !== '') {
      const id = String(w.id);
      state.selection.set(id, w);
      if (!workCache.has(id)) workCache.set(id, w);
    }
  }
}

function saveSelection() {
  const first = [];
  for (const w of state.selection.values()) {
    if (first.length >= SELECTION_STORED_MAX) break;
    first.push(w);
  }
  storeSet(KEYS.selection, JSON.stringify(first));
}

function markCard(card) {
  const on = state.selection.has(card.dataset.id);
  card.classList.toggle('selected', on);
  const mark = card.querySelector('.sel-mark');
  if (mark) mark.setAttribute('aria-checked', on ? 'true' : 'false');
}

export function updateSelectionUI() {
  const n = state.selection.size;
  const bar = $('#selection-bar');
  bar.hidden = n === 0;
  document.body.classList.toggle('has-selection', n > 0);
  $('#sel-count').textContent = String(n);
  const btn = $('#multi-btn');
  btn.classList.toggle('active', state.multiMode);
  btn.setAttribute('aria-pressed', state.multiMode ? 'true' : 'false');
  btn.title = state.multiMode ? '关闭多选模式' : '开启多选模式（可跨页面累计）';
  $('#multi-count').textContent = n ? String(n) : '';
  for (const card of $$('.card[data-id]')) markCard(card);
  for (const fn of [...listeners]) fn();
}

// The record to select: the last one drawn for this id, else what the card itself shows.
function recordFor(work, card) {
  if (work && typeof work === 'object') return work;
  const id = String(work);
  if (workCache.has(id)) return workCache.get(id);
  const title = card ? card.querySelector('.card-title .t')?.textContent || '' : '';
  return { id, type: Number(card?.dataset.type) || 0, title };
}

export function toggleWorkSelection(work, card) {
  const rec = recordFor(work, card);
  if (!rec || rec.id === undefined || rec.id === null || rec.id === '') return;
  const id = String(rec.id);
  if (state.selection.has(id)) {
    state.selection.delete(id);
  } else {
    state.selection.set(id, rec);
    workCache.set(id, rec);
  }
  saveSelection();
  if (card) markCard(card);
  updateSelectionUI();
}

export function selectWorks(works) {
  for (const w of works) {
    if (!w || w.id === undefined || w.id === null || w.id === '') continue;
    const id = String(w.id);
    workCache.set(id, w);
    if (!state.selection.has(id)) state.selection.set(id, w);
  }
  saveSelection();
  updateSelectionUI();
}

export function clearSelection() {
  state.selection.clear();
  saveSelection();
  updateSelectionUI();
}

export function setMultiMode(on) {
  state.multiMode = Boolean(on);
  document.body.classList.toggle('multi-mode', state.multiMode);
  storeSet(KEYS.multi, state.multiMode ? '1' : '0');
  updateSelectionUI();
  if (state.multiMode) toast('多选已开启：点击作品卡片加入选择，跨页面继续勾选后统一下载', '', '多选模式');
}

export function restoreMultiMode() {
  state.multiMode = storeGet(KEYS.multi) === '1';
  document.body.classList.toggle('multi-mode', state.multiMode);
}
