// Repeating work that follows the server and the tab: every(ms, fn) runs fn every ms, one run at a
// time; while the server does not answer, the pause doubles up to a minute (the banner says why);
// while the tab is hidden nothing runs, and a run is made at once when it is shown again or when
// the server answers again.
import { isOnline, onConnectionChange } from './connection.js';

export const BACKOFF_MAX_MS = 60000;

// The pause after `failures` runs in a row that found the server gone.
export function backoff(ms, failures) {
  return failures > 0 ? Math.min(BACKOFF_MAX_MS, ms * 2 ** failures) : ms;
}

export function every(ms, fn, signal) {
  let timer = null;
  let running = false;
  let missed = false;
  let failures = 0;
  const stopped = () => Boolean(signal && signal.aborted);
  const schedule = (delay) => {
    clearTimeout(timer);
    if (!stopped()) timer = setTimeout(run, delay);
  };
  async function run() {
    timer = null;
    if (stopped() || running) return;
    if (document.hidden) {
      missed = true;
      return;
    }
    running = true;
    try {
      await fn();
    } catch {
      /* each poll shows its own failures; the pause follows the connection */
    } finally {
      running = false;
    }
    failures = isOnline() ? 0 : failures + 1;
    schedule(backoff(ms, failures));
  }
  const now = () => {
    if (!running) schedule(0);
  };
  const opts = signal ? { signal } : {};
  document.addEventListener(
    'visibilitychange',
    () => {
      if (!document.hidden && missed) {
        missed = false;
        now();
      }
    },
    opts,
  );
  onConnectionChange((up) => {
    if (up && failures > 0) {
      failures = 0;
      now();
    }
  }, signal);
  if (signal) signal.addEventListener('abort', () => clearTimeout(timer), { once: true });
  schedule(ms);
}
