// Driven by frontend_nav.sh: times the front end in Chromium (Playwright over Debian's Chromium)
// against a running server. Arguments: base URL, rounds, mode ("warm", "cold" or "views").
//   warm/cold: navigation to #/discover until its 24 cards are drawn and every thumbnail in the
//              window has loaded, from the navigation's start (Navigation Timing); a new browser
//              context per round, so the browser's own cache is empty each time.
//   views:     for each browse view, the time from the end of its data reply (Resource Timing) to
//              the frame after the view's content was inserted (MutationObserver + two frames).
import { chromium } from '../tests/browser/node_modules/playwright-core/index.mjs';

const [base, roundsText, mode] = process.argv.slice(2);
const rounds = Number(roundsText) || 5;
const browser = await chromium.launch({
  executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
  args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--disable-background-networking',
    '--disable-component-update', '--disable-sync', '--no-first-run'],
});

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  const m = s.length >> 1;
  return s.length % 2 ? s[m] : (s[m - 1] + s[m]) / 2;
};

async function discoverOnce() {
  const ctx = await browser.newContext({ viewport: { width: 1440, height: 900 } });
  const page = await ctx.newPage();
  await page.goto(`${base}/#/discover`);
  await page.waitForFunction(() => {
    const cards = document.querySelectorAll('#view .section .card');
    if (cards.length !== 24) return false;
    const inView = [...document.querySelectorAll('#view .card img')].filter((img) => {
      const r = img.getBoundingClientRect();
      return r.bottom > 0 && r.top < window.innerHeight;
    });
    return inView.length > 0 && inView.every((img) => img.complete && img.naturalWidth > 0);
  }, null, { timeout: 120000, polling: 10 });
  const ms = await page.evaluate(() => performance.now());
  const images = await page.evaluate(() => performance.getEntriesByType('resource').filter((e) => e.name.includes('/api/thumb')).length);
  await ctx.close();
  return { ms, images };
}

const VIEWS = [
  ['discover', '/discover', '/api/ranking'],
  ['search', '/search?word=%E7%8C%AB', '/api/search'],
  ['ranking', '/ranking?mode=monthly', '/api/ranking'],
  ['author', '/author/29999', '/api/user'],
  ['work', '/work/110000004', '/api/illust'],
  ['series', '/series/5002', '/api/series'],
];

async function viewsOnce() {
  const ctx = await browser.newContext({ viewport: { width: 1440, height: 900 } });
  await ctx.addInitScript(() => {
    window.__drawn = [];
    new MutationObserver(() => {
      const v = document.getElementById('view');
      if (!v || v.querySelector('.state-box.loading, .skeleton')) return;
      requestAnimationFrame(() => requestAnimationFrame(() => window.__drawn.push({ hash: location.hash, t: performance.now() })));
    }).observe(document, { childList: true, subtree: true });
  });
  const page = await ctx.newPage();
  await page.goto(`${base}/#/settings`);
  await page.waitForSelector('#view .view-head');
  const out = {};
  for (const [name, hash, path] of VIEWS) {
    await page.evaluate(() => { window.__drawn = []; performance.clearResourceTimings(); });
    await page.evaluate((h) => { location.hash = h; }, hash);
    await page.waitForFunction(() => window.__drawn.length > 0 && !document.querySelector('#view .state-box.loading, #view .skeleton'), null, { timeout: 60000 });
    await page.waitForTimeout(50);
    out[name] = await page.evaluate((p) => {
      const replies = performance.getEntriesByType('resource').filter((e) => new URL(e.name).pathname === p);
      const end = Math.max(...replies.map((e) => e.responseEnd));
      const drawn = window.__drawn.map((d) => d.t).filter((t) => t >= end);
      return drawn.length ? Math.min(...drawn) - end : NaN;
    }, path);
  }
  await ctx.close();
  return out;
}

