// Every download the page starts becomes one POST /api/tasks: at once with the options of the
// settings, or through the dialog (a list of works, or every work of one author).
import { api } from './api.js?v=1.1.0';
import { bindNamingEditors, bindNamingPresetSelect, DEFAULT_RULE, namingEditorHTML, namingPresetSelectHTML, pathLines } from './editors/naming.js?v=1.1.0';
import { collectFilters, filtersHTML } from './editors/filters.js?v=1.1.0';
import { html } from './format.js?v=1.1.0';
import { state } from './state.js?v=1.1.0';
import { loadDownloaded, loadVars, refreshStatus } from './status.js?v=1.1.0';
import { $, icon, modal, setHtml, toast } from './ui.js?v=1.1.0';

export function defaultTaskOptions(extra = {}) {
  const s = state.publicSettings || {};
  const threads = Number(s.threads);
  return {
    subdir: '',
    naming_rule: s.name_rule || DEFAULT_RULE,
    ugoira_format: s.ugoira_format || 'webm',
    novel_format: s.novel_format || 'txt',
    threads: Number.isFinite(threads) && s.threads !== '' && s.threads !== null && s.threads !== undefined ? threads : 3,
    skip_downloaded: s.skip_downloaded !== false,
    overwrite: Boolean(s.overwrite),
    save_metadata: Boolean(s.save_metadata),
    save_description: Boolean(s.save_description),
    save_cover: Boolean(s.save_cover),
    ...extra,
  };
}

export const quickOn = () => !state.publicSettings || state.publicSettings.quick_download !== false;

export async function quickDownload(works, name, extra = {}) {
  if (!works || !works.length) return null;
  const reply = await api('/api/tasks', {
    method: 'POST',
    body: { name: name || `下载 ${works.length} 个作品`, works, options: defaultTaskOptions(extra) },
  });
  toast(`已开始下载 ${reply.count ?? works.length} 个作品，可在下载队列查看进度`, 'ok', '已加入下载队列');
  refreshStatus();
  return reply;
}

export async function quickOrFail(works, name) {
  try {
    return await quickDownload(works, name);
  } catch (err) {
    toast(err.message, 'err', '创建任务失败');
    return null;
  }
}

export function downloadSelection(withDialog) {
  const works = Array.from(state.selection.values());
  const n = works.length;
  if (!n) return;
  const name = `批量下载 ${n} 个作品`;
  if (!withDialog && quickOn()) {
    quickOrFail(works, name);
    return;
  }
  openDownload({ works, title: '下载选中作品', subtitle: `已选 ${n} 个作品`, name });
}

const THREADS = [1, 2, 3, 4, 5, 6, 8];
const UGOIRA = ['webm', 'mp4', 'gif', 'zip'];
const NOVEL = ['txt', 'epub', 'both'];

function selectHTML(id, values, current) {
  const cur = values.map(String).includes(String(current)) ? String(current) : String(values[0]);
  return html`<select id="${id}">${values.map((v) => html`<option value="${v}"${String(v) === cur ? ' selected' : ''}>${v}</option>`)}</select>`;
}

function checkHTML(id, label, on) {
  return html`<label class="check"><input type="checkbox" id="${id}"${on ? ' checked' : ''}><span>${label}</span></label>`;
}

