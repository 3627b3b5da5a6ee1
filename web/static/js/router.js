// The router: the address part after "#" picks a view, drawn into the one view area. Each drawing
// gets a lifetime that ends when the route is left: its requests are aborted, its listeners
// removed and its polls stopped, so nothing of a left view ever draws over the next one.
import { Aborted, api } from './api.js';
import { every } from './poll.js';
import { $, $$, closeModal, errorBox, loadingBox, setHtml } from './ui.js';

class StaleRoute extends Error {}

const views = new Map();
const NAV_VIEWS = new Set(['discover', 'search', 'ranking', 'bookmarks', 'following', 'tasks', 'subs', 'history', 'settings']);
const leaveHooks = [];
let lifetime = null;

export function registerView(name, render) {
  views.set(name, render);
}

// Runs before every navigation (menus, the sidebar on narrow windows).
export function onLeave(fn) {
  leaveHooks.push(fn);
}

export function navigate(hash) {
  window.location.hash = hash;
}

// Like navigate, but an address equal to the current one draws the view again (a refresh).
export function go(hash) {
  if (window.location.hash === hash) route();
  else navigate(hash);
}

function parseRoute(fragment) {
  const full = fragment.replace(/^#/, '') || '/discover';
  const at = full.indexOf('?');
  const path = at < 0 ? full : full.slice(0, at);
  const params = new URLSearchParams(at < 0 ? '' : full.slice(at + 1));
  const segments = path.split('/').filter(Boolean);
  return { route: full, name: segments[0] || 'discover', id: segments[1] || '', params };
}

// What a renderer gets: its route's parts and the tools bound to the route's lifetime.
function context(view, parsed, signal) {
  const stale = () => {
    throw new StaleRoute();
  };
  return {
    ...parsed,
    view,
    signal,
    alive: () => !signal.aborted,
    // The API client with this route's signal: a reply for a left view never arrives.
    api: (path, options = {}) => api(path, { ...options, signal }),
    // Awaits a reply and stops the renderer when its route has gone meanwhile.
    async wait(promise) {
      let value;
      try {
        value = await promise;
      } catch (err) {
        if (signal.aborted || err instanceof Aborted) stale();
        throw err;
      }
      if (signal.aborted) stale();
      return value;
    },
    // A listener that lives as long as the route (the document and window outlive every view).
    on(target, type, fn, options = {}) {
      target.addEventListener(type, fn, { ...options, signal });
    },
    every: (ms, fn) => every(ms, fn, signal),
  };
}

export async function route() {
  if (lifetime) lifetime.abort();
  lifetime = new AbortController();
  const { signal } = lifetime;
  closeModal();
  for (const fn of leaveHooks) fn();
  const parsed = parseRoute(window.location.hash);
  const render = views.get(parsed.name);
  if (!render) {
    navigate('#/discover');
    return;
  }
  for (const a of $$('#nav a[data-view]')) {
    const on = NAV_VIEWS.has(parsed.name) && a.dataset.view === parsed.name;
    a.classList.toggle('active', on);
    if (on) a.setAttribute('aria-current', 'page');
    else a.removeAttribute('aria-current');
  }
  const view = $('#view');
  view.dataset.view = parsed.name;
  setHtml(view, loadingBox());
  window.scrollTo(0, 0);
  try {
    await render(context(view, parsed, signal));
  } catch (err) {
    if (err instanceof StaleRoute || err instanceof Aborted || signal.aborted) return;
    console.error(err);
    setHtml(view, errorBox(err));
  }
}
