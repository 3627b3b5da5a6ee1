// The page's pure helpers, loaded by node exactly as the browser loads them.
import assert from 'node:assert/strict';
import { describe, it } from 'node:test';
import { parseReply } from '../../../web/static/js/api.js';
import { filtersFromFields } from '../../../web/static/js/editors/filter-fields.js';
import { describeFailure } from '../../../web/static/js/failure.js';
import { descText, esc, fmtBytes, fmtNum, fmtTime, html, splitList } from '../../../web/static/js/format.js';

describe('number, size and time formatting', () => {
  it('fmtNum switches to 万 and 亿 at their thresholds', () => {
    const cases = [
      [0, '0'], [9999, '9999'], [10000, '1.0万'], [12345, '1.2万'], [99999999, '10000.0万'],
      [100000000, '1.0亿'], [250000000, '2.5亿'], ['12', '0'], [null, '0'], [undefined, '0'], [NaN, '0'],
    ];
    for (const [n, want] of cases) assert.equal(fmtNum(n), want, `fmtNum(${n})`);
  });

  it('fmtBytes uses binary units with one or two decimals', () => {
    const cases = [[0, '0 B'], [1023, '1023 B'], [1024, '1.0 KB'], [1536, '1.5 KB'], [1048576, '1.0 MB'],
      [1073741824, '1.00 GB'], [5 * 1073741824 + 1073741824 / 4, '5.25 GB'], ['x', '0 B']];
    for (const [n, want] of cases) assert.equal(fmtBytes(n), want, `fmtBytes(${n})`);
  });

  it('fmtTime writes local time with padded parts and a dash for nothing', () => {
    for (const v of [0, '', null, undefined, 'soon', NaN]) assert.equal(fmtTime(v), '—', `fmtTime(${v})`);
    const d = new Date(2024, 0, 5, 7, 3, 59);
    assert.equal(fmtTime(d.getTime() / 1000), '2024-01-05 07:03');
  });
});

describe('escaping', () => {
  it('esc turns the five markup characters into references', () => {
    assert.equal(esc(`<a href="x" onclick='y'>&</a>`), '&lt;a href=&quot;x&quot; onclick=&#39;y&#39;&gt;&amp;&lt;/a&gt;');
    assert.equal(esc(null), '');
    assert.equal(esc(undefined), '');
    assert.equal(esc(0), '0');
  });

  it('html`` escapes every value but keeps nested html`` and arrays of it', () => {
    const title = '<img src=x onerror=alert(1)>';
    const inner = html`<i>${title}</i>`;
    const out = String(html`<b title="${title}">${inner}${[html`<u>${'&'}</u>`, '<s>']}${false}${null}</b>`);
    assert.equal(out, '<b title="&lt;img src=x onerror=alert(1)&gt;"><i>&lt;img src=x onerror=alert(1)&gt;</i><u>&amp;</u>&lt;s&gt;</b>');
  });

  it('descText keeps text, line breaks and link targets of a description', () => {
    const cases = [
      ['夏の海。<br />素材：<a href="/jump.php?https%3A%2F%2Fexample.com" target="_blank">example.com</a>',
        '夏の海。\n素材：example.com </jump.php?https%3A%2F%2Fexample.com>'],
      ['Oil study.<br><strong>Prints</strong> on my site.', 'Oil study.\nPrints on my site.'],
      ['  a&nbsp;&amp;&lt;b&gt;  ', 'a &<b>'],
      ['<img src=x onerror="alert(1)">正文<script>x</script>', '正文x'],
      ['', ''], [null, ''],
    ];
    for (const [input, want] of cases) assert.equal(descText(input), want);
  });
});

describe('filter editor values', () => {
  it('reads an untouched editor as the defaults', () => {
    const f = filtersFromFields({ types: ['illust', 'manga', 'ugoira', 'novel'] });
    assert.deepEqual(f.types, ['illust', 'manga', 'ugoira', 'novel']);
    assert.equal(f.ai, 'all');
    assert.equal(f.tags_mode, 'any');
    assert.equal(f.sort, 'date_desc');
    assert.equal(f.downloaded, 'all');
    assert.equal(f.bookmark_min, 0);
    assert.deepEqual(f.tags_include, []);
    assert.equal(f.tags_exact, false);
    assert.equal(f.date_from, '');
  });

  it('applies the rules of each kind of field', () => {
    const f = filtersFromFields({
      types: ['novel', 'illust'],
      downloaded: 'skip',
      r18: '',
      bookmark_min: ' 120 ',
      page_max: 'abc',
      like_min: '',
      title_include: '  猫  ',
      tags_include: 'a, b，c ,,  ,',
      user_blacklist: '12345，67890',
      tags_exact: true,
      skip_last: 1,
    });
    assert.deepEqual(f.types, ['illust', 'novel'], 'the fixed order, whatever the order ticked');
    assert.equal(f.downloaded, 'skip');
    assert.equal(f.r18, 'all', 'an empty selector reads as its default');
    assert.equal(f.bookmark_min, 120);
    assert.equal(f.page_max, 0);
    assert.equal(f.like_min, 0);
    assert.equal(f.title_include, '猫');
    assert.deepEqual(f.tags_include, ['a', 'b', 'c']);
    assert.deepEqual(f.user_blacklist, ['12345', '67890']);
    assert.equal(f.tags_exact, true);
    assert.equal(f.skip_last, true);
    assert.equal(f.only_bookmarked, false);
  });

  it('sends an empty type list when every type is unticked', () => {
    assert.deepEqual(filtersFromFields({ types: [] }).types, []);
  });

  it('splitList drops blanks and empty parts around both kinds of comma', () => {
    assert.deepEqual(splitList(' x ,，y,'), ['x', 'y']);
    assert.deepEqual(splitList(''), []);
  });
});

