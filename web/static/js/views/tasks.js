// The download queue: every task with its progress and actions, bulk actions, item details of
// expanded tasks and the application log, refreshed every 2.5 s while the view is open.
import { api } from '../api.js?v=1.1.0';
import { fmtBytes, fmtTime, html, STATUS_NAMES } from '../format.js?v=1.1.0';
import { state } from '../state.js?v=1.1.0';
import { refreshStatus } from '../status.js?v=1.1.0';
import { emptyBox, fromHtml, icon, loadingBox, setHtml, toast, $, $$ } from '../ui.js?v=1.1.0';
import { head } from './common.js?v=1.1.0';

const POLL_MS = 2500;
const LOG_KEEP = 120;
const BULK_LABELS = { start: '启动', pause: '暂停', cancel: '取消' };
const LEVEL_CLASS = { warn: 'warn', error: 'error', debug: 'debug' };

function actionsFor(t) {
  const del = html`<button class="btn small danger" type="button" data-act="delete">${icon('trash')}删除</button>`;
  switch (t.status) {
    case 'queued':
    case 'running':
      return html`<button class="btn small" type="button" data-act="pause">${icon('pause')}暂停</button><button class="btn small danger" type="button" data-act="cancel">${icon('close')}取消</button>`;
    case 'paused':
      return html`<button class="btn small primary" type="button" data-act="resume">${icon('play')}继续</button>${del}`;
    case 'failed':
    case 'partial':
    case 'cancelled':
      return html`<button class="btn small" type="button" data-act="retry">${icon('refresh')}重试失败</button>${del}`;
    default:
      return del;
  }
}

const pct = (n, total) => `${Math.max(0, Math.min(100, (n / total) * 100))}%`;

function itemRow(it) {
  const st = String(it.status || '');
  const cls = st === 'success' ? 'ok' : st === 'failed' ? 'bad' : '';
  const err = String(it.error || '');
  const bytes = Number(it.bytes) || 0;
  return html`<div class="item-row"><span class="tag ${cls}">${st}</span><span class="item-title" title="${it.title || ''}">${it.title || it.work_id || ''}</span>${bytes ? html`<span class="muted small">${fmtBytes(bytes)}</span>` : ''}${err ? html`<span class="item-err" title="${err}">${err.slice(0, 40)}</span>` : ''}</div>`;
}

// A task started again keeps its last finishing time until it ends anew: shown only once it has.
const ENDED = new Set(['completed', 'partial', 'failed', 'cancelled']);

function taskCard(t) {
  const id = String(t.id);
  const total = Number(t.total) || 0;
  const success = Number(t.success) || 0;
  const failed = Number(t.failed) || 0;
  const skipped = Number(t.skipped) || 0;
  const done = Math.max(0, Math.min(total, success + failed + skipped));
  const open = state.expanded.has(id);
  const items = state.taskItems.get(id) || [];
  const label = STATUS_NAMES[t.status] || t.status || '';
  return html`<article class="panel task-card${t.status === 'running' ? ' running' : ''}" data-task="${id}">
  <div class="task-top">
    <input type="checkbox" class="task-check" title="选择任务" aria-label="选择任务"${state.taskSelected.has(id) ? ' checked' : ''}>
    <b class="task-name" title="${t.name || id}">${t.name || id}</b>
    <span class="status-badge st-${t.status || ''}">${label}</span>
    <button class="btn ghost small task-toggle" type="button" data-act="toggle" aria-expanded="${open}">${open ? '收起明细 ▲' : '展开明细 ▼'}</button>
  </div>
  <div class="progress" role="img" aria-label="进度 ${done}/${total}">${total ? html`<span class="seg ok" style="width:${pct(success, total)}"></span><span class="seg bad" style="width:${pct(failed, total)}"></span><span class="seg skip" style="width:${pct(skipped, total)}"></span>` : ''}</div>
  <div class="task-figures">
    <span>进度 <b>${done}/${total}</b></span><span>成功 <b>${success}</b></span><span>失败 <b>${failed}</b></span><span>跳过 <b>${skipped}</b></span>
    <span>创建 ${fmtTime(t.created_at)}</span>${t.finished_at && ENDED.has(t.status) ? html`<span>完成 ${fmtTime(t.finished_at)}</span>` : ''}
    <span class="task-source">${t.source || ''} · ${id}</span>
  </div>
  ${t.error ? html`<div class="task-error">${t.error}</div>` : ''}
  <div class="task-actions">${actionsFor(t)}</div>
  ${open ? html`<div class="item-list">${items.length ? items.map(itemRow) : html`<div class="muted small">暂无明细</div>`}</div>` : ''}
</article>`;
}

function logLine(e) {
  return html`<div class="log-line ${LEVEL_CLASS[e.level] || ''}">${fmtTime(e.ts)} ${e.message || ''}</div>`;
}

