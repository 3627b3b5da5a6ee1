// The download history: what has been downloaded, searchable and page by page; deleting an entry
// forgets the download (the files stay) so the work can be fetched again.
import { api } from '../api.js';
import { fileUrl, fmtBytes, fmtNum, fmtTime, html, TYPE_NAMES } from '../format.js';
import { go, navigate } from '../router.js';
import { loadDownloaded } from '../status.js';
import { emptyBox, icon, setHtml, toast, $ } from '../ui.js';
import { head, withParams } from './common.js';
import { openImport } from './history-import.js';

const PAGE = 100;

function filesOf(entry) {
  return Array.isArray(entry.files) ? entry.files.filter((f) => typeof f === 'string' && f) : [];
}

function row(e, i) {
  const files = filesOf(e);
  const first = files[0] || '';
  const kind = TYPE_NAMES[e.kind] ?? TYPE_NAMES[Number(e.kind)] ?? '作品';
  return html`<tr data-row="${i}">
  <td>${first ? html`<img class="hist-thumb" src="${fileUrl(first)}" alt="" loading="lazy" data-hide-on-error>` : html`<div class="hist-thumb ph-file" aria-hidden="true">📄</div>`}</td>
  <td><b class="hist-title">${e.title || e.work_id || ''}</b><div class="muted small">${e.work_id || ''} · ${kind}</div></td>
  <td class="hist-files" title="${files.join('\n')}"><div class="mono ellipsis">${first}</div>${files.length > 1 ? html`<div class="muted small">+${files.length - 1} 个文件</div>` : ''}</td>
  <td class="nowrap">${fmtBytes(e.size)}</td>
  <td class="nowrap">${fmtTime(e.downloaded_at)}</td>
  <td class="nowrap actions">${first ? html`<a class="btn small" href="${fileUrl(first)}" target="_blank" rel="noopener noreferrer">打开</a>` : ''}<button class="icon-btn danger-text" type="button" data-del="${i}" title="删除" aria-label="删除">${icon('trash')}</button></td>
</tr>`;
}

export async function renderHistory(ctx) {
  const q = ctx.params.get('q') || '';
  const page = Math.max(1, parseInt(ctx.params.get('page'), 10) || 1);
  const params = { limit: PAGE, offset: (page - 1) * PAGE };
  if (q) params.q = q;
  const r = await ctx.wait(ctx.api(`/api/history?${new URLSearchParams(params)}`));
  const items = r.items || [];
  const total = Number(r.total) || 0;
  setHtml(
    ctx.view,
    html`${head('下载历史', `共 ${fmtNum(total)} 条记录，用于跳过重复下载`, html`<button class="btn" type="button" id="hist-import">${icon('folder')}导入已有文件</button><button class="btn danger" type="button" id="hist-clear">${icon('trash')}清空历史</button>`)}
<form class="inline-form" id="hist-form">
  <input type="text" name="q" value="${q}" placeholder="搜索作品标题 / ID" class="grow" aria-label="搜索历史">
  <button class="btn" type="submit">${icon('search')}搜索</button>
</form>
${items.length
    ? html`<div class="panel table-wrap"><table class="hist-table"><thead><tr><th>预览</th><th>作品</th><th>文件</th><th>大小</th><th>时间</th><th><span class="sr-only">操作</span></th></tr></thead>
<tbody>${items.map(row)}</tbody></table></div>
${total > page * PAGE ? html`<div class="more"><a class="btn" href="#${withParams('/history', { q, page: page + 1 })}">下一页</a></div>` : ''}`
    : emptyBox('没有下载历史', '下载过的作品会记录在这里。')}`,
  );
  const view = ctx.view;
  $('#hist-form', view).addEventListener('submit', (e) => {
    e.preventDefault();
    const text = e.target.q.value.trim();
    navigate(text ? `#/history?q=${encodeURIComponent(text)}` : '#/history');
  });
  // Listeners go on the table, not on the view area, which outlives this view.
  const table = $('.hist-table', view);
  table?.addEventListener('click', async (e) => {
    const b = e.target.closest('[data-del]');
    if (!b) return;
    const entry = items[Number(b.dataset.del)];
    if (!entry || !window.confirm('删除这条历史记录？')) return;
    try {
      await api('/api/history', { method: 'DELETE', body: { confirm: true, work_id: entry.work_id, rel_dir: entry.rel_dir || '' } });
      toast('已删除', 'ok');
      loadDownloaded();
      go(window.location.hash);
    } catch (err) {
      toast(err.message, 'err');
    }
  });
  $('#hist-import', view).addEventListener('click', () => openImport(() => go('#/history')));
  $('#hist-clear', view).addEventListener('click', async () => {
    if (!window.confirm('清空全部下载历史？不会删除已下载文件，但之后可能重复下载。')) return;
    try {
      const r2 = await api('/api/history', { method: 'DELETE', body: { confirm: true } });
      toast(`已清空 ${Number(r2.deleted) || 0} 条历史`, 'ok');
      loadDownloaded();
      go('#/history');
    } catch (err) {
      toast(err.message, 'err');
    }
  });
}
