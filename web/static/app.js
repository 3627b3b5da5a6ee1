// Entry module: wires the shell, restores what survives reloads, keeps the status fresh and
// hands every address change to the router.
import { installCardMenu } from './js/cards.js?v=1.1.0';
import { downloadSelection } from './js/download.js?v=1.1.0';
import { onLeave, registerView, route } from './js/router.js?v=1.1.0';
import { smartSearch } from './js/search.js?v=1.1.0';
import { clearSelection, restoreMultiMode, restoreSelection, setMultiMode, updateSelectionUI } from './js/selection.js?v=1.1.0';
import { KEYS, state, storeGet, storeSet } from './js/state.js?v=1.1.0';
import { bindAccountLine, loadDownloaded, loadVars, refreshStatus } from './js/status.js?v=1.1.0';
import { $, loadingBox, setHtml } from './js/ui.js?v=1.1.0';
import { renderAuthor } from './js/views/author.js?v=1.1.0';
import { renderBookmarks, renderFollowing } from './js/views/bookmarks.js?v=1.1.0';
import { renderDiscover } from './js/views/discover.js?v=1.1.0';
import { renderHistory } from './js/views/history.js?v=1.1.0';
import { renderRanking } from './js/views/ranking.js?v=1.1.0';
import { renderSearch } from './js/views/search.js?v=1.1.0';
import { renderSeries } from './js/views/series.js?v=1.1.0';
import { renderSettings } from './js/views/settings.js?v=1.1.0';
import { renderSubs } from './js/views/subs.js?v=1.1.0';
import { renderTasks } from './js/views/tasks.js?v=1.1.0';
import { renderWork } from './js/views/work.js?v=1.1.0';

const VIEWS = {
  discover: renderDiscover,
  search: renderSearch,
  ranking: renderRanking,
  bookmarks: renderBookmarks,
  following: renderFollowing,
  author: renderAuthor,
  work: renderWork,
  series: renderSeries,
  tasks: renderTasks,
  subs: renderSubs,
  history: renderHistory,
  settings: renderSettings,
};

function applyTheme(dark) {
  document.body.classList.toggle('dark', dark);
  $('#theme-btn use').setAttribute('href', dark ? '#i-sun' : '#i-moon');
}

function bindTheme() {
  applyTheme(storeGet(KEYS.theme) === 'dark');
  $('#theme-btn').addEventListener('click', () => {
    const dark = !document.body.classList.contains('dark');
    applyTheme(dark);
    storeSet(KEYS.theme, dark ? 'dark' : 'light');
  });
}

// Narrow windows hide the sidebar; the menu button slides it in over the view.
function bindSidebar() {
  const btn = $('#menu-btn');
  const set = (open) => {
    document.body.classList.toggle('sidebar-open', open);
    btn.setAttribute('aria-expanded', open ? 'true' : 'false');
  };
  btn.addEventListener('click', () => set(!document.body.classList.contains('sidebar-open')));
  $('#sidebar-mask').addEventListener('click', () => set(false));
  onLeave(() => set(false));
}

function bindShell() {
  $('#multi-btn').addEventListener('click', () => setMultiMode(!state.multiMode));
  $('#sel-clear').addEventListener('click', clearSelection);
  $('#sel-download').addEventListener('click', () => downloadSelection(false));
  $('#sel-dialog').addEventListener('click', () => downloadSelection(true));
  const form = $('#global-search');
  form.addEventListener('submit', (e) => {
    e.preventDefault();
    smartSearch($('#global-q').value, $('#global-kind').value);
  });
  $('#refresh-btn').addEventListener('click', () => {
    refreshStatus();
    route();
  });
  bindAccountLine();
  bindSidebar();
  window.addEventListener('hashchange', route);
}

async function start() {
  setHtml($('#view'), loadingBox());
  restoreSelection();
  installCardMenu();
  restoreMultiMode();
  updateSelectionUI();
  bindTheme();
  bindShell();
  for (const [name, render] of Object.entries(VIEWS)) registerView(name, render);
  await loadVars();
  await loadDownloaded();
  await refreshStatus();
  setInterval(refreshStatus, 15000);
  setInterval(loadDownloaded, 10000);
  route();
}

if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', start);
else start();
