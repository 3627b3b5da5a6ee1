// The first run. Until a cookie is saved, the pixiv views show this box in their place: three
// steps in the page itself (the connection, with its fix when the proxy is not there; the cookie;
// the account it logs in as), then the view the user asked for. A user without a local proxy
// turns the built-in default off here.
import { api } from '../api.js';
import { describeError, describeFailure, proxyLabel } from '../failure.js';
import { html, thumbUrl } from '../format.js';
import { route } from '../router.js';
import { state } from '../state.js';
import { refreshStatus } from '../status.js';
import { $, icon, setHtml } from '../ui.js';

// Guests may look around first (rankings and searches work without an account): for this page.
let skipped = false;

const STEPS = [
  ['connect', '连接 pixiv', '检查网络与代理能否访问 pixiv。'],
  ['cookie', '粘贴 Cookie', '用浏览器里已登录的 pixiv 会话登录。'],
  ['account', '确认账号', '显示 Cookie 所属的 pixiv 账号。'],
];

function needsWelcome() {
  const s = state.status;
  return !skipped && Boolean(s && s.settings && s.settings.cookie_set === false);
}

// Wraps a pixiv view's renderer: the welcome box first while no cookie is saved.
export function firstRun(render) {
  return (ctx) => (needsWelcome() ? renderWelcome(ctx) : render(ctx));
}

const saveSettings = (settings) => api('/api/settings', { method: 'POST', body: { settings } });

function frame() {
  return html`<section class="welcome panel" aria-labelledby="welcome-title">
  <div class="welcome-head">
    <div class="welcome-mark" aria-hidden="true">N</div>
    <div><h1 id="welcome-title">欢迎使用 Nimbrel</h1><p class="muted">三步连上 pixiv，之后就能浏览与下载作品。</p></div>
  </div>
  <ol class="steps">${STEPS.map(([id, title, line], i) => html`<li class="step" data-step="${id}" data-state="todo">
    <span class="step-num" aria-hidden="true"><span>${i + 1}</span>${icon('check', 'step-done')}</span>
    <div class="step-body"><h2>${title}</h2><p class="muted step-line">${line}</p><div class="step-content"></div></div>
  </li>`)}</ol>
  <div class="welcome-foot"><button class="btn ghost small" type="button" data-act="skip">暂不登录，先随便看看</button></div>
</section>`;
}

// The step's marker and its content; the one being worked on is the page's current step.
function setStep(box, id, stepState, content = html``) {
  const step = $(`[data-step="${id}"]`, box);
  step.dataset.state = stepState;
  if (stepState === 'active' || stepState === 'failed') step.setAttribute('aria-current', 'step');
  else step.removeAttribute('aria-current');
  setHtml($('.step-content', step), content);
  return step;
}

const via = (proxy) => (proxy && proxy !== '直连' ? `经代理 ${proxyLabel(proxy)}` : '直连');

function failureBox(f) {
  return html`<div class="msg-box error" role="alert"><b>${f.text}</b>${f.detail ? html`<div class="msg-detail">${f.detail}</div>` : ''}</div>`;
}

// Step 1 after a failed test: the cause, and the ways out it allows.
function connectFailed(f, proxy, proxyInUse) {
  const address = proxyInUse ? proxy : (state.status && state.status.settings && state.status.settings.proxy_default) || '';
  return html`${failureBox(f)}
<div class="step-actions">
  ${proxyInUse ? html`<button class="btn primary" type="button" data-act="direct">改为直连</button>` : ''}
  <div class="proxy-edit">
    <label class="field-label" for="welcome-proxy">代理地址</label>
    <div class="proxy-edit-row"><input type="text" id="welcome-proxy" value="${address}" spellcheck="false" autocomplete="off" placeholder="http://127.0.0.1:7890">
    <button class="btn${proxyInUse ? '' : ' primary'}" type="button" data-act="use-proxy">${proxyInUse ? '测试此地址' : '使用此代理'}</button></div>
  </div>
  <button class="btn ghost" type="button" data-act="retest">${icon('refresh')}重新测试</button>
</div>`;
}

function cookieForm() {
  return html`<label class="field-label" for="welcome-cookie">pixiv Cookie</label>
<textarea id="welcome-cookie" rows="2" spellcheck="false" autocomplete="off" placeholder="PHPSESSID=12345678_AbCdEfGh…"></textarea>
<ol class="hint-lines">
  <li>在浏览器中登录 pixiv.net，按 F12 打开开发者工具。</li>
  <li>在「应用」›「Cookie」›「https://www.pixiv.net」（Firefox 为「存储」）中找到 PHPSESSID，复制它的值粘贴到这里。</li>
</ol>
<div class="msg-slot"></div>
<div class="step-actions"><button class="btn primary" type="button" data-act="login">${icon('user')}保存并登录</button></div>`;
}

