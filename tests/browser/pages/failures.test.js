// Errors that name their cause and the fix (issue 22): for each way a request to pixiv fails, the
// view's error box says what happened in the page's own words, shows the transport's text as a
// detail line, and its fix button leads to the one field that fixes it. The fake service refuses
// (a proxy port nothing listens on), resets, presents a certificate no CA issued, answers 429 and
// rejects a cookie.
import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';
import { axeScan, freePort, QUICK, shot, startEnv, VALID_COOKIE, viewReady } from '../harness.js';

describe('error boxes name the cause and the fix', () => {
  let env;
  let proxy;
  before(async () => {
    proxy = `http://127.0.0.1:${await freePort()}`;
    env = await startEnv();
  });
  after(() => env.close());

  // name, settings, what the fake is told, route, the cause, the fix button, the field it focuses
  const cases = () => [
    ['proxy', { proxy_enabled: true, proxy_url: proxy }, null, '/discover',
      `无法连接代理 ${proxy}：代理未运行或地址有误`, '代理设置', 'set-proxy_url'],
    ['reset', {}, ['config', { connection_fault: 'reset' }], '/discover',
      '无法连接 pixiv：当前网络可能需要代理', '设置代理', 'set-proxy_url'],
    ['certificate', {}, ['config', { connection_fault: 'bad_cert' }], '/ranking?mode=weekly',
      '无法与 pixiv 建立安全连接：证书无效或连接被干扰，请检查系统时间或改用代理', '代理设置', 'set-proxy_url'],
    ['cookie', { cookie: 'stale-session' }, null, '/work/110000003',
      'Cookie 已失效，请重新粘贴', '粘贴 Cookie', 'set-cookie'],
    ['429', {}, ['faults', { path_prefix: '/ranking.php', statuses: [429], retry_after: '1', repeat: true }], '/ranking?mode=monthly',
      'pixiv 暂时限制了请求频率：请稍等几分钟再试，或调大请求间隔', '请求间隔设置', 'set-rate_limit'],
  ];

  it('shows each cause with its own text, the transport text and the fix button', async () => {
    for (const [name, settings, fault, route, cause, fix, field] of cases()) {
      await env.fake.control('reset', {});
      await env.server.api('/api/settings', { method: 'PUT', body: { ...QUICK, cookie: VALID_COOKIE, ...settings } });
      if (fault) await env.fake.control(...fault);
      const page = await env.open(route);
      await viewReady(page);
      const box = page.locator('#view .state-box.error');
      assert.equal(await box.locator('.state-cause').textContent(), cause, name);
      assert.ok((await box.locator('.state-detail').textContent()).length > 0, `${name}: the detail line`);
      if (name === 'proxy') {
        assert.deepEqual(await axeScan(page), [], 'the error box');
        await shot(page, 'failure-proxy');
      }
      await box.getByRole('link', { name: fix }).click();
      await page.locator('#settings-form').waitFor();
      assert.equal(await page.evaluate(() => document.activeElement.id), field, `${name}: the fix leads to its field`);
      await page.context().close();
    }
  });

  it('keeps the message alone for failures without a known cause', async () => {
    await env.fake.control('reset', {});
    // The 429 case above began a cooldown of Retry-After's one second: the next page request after
    // it is let through to pixiv.
    await new Promise((resolve) => setTimeout(resolve, 1100));
    await env.server.api('/api/settings', { method: 'PUT', body: { ...QUICK, cookie: VALID_COOKIE } });
    await env.fake.control('faults', { path_prefix: '/ranking.php', statuses: [500], body_kind: 'json_error', message: '服务维护中', repeat: true });
    const page = await env.open('/discover');
    await viewReady(page);
    const box = page.locator('#view .state-box.error');
    assert.equal(await box.locator('.state-cause').textContent(), '服务维护中');
    assert.equal(await box.locator('.state-detail').count(), 0);
    assert.equal(await box.getByRole('link').count(), 0);
    await env.fake.control('reset', {});
  });
});
