// Follow subscriptions: authors checked on a timer, each with its own folder, naming rule and
// filters, edited in a dialog.
import { api } from '../api.js';
import { bindCbzSwitches, CBZ_LABEL, CBZ_ONLY_LABEL, CBZ_TITLE } from '../editors/cbz.js';
import { collectFilters, filtersHTML } from '../editors/filters.js';
import { bindNamingEditors, bindNamingPresetSelect, DEFAULT_RULE, namingEditorHTML, namingPresetSelectHTML } from '../editors/naming.js';
import { fmtTime, html } from '../format.js';
import { TYPE_OPTIONS } from '../editors/filter-fields.js';
import { go } from '../router.js';
import { state } from '../state.js';
import { loadVars } from '../status.js';
import { emptyBox, icon, modal, setHtml, toast, $, $$ } from '../ui.js';
import { head } from './common.js';

const TYPE_LABELS = Object.fromEntries(TYPE_OPTIONS);

function filterSummary(f) {
  const filters = f && typeof f === 'object' ? f : {};
  const types = Array.isArray(filters.types) && filters.types.length ? filters.types.map((t) => TYPE_LABELS[t] || t).join('、') : '默认';
  let out = types;
  if (filters.r18 && filters.r18 !== 'all') out += ` · R18:${filters.r18}`;
  if (filters.ai && filters.ai !== 'all') out += ` · AI:${filters.ai}`;
  return out;
}

const switchHTML = (id, on, label) =>
  html`<label class="switch"><input type="checkbox"${id ? html` id="${id}"` : ''} role="switch"${on ? ' checked' : ''}${label ? html` aria-label="${label}"` : ''}><span class="slider"></span></label>`;

function card(s) {
  const name = s.name || s.uid || '';
  const last = [s.last_check ? fmtTime(s.last_check) : '尚未检查'];
  if (s.last_status) last.push(`· ${s.last_status}`);
  if (s.last_error) last.push(`· ${s.last_error}`);
  const newCount = Number(s.new_count) || 0;
  return html`<article class="panel sub-card${s.enabled ? '' : ' disabled'}" data-sub="${s.id}">
  <div class="sub-head">
    <span class="sub-avatar" aria-hidden="true">${Array.from(name)[0] || '?'}</span>
    <div class="grow"><b>${name}</b><div class="muted small">UID ${s.uid} · 每 ${s.interval_minutes} 分钟</div></div>
    ${switchHTML('', Boolean(s.enabled), '启用')}
  </div>
  <div class="kvs">
    <div class="kv"><span class="k">保存路径</span><span class="v mono">${s.path || '/（根目录）'}</span></div>
    <div class="kv"><span class="k">命名规则</span><span class="v mono">${s.naming_rule || ''}</span></div>
    <div class="kv"><span class="k">筛选</span><span class="v">${filterSummary(s.filters)}</span></div>
    <div class="kv"><span class="k">最近检查</span><span class="v">${last.join(' ')}</span></div>
  </div>
  <div class="sub-foot">
    <span class="muted small grow">${s.enabled ? `下次 ${fmtTime(s.next_check)}` : '已暂停'}${newCount ? ` · 新增 ${newCount}` : ''}</span>
    <button class="btn small" type="button" data-act="check">${icon('refresh')}立即检查</button>
    <button class="btn small" type="button" data-act="edit">编辑</button>
    <button class="btn small danger" type="button" data-act="delete" title="删除" aria-label="删除">${icon('trash')}</button>
  </div>
</article>`;
}

const pick = (values, cur) => (values.includes(cur) ? cur : values[0]);
const options = (values, cur) => html`${values.map((v) => html`<option value="${v}"${v === pick(values, cur) ? ' selected' : ''}>${v}</option>`)}`;

