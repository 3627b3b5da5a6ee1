// Every download the page starts becomes one POST /api/tasks, and every one starts here:
// `download` sends at once with the settings' options (quick download) or opens the dialog (a
// list of works, or every work of one author). One set of defaults, `taskDefaults`, fills both.
import { api } from './api.js';
import { bindNamingEditors, bindNamingPresetSelect, DEFAULT_RULE, namingEditorHTML, namingPresetSelectHTML } from './editors/naming.js';
import { collectFilters, filtersHTML } from './editors/filters.js';
import { html } from './format.js';
import { state } from './state.js';
import { loadDownloaded, loadVars, refreshStatus } from './status.js';
import { $, icon, modal, toast } from './ui.js';

const ALL_KINDS = ['illust', 'manga', 'ugoira', 'novel'];

// The task options a download takes from the settings, the dialog's initial choices
// included. Booleans the server always sends; a missing one reads as the key table's default.
function taskDefaults(settings = state.publicSettings || {}) {
  const threads = Number(settings.threads);
  return {
    subdir: '',
    naming_rule: settings.name_rule || DEFAULT_RULE,
    ugoira_format: settings.ugoira_format || 'webm',
    novel_format: settings.novel_format || 'txt',
    threads: settings.threads !== null && settings.threads !== '' && Number.isFinite(threads) ? threads : 3,
    skip_downloaded: settings.skip_downloaded !== false,
    overwrite: settings.overwrite === true,
    save_metadata: settings.save_metadata === true,
    save_description: settings.save_description === true,
    save_cover: settings.save_cover === true,
    write_xmp: settings.write_xmp === true,
  };
}

const quickAllowed = () => (state.publicSettings || {}).quick_download !== false;

async function createTask(body) {
  return api('/api/tasks', { method: 'POST', body });
}

// Quick download: the settings' options at once. Passes a failure to the caller.
async function quickDownload(works, name) {
  if (!works || !works.length) return null;
  const reply = await createTask({ name: name || `下载 ${works.length} 个作品`, works, options: taskDefaults() });
  toast(`已开始下载 ${reply.count ?? works.length} 个作品，可在下载队列查看进度`, 'ok', '已加入下载队列');
  refreshStatus();
  return reply;
}

/**
 * The one way to start a download.
 *  works     the works (list mode), or none with `uid` (author mode, always the dialog)
 *  name      the task's name; quickName the name of a quick download when it differs
 *  dialog    true: always the dialog; false: quick when the settings allow, else the dialog
 *  title, subtitle, filters: the dialog's
 * Resolves when the task is created or the dialog is open; a quick download's failure is shown.
 */
export async function download({ works = [], uid = '', name = '', quickName = '', dialog = false, title = '', subtitle = '', filters = null }) {
  if (!works.length && !uid) return null;
  if (!dialog && works.length && quickAllowed()) {
    try {
      return await quickDownload(works, quickName || name);
    } catch (err) {
      toast(err.message, 'err', '创建任务失败');
      return null;
    }
  }
  return openDialog({ works, uid, title, subtitle, name, filters });
}

// The selection bar: "下载选中" (quick) and "下载设置" (the dialog).
export function downloadSelection(withDialog) {
  const works = Array.from(state.selection.values());
  const n = works.length;
  if (!n) return null;
  return download({ works, dialog: withDialog, name: `批量下载 ${n} 个作品`, title: '下载选中作品', subtitle: `已选 ${n} 个作品` });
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

async function openDialog({ works, uid, title, subtitle, name, filters }) {
  await loadVars();
  const listMode = works.length > 0;
  const d = taskDefaults();
  const countText = listMode ? `共 ${works.length} 个作品` : `作者 UID ${uid}`;
  const presets = namingPresetSelectHTML('dl-preset');
  // One preview: the naming editor's, of the first work in list mode (the server's sample work in
  // author mode, whose works are not known yet).
  const editor = namingEditorHTML('dl-rule', d.naming_rule, { workId: listMode ? String(works[0].id) : '' });
  const body = html`<div class="dl-banner">${icon('download')}<div><b>${subtitle || countText}</b>
    <div class="muted">${listMode ? '按选中作品创建任务' : '将拉取该作者的作品并按筛选条件下载'}</div></div></div>
  <div class="form-grid four">
    <div class="field"><label class="field-label" for="dl-subdir">保存子目录（留空 = 根目录）</label><input type="text" id="dl-subdir" placeholder="例如：插画/2024"></div>
    <div class="field"><label class="field-label" for="dl-threads">并发线程</label>${selectHTML('dl-threads', THREADS, d.threads)}</div>
    <div class="field"><label class="field-label" for="dl-ugoira">动图格式</label>${selectHTML('dl-ugoira', UGOIRA, d.ugoira_format)}</div>
    <div class="field"><label class="field-label" for="dl-novel">小说格式</label>${selectHTML('dl-novel', NOVEL, d.novel_format)}</div>
  </div>
  ${presets ? html`<div class="field"><label class="field-label" for="dl-preset">从预设加载命名规则</label>${presets}</div>` : ''}
  <div class="field"><label class="field-label" for="dl-rule">文件命名规则</label>${editor}</div>
  <div class="checks wrap">
    ${checkHTML('dl-zip', '下载后打包 zip', false)}
    ${checkHTML('dl-skip', '跳过已下载作品', d.skip_downloaded)}
    ${checkHTML('dl-overwrite', '覆盖已有文件', d.overwrite)}
    ${checkHTML('dl-meta', '保存 JSON 元数据', d.save_metadata)}
    ${checkHTML('dl-desc', '保存简介', d.save_description)}
    ${checkHTML('dl-cover', '保存封面', d.save_cover)}
    ${checkHTML('dl-xmp', '写入图片元数据', d.write_xmp)}
  </div>
  ${listMode ? '' : filtersHTML({ types: ALL_KINDS, ...(filters || {}) }, 'dlf', false)}`;
  const footer = html`<span class="muted foot-count">${countText}</span>
    <button class="btn ghost" type="button" data-close>取消</button>
    <button class="btn primary" type="button" id="dl-start">${icon('download')}开始下载</button>`;
  const dlg = modal(title || '下载', body, footer, 'wide');
  const root = dlg.el;
  bindNamingEditors(root);
  const rule = $('#dl-rule', root);
  bindNamingPresetSelect($('#dl-preset', root), rule);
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
      write_xmp: $('#dl-xmp', root).checked,
    };
    if (!listMode) options.filters = collectFilters($('.modal-body', root));
    const reqBody = listMode
      ? { name: name || `下载 ${works.length} 个作品`, works, options }
      : { name: name || `追更批量 ${uid}`, uid: String(uid), kinds: ALL_KINDS, options };
    try {
      const r = await createTask(reqBody);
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
