// What the page keeps fresh from the server whatever view is open: the status line (account,
// proxy, active tasks), the set of downloaded work ids and the naming variables.
import { api, apiIfChanged } from './api.js';
import { applyDownloadedBadges } from './cards.js';
import { watchTasks } from './notify.js';
import { navigate } from './router.js';
import { state } from './state.js';
import { $ } from './ui.js';

function activeTaskCount(status) {
  const t = (status && status.stats && status.stats.tasks) || {};
  return (Number(t.queued) || 0) + (Number(t.running) || 0);
}

// pixiv's rate limit: the server says how many seconds every request still waits; the pill counts
// them down between polls and asks again when they run out (a probe may still be under way).
let cooldownTimer = 0;

function cooldownText(seconds) {
  return `限流冷却中（${seconds} 秒）`;
}

function drawCooldown(cooldown) {
  const pill = $('#cooldown-pill');
  clearInterval(cooldownTimer);
  cooldownTimer = 0;
  let left = cooldown && cooldown.active === true ? Math.max(1, Math.floor(Number(cooldown.seconds) || 1)) : 0;
  pill.hidden = left === 0;
  if (left === 0) return;
  pill.textContent = cooldownText(left);
  cooldownTimer = setInterval(() => {
    left -= 1;
    if (left > 0) {
      pill.textContent = cooldownText(left);
      return;
    }
    clearInterval(cooldownTimer);
    cooldownTimer = 0;
    refreshStatus();
  }, 1000);
}

function drawStatus(s) {
  const account = $('#account-line');
  const text = $('#account-text');
  if (s.logged_in === true) {
    const u = s.user || {};
    text.textContent = u.name || u.id || '已登录';
    account.classList.add('ok');
    account.classList.remove('clickable');
    account.removeAttribute('role');
    account.removeAttribute('tabindex');
  } else {
    text.textContent = '未登录 · 点击设置 Cookie';
    account.classList.remove('ok');
    account.classList.add('clickable');
    account.setAttribute('role', 'link');
    account.setAttribute('tabindex', '0');
  }
  const proxy = $('#proxy-line');
  const settings = s.settings || {};
  const on = settings.proxy_enabled === true;
  proxy.textContent = `代理：${on ? s.proxy || '已启用' : '直连'}`;
  proxy.classList.toggle('ok', on);
  proxy.classList.toggle('muted', !on);
  const n = activeTaskCount(s);
  const pill = $('#task-pill');
  pill.hidden = n === 0;
  pill.textContent = `${n} 个任务进行中`;
  const badge = $('#task-badge');
  badge.hidden = n === 0;
  badge.textContent = String(n);
  drawCooldown(s.cooldown);
}

export function bindAccountLine() {
  const account = $('#account-line');
  const go = () => {
    if (account.classList.contains('clickable')) navigate('#/settings');
  };
  account.addEventListener('click', go);
  account.addEventListener('keydown', (e) => {
    if (e.key === 'Enter') go();
  });
}

export async function refreshStatus() {
  try {
    const s = await api('/api/status');
    state.status = s;
    state.publicSettings = s.settings || {};
    drawStatus(s);
    watchTasks(s.stats && s.stats.tasks);
    return s;
  } catch {
    return state.status;
  }
}

let idsTag = '';

export async function loadDownloaded() {
  try {
    const got = await apiIfChanged('/api/history/ids', idsTag);
    if (got) {
      state.downloaded = new Set((got.reply.ids || []).map(String));
      idsTag = got.etag;
    }
    applyDownloadedBadges();
  } catch {
    /* the previous set stays */
  }
}

export async function loadVars() {
  if (state.vars) return state.vars;
  try {
    const r = await api('/api/naming/variables');
    state.vars = Array.isArray(r.variables) ? r.variables : [];
  } catch {
    state.vars = [];
  }
  return state.vars;
}
