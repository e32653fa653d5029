// The service's pages in headless Chromium against the real brivvo-server,
// the real `brivvo tunnel` and a real local server, with curl as the public
// client: live rows without reloading, exchange details, replay (and its
// refusal from another origin), public input shown as text, compressed bodies
// decoded, an exchange cut to fit the record marked so, the unknown-token
// page, the account form, and a tunnel going offline.

import assert from 'node:assert/strict';
import { rmSync, writeFileSync } from 'node:fs';
import { after, before, describe, test } from 'node:test';
import { Stack } from './harness.mjs';

const kWait = { timeout: 10_000 };

// Waits until the dashboard shows `count` rows.
async function rowsShown(page, count) {
  await page.waitForFunction((n) => document.querySelectorAll('#rows tr').length >= n, count,
    kWait);
}

async function waitUntil(condition, ms = 10_000) {
  const deadline = Date.now() + ms;
  while (!condition()) {
    if (Date.now() > deadline) throw new Error('condition not met in time: ' + condition);
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
}

function rowFor(page, target) {
  return page.locator('#rows tr', { has: page.locator('td.path', { hasText: target }) });
}

describe('dashboard of a live tunnel', () => {
  let stack;
  let page;

  before(async () => {
    stack = await Stack.start();
    const browser = await stack.browser();
    // One context, so a second page can be opened beside the dashboard.
    const context = await browser.newContext();
    page = await context.newPage();
  });
  after(async () => { if (stack) await stack.stop(); });

  test('shows the tunnel and adds rows as requests pass, without reloading', async () => {
    const response = await page.goto(stack.client.dashboard);
    assert.equal(response.status(), 200);
    const headers = response.headers();
    assert.equal(headers['cache-control'], 'no-store');
    assert.equal(headers['referrer-policy'], 'no-referrer');
    assert.match(headers['content-security-policy'], /script-src 'self'/);
    assert.doesNotMatch(headers['content-security-policy'], /unsafe-inline/);

    await page.locator('#feed-state', { hasText: 'live' }).waitFor(kWait);
    assert.equal(await page.textContent('#tunnel-name'), stack.client.name);
    assert.equal(await page.textContent('#state'), 'online');
    assert.equal(await page.textContent('#public-url'), stack.client.url);
    assert.equal(await page.textContent('#local-port'), String(stack.local.port));
    assert.equal(await page.isVisible('#empty'), true);

    // A mark on the window: a reload would lose it.
    await page.evaluate(() => { window.notReloaded = true; });
    assert.equal(await stack.curl(stack.client.url + '/hello?x=1', ['-H', 'X-Test: one']), 200);
    assert.equal(await stack.curl(stack.client.url + '/submit', ['--data-binary', 'name=brivvo']),
      200);
    assert.equal(await stack.curl(stack.client.url + '/missing'), 404);
    await rowsShown(page, 3);
    assert.equal(await page.evaluate(() => window.notReloaded), true);
    assert.equal(await page.isVisible('#empty'), false);

    // Newest first.
    const paths = await page.locator('#rows td.path').allTextContents();
    assert.deepEqual(paths, ['/missing', '/submit', '/hello?x=1']);
    assert.equal(await rowFor(page, '/submit').locator('td.method').textContent(), 'POST');
    assert.equal(await rowFor(page, '/missing').locator('td.status').textContent(), '404');
    await page.locator('#count-requests', { hasText: '3' }).waitFor(kWait);
  });

  test('opening a row shows its headers and bodies', async () => {
    await rowFor(page, '/hello?x=1').click();
    await page.locator('#detail-title', { hasText: 'GET /hello?x=1' }).waitFor(kWait);
    const requestHeaders = await page.locator('#request-headers tr').allTextContents();
    assert.ok(requestHeaders.includes('X-Testone'), requestHeaders.join(' | '));
    assert.ok(requestHeaders.some((h) => h.startsWith('X-Forwarded-For')));
    const responseHeaders = await page.locator('#response-headers tr').allTextContents();
    assert.ok(responseHeaders.includes('X-Localyes'), responseHeaders.join(' | '));
    assert.equal(await page.textContent('#response-body pre'), 'hello from GET /hello?x=1\n');

    await rowFor(page, '/submit').click();
    await page.locator('#detail-title', { hasText: 'POST /submit' }).waitFor(kWait);
    assert.equal(await page.textContent('#request-body pre'), 'name=brivvo');
  });

  test('replay sends the request again and shows the answer as a new row', async () => {
    const before = stack.local.seen.filter((r) => r.url === '/submit').length;
    await page.locator('#replay').click();
    await page.locator('#replay-note', { hasText: /Replayed as #4/ }).waitFor(kWait);
    await rowsShown(page, 4);
    const newest = page.locator('#rows tr').first();
    assert.equal(await newest.locator('td.path').textContent(), '/submit');
    assert.equal(await newest.locator('.tag').textContent(), 'replay');
    // The new row opens by itself once it arrives.
    await page.locator('#detail-meta', { hasText: 'replay of #2' }).waitFor(kWait);
    const replayed = stack.local.seen.filter((r) => r.url === '/submit');
    assert.equal(replayed.length, before + 1);
    assert.equal(replayed.at(-1).body, 'name=brivvo');
  });

  test('a page on another origin cannot trigger a replay', async () => {
    const other = await page.context().newPage();
    // The local server's own origin: http://127.0.0.1:<port>.
    await other.goto(`http://127.0.0.1:${stack.local.port}/attacker`);
    const token = new URL(stack.client.dashboard).searchParams.get('token');
    const replayUrl = `${stack.base}/dashboard/replay?token=${token}&id=2`;
    const status = await other.evaluate(async (url) => {
      // A form post would do the same; no-cors hides the answer but sends it.
      await fetch(url, { method: 'POST', mode: 'no-cors' });
      return 'sent';
    }, replayUrl);
    assert.equal(status, 'sent');
    await other.close();
    // It reached the service, which refused it.
    await waitUntil(() => /access - POST \/dashboard\/replay 403/.test(stack.service.err));
    const seenBefore = stack.local.seen.length;
    // A request of our own to know the feed has caught up.
    assert.equal(await stack.curl(stack.client.url + '/after-attempt'), 200);
    await page.locator('#rows td.path', { hasText: '/after-attempt' }).waitFor(kWait);
    assert.equal(stack.local.seen.length, seenBefore + 1);
    assert.equal(await page.locator('#rows tr').count(), 5);
  });

  test('public input is shown as text and runs nothing', async () => {
    await page.evaluate(() => { delete window.pwned; });
    const scriptPath = '/<script>window.pwned=1</script>';
    const imagePath = '/"><img/src=x/onerror=window.pwned=2>';
    assert.equal(await stack.curl(stack.client.url + scriptPath), 200);
    assert.equal(await stack.curl(stack.client.url + imagePath, [
      '-H', 'X-Evil: "><img src=x onerror="window.pwned=3">',
      '--data-binary', '<img src=x onerror=window.pwned=4><script>window.pwned=5</script>',
    ]), 200);
    await rowsShown(page, 7);
    assert.equal(await rowFor(page, 'window.pwned=1').locator('td.path').textContent(), scriptPath);
    assert.equal(await rowFor(page, 'onerror=window.pwned=2').locator('td.path').textContent(),
      imagePath);

    await rowFor(page, 'onerror=window.pwned=2').click();
    await page.locator('#detail-title', { hasText: imagePath }).waitFor(kWait);
    const headers = await page.locator('#request-headers tr').allTextContents();
    assert.ok(headers.includes('X-Evil"><img src=x onerror="window.pwned=3">'), headers.join(' | '));
    assert.equal(await page.textContent('#request-body pre'),
      '<img src=x onerror=window.pwned=4><script>window.pwned=5</script>');
    await rowFor(page, 'window.pwned=1').click();
    await page.locator('#detail-title', { hasText: scriptPath }).waitFor(kWait);

    // Give any injected handler the chance to run, then look.
    await page.waitForTimeout(300);
    assert.equal(await page.evaluate(() => window.pwned), undefined);
    assert.equal(await page.locator('img').count(), 0);
    assert.equal(await page.locator('script').count(), 1);  // the dashboard's own
  });

  test('binary bodies show as size and hex', async () => {
    assert.equal(await stack.curl(stack.client.url + '/binary'), 200);
    await rowFor(page, '/binary').click();
    await page.locator('#detail-title', { hasText: 'GET /binary' }).waitFor(kWait);
    assert.equal(await page.textContent('#response-body .about'), '8 B of binary data');
    assert.match(await page.textContent('#response-body pre.binary'),
      /^00000000 {2}89 50 4e 47 00 01 ff fe/);
  });

  test('a compressed body shows decoded, marked so, with what was sent a click away', async () => {
    // Asking for gzip itself, the visitor gets the local server's gzip as it is.
    assert.equal(await stack.curl(stack.client.url + '/gzip', ['-H', 'Accept-Encoding: gzip']), 200);
    await rowFor(page, '/gzip').click();
    await page.locator('#detail-title', { hasText: 'GET /gzip' }).waitFor(kWait);
    const decoded = page.locator('#response-body .decoded');
    assert.match(await decoded.locator('.about').textContent(), /^Decoded from gzip: 24 B of text, \d+ B as sent$/);
    assert.equal(await decoded.locator('pre.text').textContent(), 'hello, compressed world\n');
    assert.equal(await page.isVisible('#response-body .raw'), false);
    await page.click('#response-body button.toggle');
    assert.match(await page.textContent('#response-body .raw pre.binary'), /^00000000 {2}1f 8b 08/);
    assert.equal(await decoded.isVisible(), false);
  });

  test('an exchange too large for its share of the record is marked cut, and says how much',
    async () => {
      // 36 kB of request headers: more than the record keeps of one list.
      const big = [];
      for (let i = 0; i < 12; i++) big.push('-H', `X-Big-${i}: ${'b'.repeat(3000)}`);
      await stack.curl(stack.client.url + '/big-head', big);
      const row = rowFor(page, '/big-head');
      await row.waitFor(kWait);
      assert.equal(await row.locator('.tag.cut').textContent(), 'cut');
      await row.click();
      await page.locator('#detail-title', { hasText: 'GET /big-head' }).waitFor(kWait);
      assert.match(await page.textContent('#cut-note'),
        /^Cut to fit the tunnel's record: [\d.]+ KiB of headers left out\.$/);
      const headers = await page.locator('#request-headers tr').allTextContents();
      assert.ok(headers.some((h) => h.startsWith('X-Big-0')), headers.join(' | '));
      assert.ok(!headers.some((h) => h.startsWith('X-Big-11')), headers.join(' | '));
      assert.equal(await page.isVisible('#replay'), false);
      assert.equal(await page.textContent('#replay-note'),
        'No replay: the request was not recorded whole.');

      // A whole one shows no mark.
      await rowFor(page, '/binary').click();
      await page.locator('#detail-title', { hasText: 'GET /binary' }).waitFor(kWait);
      assert.equal(await page.isVisible('#cut-note'), false);
      assert.equal(await rowFor(page, '/binary').locator('.tag.cut').count(), 0);
    });

  test('the token stays out of the service log', async () => {
    const token = new URL(stack.client.dashboard).searchParams.get('token');
    assert.match(stack.service.err, /access - GET \/dashboard 200/);
    assert.ok(!stack.service.err.includes(token));
  });

  test('a tunnel that stops keeps its page, shown offline', async () => {
    await stack.client.stop();
    await page.locator('#state', { hasText: /^offline since/ }).waitFor(kWait);
    assert.equal(await page.locator('#replay').isDisabled(), true);
    const again = await page.context().newPage();
    const response = await again.goto(stack.client.dashboard);
    assert.equal(response.status(), 200);
    await again.locator('#state', { hasText: /^offline since/ }).waitFor(kWait);
    assert.ok(await again.locator('#rows tr').count() >= 8);
    await again.close();
  });
});

describe('pages without a tunnel', () => {
  let stack;
  let browser;

  before(async () => {
    stack = await Stack.start({ serverArgs: [] });
    browser = await stack.browser();
  });
  after(async () => { if (stack) await stack.stop(); });

  test('an unknown token gets a plain 404 page', async () => {
    const page = await browser.newPage();
    const response = await page.goto(
      `${stack.base}/dashboard?token=00000000-0000-0000-0000-000000000000`);
    assert.equal(response.status(), 404);
    assert.equal(response.headers()['cache-control'], 'no-store');
    assert.equal(response.headers()['referrer-policy'], 'no-referrer');
    assert.match(await page.textContent('main'), /No tunnel has this token/);
    assert.equal(await page.locator('script').count(), 0);
    await page.close();
  });

  test('the landing page counts live tunnels and names none', async () => {
    const page = await browser.newPage();
    await page.goto(stack.base + '/');
    assert.equal(await page.textContent('#live-count'), '1');
    assert.match(await page.textContent('pre.command'),
      new RegExp(`BRIVVO_SERVER=localhost:${stack.port} brivvo tunnel --port 3000`));
    assert.doesNotMatch(await page.content(), new RegExp(stack.client.name));
    await page.close();
  });
});

describe('account page with API keys', () => {
  let stack;
  let browser;

  before(async () => {
    const keyFile = `/tmp/brivvo-browser-keys-${process.pid}`;
    writeFileSync(keyFile, 'key-alpha\nkey-beta\n');
    try {
      stack = await Stack.start({
        serverArgs: ['--api-keys', keyFile],
        clientArgs: ['--api-key', 'key-alpha'],
      });
    } finally {
      rmSync(keyFile, { force: true });
    }
    stack.other = await stack.startClient(['--api-key', 'key-beta']);
    browser = await stack.browser();
  });
  after(async () => { if (stack) await stack.stop(); });

  test('a key lists its live tunnels with their dashboard links, posted, never in the URL',
    async () => {
      const page = await browser.newPage();
      await page.goto(stack.base + '/account');
      assert.match(await page.textContent('main'), /brivvo register/);
      assert.match(await page.textContent('main'), /brivvo login/);

      await page.fill('#api_key', 'key-wrong');
      const [refused] = await Promise.all([
        page.waitForResponse((r) => r.url().endsWith('/account')),
        page.click('button[type=submit]'),
      ]);
      assert.equal(refused.status(), 403);
      assert.equal(refused.request().method(), 'POST');
      await page.locator('#account-error').waitFor(kWait);

      await page.fill('#api_key', 'key-alpha');
      await Promise.all([page.waitForNavigation(), page.click('button[type=submit]')]);
      assert.equal(page.url(), stack.base + '/account');
      const names = await page.locator('#tunnels tbody tr td:first-child').allTextContents();
      assert.deepEqual(names, [stack.client.name]);  // not the other key's tunnel
      await Promise.all([page.waitForNavigation(), page.click('#tunnels a:text("dashboard")')]);
      await page.locator('#feed-state', { hasText: 'live' }).waitFor(kWait);
      assert.equal(await page.textContent('#tunnel-name'), stack.client.name);
      await page.close();
    });
});

describe('a tunnel locked with a password', () => {
  let stack;
  let browser;

  before(async () => {
    stack = await Stack.start({ clientArgs: ['--basic-auth', 'ann:s3cret'] });
    browser = await stack.browser();
  });
  after(async () => { if (stack) await stack.stop(); });

  test('the browser asks for it, the page comes with it, the dashboard says protected',
    async () => {
      // Without credentials headless Chromium gives the navigation up at the
      // challenge; the answer it got is still there to read.
      const stranger = await browser.newContext();
      const strangerPage = await stranger.newPage();
      const [refused] = await Promise.all([
        strangerPage.waitForResponse((r) => r.url().endsWith('/secret-page')),
        strangerPage.goto(stack.client.url + '/secret-page').catch(() => null),
      ]);
      assert.equal(refused.status(), 401);
      assert.match(refused.headers()['www-authenticate'], /^Basic realm=/);
      await stranger.close();

      const friend = await browser.newContext({
        httpCredentials: { username: 'ann', password: 's3cret' },
      });
      const page = await friend.newPage();
      const admitted = await page.goto(stack.client.url + '/secret-page');
      assert.equal(admitted.status(), 200);
      assert.match(await page.textContent('body'), /hello from GET \/secret-page/);
      // The local server never sees the password.
      const seen = stack.local.seen.filter((r) => r.url === '/secret-page');
      assert.equal(seen.length, 1);
      assert.equal(seen[0].headers.authorization, undefined);

      await page.goto(stack.client.dashboard);
      await page.locator('#feed-state', { hasText: 'live' }).waitFor(kWait);
      assert.equal(await page.textContent('#access'), 'protected (password)');
      await friend.close();
    });
});
