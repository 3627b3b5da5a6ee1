// A summary when a task ends: an opt-in desktop notification with the task's name and its
// success, failure and skip counts, one per task run, never per file. The page asks the browser
// for permission once, when the user turns the settings switch on; the choice is kept in local
// storage, since the permission belongs to this browser, not to the server.
import { api } from './api.js';
import { KEYS, storeGet, storeSet } from './state.js';

const ENDS = { completed: '下载完成', partial: '部分完成', failed: '下载失败' };
const ACTIVE = new Set(['queued', 'running', 'paused']);

const seen = new Map(); // task id → status last seen
const told = new Set(); // id + finishing time of every run already notified
let primed = false;
let lastCounts = '';

export const notifySupported = () => typeof window.Notification === 'function';
export const notifyWanted = () => storeGet(KEYS.notify) === '1';
const notifyOn = () => notifyWanted() && notifySupported() && window.Notification.permission === 'granted';

// Turns notifications on (asking for the permission when the browser has not been asked yet) or
// off; resolves to whether they are on.
export async function setNotify(on) {
  if (!on || !notifySupported()) {
    storeSet(KEYS.notify, '0');
    return false;
  }
  let permission = window.Notification.permission;
  if (permission === 'default') permission = await window.Notification.requestPermission();
  const granted = permission === 'granted';
  storeSet(KEYS.notify, granted ? '1' : '0');
  return granted;
}

function tell(t) {
  const id = String(t.id);
  const s = (n) => Number(n) || 0;
  // The tag lets the system replace rather than stack a notice another tab of the page also gave.
  try {
    new window.Notification(`${ENDS[t.status]}：${t.name || id}`, {
      body: `成功 ${s(t.success)} · 失败 ${s(t.failed)} · 跳过 ${s(t.skipped)}`,
      tag: `nimbrel-task-${id}-${t.finished_at || ''}`,
      icon: '/static/favicon.svg',
    });
  } catch {
    /* browsers that allow notifications only from a service worker refuse the constructor */
  }
}

// Every task list the page reads passes through here. A task that was waiting or running when last
// seen, or that appears for the first time already ended after the first look, has just ended.
export function noteTasks(tasks) {
  const on = notifyOn();
  for (const t of tasks) {
    const id = String(t.id);
    const before = seen.get(id);
    seen.set(id, t.status);
    const run = `${id}@${t.finished_at || ''}`;
    if (!on || !ENDS[t.status] || told.has(run)) continue;
    if ((before && ACTIVE.has(before)) || (!before && primed)) {
      told.add(run);
      tell(t);
    }
  }
  primed = true;
}

// Called with each status refresh and its per-status task counts: while tasks are active, or when
// the counts changed since the last refresh (a task that started and ended in between), the task
// list is read, so an ending is noticed whatever view is open. Nothing is read when the user has
// not turned notifications on, nor while nothing moves.
export async function watchTasks(counts) {
  const c = counts || {};
  const signature = JSON.stringify(c);
  const moved = signature !== lastCounts;
  lastCounts = signature;
  const active = (Number(c.queued) || 0) + (Number(c.running) || 0);
  if (!notifyOn() || (primed && !moved && active === 0)) return;
  try {
    noteTasks((await api('/api/tasks?limit=50')).tasks || []);
  } catch {
    /* the next refresh tries again */
  }
}
