// The download queue: every task with its progress and actions, bulk actions, item details of
// expanded tasks and the application log, refreshed every 2.5 s while the view is open.
import { api } from '../api.js';
import { isOnline, onConnectionChange } from '../connection.js';
import { download } from '../download.js';
import { fmtTime, html } from '../format.js';
import { noteTasks } from '../notify.js';
import { state } from '../state.js';
import { refreshStatus } from '../status.js';
import { emptyBox, icon, loadingBox, setHtml, toast, $, $$ } from '../ui.js';
import { head } from './common.js';
import { sizeBars, taskCard } from './tasks/card.js';
import { keyedList } from './tasks/keyed-list.js';

const POLL_MS = 2500;
const LOG_KEEP = 120;
const BULK_LABELS = { start: '启动', pause: '暂停', cancel: '取消' };
const LEVEL_CLASS = { warn: 'warn', error: 'error', debug: 'debug' };

function logLine(e) {
  return html`<div class="log-line ${LEVEL_CLASS[e.level] || ''}">${fmtTime(e.ts)} ${e.message || ''}</div>`;
}

// A panel scrolled to its end (within a pixel or two of rounding) follows new lines; one the user
// has scrolled up stays where it is, the terminal convention.
const atEnd = (el) => el.scrollHeight - el.scrollTop - el.clientHeight < 4;

const liveText = (online) => (online ? '实时刷新' : '连接已断开');

// A poll that brings nothing new changes no node: no style or layout work at all.
function setText(el, text) {
  if (el.textContent !== text) el.textContent = text;
}

export async function renderTasks(ctx) {
  setHtml(
    ctx.view,
    html`${head('下载任务', html`共 <span id="task-count">—</span> 个任务 · <span id="task-live">${liveText(isOnline())}</span>`, html`<button class="btn" type="button" id="tasks-paste">${icon('plus')}粘贴链接下载</button><button class="btn" type="button" id="tasks-refresh">${icon('refresh')}刷新</button>`)}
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
<div class="log-panel mono" id="log-panel" tabindex="0" role="log" aria-label="运行日志">加载中…</div></section>`,
  );
  const view = ctx.view;
  const list = $('#task-list', view);
  const panel = $('#log-panel', view);
  const cards = keyedList(list, { on: ctx.on, prepare: sizeBars });
  onConnectionChange((online) => {
    setText($('#task-live', view), liveText(online));
  }, ctx.signal);

  const listedIds = () => state.lastTasks.map((t) => String(t.id));
  const syncToolbar = () => {
    const ids = listedIds();
    const ticked = ids.filter((id) => state.taskSelected.has(id)).length;
    setText($('#task-selected', view), String(ticked));
    const all = $('#task-all', view);
    all.checked = ids.length > 0 && ticked === ids.length;
    all.indeterminate = ticked > 0 && ticked < ids.length;
    for (const b of $$('[data-scope=selected]', view)) b.disabled = ticked === 0;
  };

  const paint = () => {
    const tasks = state.lastTasks;
    setText($('#task-count', view), String(tasks.length));
    if (!tasks.length) {
      cards.clear();
      setHtml(list, emptyBox('还没有下载任务', '搜索或进入作者页，点击下载创建第一个任务。', html`<a class="btn primary" href="#/discover">去发现作品</a>`));
    } else {
      cards.draw(
        tasks.map((t) => {
          const id = String(t.id);
          const expanded = state.expanded.has(id);
          return [id, taskCard(t, { expanded, items: state.taskItems.get(id) || [], ticked: state.taskSelected.has(id) })];
        }),
      );
    }
    syncToolbar();
  };

  let lastLog = '';
  const refreshLogs = async () => {
    let r;
    try {
      r = await ctx.api('/api/logs?limit=200');
    } catch {
      return; /* the panel keeps what it showed */
    }
    const rows = (r.logs || []).slice(-LOG_KEEP);
    const markup = rows.length ? html`${rows.map(logLine)}` : html`<div class="muted">暂无日志</div>`;
    if (String(markup) === lastLog) return;
    const follow = lastLog === '' || atEnd(panel);
    lastLog = String(markup);
    setHtml(panel, markup);
    if (follow) panel.scrollTop = panel.scrollHeight;
  };

  // One load of the list at a time: the poll waits for a load before it schedules the next, and
  // an action's reload waits for a load under way.
  let loading = null;
  const loadOnce = async (first) => {
    let r;
    try {
      r = await ctx.api('/api/tasks?limit=50');
    } catch (err) {
      if (first) throw err;
      return;
    }
    const tasks = r.tasks || [];
    await Promise.all(
      tasks
        .filter((t) => state.expanded.has(String(t.id)))
        .map(async (t) => {
          try {
            const d = await ctx.api(`/api/tasks/${encodeURIComponent(t.id)}?limit=100`);
            state.taskItems.set(String(t.id), d.items || []);
          } catch {
            state.taskItems.set(String(t.id), []);
          }
        }),
    );
    if (!ctx.alive()) return;
    state.lastTasks = tasks;
    noteTasks(tasks);
    const listed = new Set(tasks.map((t) => String(t.id)));
    for (const id of [...state.taskSelected]) if (!listed.has(id)) state.taskSelected.delete(id);
    paint();
    refreshLogs();
  };
  const load = async (first = false) => {
    while (loading) await loading.catch(() => {});
    loading = loadOnce(first);
    try {
      await loading;
    } finally {
      loading = null;
    }
  };

  const act = async (id, action, btn) => {
    btn.disabled = true;
    try {
      await api(`/api/tasks/${encodeURIComponent(id)}/${action}`, { method: 'POST', body: {} });
      toast('操作已提交', 'ok');
      await load();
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
      await load();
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
      await load();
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
      await load();
    } catch (err) {
      toast(err.message, 'err');
    }
  };

  await ctx.wait(load(true));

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
      load();
    } else if (a === 'delete') remove(id);
    else act(id, a, btn);
  });
  $('#task-all', view).addEventListener('change', (e) => {
    for (const id of listedIds()) {
      if (e.target.checked) state.taskSelected.add(id);
      else state.taskSelected.delete(id);
    }
    paint();
  });
  for (const b of $$('[data-bulk]', view)) {
    b.addEventListener('click', () => {
      const ids = b.dataset.scope === 'selected' ? listedIds().filter((id) => state.taskSelected.has(id)) : [];
      bulk(b.dataset.bulk, ids);
    });
  }
  $('#task-clear', view).addEventListener('click', clearFinished);
  $('#tasks-paste', view).addEventListener('click', () => download({ links: true }));
  $('#tasks-refresh', view).addEventListener('click', () => load());
  $('#log-refresh', view).addEventListener('click', refreshLogs);
  ctx.every(POLL_MS, () => load());
}
