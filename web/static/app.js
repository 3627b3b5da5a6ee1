// Entry module: wires the shell, restores what survives reloads, keeps the status fresh and
// hands every address change to the router.
import { installCardMenu } from './js/cards.js';
import { onConnectionChange } from './js/connection.js';
import { downloadSelection } from './js/download.js';
import { every } from './js/poll.js';
import { onLeave, registerView, route } from './js/router.js';
import { smartSearch } from './js/search.js';
import { clearSelection, restoreMultiMode, restoreSelection, setMultiMode, updateSelectionUI } from './js/selection.js';
import { KEYS, state, storeGet, storeSet } from './js/state.js';
import { bindAccountLine, loadDownloaded, loadVars, refreshStatus } from './js/status.js';
import { $, loadingBox, setHtml } from './js/ui.js';
import { renderAuthor } from './js/views/author.js';
import { renderBookmarks, renderFollowing } from './js/views/bookmarks.js';
import { renderDiscover } from './js/views/discover.js';
import { renderHistory } from './js/views/history.js';
import { renderRanking } from './js/views/ranking.js';
import { renderSearch } from './js/views/search.js';
import { renderSeries } from './js/views/series.js';
import { renderSettings } from './js/views/settings.js';
import { renderSubs } from './js/views/subs.js';
import { renderTasks } from './js/views/tasks.js';
import { firstRun } from './js/views/welcome.js';
import { renderWork } from './js/views/work.js';

// The views that show pixiv's content open with the welcome box until a cookie is saved.
const VIEWS = {
  discover: firstRun(renderDiscover),
  search: firstRun(renderSearch),
  ranking: firstRun(renderRanking),
  bookmarks: firstRun(renderBookmarks),
  following: firstRun(renderFollowing),
  author: firstRun(renderAuthor),
  work: firstRun(renderWork),
  series: firstRun(renderSeries),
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

// While the server does not answer, a banner says so; the polls back off meanwhile (poll.js).
function bindConnectionBanner() {
  const banner = $('#conn-banner');
  onConnectionChange((online) => {
    banner.hidden = online;
    document.body.classList.toggle('offline', !online);
  });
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
  bindConnectionBanner();
  // The reload button of error boxes works wherever a box is drawn.
  document.addEventListener('click', (e) => {
    if (e.target.closest && e.target.closest('[data-reload]')) window.location.reload();
  });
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
  every(15000, refreshStatus);
  every(10000, loadDownloaded);
  route();
}

if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', start);
else start();
