// How one task looks: its card with progress, figures, error, the buttons its status allows and,
// when expanded, its item details. Pure markup from the task record and the view's state.
import { fmtBytes, fmtTime, html, STATUS_NAMES } from '../../format.js';
import { icon } from '../../ui.js';

// Which actions each status allows, in the order of the buttons.
const BUTTONS = {
  pause: html`<button class="btn small" type="button" data-act="pause">${icon('pause')}暂停</button>`,
  cancel: html`<button class="btn small danger" type="button" data-act="cancel">${icon('close')}取消</button>`,
  resume: html`<button class="btn small primary" type="button" data-act="resume">${icon('play')}继续</button>`,
  retry: html`<button class="btn small" type="button" data-act="retry">${icon('refresh')}重试失败</button>`,
  delete: html`<button class="btn small danger" type="button" data-act="delete">${icon('trash')}删除</button>`,
};
export const ACTIONS = {
  queued: ['pause', 'cancel'],
  running: ['pause', 'cancel'],
  paused: ['resume', 'delete'],
  failed: ['retry', 'delete'],
  partial: ['retry', 'delete'],
  cancelled: ['retry', 'delete'],
  completed: ['delete'],
  interrupted: ['delete'],
};
const actionsOf = (status) => ACTIONS[status] || ['delete'];

// A task started again keeps its last finishing time until it ends anew: shown only once it has.
const ENDED = new Set(['completed', 'partial', 'failed', 'cancelled']);

const pct = (n, total) => Math.max(0, Math.min(100, (n / total) * 100));

function itemRow(it) {
  const st = String(it.status || '');
  const cls = st === 'success' ? 'ok' : st === 'failed' ? 'bad' : '';
  const err = String(it.error || '');
  const bytes = Number(it.bytes) || 0;
  return html`<div class="item-row"><span class="tag ${cls}">${st}</span><span class="item-title" title="${it.title || ''}">${it.title || it.work_id || ''}</span>${bytes ? html`<span class="muted small">${fmtBytes(bytes)}</span>` : ''}${err ? html`<span class="item-err" title="${err}">${err.slice(0, 40)}</span>` : ''}</div>`;
}

// The figures of a task, as numbers within their bounds.
function figures(t) {
  const total = Number(t.total) || 0;
  const success = Number(t.success) || 0;
  const failed = Number(t.failed) || 0;
  const skipped = Number(t.skipped) || 0;
  return { total, success, failed, skipped, done: Math.max(0, Math.min(total, success + failed + skipped)) };
}

// The bar's segments carry their widths as data (the page's policy allows no style attributes);
// `sizeBars` applies them once the card is in the page.
export function taskCard(t, { expanded, items, ticked }) {
  const id = String(t.id);
  const { total, success, failed, skipped, done } = figures(t);
  const label = STATUS_NAMES[t.status] || t.status || '';
  return html`<article class="panel task-card${t.status === 'running' ? ' running' : ''}" data-task="${id}">
  <div class="task-top">
    <input type="checkbox" class="task-check" title="选择任务" aria-label="选择任务 ${t.name || id}"${ticked ? ' checked' : ''}>
    <b class="task-name" title="${t.name || id}">${t.name || id}</b>
    <span class="status-badge st-${t.status || ''}">${label}</span>
    <button class="btn ghost small task-toggle" type="button" data-act="toggle" aria-expanded="${String(expanded)}">${expanded ? '收起明细 ▲' : '展开明细 ▼'}</button>
  </div>
  <div class="progress" role="img" aria-label="进度 ${done}/${total}">${total ? html`<span class="seg ok" data-w="${pct(success, total)}"></span><span class="seg bad" data-w="${pct(failed, total)}"></span><span class="seg skip" data-w="${pct(skipped, total)}"></span>` : ''}</div>
  <div class="task-figures">
    <span>进度 <b>${done}/${total}</b></span><span>成功 <b>${success}</b></span><span>失败 <b>${failed}</b></span><span>跳过 <b>${skipped}</b></span>
    <span>创建 ${fmtTime(t.created_at)}</span>${t.finished_at && ENDED.has(t.status) ? html`<span>完成 ${fmtTime(t.finished_at)}</span>` : ''}
    <span class="task-source">${t.source || ''} · ${id}</span>
  </div>
  ${t.error ? html`<div class="task-error">${t.error}</div>` : ''}
  <div class="task-actions">${actionsOf(t.status).map((a) => BUTTONS[a])}</div>
  ${expanded ? html`<div class="item-list">${items.length ? items.map(itemRow) : html`<div class="muted small">暂无明细</div>`}</div>` : ''}
</article>`;
}

export function sizeBars(node) {
  for (const seg of node.querySelectorAll('.seg[data-w]')) seg.style.width = `${seg.dataset.w}%`;
}