async function openSubForm(sub) {
  await loadVars();
  const s = state.publicSettings || {};
  const cur = sub || { interval_minutes: 60, path: '', naming_rule: s.name_rule || DEFAULT_RULE, filters: {}, options: {}, enabled: true };
  const opts = cur.options || {};
  // A new subscription starts from the settings' choice; a stored one keeps its own.
  const cbzOn = (sub ? opts.make_cbz : s.make_cbz) === true;
  const cbzOnly = (sub ? opts.cbz_only : s.cbz_only) === true;
  const filters = { ...(s.default_filters || {}), ...(cur.filters || {}) };
  const presets = namingPresetSelectHTML('sub-preset');
  const body = html`<div class="form-grid sub-grid">
    <div class="field"><label class="field-label" for="sub-uid">作者 UID *</label><input type="text" id="sub-uid" value="${cur.uid || ''}" placeholder="例如：11" inputmode="numeric"></div>
    <div class="field"><label class="field-label" for="sub-name">显示名称</label><input type="text" id="sub-name" value="${cur.name || ''}" placeholder="留空使用作者名"></div>
    <div class="field"><label class="field-label" for="sub-interval">检查间隔（分钟）</label><input type="number" id="sub-interval" min="5" max="10080" value="${cur.interval_minutes ?? 60}"></div>
    <div class="field"><span class="field-label">启用</span>${switchHTML('sub-enabled', cur.enabled !== false, '启用')}</div>
  </div>
  <div class="field"><label class="field-label" for="sub-path">保存子目录（留空 = 下载根目录）</label><input type="text" id="sub-path" value="${cur.path || ''}" placeholder="例如：追更/画师名"></div>
  ${presets ? html`<div class="field"><label class="field-label" for="sub-preset">从预设加载命名规则</label>${presets}</div>` : ''}
  <div class="field"><label class="field-label" for="sub-rule">文件命名规则（每个订阅独立）</label>${namingEditorHTML('sub-rule', cur.naming_rule || '')}</div>
  <div class="form-grid four">
    <div class="field"><label class="field-label" for="sub-ugoira">动图格式</label><select id="sub-ugoira">${options(['webm', 'mp4', 'gif', 'zip'], opts.ugoira_format)}</select></div>
    <div class="field"><label class="field-label" for="sub-novel">小说格式</label><select id="sub-novel">${options(['txt', 'epub', 'both'], opts.novel_format)}</select></div>
    <div class="field"><span class="field-label">下载后打包 zip</span>${switchHTML('sub-zip', Boolean(opts.make_zip), '下载后打包 zip')}</div>
    <div class="field"><span class="field-label">重新下载已更新作品</span>${switchHTML('sub-updated', Boolean(opts.redownload_updated ?? s.redownload_updated), '重新下载已更新作品')}</div>
    <div class="field" title="${CBZ_TITLE}"><span class="field-label">${CBZ_LABEL}</span>${switchHTML('sub-cbz', cbzOn, CBZ_LABEL)}</div>
    <div class="field"><span class="field-label">${CBZ_ONLY_LABEL}</span>${switchHTML('sub-cbz-only', cbzOnly, CBZ_ONLY_LABEL)}</div>
    <div class="field"><span class="field-label">写入图片元数据</span>${switchHTML('sub-xmp', sub ? Boolean(opts.write_xmp) : s.write_xmp === true, '写入图片元数据')}</div>
  </div>
  ${filtersHTML(filters, 'subf', true)}`;
  const footer = html`<button class="btn ghost" type="button" data-close>取消</button>
    <button class="btn primary" type="button" id="sub-save">${icon('check')}${sub ? '保存' : '创建'}</button>`;
  const dlg = modal(sub ? '编辑追更' : '新增追更', body, footer, 'wide');
  const root = dlg.el;
  bindNamingEditors(root);
  bindNamingPresetSelect($('#sub-preset', root), $('#sub-rule', root));
  bindCbzSwitches($('#sub-cbz', root), $('#sub-cbz-only', root));
  const save = $('#sub-save', root);
  save.addEventListener('click', async () => {
    const interval = Number($('#sub-interval', root).value.trim());
    const payload = {
      uid: $('#sub-uid', root).value.trim(),
      name: $('#sub-name', root).value.trim(),
      path: $('#sub-path', root).value.trim(),
      naming_rule: $('#sub-rule', root).value.trim(),
      interval_minutes: $('#sub-interval', root).value.trim() !== '' && Number.isFinite(interval) ? interval : 60,
      enabled: $('#sub-enabled', root).checked,
      filters: collectFilters($('.modal-body', root)),
      options: {
        ugoira_format: $('#sub-ugoira', root).value,
        novel_format: $('#sub-novel', root).value,
        make_zip: $('#sub-zip', root).checked,
        make_cbz: $('#sub-cbz', root).checked,
        cbz_only: $('#sub-cbz-only', root).checked,
        redownload_updated: $('#sub-updated', root).checked,
        write_xmp: $('#sub-xmp', root).checked,
      },
    };
    save.disabled = true;
    try {
      if (sub) await api(`/api/subscriptions/${encodeURIComponent(sub.id)}`, { method: 'PUT', body: payload });
      else await api('/api/subscriptions', { method: 'POST', body: payload });
      dlg.close();
      toast(sub ? '追更已保存' : '追更已创建', 'ok');
      go('#/subs');
    } catch (err) {
      toast(err.message, 'err', '保存失败');
      save.disabled = false;
    }
  });
  return dlg;
}