export async function renderTasks(ctx) {
  setHtml(
    ctx.view,
    html`${head('下载任务', html`共 <span id="task-count">—</span> 个任务 · 实时刷新`, html`<button class="btn" type="button" id="tasks-refresh">${icon('refresh')}刷新</button>`)}
<div class="panel task-toolbar">
  <label class="check"><input type="checkbox" id="task-all"><span>全选</span></label>
  <span class="muted">已选 <b id="task-selected">0</b> 个</span>
  <span class="vsep"></span>
  <button class="btn small" type="button" data-bulk="start" data-scope="selected" disabled>${icon('play')}启动</button>
  <button class="btn small" type="button" data-bulk="pause" data-scope="selected" disabled>${icon('pause')}暂停</button>
  <button class="btn small danger" type="button" data-bulk="cancel" data-scope="selected" disabled>${icon('close')}取消</button>
  <span class="toolbar-spacer"></span>
  <button class="btn small" type="button" data-bulk="start" data-scope="all">全部启动</button>
  <button class="btn small" type="button" data-bulk="pause" data-scope="all">全部暂停</button>
  <button class="btn small danger" type="button" data-bulk="cancel" data-scope="all">全部取消</button>
  <button class="btn small ghost danger-text" type="button" id="task-clear">${icon('trash')}清除已完成/已取消</button>
</div>
<div id="task-list">${loadingBox('读取任务…')}</div>
<section class="section"><div class="section-head"><h2>运行日志</h2><button class="btn small" type="button" id="log-refresh">刷新日志</button></div>
<div class="log-panel mono" id="log-panel">加载中…</div></section>`,
  );
  const view = ctx.view;
  const list = $('#task-list', view);
  let inFlight = false;

  const syncToolbar = () => {
    const ids = state.lastTasks.map((t) => String(t.id));
    const ticked = ids.filter((id) => state.taskSelected.has(id)).length;
    $('#task-selected', view).textContent = String(ticked);
    const all = $('#task-all', view);
    all.checked = ids.length > 0 && ticked === ids.length;
    all.indeterminate = ticked > 0 && ticked < ids.length;
    for (const b of $$('[data-scope=selected]', view)) b.disabled = ticked === 0;
  };

  // Every 2.5 s the list is drawn again, but only cards whose content changed are rebuilt: an idle
  // poll costs no layout, and the keyboard focus and the item lists' scroll positions stay put.
  const drawn = new Map();
  // A card rebuilt between a button's press and its release would swallow the click: while a
  // pointer is down in the list, drawing waits for its release.
  let pressed = false;
  let deferred = false;
  list.addEventListener('pointerdown', () => {
    pressed = true;
  });
  const leaving = new AbortController();
  const release = () => {
    // The document outlives the view: the first release after leaving takes these listeners away.
    if (!ctx.alive()) {
      leaving.abort();
      return;
    }
    if (!pressed) return;
    pressed = false;
    if (deferred) {
      deferred = false;
      setTimeout(paint, 0);
    }
  };
  document.addEventListener('pointerup', release, { capture: true, signal: leaving.signal });
  document.addEventListener('pointercancel', release, { capture: true, signal: leaving.signal });
  const paint = () => {
    if (pressed) {
      deferred = true;
      return;
    }
    const tasks = state.lastTasks;
    $('#task-count', view).textContent = String(tasks.length);
    if (!tasks.length) {
      drawn.clear();
      setHtml(list, emptyBox('还没有下载任务', '搜索或进入作者页，点击下载创建第一个任务。', html`<a class="btn primary" href="#/discover">去发现作品</a>`));
      syncToolbar();
      return;
    }
    const nodes = tasks.map((t) => {
      const id = String(t.id);
      const markup = String(taskCard(t));
      const old = drawn.get(id);
      if (old && old.markup === markup && old.node.isConnected) return old.node;
      const node = fromHtml(markup);
      if (old && old.node.isConnected) {
        const focused = old.node.contains(document.activeElement) ? document.activeElement : null;
        const items = old.node.querySelector('.item-list');
        old.node.replaceWith(node);
        const again = node.querySelector('.item-list');
        if (items && again) again.scrollTop = items.scrollTop;
        if (focused) {
          const key = focused.dataset.act ? `[data-act="${focused.dataset.act}"]` : focused.classList.contains('task-check') ? '.task-check' : '';
          const target = key && node.querySelector(key);
          if (target) target.focus({ preventScroll: true });
        }
      }
      drawn.set(id, { markup, node });
      return node;
    });
    const listed = new Set(tasks.map((t) => String(t.id)));
    for (const id of [...drawn.keys()]) if (!listed.has(id)) drawn.delete(id);
    const current = Array.from(list.children);
    if (current.length !== nodes.length || nodes.some((n, i) => current[i] !== n)) list.replaceChildren(...nodes);
    syncToolbar();
  };

  const refreshLogs = async () => {
    try {
      const r = await api('/api/logs?limit=200');
      if (!ctx.alive()) return;
      const rows = (r.logs || []).slice(-LOG_KEEP);
      state.logs = rows;
      const panel = $('#log-panel', view);
      setHtml(panel, rows.length ? html`${rows.map(logLine)}` : html`<div class="muted">暂无日志</div>`);
      panel.scrollTop = panel.scrollHeight;
    } catch {
      /* the panel keeps what it showed */
    }
  };

  // One load of the list at a time: a tick that finds the previous load still waiting is skipped,
  // so a slow server never gets a queue of polls nor an older reply drawn over a newer one.
  const load = async (first = false) => {
    if (inFlight) return;
    inFlight = true;
    try {
      let r;
      try {
        r = await api('/api/tasks?limit=50');
      } catch (err) {
        if (first) throw err;
        return;
      }
      if (!ctx.alive()) return;
      const tasks = r.tasks || [];
      const listed = new Set(tasks.map((t) => String(t.id)));
      await Promise.all(
        tasks
          .filter((t) => state.expanded.has(String(t.id)))
          .map(async (t) => {
            try {
              const d = await api(`/api/tasks/${encodeURIComponent(t.id)}?limit=100`);
              state.taskItems.set(String(t.id), d.items || []);
            } catch {
              state.taskItems.set(String(t.id), []);
            }
          }),
      );
      if (!ctx.alive()) return;
      state.lastTasks = tasks;
      for (const id of [...state.taskSelected]) if (!listed.has(id)) state.taskSelected.delete(id);
      paint();
      refreshLogs();
    } finally {
      inFlight = false;
    }
  };

  const reload = async () => {
    // An action's reload must not be lost behind a tick that is already waiting.
    while (inFlight) await new Promise((r) => setTimeout(r, 50));
    await load();
  };

  const act = async (id, action, btn) => {
    btn.disabled = true;
    try {
      await api(`/api/tasks/${encodeURIComponent(id)}/${action}`, { method: 'POST', body: {} });
      toast('操作已提交', 'ok');
      await reload();
      refreshStatus();
    } catch (err) {
      toast(err.message, 'err');
      btn.disabled = false;
    }
  };

  const remove = async (id) => {
    if (!window.confirm('删除任务记录？不会删除已下载文件。')) return;
    try {
      await api(`/api/tasks/${encodeURIComponent(id)}`, { method: 'DELETE', body: { confirm: true } });
      state.expanded.delete(id);
      state.taskSelected.delete(id);
      toast('任务已删除', 'ok');
      await reload();
    } catch (err) {
      toast(err.message, 'err');
    }
  };

  const bulk = async (action, ids) => {
    const label = BULK_LABELS[action];
    if (action === 'cancel') {
      const what = ids.length ? `选中的 ${ids.length} 个任务` : '所有未完成任务';
      if (!window.confirm(`确定要${label}${what}？已下载文件不会删除。`)) return;
    }
    try {
      const r = await api('/api/tasks/bulk', { method: 'POST', body: { action, ids } });
      const skipped = Number(r.skipped) || 0;
      toast(`${label}了 ${Number(r.affected) || 0} 个任务${skipped ? `，另有 ${skipped} 个状态不适用` : ''}`, 'ok');
      state.taskSelected.clear();
      await reload();
      refreshStatus();
    } catch (err) {
      toast(err.message, 'err');
    }
  };

  const clearFinished = async () => {
    const n = state.lastTasks.filter((t) => t.status === 'completed' || t.status === 'cancelled').length;
    if (!window.confirm(`清除已完成/已取消的任务记录？当前列表中约 ${n} 条，下载文件不会被删除。`)) return;
    try {
      const r = await api('/api/tasks/clear', { method: 'POST', body: { statuses: ['completed', 'cancelled'], confirm: true } });
      toast(`已清除 ${Number(r.removed) || 0} 条任务记录`, 'ok');
      state.taskSelected.clear();
      await reload();
    } catch (err) {
      toast(err.message, 'err');
    }
  };

  await load(true);
  if (!ctx.alive()) return;

  list.addEventListener('change', (e) => {
    const box = e.target.closest('.task-check');
    if (!box) return;
    const id = box.closest('[data-task]').dataset.task;
    if (box.checked) state.taskSelected.add(id);
    else state.taskSelected.delete(id);
    syncToolbar();
  });
  list.addEventListener('click', (e) => {
    const btn = e.target.closest('button[data-act]');
    if (!btn) return;
    const id = btn.closest('[data-task]').dataset.task;
    const a = btn.dataset.act;
    if (a === 'toggle') {
      if (state.expanded.has(id)) state.expanded.delete(id);
      else state.expanded.add(id);
      reload();
    } else if (a === 'delete') remove(id);
    else act(id, a, btn);
  });
  $('#task-all', view).addEventListener('change', (e) => {
    for (const t of state.lastTasks) {
      if (e.target.checked) state.taskSelected.add(String(t.id));
      else state.taskSelected.delete(String(t.id));
    }
    paint();
  });
  for (const b of $$('[data-bulk]', view)) {
    b.addEventListener('click', () => {
      const ids = b.dataset.scope === 'selected' ? state.lastTasks.map((t) => String(t.id)).filter((id) => state.taskSelected.has(id)) : [];
      bulk(b.dataset.bulk, ids);
    });
  }
  $('#task-clear', view).addEventListener('click', clearFinished);
  $('#tasks-refresh', view).addEventListener('click', reload);
  $('#log-refresh', view).addEventListener('click', refreshLogs);
  state.poll = setInterval(load, POLL_MS);
}