describe('API replies', () => {
  const fails = (status, text) => {
    try {
      parseReply(status, text);
    } catch (err) {
      return err;
    }
    assert.fail('expected an error');
  };

  it('returns the whole reply object on success', () => {
    assert.deepEqual(parseReply(200, '{"ok": true, "works": [1]}'), { ok: true, works: [1] });
    assert.deepEqual(parseReply(200, ''), {});
  });

  it('turns every kind of failure into a message with the status and reply', () => {
    const page = `<html>${'x'.repeat(1000)}</html>`;
    const cases = [
      [502, page, page.slice(0, 300)],
      [500, '', '请求失败 HTTP 500'],
      [200, '{"ok": false, "error": "代理不可用：超时"}', '代理不可用：超时'],
      [404, '{"ok": false, "error": "作品不存在"}', '作品不存在'],
      [403, '{"ok": false}', '请求失败 HTTP 403'],
    ];
    for (const [status, text, message] of cases) {
      const err = fails(status, text);
      assert.equal(err.message, message);
      assert.equal(err.status, status);
    }
    assert.deepEqual(fails(401, '{"ok": false, "error": "需要登录", "auth": true}').reply.auth, true);
  });
});

describe('page skeleton', () => {
  it('loads every module once, under the versioned folder the server fills in, and declares the 23 icons', async () => {
    const { readFileSync, readdirSync } = await import('node:fs');
    const { join, relative } = await import('node:path');
    const web = new URL('../../../web/', import.meta.url).pathname;
    const page = readFileSync(join(web, 'index.html'), 'utf8');
    assert.ok(page.includes('<meta name="version" content="{{version}}">'));
    const walk = (dir) => readdirSync(dir, { withFileTypes: true }).flatMap((e) => (e.isDirectory() ? walk(join(dir, e.name)) : [join(dir, e.name)]));
    const files = walk(join(web, 'static')).filter((f) => f.endsWith('.js'));
    // The page names every asset under /static/{{version}}/; the modules import one another by
    // relative address, so every module has exactly one address, inside that folder.
    const modules = files.filter((f) => !f.endsWith('/app.js')).map((f) => `/static/{{version}}/${relative(join(web, 'static'), f)}`);
    const preloaded = [...page.matchAll(/<link rel="modulepreload" href="([^"]+)">/g)].map((m) => m[1]);
    assert.deepEqual([...preloaded].sort(), [...modules].sort());
    assert.ok(page.includes('<script type="module" src="/static/{{version}}/app.js">'));
    for (const f of files) {
      for (const [, spec] of readFileSync(f, 'utf8').matchAll(/from '([^']+)'/g)) {
        assert.match(spec, /^\.{1,2}\/[\w/.-]+\.js$/, `${relative(web, f)} imports ${spec}`);
      }
    }
    const icons = [...page.matchAll(/<symbol id="i-([a-z]+)"/g)].map((m) => m[1]);
    assert.deepEqual(icons, ['home', 'search', 'rank', 'bookmark', 'follow', 'tasks', 'clock', 'history', 'settings', 'download',
      'close', 'check', 'refresh', 'trash', 'pause', 'play', 'folder', 'user', 'external', 'sun', 'moon', 'plus', 'left']);
  });
});

describe('failure descriptions', () => {
  it('name a proxy without the password it carries', () => {
    const f = describeFailure({ reason: 'proxy_unreachable', message: '网络请求失败：x' }, { proxy: 'http://me:secret@10.0.0.2:8080' });
    assert.equal(f.text, '无法连接代理 http://10.0.0.2:8080：代理未运行或地址有误');
    assert.equal(f.detail, '网络请求失败：x');
  });

  it('keep the message alone, with no fix, when the reason is unknown or missing', () => {
    for (const reason of [undefined, '', 'something_new']) {
      assert.deepEqual(describeFailure({ reason, message: '服务维护中' }), { text: '服务维护中', detail: '', fix: null });
    }
  });
});