export async function renderSubs(ctx) {
  const r = await ctx.wait(ctx.api('/api/subscriptions'));
  const subs = r.subscriptions || [];
  const addButton = html`<button class="btn primary" type="button" data-new>${icon('plus')}新增追更</button>`;
  setHtml(
    ctx.view,
    html`${head('定时追更', '按作者 UID 定时扫描新作品，每个订阅可单独设置保存路径与命名规则', addButton)}
${subs.length ? html`<div class="sub-grid-list">${subs.map(card)}</div>` : emptyBox('还没有追更订阅', '添加一个作者，容器会按间隔自动检查并下载新作品。', addButton)}`,
  );
  const view = ctx.view;
  // Listeners go on the list, not on the view area, which outlives this view.
  const list = $('.sub-grid-list', view);
  const byId = new Map(subs.map((s) => [String(s.id), s]));
  for (const b of $$('[data-new]', view)) b.addEventListener('click', () => openSubForm(null));
  if (!list) return;
  list.addEventListener('change', async (e) => {
    const sw = e.target.closest('.sub-card .switch input');
    if (!sw) return;
    const cardEl = sw.closest('[data-sub]');
    const sub = byId.get(cardEl.dataset.sub);
    const on = sw.checked;
    try {
      await api(`/api/subscriptions/${encodeURIComponent(sub.id)}`, { method: 'PUT', body: { enabled: on } });
      sub.enabled = on;
      cardEl.classList.toggle('disabled', !on);
      toast(on ? '已启用追更' : '已暂停追更', 'ok');
    } catch (err) {
      sw.checked = !on;
      toast(err.message, 'err');
    }
  });
  list.addEventListener('click', async (e) => {
    const b = e.target.closest('.sub-card button[data-act]');
    if (!b) return;
    const sub = byId.get(b.closest('[data-sub]').dataset.sub);
    if (b.dataset.act === 'edit') {
      openSubForm(sub);
    } else if (b.dataset.act === 'check') {
      try {
        await api(`/api/subscriptions/${encodeURIComponent(sub.id)}/check`, { method: 'POST', body: {} });
        toast('已提交检查，稍后刷新查看', 'ok');
      } catch (err) {
        toast(err.message, 'err');
      }
    } else if (b.dataset.act === 'delete') {
      if (!window.confirm(`删除追更「${sub.name || sub.uid}」？不会删除已下载文件。`)) return;
      try {
        await api(`/api/subscriptions/${encodeURIComponent(sub.id)}`, { method: 'DELETE', body: { confirm: true } });
        toast('已删除订阅', 'ok');
        go('#/subs');
      } catch (err) {
        toast(err.message, 'err');
      }
    }
  });
}
