// What the page says when a request to pixiv fails: the cause in the page's own words, the one
// thing to do about it, and the transport's text as a detail line. The server names the kind of
// failure in the reply's `reason` (docs/api.md); message texts are never matched here.
// Pure: node's tests load it as it is.

// Where each fix leads: the settings view, scrolled to the field and focusing it.
const PROXY_FIX = { label: '代理设置', href: '#/settings?focus=proxy_url' };

// A proxy address as the user recognises it, without a password it may carry.
export function proxyLabel(url) {
  return String(url || '').replace(/\/\/[^/@]*@/, '//');
}

// " http://127.0.0.1:7890" inside a sentence, or nothing when no proxy is known.
const named = (proxy) => (proxy ? ` ${proxyLabel(proxy)}` : '');

const CAUSES = {
  proxy_unreachable: ({ proxy }) => ({ text: `无法连接代理${named(proxy)}：代理未运行或地址有误`, fix: PROXY_FIX }),
  proxy_failed: ({ proxy }) => ({ text: `代理${named(proxy)}${proxy ? ' ' : ''}无法连接 pixiv：请检查代理是否可用`, fix: PROXY_FIX }),
  pixiv_unreachable: () => ({ text: '无法连接 pixiv：当前网络可能需要代理', fix: { label: '设置代理', href: PROXY_FIX.href } }),
  tls: () => ({ text: '无法与 pixiv 建立安全连接：证书无效或连接被干扰，请检查系统时间或改用代理', fix: PROXY_FIX }),
  login: ({ cookieSet }) => ({
    text: cookieSet ? 'Cookie 已失效，请重新粘贴' : '需要登录 pixiv：请先粘贴 Cookie',
    fix: { label: '粘贴 Cookie', href: '#/settings?focus=cookie' },
  }),
  rate_limited: () => ({
    text: 'pixiv 暂时限制了请求频率：请稍等几分钟再试，或调大请求间隔',
    fix: { label: '请求间隔设置', href: '#/settings?focus=rate_limit' },
  }),
};

// `reason` is the server's kind of failure; `message` the error's text. `proxy` (the proxy in
// use) and `cookieSet` fill the texts. Answers { text, detail, fix } where `detail` is the
// transport's text and `fix` a { label, href } or null; an unknown reason gives the message alone.
export function describeFailure({ reason, message }, { proxy = '', cookieSet = true } = {}) {
  const cause = CAUSES[reason];
  if (!cause) return { text: message || '', detail: '', fix: null };
  return { ...cause({ proxy, cookieSet }), detail: message || '' };
}

// The same for an error of the API client (api.js): its reply carries the reason.
export function describeError(err, context) {
  const reply = (err && err.reply) || {};
  return describeFailure({ reason: reply.reason, message: err && err.message ? err.message : String(err || '') }, context);
}
