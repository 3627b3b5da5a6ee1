// The settings: every server setting in one form saved at once, plus login check, proxy test,
// export and import, the environment, and the desktop client's folder and shut-down controls.
import { api } from '../api.js';
import { bindCbzSwitches, CBZ_LABEL, CBZ_ONLY_LABEL, CBZ_TITLE } from '../editors/cbz.js';
import { collectFilters, filtersHTML } from '../editors/filters.js';
import { bindNamingEditors, DEFAULT_RULE, namingEditorHTML } from '../editors/naming.js';
import { notifySupported, notifyWanted, setNotify } from '../notify.js';
import { keyTable, numberFallback } from '../settings-keys.js';
import { fmtBytes, fmtNum, html, splitList } from '../format.js';
import { go } from '../router.js';
import { state } from '../state.js';
import { loadVars, refreshStatus } from '../status.js';
import { appendHtml, icon, setHtml, toast, $, $$ } from '../ui.js';
import { accessSection, bindAccess, collectAccess } from './access.js';
import { head } from './common.js';

const SECTIONS = [
  ['account', '账号与代理'],
  ['download', '下载与命名'],
  ['folders', '文件夹规则'],
  ['filters', '默认筛选'],
  ['scheduler', '追更调度'],
  ['access', '访问密码'],
  ['env', '环境配置'],
  ['data', '数据'],
];
const ZONES = ['Asia/Shanghai', 'Asia/Tokyo', 'Asia/Hong_Kong', 'Asia/Singapore', 'UTC', 'Europe/London', 'Europe/Berlin', 'America/New_York', 'America/Los_Angeles'];

const CHECKS = [
  ['quick_download', '详情页下载直接开始（不弹确认）'], ['skip_downloaded', '跳过已下载'], ['skip_existing', '跳过已存在文件'],
  ['overwrite', '覆盖同名文件'], ['redownload_updated', '重新下载已更新作品'], ['no_serial_no_single', '单图不加序号'], ['no_serial_no_multi', '多图不加序号'],
  ['save_metadata', '保存元数据 JSON'], ['save_description', '保存简介'], ['save_cover', '保存封面'],
  ['save_avatar', '保存作者头像'], ['ugoira_keep_zip', '保留动图 zip'], ['novel_embed_images', '小说内嵌图片'],
  ['write_xmp', '写入图片元数据'],
];

// Every control of a setting has the id "set-" + key, so its field's label names it.
const idOf = (key) => `set-${key}`;
// `forKey`: the setting whose control the label names; without it the label is a plain heading
// (switches and check boxes carry their own label).
const field = (label, control, hint = '', cls = '', forKey = '') =>
  html`<div class="field ${cls}">${forKey ? html`<label class="field-label" for="${idOf(forKey)}">${label}</label>` : html`<span class="field-label">${label}</span>`}${control}${hint ? html`<div class="hint">${hint}</div>` : ''}</div>`;
const select = (key, values, cur) => {
  const keys = values.map(([v]) => String(v));
  const chosen = keys.includes(String(cur)) ? String(cur) : keys[0];
  return html`<select id="${idOf(key)}" data-setting="${key}">${values.map(([v, label]) => html`<option value="${v}"${String(v) === chosen ? ' selected' : ''}>${label}</option>`)}</select>`;
};
const toggle = (key, on, label) =>
  html`<label class="switch-line"><span class="switch"><input type="checkbox" role="switch" id="${idOf(key)}" data-setting="${key}" data-flag${on ? ' checked' : ''}><span class="slider"></span></span><span>${label}</span></label>`;
const check = (key, on, label) => html`<label class="check"><input type="checkbox" id="${idOf(key)}" data-setting="${key}" data-flag${on ? ' checked' : ''}><span>${label}</span></label>`;
const readonly = (id, value) => html`<input type="text" id="${id}" value="${value}" readonly>`;

