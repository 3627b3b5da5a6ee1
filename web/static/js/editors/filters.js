// The filter editor: a collapsible form whose controls are all named prefix-key, so several
// editors can share one page.
import { html } from '../format.js';
import { icon } from '../ui.js';
import { FLAGS, LISTS, NUMBERS, SELECTS, TEXTS, TYPE_OPTIONS, defaultOf, filtersFromFields } from './filter-fields.js';

function numberValue(v) {
  return typeof v === 'number' && Number.isFinite(v) ? v : Number(v) || 0;
}

export function filtersHTML(filters, prefix, open) {
  const f = filters && typeof filters === 'object' ? filters : {};
  const name = (key) => `${prefix}-${key}`;
  // Each control has the id of its name, so a field's label can name it; the second control of a
  // pair is named by its own label or placeholder.
  const aria = (label) => (label ? html` aria-label="${label}"` : '');
  const select = (key, label = '') => {
    const cur = f[key] || defaultOf(key);
    return html`<select name="${name(key)}" id="${name(key)}"${aria(label)}>${SELECTS[key].map(
      ([v, text]) => html`<option value="${v}"${v === cur ? ' selected' : ''}>${text}</option>`,
    )}</select>`;
  };
  const number = (key, placeholder = '', min = '') =>
    html`<input type="number" name="${name(key)}" id="${name(key)}" value="${numberValue(f[key])}"${min !== '' ? html` min="${min}"` : ''}${placeholder ? html` placeholder="${placeholder}"` : ''}>`;
  const text = (key, placeholder = '', type = 'text') =>
    html`<input type="${type}" name="${name(key)}" id="${name(key)}" value="${f[key] ?? ''}"${placeholder ? html` placeholder="${placeholder}"` : ''}>`;
  const list = (key, placeholder = '') =>
    html`<input type="text" name="${name(key)}" id="${name(key)}" value="${Array.isArray(f[key]) ? f[key].join(', ') : f[key] || ''}"${placeholder ? html` placeholder="${placeholder}"` : ''}>`;
  const check = (key, label) =>
    html`<label class="check"><input type="checkbox" name="${name(key)}"${f[key] ? ' checked' : ''}><span>${label}</span></label>`;
  const types = Array.isArray(f.types) ? f.types : TYPE_OPTIONS.map(([v]) => v);
  // `key`: the control the label names; fields of several controls get a plain heading.
  const field = (label, controls, wide = false, key = '') =>
    html`<div class="field${wide === true ? ' wide' : wide ? ` ${wide}` : ''}">${key ? html`<label class="field-label" for="${name(key)}">${label}</label>` : html`<span class="field-label">${label}</span>`}${controls}</div>`;
  return html`<details class="filters"${open ? ' open' : ''} data-prefix="${prefix}">
  <summary>${icon('settings')}<span>筛选条件</span><span class="muted small">（批量下载 / 追更时生效）</span></summary>
  <div class="filter-grid">
    ${field('作品类型', html`<div class="checks">${TYPE_OPTIONS.map(
      ([v, label]) => html`<label class="check"><input type="checkbox" name="${name('type')}" value="${v}"${types.includes(v) ? ' checked' : ''}><span>${label}</span></label>`,
    )}</div>`, 'double')}
    ${field('AI 作品', select('ai'), false, 'ai')}
    ${field('R-18', select('r18'), false, 'r18')}
    ${field('原创', select('original'), false, 'original')}
    ${field('收藏数下限', number('bookmark_min', '', 0), false, 'bookmark_min')}
    ${field('最早发布日期', text('date_from', '', 'date'), false, 'date_from')}
    ${field('最晚发布日期', text('date_to', '', 'date'), false, 'date_to')}
    ${field('最多下载', number('max_works', '0 = 不限'), false, 'max_works')}
    ${field('包含标签（逗号分隔）', list('tags_include'), true, 'tags_include')}
    ${field('排除标签（逗号分隔）', list('tags_exclude', '例如：R-18G'), true, 'tags_exclude')}
    ${field('标题包含 / 排除', html`<div class="pair">${text('title_include', '标题关键词')}${text('title_exclude', '排除词')}</div>`, true)}
    ${field('收藏数上限', number('bookmark_max'), false, 'bookmark_max')}
    ${field('点赞数下限', number('like_min'), false, 'like_min')}
    ${field('浏览数下限', number('view_min'), false, 'view_min')}
    ${field('页数范围', html`<div class="pair">${number('page_min', '最少')}${number('page_max', '最多')}</div>`)}
    ${field('最小宽度 / 高度', html`<div class="pair">${number('width_min', '宽')}${number('height_min', '高')}</div>`)}
    ${field('语言', text('language', 'zh / ja …'), false, 'language')}
    ${field('标签匹配', html`<div class="pair">${select('tags_mode', '标签匹配')}${check('tags_exact', '精确匹配')}</div>`)}
    ${field('排序', select('sort'), false, 'sort')}
    ${field('文件格式 / 配色', html`<div class="pair">${select('format', '文件格式')}${select('color', '配色')}</div>`)}
    ${field('已下载状态', select('downloaded'), false, 'downloaded')}
    ${field('只下载已收藏', check('only_bookmarked', '仅收藏作品'))}
    ${field('取前 N / 后 N 个', html`<div class="pair">${number('first_n', '前 N')}${number('last_n', '后 N')}</div>${check('skip_last', '跳过最后 N 个')}`)}
    ${field('作者黑名单（UID，逗号分隔）', list('user_blacklist', '例如：12345, 67890'), true, 'user_blacklist')}
  </div>
</details>`;
}

// The first control inside the container whose name ends in "-" + key.
function control(container, key) {
  return Array.from(container.querySelectorAll('[name]')).find((el) => el.name.endsWith(`-${key}`));
}

export function collectFilters(container) {
  const fields = {};
  const firstType = control(container, 'type');
  const typeBoxes = firstType ? container.querySelectorAll(`[name="${CSS.escape(firstType.name)}"]`) : [];
  fields.types = Array.from(typeBoxes).filter((b) => b.checked).map((b) => b.value);
  for (const key of [...Object.keys(SELECTS), ...NUMBERS, ...TEXTS, ...LISTS]) {
    const el = control(container, key);
    if (el) fields[key] = el.value;
  }
  for (const key of FLAGS) {
    const el = control(container, key);
    fields[key] = Boolean(el && el.checked);
  }
  return filtersFromFields(fields);
}
