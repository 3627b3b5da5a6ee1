// The naming-rule editor (rule input, variable chips, live path preview) and the preset selector.
import { api } from '../api.js';
import { html } from '../format.js';
import { state } from '../state.js';
import { $$, setHtml, toast } from '../ui.js';

export const DEFAULT_RULE = 'pixiv/{user}-{user_id}/{id}-{title}';

// `setting` names the settings key the rule input holds (the settings form collects it by that);
// `workId` previews that work instead of the server's sample work (the download dialog).
export function namingEditorHTML(fieldId, rule, { setting = '', workId = '' } = {}) {
  const vars = state.vars || [];
  return html`<div class="naming-editor" data-naming${workId ? html` data-work-id="${workId}"` : ''}>
  <input class="mono" type="text" id="${fieldId}" name="${fieldId}"${setting ? html` data-setting="${setting}"` : ''} value="${rule ?? ''}" spellcheck="false" autocomplete="off" placeholder="例如：{user}/{date} {id}-{title}">
  ${vars.length ? html`<div class="chips">${vars.map((v) => html`<button type="button" class="chip" data-key="${v.key}" title="${v.label}">{${v.key}}</button>`)}</div>` : ''}
  <div class="naming-preview mono" aria-live="polite"><div class="pv-line">输入规则后自动预览路径…</div></div>
</div>`;
}

function previewLines(items) {
  // One line per previewed page: its path, else why it could not be rendered.
  const lines = items.map((it) => html`<div class="pv-line${it.ok === false ? ' bad' : ''}">${it.path || it.error || ''}</div>`);
  const warnings = [...new Set(items.flatMap((it) => (Array.isArray(it.warnings) ? it.warnings : [])))];
  if (warnings.length) lines.push(html`<div class="pv-warn">⚠ ${warnings.join('；')}</div>`);
  return lines;
}

// Inserts text at the caret, replacing a selection; a caret at the very start (or none yet)
// appends instead, since that is where a click on a chip leaves an untouched field.
function insertAtCaret(input, text) {
  const start = input.selectionStart;
  const end = input.selectionEnd;
  const value = input.value;
  const focused = input.dataset.touched === '1';
  if (!focused || start === null || (start === 0 && end === 0)) {
    input.value = value + text;
    input.setSelectionRange(input.value.length, input.value.length);
  } else {
    input.value = value.slice(0, start) + text + value.slice(end);
    const at = start + text.length;
    input.setSelectionRange(at, at);
  }
  input.focus();
}

export function bindNamingEditors(container) {
  for (const ed of $$('[data-naming]', container)) {
    const input = ed.querySelector('input');
    const list = ed.querySelector('.naming-preview');
    let timer = null;
    let seq = 0;
    const run = async () => {
      const rule = input.value.trim();
      const mine = ++seq;
      if (!rule) {
        setHtml(list, html`<div class="pv-line bad">规则不能为空</div>`);
        return;
      }
      list.classList.add('busy');
      try {
        const body = { rule, count: 3 };
        if (ed.dataset.workId) body.work_id = ed.dataset.workId;
        const r = await api('/api/naming/preview', { method: 'POST', body });
        if (mine !== seq) return;
        setHtml(list, html`${previewLines(Array.isArray(r.items) ? r.items : [])}`);
      } catch (err) {
        if (mine !== seq) return;
        setHtml(list, html`<div class="pv-line bad">${err.message}</div>`);
      } finally {
        if (mine === seq) list.classList.remove('busy');
      }
    };
    const schedule = (ms) => {
      clearTimeout(timer);
      timer = setTimeout(run, ms);
    };
    // Remembers that the user has placed the caret, so a chip goes where they put it.
    const touch = () => {
      input.dataset.touched = '1';
    };
    input.addEventListener('mouseup', touch);
    input.addEventListener('keyup', touch);
    input.addEventListener('input', () => {
      touch();
      schedule(450);
    });
    ed.addEventListener('mousedown', (e) => {
      // Keeps the caret where it was: a chip press would otherwise take the focus first.
      if (e.target.closest('.chip')) e.preventDefault();
    });
    ed.addEventListener('click', (e) => {
      const chip = e.target.closest('.chip');
      if (!chip) return;
      insertAtCaret(input, `{${chip.dataset.key}}`);
      touch();
      input.dispatchEvent(new Event('change', { bubbles: true }));
      schedule(150);
    });
    schedule(200);
  }
}

export function namingPresetSelectHTML(fieldId) {
  const presets = state.publicSettings && state.publicSettings.naming_presets;
  if (!Array.isArray(presets) || !presets.length) return '';
  return html`<select id="${fieldId}" class="preset-select">
  <option value="">选择命名预设…</option>
  ${presets.map((p, i) => html`<option value="${i}">${(p && p.name) || '未命名规则'}${p && p.note ? ` · ${p.note}` : ''}</option>`)}
</select>`;
}

export function bindNamingPresetSelect(select, ruleInput) {
  if (!select || !ruleInput) return;
  select.addEventListener('change', () => {
    const presets = state.publicSettings.naming_presets || [];
    const p = presets[Number(select.value)];
    if (select.value === '' || !p || !p.rule) return;
    ruleInput.value = p.rule;
    ruleInput.dispatchEvent(new Event('input', { bubbles: true }));
    toast(`已加载命名预设：${p.name || '未命名规则'}`, 'ok');
  });
}
