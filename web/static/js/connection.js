// Whether the server answers. The API client reports every reply and every failed request here;
// the banner and the polls (poll.js) follow it. Pure state: node's tests load it as it is.

let online = true;
const listeners = new Set();

export const isOnline = () => online;

export function reportReply() {
  setOnline(true);
}

export function reportNetworkFailure() {
  setOnline(false);
}

function setOnline(value) {
  if (online === value) return;
  online = value;
  for (const fn of [...listeners]) fn(online);
}

// Calls fn(online) on every change, until `signal` (when given) is aborted.
export function onConnectionChange(fn, signal) {
  listeners.add(fn);
  if (signal) signal.addEventListener('abort', () => listeners.delete(fn), { once: true });
}
