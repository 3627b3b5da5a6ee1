// Pure helpers: text escaping, number/size/time formatting, addresses. Nothing here touches the
// page, so node's test runner loads this module as it is.

export const TYPE_NAMES = { 0: '插画', 1: '漫画', 2: '动图', 3: '小说' };

export const STATUS_NAMES = {
  queued: '排队中',
  running: '下载中',
  paused: '已暂停',
  completed: '已完成',
  partial: '部分完成',
  failed: '失败',
  cancelled: '已取消',
  interrupted: '已中断',
};

const ESCAPES = { '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' };

export function esc(value) {
  if (value === null || value === undefined) return '';
  return String(value).replace(/[&<>"']/g, (c) => ESCAPES[c]);
}

// Markup built by html`` is wrapped so that html`` inserts it unchanged and the functions that
// write markup into the page (ui.js) can tell it from a plain string, which they refuse. Only
// html`` makes one: there is no way to declare an arbitrary string safe.
const BUILT = Symbol('html``');

class SafeHtml {
  constructor(token, text) {
    if (token !== BUILT) throw new TypeError('markup is built by html`` only');
    this.text = text;
  }
  toString() {
    return this.text;
  }
}

export const isSafeHtml = (value) => value instanceof SafeHtml;

function part(value) {
  if (value instanceof SafeHtml) return value.text;
  if (Array.isArray(value)) return value.map(part).join('');
  if (value === false || value === null || value === undefined) return '';
  return esc(value);
}

// Tagged template: html`<b>${title}</b>` escapes title; nested html`` results and arrays of them
// pass through. This keeps every server value escaped without a call at each use. false, null and
// undefined give nothing, so a boolean attribute value is written String(value).
export function html(strings, ...values) {
  // Only a template's own literal parts count as markup: a plain array passed as `strings` would
  // smuggle text past the escaping.
  if (!Array.isArray(strings) || !Array.isArray(strings.raw) || !Object.isFrozen(strings)) {
    throw new TypeError('html is a template tag: html`...`');
  }
  let out = strings[0];
  for (let i = 0; i < values.length; i++) out += part(values[i]) + strings[i + 1];
  return new SafeHtml(BUILT, out);
}

const ENTITIES = { '&nbsp;': ' ', '&amp;': '&', '&lt;': '<', '&gt;': '>' };

const decode = (text) => text.replace(/&(nbsp|amp|lt|gt);/gi, (m) => ENTITIES[m.toLowerCase()]);

export function descText(text) {
  if (!text) return '';
  // Links are set aside first, so that their "<address>" survives the removal of tags.
  const links = [];
  return decode(
    String(text)
      .replace(/<br\s*\/?>/gi, '\n')
      .replace(/<a\b[^>]*?href\s*=\s*(["'])(.*?)\1[^>]*>([\s\S]*?)<\/a>/gi, (_, _q, href, inner) => {
        links.push(`${decode(inner.replace(/<[^>]*>/g, ''))} <${decode(href)}>`);
        return `\uE000${links.length - 1}\uE000`;
      })
      .replace(/<\/?[a-z!][^>]*>/gi, ''),
  )
    .replace(/\uE000(\d+)\uE000/g, (_, i) => links[Number(i)])
    .trim();
}

export function fmtNum(n) {
  const x = typeof n === 'number' && Number.isFinite(n) ? n : 0;
  if (x >= 100000000) return `${(x / 100000000).toFixed(1)}亿`;
  if (x >= 10000) return `${(x / 10000).toFixed(1)}万`;
  return String(x);
}

export function fmtBytes(n) {
  const x = Number(n) || 0;
  if (x >= 1073741824) return `${(x / 1073741824).toFixed(2)} GB`;
  if (x >= 1048576) return `${(x / 1048576).toFixed(1)} MB`;
  if (x >= 1024) return `${(x / 1024).toFixed(1)} KB`;
  return `${x} B`;
}

const pad2 = (n) => String(n).padStart(2, '0');

export function fmtTime(seconds) {
  const s = Number(seconds);
  if (!seconds || !Number.isFinite(s) || s === 0) return '—';
  const d = new Date(s * 1000);
  if (Number.isNaN(d.getTime())) return '—';
  const date = [String(d.getFullYear()).padStart(4, '0'), pad2(d.getMonth() + 1), pad2(d.getDate())].join('-');
  return `${date} ${pad2(d.getHours())}:${pad2(d.getMinutes())}`;
}

// A work's create_date is an ISO text; fmtTime wants epoch seconds.
export function dateSeconds(text) {
  if (!text) return 0;
  const ms = Date.parse(text);
  return Number.isNaN(ms) ? 0 : ms / 1000;
}

export function typeLabel(work) {
  if (work && work.type_name) return work.type_name;
  if (work && TYPE_NAMES[work.type] !== undefined) return TYPE_NAMES[work.type];
  return '作品';
}

export function isNovel(work) {
  return Number(work && work.type) === 3;
}

export function thumbUrl(url) {
  return url ? `/api/thumb?url=${encodeURIComponent(url)}` : '';
}

export function fileUrl(path) {
  return `/api/file?path=${encodeURIComponent(path)}`;
}

export const isDigits = (text) => /^\d+$/.test(String(text));

// "a, b，c ,, " → ["a", "b", "c"]: commas and full-width commas separate; blanks around parts
// and empty parts go.
export function splitList(text) {
  return String(text || '')
    .split(/[,，]/)
    .map((s) => s.trim())
    .filter(Boolean);
}