// The text and number controls, limited by the key table.
function controls(keys) {
  const text = (key, value, placeholder = '', extra = '') => {
    const max = (keys.get(key) || {}).max_length;
    return html`<input type="text" id="${idOf(key)}" data-setting="${key}" value="${value ?? ''}"${placeholder ? html` placeholder="${placeholder}"` : ''}${max ? html` maxlength="${max}"` : ''}${extra}>`;
  };
  const number = (key, value, label = '') => {
    const k = keys.get(key) || {};
    const shown = value === undefined || value === null || value === '' ? k.default ?? '' : value;
    return html`<input type="number" id="${idOf(key)}" data-setting="${key}" data-number value="${shown}"${label ? html` aria-label="${label}"` : ''}${k.min !== undefined ? html` min="${k.min}"` : ''}${k.max !== undefined ? html` max="${k.max}"` : ''}${k.kind === 'number' ? ' step="0.1"' : ''}>`;
  };
  return { text, number };
}

function presetRow(p) {
  return html`<div class="list-row preset-row" data-rule="${p.rule}">
  <input type="text" class="p-name" value="${p.name || '未命名规则'}" aria-label="预设名称">
  <input type="text" class="p-note" value="${p.note || ''}" placeholder="备注（可选）" aria-label="备注">
  <code class="mono p-rule" title="${p.rule}">${p.rule}</code>
  <button class="btn small" type="button" data-load>加载</button><button class="btn small danger" type="button" data-remove>删除</button>
</div>`;
}
const removeBtn = html`<button class="icon-btn" type="button" data-remove title="删除" aria-label="删除">${icon('close')}</button>`;
const aliasRow = (a = {}) =>
  html`<div class="list-row alias-row"><input type="text" class="a-alias" value="${a.alias || ''}" placeholder="统一名称" aria-label="统一名称"><input type="text" class="a-tags" value="${Array.isArray(a.tags) ? a.tags.join(', ') : a.tags || ''}" placeholder="原标签，逗号分隔" aria-label="原标签，逗号分隔">${removeBtn}</div>`;
const matchRow = (m = {}) =>
  html`<div class="list-row match-row"><input type="text" class="m-folder" value="${m.folder || ''}" placeholder="文件夹（可含变量）" aria-label="文件夹（可含变量）"><input type="text" class="m-tag" value="${m.tag || ''}" placeholder="匹配标签" aria-label="匹配标签">${removeBtn}</div>`;

// A browser preference, not a server setting: it has no data-setting and stays out of the patch.
function notifySwitch() {
  const can = notifySupported();
  return html`<div class="notify-line"><label class="switch-line"><span class="switch"><input type="checkbox" role="switch" id="notify-switch"${can && notifyWanted() && window.Notification.permission === 'granted' ? ' checked' : ''}${can ? '' : ' disabled'}><span class="slider"></span></span><span>任务结束时发送桌面通知（本浏览器）</span></label>
    <span class="muted small" id="notify-hint">${can ? '每个任务结束时一条：名称与成功 / 失败 / 跳过数。' : '这个浏览器不支持桌面通知。'}</span></div>`;
}

function section(id, title, body, desc = '') {
  return html`<section class="panel settings-section" id="sec-${id}" data-section="${id}"><h2>${title}</h2>${desc ? html`<p class="muted desc-line">${desc}</p>` : ''}${body}</section>`;
}

