// The filter editor's fields and how their values become a filter record. Pure: the tests
// feed it plain values, the page feeds it what the controls hold.
import { splitList } from '../format.js';

export const TYPE_OPTIONS = [
  ['illust', '插画'],
  ['manga', '漫画'],
  ['ugoira', '动图'],
  ['novel', '小说'],
];

const TRI = (only, non) => [
  ['all', '全部'],
  ['only', only],
  ['non', non],
];

export const SELECTS = {
  ai: TRI('仅 AI', '排除 AI'),
  r18: TRI('仅 R-18', '排除 R-18'),
  original: TRI('仅原创', '排除原创'),
  tags_mode: [
    ['any', '任一标签'],
    ['all', '全部标签'],
  ],
  sort: [
    ['date_desc', '最新优先'],
    ['date_asc', '最早优先'],
    ['bookmark_desc', '收藏最多'],
    ['like_desc', '点赞最多'],
    ['view_desc', '浏览最多'],
    ['id_desc', 'ID 降序'],
  ],
  format: [
    ['all', '全部'],
    ['jpg', 'JPG'],
    ['png', 'PNG'],
    ['gif', 'GIF'],
    ['webp', 'WebP'],
  ],
  color: [
    ['all', '全部'],
    ['color', '彩色'],
    ['mono', '黑白'],
  ],
  downloaded: [
    ['all', '全部'],
    ['skip', '仅未下载'],
    ['only', '仅已下载'],
  ],
};

export const NUMBERS = [
  'bookmark_min', 'max_works', 'bookmark_max', 'like_min', 'view_min',
  'page_min', 'page_max', 'width_min', 'height_min', 'first_n', 'last_n',
];
export const TEXTS = ['date_from', 'date_to', 'title_include', 'title_exclude', 'language'];
export const LISTS = ['tags_include', 'tags_exclude', 'user_blacklist'];
export const FLAGS = ['tags_exact', 'only_bookmarked', 'skip_last'];

export function defaultOf(key) {
  return SELECTS[key][0][0];
}

function toNumber(text) {
  const t = String(text ?? '').trim();
  if (!t) return 0;
  const n = Number(t);
  return Number.isFinite(n) ? n : 0;
}

// fields: { types: [ticked values], <select key>: value, <number key>: text, <text key>: text,
// <list key>: text, <flag key>: boolean }. Missing fields read as empty.
export function filtersFromFields(fields) {
  const out = {};
  const ticked = new Set(fields.types || []);
  out.types = TYPE_OPTIONS.map(([v]) => v).filter((v) => ticked.has(v));
  for (const key of Object.keys(SELECTS)) out[key] = fields[key] || defaultOf(key);
  for (const key of NUMBERS) out[key] = toNumber(fields[key]);
  for (const key of TEXTS) out[key] = String(fields[key] ?? '').trim();
  for (const key of LISTS) out[key] = splitList(fields[key]);
  for (const key of FLAGS) out[key] = Boolean(fields[key]);
  return out;
}
