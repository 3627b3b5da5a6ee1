// The page's one state record and the guarded local-storage access it survives reloads with.

export const state = {
  status: null,
  publicSettings: {},
  vars: null,
  downloaded: new Set(),
  selection: new Map(),
  multiMode: false,
  lastTasks: [],
  taskItems: new Map(),
  expanded: new Set(),
  taskSelected: new Set(),
};

// Every record drawn on a card, so that a click can put the full record into the selection.
export const workCache = new Map();

// Private windows and full quotas make storage throw; the page then simply forgets.
export function storeGet(key) {
  try {
    return window.localStorage.getItem(key);
  } catch {
    return null;
  }
}

export function storeSet(key, value) {
  try {
    window.localStorage.setItem(key, value);
  } catch {
    /* the value lasts for this page only */
  }
}

export const KEYS = {
  theme: 'pixiv-theme',
  multi: 'pixiv-multimode',
  selection: 'pixiv-selection-v1',
  notify: 'pixiv-notify',
};

export const SELECTION_STORED_MAX = 3000;