function envSection(desktop, env, s, { text }) {
  const tz = env.timezone || s.timezone || 'Asia/Shanghai';
  const tzField = field(desktop ? '时区' : '时区（.env 的 TZ）', html`${text('timezone', tz, '', html` list="tz-list"`)}<datalist id="tz-list">${ZONES.map((z) => html`<option value="${z}"></option>`)}</datalist>`, '影响日志时间、任务日期与 {task_date} 等；保存后立即应用。', '', 'timezone');
  const port = field(desktop ? '本地端口' : '容器端口（.env 的 PORT）', readonly(idOf('env-port'), env.port || 4215), desktop ? '客户端只监听本机 127.0.0.1。' : '修改端口需在 docker-compose.yml/.env 调整并重建容器。', '', 'env-port');
  const downloads = desktop
    ? field('下载根目录', text('desktop_download_dir', env.container_download_root || s.desktop_download_dir || '', '例如 D:\\Pixiv'), '必须是绝对路径；保存后新任务使用新目录（已排队任务可能仍用旧目录）。', '', 'desktop_download_dir')
    : html`${field('宿主机下载目录（.env 的 PIXIV_DOWNLOAD_PATH）', readonly(idOf('env-host'), env.host_download_path || '（compose 未传入）'), '这是 bind mount 的宿主路径，容器内无法修改；改 .env 后执行 docker compose up -d 生效。', '', 'env-host')}
      ${field('容器内下载根目录', readonly(idOf('env-root'), env.container_download_root || '/download'), '任务/追更里可再填子目录，相当于改保存路径。', '', 'env-root')}`;
  const data = field('数据目录', readonly(idOf('env-data'), env.data_dir || (desktop ? '' : '/data')), '', '', 'env-data');
  return section(
    'env',
    desktop ? '环境与客户端' : '环境与容器',
    html`<div class="form-grid two">${tzField}${port}${downloads}${data}</div>
    <div class="info-box">${desktop ? '客户端数据、设置与日志保存在本机用户目录；代理在「账号与代理」里修改。' : '代理在「账号与代理」里修改；它同样来自 .env 的 PIXIV_PROXY，但 WebUI 设置优先并立即生效。'}</div>`,
    desktop
      ? 'Windows 客户端设置保存在用户目录；时区、下载目录可在这里修改，保存后立即生效。'
      : '这里是 .env / docker-compose 的运行时设置。时区、代理可在 WebUI 修改并立即生效；宿主机挂载路径由 compose 在容器外解析，容器内无法修改。',
  );
}

function dataSection(desktop, status) {
  const env = (status && status.environment) || {};
  const stats = (status && status.stats) || {};
  const row = (k, v) => html`<div class="kv"><span class="k">${k}</span><span class="v">${v}</span></div>`;
  return section(
    'data',
    '数据与状态',
    html`<div class="kvs">
      ${row('容器版本', (status && status.version) || '—')}
      ${row(desktop ? '下载根目录' : '容器内下载目录', env.container_download_root || (desktop ? '—' : '/download'))}
      ${desktop ? '' : row('宿主机下载目录', env.host_download_path || '未传入')}
      ${row('数据目录', env.data_dir || (desktop ? '—' : '/data'))}
      ${row('磁盘', (status && status.disk && status.disk.text) || '—')}
      ${row('已下载作品', fmtNum(Number(stats.history) || 0))}
      ${row('已下载文件', status ? `共 ${fmtBytes(stats.bytes)}` : '—')}
    </div>
    <div class="btn-row">
      <button class="btn" type="button" data-export>${icon('download')}导出设置 JSON</button>
      <button class="btn" type="button" data-import>${icon('folder')}导入设置</button>
      ${desktop ? html`<button class="btn" type="button" id="open-folder">${icon('folder')}打开下载目录</button><button class="btn danger" type="button" id="shutdown">${icon('close')}退出客户端</button>` : ''}
    </div>`,
  );
}

function collectSettings(root, keys) {
  const patch = {};
  for (const el of $$('[data-setting]', root)) {
    const key = el.dataset.setting;
    if (el.hasAttribute('data-flag')) patch[key] = el.checked;
    else if (el.hasAttribute('data-number')) {
      const t = el.value.trim();
      const n = Number(t);
      patch[key] = t === '' || !Number.isFinite(n) || n === 0 ? numberFallback(keys.get(key)) : n;
    } else if (key === 'tags_separator') patch[key] = el.value;
    else if (key === 'serial_start') patch[key] = Number(el.value) || 0;
    else patch[key] = el.value.trim();
  }
  if (patch.cookie === '') delete patch.cookie;
  patch.naming_presets = $$('.preset-row', root)
    .map((r) => ({ name: $('.p-name', r).value.trim(), note: $('.p-note', r).value.trim(), rule: r.dataset.rule }))
    .filter((p) => p.rule);
  patch.tag_aliases = $$('.alias-row', root)
    .map((r) => ({ alias: $('.a-alias', r).value.trim(), tags: splitList($('.a-tags', r).value) }))
    .filter((a) => a.alias && a.tags.length);
  const matches = (list) =>
    $$('.match-row', $(`[data-list="${list}"]`, root))
      .map((r) => ({ tag: $('.m-tag', r).value.trim(), folder: $('.m-folder', r).value.trim() }))
      .filter((m) => m.tag && m.folder);
  patch.match_tag_folders = matches('match_tag_folders');
  patch.match_bookmark_tag_folders = matches('match_bookmark_tag_folders');
  patch.default_filters = collectFilters($('#sec-filters', root));
  return Object.assign(patch, collectAccess(root));
}