// Drawn frames of the view after each reply of the given paths: for every poll, the time from
// the end of the last of its replies to the next frame after the list was redrawn.
async function pollRedraws(hash, paths, polls) {
  const ctx = await browser.newContext({ viewport: { width: 1440, height: 900 } });
  await ctx.addInitScript(() => {
    window.__drawn = [];
    new MutationObserver(() => {
      requestAnimationFrame(() => requestAnimationFrame(() => window.__drawn.push(performance.now())));
    }).observe(document, { childList: true, subtree: true });
  });
  const page = await ctx.newPage();
  await page.goto(`${base}/${hash}`);
  await page.waitForSelector('.task-card');
  const expand = page.locator('.task-card', { hasText: 'bench-big' }).locator('[data-act=toggle]');
  await expand.click();
  await page.waitForSelector('.item-row');
  await page.waitForTimeout(2600 * polls);
  const out = await page.evaluate((ps) => {
    const replies = performance.getEntriesByType('resource').filter((e) => ps.some((p) => new URL(e.name).pathname.startsWith(p)));
    const ends = replies.map((e) => e.responseEnd).sort((a, b) => a - b);
    // Replies of one poll arrive within a few ms of each other; a poll is a cluster of them.
    const clusters = [];
    for (const t of ends) {
      if (clusters.length && t - clusters[clusters.length - 1].last < 500) clusters[clusters.length - 1].last = t;
      else clusters.push({ last: t });
    }
    // A poll that changed nothing changes no node (nothing to draw): it counts as NaN, not as the
    // wait for some later poll's redraw.
    return clusters.map((p) => {
      const after = window.__drawn.filter((d) => d >= p.last && d - p.last < 1500);
      return after.length ? Math.min(...after) - p.last : NaN;
    });
  }, paths);
  await ctx.close();
  return out;
}

// From the change of address to the frame after the view's content was inserted, from a view
// that made no request.
async function navigationToDrawn(hash, times) {
  const ctx = await browser.newContext({ viewport: { width: 1440, height: 900 } });
  const page = await ctx.newPage();
  await page.goto(`${base}/#/search`);
  await page.waitForSelector('#view .state-box.empty');
  const out = [];
  for (let i = 0; i < times; i++) {
    await page.evaluate(() => { location.hash = '#/search'; });
    await page.waitForSelector('#view .state-box.empty');
    out.push(await page.evaluate((h) => new Promise((done) => {
      const t0 = performance.now();
      const seen = new MutationObserver(() => {
        if (!document.querySelector('#view table, #view .state-box.empty, #view .state-box.error')) return;
        seen.disconnect();
        requestAnimationFrame(() => requestAnimationFrame(() => done(performance.now() - t0)));
      });
      seen.observe(document.getElementById('view'), { childList: true, subtree: true });
      location.hash = h;
    }), hash));
  }
  await ctx.close();
  return out;
}

if (mode === 'history') {
  const xs = await navigationToDrawn('#/history', rounds);
  console.log(`history view: address change to drawn first page, median ${median(xs).toFixed(1)} ms, max ${Math.max(...xs).toFixed(1)} ms over ${xs.length} (${xs.map((x) => x.toFixed(1)).join(', ')})`);
} else if (mode === 'tasks') {
  const all = (await pollRedraws('#/tasks', ['/api/tasks'], rounds)).slice(1);
  const xs = all.filter((x) => !Number.isNaN(x));
  const idle = all.length - xs.length;
  if (!xs.length) console.log(`tasks view: none of ${all.length} polls changed the page (nothing to redraw)`);
  else console.log(`tasks view: reply to redrawn frame per poll, median ${median(xs).toFixed(1)} ms, max ${Math.max(...xs).toFixed(1)} ms over ${xs.length} polls that redrew (${xs.map((x) => x.toFixed(1)).join(', ')}); ${idle} polls changed nothing`);
} else if (mode === 'views') {
  const all = [];
  for (let i = 0; i < rounds; i++) all.push(await viewsOnce());
  for (const [name] of VIEWS) {
    const xs = all.map((r) => r[name]);
    console.log(`${name.padEnd(9)} data→drawn median ${median(xs).toFixed(1)} ms, max ${Math.max(...xs).toFixed(1)} ms (${xs.map((x) => x.toFixed(1)).join(', ')})`);
  }
} else {
  const xs = [];
  for (let i = 0; i < rounds; i++) {
    const r = await discoverOnce();
    xs.push(r.ms);
    console.log(`round ${i + 1}: ${r.ms.toFixed(0)} ms, ${r.images} thumbnails requested`);
    if (mode === 'cold' && process.env.CLEAR_CMD) {
      const { execSync } = await import('node:child_process');
      execSync(process.env.CLEAR_CMD);
    }
  }
  console.log(`${mode}: discover fully drawn median ${median(xs).toFixed(0)} ms (min ${Math.min(...xs).toFixed(0)}, max ${Math.max(...xs).toFixed(0)}) over ${rounds} rounds`);
}
await browser.close();
