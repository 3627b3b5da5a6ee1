// Every download the page starts becomes one POST /api/tasks, and every one starts here:
// `download` sends at once with the settings' options (quick download) or opens the dialog (a
// list of works, or every work of one author). One set of defaults, `taskDefaults`, fills both.
import { api } from './api.js';
import { bindNamingEditors, bindNamingPresetSelect, DEFAULT_RULE, namingEditorHTML, namingPresetSelectHTML } from './editors/naming.js';
import { bindCbzSwitches, CBZ_LABEL, CBZ_ONLY_LABEL, CBZ_TITLE } from './editors/cbz.js';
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
    redownload_updated: settings.redownload_updated === true,
    make_cbz: settings.make_cbz === true,
    cbz_only: settings.cbz_only === true,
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
 *  links     true: the dialog with a box for pasted links and ids, one per line (links mode)
 *  name      the task's name; quickName the name of a quick download when it differs
 *  dialog    true: always the dialog; false: quick when the settings allow, else the dialog
 *  title, subtitle, filters: the dialog's
 * Resolves when the task is created or the dialog is open; a quick download's failure is shown.
 */
export async function download({ works = [], uid = '', links = false, name = '', quickName = '', dialog = false, title = '', subtitle = '', filters = null }) {
  if (links) return openDialog({ works: [], uid: '', links, title: title || '粘贴链接下载', subtitle, name, filters });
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

function checkHTML(id, label, on, title = '') {
  return html`<label class="check"${title ? html` title="${title}"` : ''}><input type="checkbox" id="${id}"${on ? ' checked' : ''}><span>${label}</span></label>`;
}

// What the links box reports back: lines it could not read and lines whose lookup failed.
function linkNotes(report) {
  const lines = (list) => list.map((l) => l.line).join('、');
  const notes = [];
  if (report && report.junk && report.junk.length) notes.push(`第 ${lines(report.junk)} 行无法识别`);
  if (report && report.failed && report.failed.length) notes.push(`第 ${lines(report.failed)} 行获取失败`);
  return notes.join('；');
}

async function openDialog({ works, uid, links = false, title, subtitle, name, filters }) {
  await loadVars();
  const listMode = works.length > 0;
  const d = taskDefaults();
  const countText = listMode ? `共 ${works.length} 个作品` : links ? '每行一个链接或 ID' : `作者 UID ${uid}`;
  const banner = listMode ? '按选中作品创建任务' : links ? '作品链接、作者链接和作品 ID 可以混在一起，合并为一个任务' : '将拉取该作者的作品并按筛选条件下载';
  const presets = namingPresetSelectHTML('dl-preset');
  // One preview: the naming editor's, of the first work in list mode (the server's sample work in
  // author mode, whose works are not known yet).
  const editor = namingEditorHTML('dl-rule', d.naming_rule, { workId: listMode ? String(works[0].id) : '' });
  const body = html`<div class="dl-banner">${icon('download')}<div><b>${subtitle || (links ? '一次下载多个作品或作者' : countText)}</b>
    <div class="muted">${banner}</div></div></div>
  ${links ? html`<div class="field"><label class="field-label" for="dl-links">作品 / 作者链接或 ID（每行一个）</label><textarea id="dl-links" class="dl-links" spellcheck="false" placeholder="https://www.pixiv.net/artworks/12345678&#10;https://www.pixiv.net/users/1234567&#10;87654321"></textarea></div>` : ''}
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
    ${checkHTML('dl-cbz', CBZ_LABEL, d.make_cbz, CBZ_TITLE)}
    ${checkHTML('dl-cbz-only', CBZ_ONLY_LABEL, d.cbz_only)}
    ${checkHTML('dl-skip', '跳过已下载作品', d.skip_downloaded)}
    ${checkHTML('dl-overwrite', '覆盖已有文件', d.overwrite)}
    ${checkHTML('dl-meta', '保存 JSON 元数据', d.save_metadata)}
    ${checkHTML('dl-desc', '保存简介', d.save_description)}
    ${checkHTML('dl-cover', '保存封面', d.save_cover)}
    ${checkHTML('dl-xmp', '写入图片元数据', d.write_xmp)}
    ${listMode || links ? '' : checkHTML('dl-updated', '重新下载已更新作品', d.redownload_updated)}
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
  bindCbzSwitches($('#dl-cbz', root), $('#dl-cbz-only', root));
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
      make_cbz: $('#dl-cbz', root).checked,
      cbz_only: $('#dl-cbz-only', root).checked,
    };
    if (!listMode) {
      options.filters = collectFilters($('.modal-body', root));
      // Pasted links carry no author listing to compare with: the server takes the option from
      // author downloads only.
      if (!links) options.redownload_updated = $('#dl-updated', root).checked;
    }
    let reqBody;
    if (listMode) reqBody = { name: name || `下载 ${works.length} 个作品`, works, options };
    else if (links) reqBody = { name, links: $('#dl-links', root).value, options };
    else reqBody = { name: name || `追更批量 ${uid}`, uid: String(uid), kinds: ALL_KINDS, options };
    try {
      const r = await createTask(reqBody);
      dlg.close();
      toast(`已创建任务，共 ${r.count} 个作品`, 'ok', '任务已加入队列');
      const notes = linkNotes(r.links);
      if (notes) toast(notes, 'warn', '部分行未加入');
      refreshStatus();
      setTimeout(loadDownloaded, 2500);
    } catch (err) {
      toast(err.message, 'err', '创建任务失败');
      start.disabled = false;
    }
  });
  return dlg;
}