function accountCard(login) {
  const avatar = login.avatar ? thumbUrl(login.avatar) : '';
  return html`<div class="account-card" role="status">
  ${avatar ? html`<img class="account-avatar" src="${avatar}" alt="" width="48" height="48">` : html`<span class="account-avatar">${icon('user')}</span>`}
  <div><b>已登录：${login.name || login.user_id}</b><div class="muted small">UID ${login.user_id || '—'}</div></div>
</div>
<div class="step-actions"><button class="btn primary" type="button" data-act="start">开始使用 ›</button></div>`;
}

async function renderWelcome(ctx) {
  setHtml(ctx.view, frame());
  const box = $('.welcome', ctx.view);
  const focus = (sel) => {
    const el = $(sel, box);
    if (el) el.focus();
  };

  async function runTest(proxyUrl = '') {
    setStep(box, 'connect', 'active', html`<p class="step-progress" role="status"><span class="spinner small"></span>正在测试连接…</p>`);
    let reply;
    try {
      reply = await ctx.wait(ctx.api('/api/proxy/test', { method: 'POST', body: { proxy_url: proxyUrl } }));
    } catch (err) {
      if (!ctx.alive()) throw err;
      const proxy = (err.reply && err.reply.proxy) || '';
      const inUse = Boolean(proxy) && proxy !== '直连';
      setStep(box, 'connect', 'failed', connectFailed(describeError(err, { proxy }), proxyUrl || proxy, inUse));
      return false;
    }
    if (proxyUrl) await ctx.wait(saveSettings({ proxy_enabled: true, proxy_url: proxyUrl }));
    setStep(box, 'connect', 'done', html`<p class="step-progress ok" role="status">已连接 pixiv · ${via(reply.proxy)} · ${reply.elapsed_ms ?? '—'} ms</p>`);
    setStep(box, 'cookie', 'active', cookieForm());
    focus('#welcome-cookie');
    refreshStatus();
    return true;
  }

  async function logIn(button) {
    const field = $('#welcome-cookie', box);
    const slot = $('.msg-slot', box);
    const cookie = field.value.trim();
    if (!cookie) {
      setHtml(slot, failureBox({ text: '请先粘贴 Cookie', detail: '' }));
      field.focus();
      return;
    }
    button.disabled = true;
    setHtml(slot, html`<p class="step-progress" role="status"><span class="spinner small"></span>正在检查登录…</p>`);
    try {
      const r = await ctx.wait(saveSettings({ cookie }));
      const login = r.login || {};
      if (login.logged_in === true) {
        setStep(box, 'cookie', 'done', html`<p class="step-progress ok">Cookie 已保存</p>`);
        setStep(box, 'account', 'done', accountCard(login));
        $('.welcome-foot', box).hidden = true;  // nothing left to skip
        focus('[data-act="start"]');
        refreshStatus();
        return;
      }
      // A cookie that does not log in is not kept: this box stays until one does.
      await ctx.wait(saveSettings({ cookie: '' }));
      const f = login.failure && login.failure !== 'login'
        ? describeFailure({ reason: login.failure, message: login.reason })
        : { text: 'Cookie 无效或已过期：请确认复制的是 PHPSESSID 的值，且浏览器里仍处于登录状态', detail: login.reason || '' };
      setHtml(slot, failureBox(f));
      field.focus();
    } catch (err) {
      if (!ctx.alive()) throw err;
      setHtml(slot, failureBox(describeError(err)));
    } finally {
      button.disabled = false;
    }
  }

  async function toDirect(button) {
    button.disabled = true;
    try {
      await ctx.wait(saveSettings({ proxy_enabled: false }));
    } catch (err) {
      if (!ctx.alive()) throw err;
      button.disabled = false;
      setHtml($('[data-step="connect"] .step-content', box), html`${failureBox(describeError(err))}`);
      return;
    }
    await runTest();
  }

  const actions = {
    skip: () => {
      skipped = true;
      route();
    },
    start: () => route(),
    retest: () => runTest(),
    direct: (button) => toDirect(button),
    'use-proxy': async () => {
      const address = $('#welcome-proxy', box).value.trim();
      if (address) await runTest(address);
      else focus('#welcome-proxy');
    },
    login: (button) => logIn(button),
  };
  box.addEventListener('click', (e) => {
    const button = e.target.closest('[data-act]');
    if (!button) return;
    // A step left half-way by navigating away ends quietly; anything else is a fault to see.
    Promise.resolve(actions[button.dataset.act](button)).catch((err) => {
      if (ctx.alive()) throw err;
    });
  });
  box.addEventListener('keydown', (e) => {
    if (e.key === 'Enter' && e.target.id === 'welcome-proxy') $('[data-act="use-proxy"]', box).click();
  });
  await runTest();
}
