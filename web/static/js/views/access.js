// The settings view's "访问密码" section: who may use a server reached over the network. A
// warning when the server listens beyond loopback without a password; the password field is sent
// only when something was typed, and a separate button clears the password.
import { api } from '../api.js';
import { html } from '../format.js';
import { $, toast } from '../ui.js';

export function accessSection(status, s) {
  const access = (status && status.access) || {};
  const fromEnv = s.access_password_env === true;
  const warning = access.warning
    ? html`<div class="msg-box error" id="access-warning">服务器正在监听所有网络接口，但没有设置访问密码：同一网络中任何能访问此端口的人都能使用你的 pixiv 账号、开始下载和修改设置。请设置访问密码。</div>`
    : '';
  const stateText = fromEnv
    ? '访问密码由环境变量 ACCESS_PASSWORD 设定，此处无法修改。'
    : s.access_password_set
      ? '已设置访问密码。输入新密码可更换，留空不修改。'
      : '未设置访问密码。';
  return html`<section class="panel settings-section" id="sec-access" data-section="access"><h2>访问密码</h2>
  <p class="muted desc-line">设置后，来自本机以外的访问需先在登录页输入密码；本机（桌面客户端窗口）不受影响。</p>
  ${warning}
  <div class="form-grid two">
    <div class="field"><label class="field-label" for="access-password">新访问密码（至少 8 个字符）</label>
      <input type="password" id="access-password" autocomplete="new-password"${fromEnv ? ' disabled' : ''}>
      <div class="hint" id="access-state">${stateText}</div></div>
    <div class="field"><label class="field-label">反向代理</label>
      <label class="switch-line"><span class="switch"><input type="checkbox" role="switch" data-setting="access_loopback_login" data-flag${s.access_loopback_login === true ? ' checked' : ''}><span class="slider"></span></span><span>本机访问也需登录（经同机反向代理访问时开启）</span></label></div>
  </div>
  ${s.access_password_set && !fromEnv ? html`<div class="btn-row"><button class="btn small danger" type="button" id="access-clear">清除访问密码</button></div>` : ''}
</section>`;
}

// The password typed, if any: an empty field leaves the stored password alone.
export function collectAccess(root) {
  const input = $('#access-password', root);
  return input && input.value !== '' ? { access_password: input.value } : {};
}

export function bindAccess(root) {
  const clear = $('#access-clear', root);
  if (!clear) return;
  clear.addEventListener('click', async () => {
    if (!window.confirm('清除访问密码后，网络上任何人都能访问此服务器。确定清除？')) return;
    try {
      await api('/api/settings', { method: 'POST', body: { settings: { access_password: '' } } });
      toast('访问密码已清除', 'ok');
      clear.remove();
      $('#access-state', root).textContent = '未设置访问密码。';
    } catch (err) {
      toast(err.message, 'err');
    }
  });
}
