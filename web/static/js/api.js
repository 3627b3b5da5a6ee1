// The one client of the server: every request of the page goes through here.
import { reportNetworkFailure, reportReply } from './connection.js';

class ApiError extends Error {
  constructor(message, status, reply) {
    super(message);
    this.name = 'ApiError';
    this.status = status;
    this.reply = reply;
  }
}

// Reads a reply's text and shapes success and failure alike. Exported for the tests, which
// feed it texts and statuses without a server.
export function parseReply(status, text) {
  let reply;
  try {
    reply = text ? JSON.parse(text) : {};
  } catch {
    throw new ApiError(String(text).slice(0, 300), status, null);
  }
  if (reply === null || typeof reply !== 'object') reply = {};
  const good = status >= 200 && status < 300 && reply.ok !== false;
  if (!good) {
    const message = typeof reply.error === 'string' && reply.error ? reply.error : `请求失败 HTTP ${status}`;
    throw new ApiError(message, status, reply);
  }
  return reply;
}

// A request given up because its view was left (the route's signal): not a failure to show.
export class Aborted extends Error {}

// `signal` ends the request when the view that asked for it is left (router.js).
async function send(path, { method = 'GET', body, headers = {}, signal } = {}) {
  const init = { method, cache: 'no-store', headers: { ...headers } };
  if (signal) init.signal = signal;
  if (body !== undefined) {
    init.headers['Content-Type'] = 'application/json';
    init.body = JSON.stringify(body);
  }
  let res;
  try {
    res = await fetch(path, init);
  } catch (err) {
    if (signal && signal.aborted) throw new Aborted('view left');
    reportNetworkFailure();
    throw new ApiError(`网络请求失败：${err && err.message ? err.message : err}`, 0, null);
  }
  reportReply();
  return res;
}

let leaving = false;

// The access password's session has ended (it expired, the password changed, the server
// restarted): the login page takes over and brings the user back to where they were. Nothing
// waits for this reply, so no view shows it as an error while the page goes.
function toLogin() {
  if (!leaving) {
    leaving = true;
    const back = window.location.pathname + window.location.search + window.location.hash;
    window.location.replace(`/login?next=${encodeURIComponent(back)}`);
  }
  return new Promise(() => {});
}

async function readReply(res) {
  try {
    return parseReply(res.status, await res.text());
  } catch (err) {
    if (err instanceof ApiError && err.status === 401 && err.reply && err.reply.access_login === true) return toLogin();
    throw err;
  }
}

export async function api(path, options = {}) {
  return readReply(await send(path, options));
}

// GET with an entity tag: answers null when the server says the last reply still holds (304),
// else the reply and its new tag.
export async function apiIfChanged(path, etag) {
  const res = await send(path, { headers: etag ? { 'If-None-Match': etag } : {} });
  if (res.status === 304) return null;
  const reply = await readReply(res);
  return { reply, etag: res.headers.get('ETag') || '' };
}