function saveFile(name, text) {
  const url = URL.createObjectURL(new Blob([text], { type: 'application/json' }));
  const a = document.createElement('a');
  a.href = url;
  a.download = name;
  document.body.append(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(url), 1000);
}

export async function renderSettings(ctx) {
  const [r] = await ctx.wait(Promise.all([ctx.api('/api/settings'), loadVars()]));
  const s = r.settings || {};
  const keys = keyTable(r.schema);
  const { text, number } = controls(keys);
  state.publicSettings = s;
  const status = state.status;
  const desktop = Boolean(status && status.desktop);
  const env = (status && status.environment) || {};
  const loggedIn = s.logged_in === true;
  const account = section(
    'account',
    '账号与网络代理',
    html`${field('Pixiv Cookie（粘贴新的 PHPSESSID，留空不修改）', html`<textarea id="set-cookie" data-setting="cookie" rows="3" spellcheck="false" autocomplete="off" placeholder="${loggedIn ? `已登录：${s.user_name || s.user_id || ''}。粘贴新 Cookie 可更换账号。` : '粘贴完整 Cookie，例如 PHPSESSID=...; device_token=...'}"></textarea>`, '', '', 'cookie')}
    <div class="btn-row"><button class="btn small" type="button" id="login-check">${icon('user')}检查登录状态</button><span class="muted small" id="login-hint">${loggedIn ? '当前已登录' : '当前未登录，游客可用部分功能'}</span></div>
    <div class="form-grid proxy-grid">
      ${field('代理开关', toggle('proxy_enabled', s.proxy_enabled === true, '启用代理'))}
      ${field('代理地址', text('proxy_url', s.proxy_url, s.proxy_default || ''), '', '', 'proxy_url')}
      ${field('\u00a0', html`<button class="btn small" type="button" id="proxy-test">${icon('refresh')}测试代理</button>`)}
      ${field('环境变量代理', toggle('use_env_proxy', s.use_env_proxy === true, '使用 HTTP_PROXY'))}
    </div>
    <div class="msg-box" id="proxy-msg" hidden></div>`,
    'Cookie 只保存在容器 /data 内，不会回显明文；代理支持 HTTP / HTTPS / SOCKS5。',
  );
  const presets = (Array.isArray(s.naming_presets) ? s.naming_presets : []).filter((p) => p && p.rule);
  const download = section(
    'download',
    '下载与命名',
    html`${field('默认文件命名规则', namingEditorHTML('set-rule', s.name_rule || DEFAULT_RULE, { setting: 'name_rule' }), '', '', 'rule')}
    <div class="preset-box">
      <div><b>命名规则预设</b> <span class="muted small">保存多条规则；加载后可继续修改，点击“保存设置”生效。</span></div>
      <div class="list-row add-row"><input type="text" id="preset-name" placeholder="预设名称，例如：画师合集" aria-label="预设名称"><input type="text" id="preset-note" placeholder="备注（可选）" aria-label="预设备注"><button class="btn small" type="button" id="preset-add">保存当前规则</button></div>
      <div id="preset-list">${presets.map(presetRow)}</div>
    </div>
    <div class="form-grid settings-grid">
      ${field('下载根目录子目录', text('download_root', s.download_root, '留空 = /download'), '', '', 'download_root')}
      ${field('日期格式', select('date_format', ['YYYY-MM-DD', 'YYYYMMDD', 'YYYY.MM.DD', 'YYYY年MM月DD日'].map((v) => [v, v]), s.date_format), '', '', 'date_format')}
      ${field('标签分隔符', html`<input type="text" id="set-tags_separator" data-setting="tags_separator" maxlength="${(keys.get('tags_separator') || {}).max_length || 8}" value="${s.tags_separator === '' || s.tags_separator === undefined ? ', ' : s.tags_separator}">`, '', '', 'tags_separator')}
      ${field('文件名最大长度', number('max_filename_len', s.max_filename_len), '', '', 'max_filename_len')}
      ${field('序号起始', select('serial_start', [[0, '0 开始'], [1, '1 开始']], s.serial_start), '', '', 'serial_start')}
      ${field('序号补零', html`${toggle('zero_padding', s.zero_padding === true, '补零')}${number('zero_padding_length', s.zero_padding_length, '补零位数')}`)}
      ${field('并发线程', number('threads', s.threads), '', '', 'threads')}
      ${field('重试次数', number('retries', s.retries), '', '', 'retries')}
      ${field('超时（秒）', number('timeout', s.timeout), '', '', 'timeout')}
      ${field('请求间隔（秒）', number('rate_limit', s.rate_limit), '', '', 'rate_limit')}
      ${field('动图格式', select('ugoira_format', ['webm', 'mp4', 'gif', 'zip'].map((v) => [v, v]), s.ugoira_format), '', '', 'ugoira_format')}
      ${field('小说格式', select('novel_format', ['txt', 'epub', 'both'].map((v) => [v, v]), s.novel_format), '', '', 'novel_format')}
    </div>
    <div class="checks wrap">${CHECKS.map(([k, label]) => check(k, k === 'quick_download' ? s[k] !== false : s[k] === true, label))}</div>
    <div class="checks wrap">${check('make_cbz', s.make_cbz === true, CBZ_LABEL)}${check('cbz_only', s.cbz_only === true, CBZ_ONLY_LABEL)}<span class="muted small">${CBZ_TITLE}。</span></div>
    ${notifySwitch()}`,
    '命名规则支持全部命名变量（点击下方变量插入），路径分隔符 / 会自动创建子目录。首图会作为封面。',
  );
  const list = (key, rows, make, addLabel, title) =>
    html`<div class="list-block"><h3>${title}</h3><div data-list="${key}">${rows.map(make)}</div><button class="btn small" type="button" data-add="${key}">${key === 'tag_aliases' ? icon('plus') : ''}${addLabel}</button></div>`;
  const folders = section(
    'folders',
    '附加文件夹规则',
    html`<div class="form-grid three">
      ${field('多图作品附加文件夹', text('multi_image_folder', s.multi_image_folder, '例如：多图/{id}'), '', '', 'multi_image_folder')}
      ${field('多图最少页数', number('multi_image_folder_min_pages', s.multi_image_folder_min_pages), '', '', 'multi_image_folder_min_pages')}
      ${field('R-18(G) 附加文件夹', text('r18_g_folder', s.r18_g_folder, '例如：R18'), '', '', 'r18_g_folder')}
    </div>
    ${list('tag_aliases', Array.isArray(s.tag_aliases) ? s.tag_aliases : [], aliasRow, '添加别名', '标签别名（用于 {tags} 等变量）')}
    ${list('match_tag_folders', Array.isArray(s.match_tag_folders) ? s.match_tag_folders : [], matchRow, '添加规则', '标签匹配文件夹（{match_tag_folder}）')}
    ${list('match_bookmark_tag_folders', Array.isArray(s.match_bookmark_tag_folders) ? s.match_bookmark_tag_folders : [], matchRow, '添加规则', '收藏标签匹配文件夹（{match_bookmark_tag_folder1/2}）')}`,
    '这些规则写入命名变量值，可含 / 形成多级目录；变量本身由命名规则引用（如 {multi_image_folder}）。',
  );
  const filters = section('filters', '默认筛选', filtersHTML(s.default_filters || {}, 'setf', true), '新任务与追更的初始筛选条件，可在创建时临时覆盖。');
  const scheduler = section(
    'scheduler',
    '追更调度',
    html`<div class="form-grid two">${field('后台调度', toggle('scheduler_enabled', s.scheduler_enabled === true, '启用后台调度'))}
      ${field('扫描间隔（秒）', number('scheduler_scan_seconds', s.scheduler_scan_seconds), '多久检查一次到期订阅，不是每个作者的检查间隔。', '', 'scheduler_scan_seconds')}</div>
      <div class="info-box">每个订阅的检查间隔与保存路径、命名规则独立设置；调度器只会在间隔到期后扫描。</div>`,
  );
  setHtml(
    ctx.view,
    html`${head('设置', '账号、代理、下载规则、追更调度与环境配置', html`<button class="btn" type="button" data-export>${icon('download')}导出设置</button><button class="btn" type="button" data-import>${icon('folder')}导入设置</button><button class="btn primary" type="button" id="settings-save">${icon('check')}保存设置</button>`)}
<input type="file" id="import-file" accept=".json,application/json" hidden>
<div class="settings-layout">
  <nav class="settings-nav" aria-label="设置分区">${SECTIONS.map(([id, label], i) => html`<button type="button" data-goto="${id}" class="${i === 0 ? 'active' : ''}">${label}</button>`)}</nav>
  <div class="settings-sections" id="settings-form">${account}${download}${folders}${filters}${scheduler}${accessSection(status, s)}${envSection(desktop, env, s, { text })}${dataSection(desktop, status)}</div>
</div>`,
  );
  bindSettings(ctx.view, desktop, keys);
  focusSetting(ctx.view, ctx.params.get('focus'));
}

