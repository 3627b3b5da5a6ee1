// The first run, timed: from opening the front end of a server with an empty data folder and the
// default settings (rate_limit 1.0, three retries; nothing listens on the default proxy's port) to
// the first download finished, through the welcome box: "改为直连", the cookie pasted, the account
// shown, the discover grid, a work opened and downloaded. Clicks are counted; the wall time runs
// from the navigation's start to the task's end as the server reports it (machine time: no human
// reading time is in it). Each round is a new server, fake service and browser.
//
//   node bench/first_run.mjs [ROUNDS]      (default 5)
//
// Needs build/bin/nimbrel-server, Debian's chromium and the test layer's node modules
// (cd tests/browser && npm ci).
import { firstRunEnv, runFirstRun } from '../tests/browser/first-run.js';
import { startEnv, VALID_COOKIE } from '../tests/browser/harness.js';

const rounds = Number(process.argv[2]) || 5;

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  const m = s.length >> 1;
  return s.length % 2 ? s[m] : (s[m - 1] + s[m]) / 2;
};

const times = [];
const grids = [];
let clicks = 0;
for (let i = 0; i < rounds; i += 1) {
  const env = await startEnv({ fresh: true, env: await firstRunEnv() });
  try {
    const context = await env.browser.newContext({ viewport: { width: 1440, height: 900 }, locale: 'zh-CN' });
    const page = await context.newPage();
    const started = Date.now();
    let grid = 0;
    await page.goto(`${env.server.url}/`);
    const run = await runFirstRun(page, {
      cookie: VALID_COOKIE,
      server: env.server,
      checks: { grid: () => { grid = Date.now() - started; } },
    });
    const ms = Date.now() - started;
    if (run.task.status !== 'completed') throw new Error(`the download ended ${run.task.status}`);
    times.push(ms);
    grids.push(grid);
    clicks = run.clicks;
    console.log(`round ${i + 1}: first grid at ${(grid / 1000).toFixed(2)} s, download finished at ${(ms / 1000).toFixed(2)} s, ${run.clicks} clicks`);
  } finally {
    await env.close();
  }
}
console.log(`first run to the first grid: median ${(median(grids) / 1000).toFixed(2)} s of ${rounds}`);
console.log(`first run to a finished download: median ${(median(times) / 1000).toFixed(2)} s of ${rounds} ` +
  `(${(Math.min(...times) / 1000).toFixed(2)}–${(Math.max(...times) / 1000).toFixed(2)} s), ${clicks} clicks and one paste`);
