// The top bar's search box: a work or author number, a pasted pixiv link, or words to search.
import { api } from './api.js';
import { isDigits } from './format.js';
import { navigate } from './router.js';
import { toast } from './ui.js';

const SERVICE_DOMAINS = ['pixiv.net', 'pixiv.me'];

function navigateResolved(reply) {
  if (!reply) return;
  if (reply.kind === 'work' && reply.work) navigate(`#/work/${encodeURIComponent(reply.work.id)}`);
  else if (reply.kind === 'user' && reply.user) navigate(`#/author/${encodeURIComponent(reply.user.user_id)}`);
  else if (reply.kind === 'series' && reply.series) navigate(`#/series/${encodeURIComponent(reply.series.id)}`);
}

async function resolve(params, errTitle) {
  try {
    navigateResolved(await api(`/api/resolve?${new URLSearchParams(params)}`));
  } catch (err) {
    toast(err.message, 'err', errTitle);
  }
}

export async function smartSearch(text, kind) {
  const q = String(text || '').trim();
  if (!q) return;
  if (kind === 'user' || kind === 'work') {
    if (!isDigits(q)) {
      toast(kind === 'user' ? '作者 UID 应为纯数字' : '作品 PID 应为纯数字', 'err');
      return;
    }
    navigate(`#/${kind === 'user' ? 'author' : 'work'}/${q}`);
    return;
  }
  if (isDigits(q)) {
    await resolve({ q, kind: 'auto' }, '没有定位到作品或作者');
    return;
  }
  const lower = q.toLowerCase();
  if (SERVICE_DOMAINS.some((d) => lower.includes(d))) {
    await resolve({ q }, '链接解析失败');
    return;
  }
  navigate(`#/search?word=${encodeURIComponent(q)}`);
}
