// "导入已有文件": an existing download folder brought into the history. A dry run first shows what
// the server found (with examples to judge by); the import itself runs only on confirmation. Both
// are one background job on the server, polled here until it ends.
import { api } from '../api.js';
import { DEFAULT_RULE } from '../editors/naming.js';
import { fmtNum, html } from '../format.js';
import { state } from '../state.js';
import { loadDownloaded } from '../status.js';
import { $, icon, modal, setHtml, toast } from '../ui.js';

const POLL_MS = 400;

function examplesHTML(title, items, describe) {
  if (!items || !items.length) return '';
  return html`<div class="imp-examples"><div class="field-label">${title}</div>
    <ul class="mono small">${items.map((item) => html`<li>${describe(item)}</li>`)}</ul></div>`;
}

const workLine = (w) => {
  const more = Number(w.file_count) > w.files.length ? ` 等 ${fmtNum(w.file_count)} 个文件` : '';
  return `${w.work_id} ← ${w.files.join('，')}${more}`;
};

function countsHTML(job) {
  const fresh = job.dry_run ? job.works - job.known : job.added;
  const cells = [
    ['扫描文件', job.files],
    ['识别出的作品', job.works],
    ['已在历史中', job.known],
    [job.dry_run ? '将新增' : '已新增', fresh],
    ['无法识别的文件', job.unrecognised],
  ];
  return html`<dl class="imp-counts">${cells.map(([label, n]) => html`<div><dt>${label}</dt><dd>${fmtNum(n)}</dd></div>`)}</dl>`;
}

function resultHTML(job) {
  if (job.status === 'running') {
    return html`<div class="imp-progress" role="status"><div class="spinner small"></div>
      <span>${job.dry_run ? '正在预览' : '正在导入'}：已扫描 ${fmtNum(job.files)} 个文件，识别 ${fmtNum(job.works)} 个作品…</span></div>${countsHTML(job)}`;
  }
  const status = { done: job.dry_run ? '预览完成，尚未写入历史' : '导入完成', cancelled: '已停止', failed: `失败：${job.error}` }[job.status] || job.status;
  const ex = job.examples || {};
  return html`<p class="imp-status ${job.status === 'failed' ? 'danger-text' : ''}">${status}</p>
    ${countsHTML(job)}
    ${job.rule_usable ? '' : html`<p class="hint">命名规则中没有作品 ID 变量，只按 pixiv 原始文件名识别。</p>`}
    ${examplesHTML(job.dry_run ? '将新增（示例）' : '已新增（示例）', ex.works, workLine)}
    ${examplesHTML('已在历史中（示例）', ex.known, workLine)}
    ${examplesHTML('无法识别（示例）', ex.unrecognised, (p) => p)}`;
}

export async function openImport(onImported) {
  const settings = state.publicSettings || {};
  const body = html`<p class="hint">选择下载目录之内的文件夹。按 pixiv 原始文件名（如 12345_p0.jpg、12345_ugoira1920x1080.zip）和下面的命名规则识别作品，识别出的作品记入下载历史，以后不会再下载。先预览，确认后才写入。</p>
  <div class="form-grid two">
    <div class="field"><label class="field-label" for="imp-folder">文件夹（相对下载目录，留空 = 整个下载目录）</label><input type="text" id="imp-folder" placeholder="例如：pixiv 或 旧备份/插画" spellcheck="false"></div>
    <div class="field"><label class="field-label" for="imp-rule">识别用的命名规则</label><input type="text" id="imp-rule" class="mono" spellcheck="false" value="${settings.name_rule || DEFAULT_RULE}"></div>
  </div>
  <div id="imp-result" class="imp-result" aria-live="polite"><p class="muted">预览只读取文件名，不会改动任何文件或历史记录。</p></div>`;
  const footer = html`<button class="btn ghost" type="button" data-close>关闭</button>
    <button class="btn" type="button" id="imp-stop" hidden>${icon('close')}停止</button>
    <button class="btn" type="button" id="imp-dry">${icon('search')}预览</button>
    <button class="btn primary" type="button" id="imp-confirm" disabled>${icon('check')}确认导入</button>`;
  const dlg = modal('导入已有文件', body, footer, 'wide');
  const root = dlg.el;
  const result = $('#imp-result', root);
  const folder = $('#imp-folder', root);
  const rule = $('#imp-rule', root);
  const dry = $('#imp-dry', root);
  const confirm = $('#imp-confirm', root);
  const stop = $('#imp-stop', root);
  let previewed = null; // the folder and rule of the last finished dry run
  let imported = false;
  // The history list is drawn again when the dialog closes (drawing it now would close the dialog
  // before its result is read).
  root.addEventListener('click', (e) => {
    if (imported && onImported && e.target.closest('[data-close]')) setTimeout(onImported);
  });

  const request = () => ({ folder: folder.value.trim(), naming_rule: rule.value.trim() });
  const sameAsPreview = () => previewed && previewed.folder === request().folder && previewed.naming_rule === request().naming_rule;
  const setRunning = (running) => {
    stop.hidden = !running;
    result.setAttribute('aria-busy', String(running)); // read out once the job has ended
    dry.disabled = running;
    confirm.disabled = running || !sameAsPreview() || !previewed.fresh;
  };
  // An edit after the preview makes it stale: confirming needs a preview of what will be imported.
  for (const input of [folder, rule]) input.addEventListener('input', () => setRunning(!stop.hidden));

  async function follow(job) {
    setRunning(true);
    while (job && job.status === 'running') {
      setHtml(result, resultHTML(job));
      await new Promise((resolve) => setTimeout(resolve, POLL_MS));
      if (!document.contains(root)) return null;
      job = (await api('/api/history/import')).job;
    }
    setHtml(result, resultHTML(job));
    return job;
  }

  async function run(dryRun) {
    const asked = request();
    try {
      const started = (await api('/api/history/import', { method: 'POST', body: { ...asked, dry_run: dryRun } })).job;
      const job = await follow(started);
      if (!job) return;
      if (dryRun) {
        previewed = job.status === 'done' ? { ...asked, fresh: job.works - job.known > 0 } : null;
      } else if (job.status !== 'running') {
        previewed = null;
        loadDownloaded();
        if (job.status === 'done') toast(`已新增 ${fmtNum(job.added)} 条历史记录`, 'ok', '导入完成');
        imported = true;
      }
    } catch (err) {
      toast(err.message, 'err', dryRun ? '预览失败' : '导入失败');
    }
    if (document.contains(root)) setRunning(false);
  }

  dry.addEventListener('click', () => run(true));
  confirm.addEventListener('click', () => run(false));
  stop.addEventListener('click', async () => {
    try {
      await api('/api/history/import/cancel', { method: 'POST', body: {} });
    } catch (err) {
      toast(err.message, 'err');
    }
  });
  // A job started earlier (another window, or before this dialog was closed) is shown, not lost.
  try {
    const current = (await api('/api/history/import')).job;
    if (current && current.status === 'running') {
      follow(current)
        .catch((err) => toast(err.message, 'err'))
        .then(() => document.contains(root) && setRunning(false));
    }
  } catch {
    // the dialog works without it
  }
  return dlg;
}