export async function openDownload({ works = [], uid = '', title = '', subtitle = '', name = '', filters = null } = {}) {
  await loadVars();
  const listMode = works.length > 0;
  if (!listMode && !uid) return null;
  const s = state.publicSettings || {};
  const countText = listMode ? `共 ${works.length} 个作品` : `作者 UID ${uid}`;
  const presets = namingPresetSelectHTML('dl-preset');
  const body = html`<div class="dl-banner">${icon('download')}<div><b>${subtitle || countText}</b>
    <div class="muted">${listMode ? '按选中作品创建任务' : '将拉取该作者的作品并按筛选条件下载'}</div></div></div>
  <div class="form-grid four">
    <div class="field"><label class="field-label" for="dl-subdir">保存子目录（留空 = 根目录）</label><input type="text" id="dl-subdir" placeholder="例如：插画/2024"></div>
    <div class="field"><label class="field-label" for="dl-threads">并发线程</label>${selectHTML('dl-threads', THREADS, s.threads ?? 3)}</div>
    <div class="field"><label class="field-label" for="dl-ugoira">动图格式</label>${selectHTML('dl-ugoira', UGOIRA, s.ugoira_format || 'webm')}</div>
    <div class="field"><label class="field-label" for="dl-novel">小说格式</label>${selectHTML('dl-novel', NOVEL, s.novel_format || 'txt')}</div>
  </div>
  ${presets ? html`<div class="field"><label class="field-label" for="dl-preset">从预设加载命名规则</label>${presets}</div>` : ''}
  <div class="field"><label class="field-label" for="dl-rule">文件命名规则</label>${namingEditorHTML('dl-rule', s.name_rule || DEFAULT_RULE)}</div>
  <div class="checks wrap">
    ${checkHTML('dl-zip', '下载后打包 zip', false)}
    ${checkHTML('dl-skip', '跳过已下载作品', s.skip_downloaded === true)}
    ${checkHTML('dl-overwrite', '覆盖已有文件', Boolean(s.overwrite))}
    ${checkHTML('dl-meta', '保存 JSON 元数据', Boolean(s.save_metadata))}
    ${checkHTML('dl-desc', '保存简介', Boolean(s.save_description))}
    ${checkHTML('dl-cover', '保存封面', Boolean(s.save_cover))}
  </div>
  ${listMode ? '' : filtersHTML({ types: ['illust', 'manga', 'ugoira', 'novel'], ...(filters || {}) }, 'dlf', false)}
  <div class="field"><label class="field-label">命名与路径预览</label><div class="naming-preview mono" id="dl-preview"><div class="pv-line">创建后由服务端按作品生成</div></div></div>`;
  const footer = html`<span class="muted foot-count">${countText}</span>
    <button class="btn ghost" type="button" data-close>取消</button>
    <button class="btn primary" type="button" id="dl-start">${icon('download')}开始下载</button>`;
  const dlg = modal(title || '下载', body, footer, 'wide');
  const root = dlg.el;
  bindNamingEditors(root);
  const rule = $('#dl-rule', root);
  bindNamingPresetSelect($('#dl-preset', root), rule);
  const preview = $('#dl-preview', root);
  let timer = null;
  let seq = 0;
  const refreshPreview = async () => {
    const text = rule.value.trim();
    if (!text) return;
    const mine = ++seq;
    try {
      const r = await api('/api/naming/preview', {
        method: 'POST',
        body: { rule: text, count: 3, work_id: listMode ? String(works[0].id) : '' },
      });
      if (mine === seq) setHtml(preview, html`${pathLines(r.items || [])}`);
    } catch (err) {
      if (mine === seq) setHtml(preview, html`<div class="pv-line bad">${err.message}</div>`);
    }
  };
  // Typing and a chip or preset (which signal a change) both schedule the path preview.
  const schedule = () => {
    clearTimeout(timer);
    timer = setTimeout(refreshPreview, 400);
  };
  rule.addEventListener('input', schedule);
  rule.addEventListener('change', schedule);
  const start = $('#dl-start', root);
  start.addEventListener('click', async () => {
    start.disabled = true;
    const threads = Number($('#dl-threads', root).value);
    const options = {
      subdir: $('#dl-subdir', root).value.trim(),
      naming_rule: rule.value.trim(),
      ugoira_format: $('#dl-ugoira', root).value,
      novel_format: $('#dl-novel', root).value,
      threads: Number.isFinite(threads) && threads > 0 ? threads : 3,
      make_zip: $('#dl-zip', root).checked,
      skip_downloaded: $('#dl-skip', root).checked,
      overwrite: $('#dl-overwrite', root).checked,
      save_metadata: $('#dl-meta', root).checked,
      save_description: $('#dl-desc', root).checked,
      save_cover: $('#dl-cover', root).checked,
    };
    if (!listMode) options.filters = collectFilters($('.modal-body', root));
    const reqBody = listMode
      ? { name: name || `下载 ${works.length} 个作品`, works, options }
      : { name: name || `追更批量 ${uid}`, uid: String(uid), kinds: ['illust', 'manga', 'ugoira', 'novel'], options };
    try {
      const r = await api('/api/tasks', { method: 'POST', body: reqBody });
      dlg.close();
      toast(`已创建任务，共 ${r.count} 个作品`, 'ok', '任务已加入队列');
      refreshStatus();
      setTimeout(loadDownloaded, 2500);
    } catch (err) {
      toast(err.message, 'err', '创建任务失败');
      start.disabled = false;
    }
  });
  return dlg;
}
