// The router: the address part after "#" picks a view, drawn into the one view area. A renderer
// that outlives its route (the user went elsewhere before a reply came) draws nothing.
import { state } from './state.js?v=1.1.0';
import { $, $$, closeModal, errorBox, loadingBox, setHtml } from './ui.js?v=1.1.0';

export class StaleRoute extends Error {}

const views = new Map();
const NAV_VIEWS = new Set(['discover', 'search', 'ranking', 'bookmarks', 'following', 'tasks', 'subs', 'history', 'settings']);
const leaveHooks = [];
let generation = 0;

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

export function parseRoute(fragment) {
  const route = fragment.replace(/^#/, '') || '/discover';
  const at = route.indexOf('?');
  const path = at < 0 ? route : route.slice(0, at);
  const params = new URLSearchParams(at < 0 ? '' : route.slice(at + 1));
  const segments = path.split('/').filter(Boolean);
  return { route, name: segments[0] || 'discover', id: segments[1] || '', params };
}

function stopPoll() {
  if (state.poll) {
    clearInterval(state.poll);
    state.poll = null;
  }
}

export async function route() {
  stopPoll();
  closeModal();
  for (const fn of leaveHooks) fn();
  const { route: current, name, id, params } = parseRoute(window.location.hash);
  state.route = current;
  const render = views.get(name);
  if (!render) {
    navigate('#/discover');
    return;
  }
  const gen = ++generation;
  for (const a of $$('#nav a[data-view]')) a.classList.toggle('active', NAV_VIEWS.has(name) && a.dataset.view === name);
  const view = $('#view');
  view.dataset.view = name;
  setHtml(view, loadingBox());
  window.scrollTo(0, 0);
  const alive = () => gen === generation;
  const check = () => {
    if (!alive()) throw new StaleRoute();
  };
  const ctx = {
    name,
    id,
    params,
    route: current,
    view,
    alive,
    // Awaits a reply and stops the renderer when its route has gone meanwhile.
    async wait(promise) {
      let value;
      try {
        value = await promise;
      } catch (err) {
        check();
        throw err;
      }
      check();
      return value;
    },
  };
  try {
    await render(ctx);
  } catch (err) {
    if (err instanceof StaleRoute || !alive()) return;
    console.error(err);
    setHtml(view, errorBox(err));
  }
}