// "#/settings?focus=proxy_url": the fix buttons of error boxes lead straight to their field.
function focusSetting(view, key) {
  const el = key ? document.getElementById(idOf(key)) : null;
  if (!el || !view.contains(el)) return;
  const home = el.closest('[data-section]');
  for (const b of $$('[data-goto]', view)) b.classList.toggle('active', Boolean(home) && b.dataset.goto === home.dataset.section);
  el.scrollIntoView({ block: 'center' });
  el.focus({ preventScroll: true });
}

function bindSettings(view, desktop, keys) {
  const form = $('#settings-form', view);
  bindNamingEditors(form);
  bindAccess(form);
  bindCbzSwitches($('#set-make_cbz', form), $('#set-cbz_only', form));
  const rule = $('#set-rule', form);
  for (const b of $$('[data-goto]', view)) {
    b.addEventListener('click', () => {
      for (const o of $$('[data-goto]', view)) o.classList.toggle('active', o === b);
      $(`#sec-${b.dataset.goto}`, view).scrollIntoView({ behavior: 'smooth', block: 'start' });
    });
  }
  $('#settings-save', view).addEventListener('click', async (e) => {
    const btn = e.currentTarget;
    btn.disabled = true;
    try {
      const r = await api('/api/settings', { method: 'POST', body: { settings: collectSettings(form, keys) } });
      if (r.login) {
        if (r.login.logged_in === true) toast('设置已保存，登录成功', 'ok');
        else toast('设置已保存，但 Cookie 未登录', 'err');
      } else toast('设置已保存', 'ok');
      refreshStatus();
    } catch (err) {
      toast(err.message, 'err', '保存失败');
    } finally {
      btn.disabled = false;
    }
  });
  $('#notify-switch', view).addEventListener('change', async (e) => {
    const box = e.target;
    const wanted = box.checked;
    const on = await setNotify(wanted);
    box.checked = on;
    if (on) toast('任务结束时会发送桌面通知', 'ok');
    else if (wanted) toast('浏览器未允许通知，可在浏览器的网站设置中开启', 'err');
  });
  $('#login-check', view).addEventListener('click', async () => {
    try {
      const r = await api('/api/login/check', { method: 'POST', body: {} });
      const login = r.login || {};
      $('#login-hint', view).textContent = login.logged_in === true ? `已登录：${login.name || login.user_id || ''}` : 'Cookie 无效或未登录';
      if (login.logged_in === true) toast('登录有效', 'ok');
      else toast('未登录', 'err');
      refreshStatus();
    } catch (err) {
      toast(err.message, 'err');
    }
  });
  $('#proxy-test', view).addEventListener('click', async () => {
    const box = $('#proxy-msg', view);
    box.hidden = false;
    box.className = 'msg-box info';
    box.textContent = '测试中…';
    try {
      const r = await api('/api/proxy/test', { method: 'POST', body: { proxy_url: $('[data-setting=proxy_url]', view).value.trim() } });
      box.className = 'msg-box ok';
      box.textContent = `代理可用（${r.elapsed_ms ?? '—'} ms）`;
    } catch (err) {
      box.className = 'msg-box error';
      box.textContent = `代理不可用：${err.message}`;
    }
  });
  $('#preset-add', view).addEventListener('click', () => {
    const current = rule.value.trim();
    if (!current) {
      toast('命名规则不能为空', 'err');
      return;
    }
    const listEl = $('#preset-list', view);
    const name = $('#preset-name', view).value.trim() || `预设 ${$$('.preset-row', listEl).length + 1}`;
    appendHtml(listEl, presetRow({ name, note: $('#preset-note', view).value.trim(), rule: current }));
    $('#preset-name', view).value = '';
    $('#preset-note', view).value = '';
    toast('已加入预设，点击“保存设置”后持久化', 'ok');
  });
  form.addEventListener('click', (e) => {
    const load = e.target.closest('[data-load]');
    if (load) {
      rule.value = load.closest('.preset-row').dataset.rule;
      rule.dispatchEvent(new Event('input', { bubbles: true }));
      toast('已加载到默认命名规则', 'ok', '记得点击“保存设置”');
      return;
    }
    const remove = e.target.closest('[data-remove]');
    if (remove) {
      remove.closest('.list-row').remove();
      return;
    }
    const add = e.target.closest('[data-add]');
    if (add) {
      const key = add.dataset.add;
      appendHtml($(`[data-list="${key}"]`, form), key === 'tag_aliases' ? aliasRow() : matchRow());
    }
  });
  const file = $('#import-file', view);
  for (const b of $$('[data-export]', view)) {
    b.addEventListener('click', async () => {
      try {
        const r = await api('/api/settings/export');
        saveFile('nimbrel-settings.json', JSON.stringify(r, null, 2));
      } catch (err) {
        toast(err.message, 'err');
      }
    });
  }
  for (const b of $$('[data-import]', view)) b.addEventListener('click', () => file.click());
  file.addEventListener('change', async () => {
    const f = file.files && file.files[0];
    file.value = '';
    if (!f) return;
    try {
      let body;
      try {
        body = JSON.parse(await f.text());
      } catch {
        throw new Error('文件不是有效的 JSON');
      }
      await api('/api/settings/import', { method: 'POST', body });
      toast('设置已导入', 'ok');
      await refreshStatus();
      go('#/settings');
    } catch (err) {
      toast(err.message, 'err', '导入失败');
    }
  });
  if (desktop) {
    $('#open-folder', view).addEventListener('click', async () => {
      try {
        await api('/api/desktop/open-folder', { method: 'POST', body: {} });
      } catch (err) {
        toast(err.message, 'err');
      }
    });
    $('#shutdown', view).addEventListener('click', async () => {
      if (!window.confirm('确定退出客户端？正在下载的任务会中断。')) return;
      try {
        await api('/api/desktop/shutdown', { method: 'POST', body: {} });
      } catch (err) {
        toast(err.message, 'err');
        return;
      }
      document.body.className = document.body.classList.contains('dark') ? 'dark' : '';
      const bye = document.createElement('div');
      bye.className = 'bye';
      bye.textContent = '客户端已退出，可以关闭此窗口。';
      document.body.replaceChildren(bye);
      setTimeout(() => window.close(), 800);
    });
  }
}
