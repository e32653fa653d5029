// Real development servers behind the tunnel, in headless Chromium: the small
// Vite and Next.js apps of tests/devservers, each run from a copy in a
// temporary directory on a loopback port. The browser reaches the app only
// through the tunnel's public URL (the dev server's own port is blocked for
// it), so the page, its modules and its hot-reload WebSocket all pass through
// brivvo-server and `brivvo tunnel`. The page must hydrate, an edit on disk
// must show on the open page, and ten loads in a row must not stall; the
// times are printed beside the same loads made directly.

import assert from 'node:assert/strict';
import { readFileSync, rmSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { apps, copyApp, startDevServer } from './devserver_apps.mjs';
import { Stack } from './harness.mjs';

const kLoads = 10;
const kLoadLimit = 10_000;   // one page load; far above a normal one, it catches a stall
const kEditLimit = 2_000;    // an edit on disk until the open page shows it
const kWait = { timeout: 15_000 };

// Whatever a page of `context` tries on `port`, HTTP or WebSocket, fails,
// and is noted in `tried`.
async function blockPort(context, port, tried) {
  const onPort = (url) => url.port === String(port);
  await context.route(onPort, (route) => {
    tried.push(route.request().url());
    return route.abort();
  });
  await context.routeWebSocket(onPort, (ws) => {
    tried.push(ws.url());
    ws.close();
  });
}

async function timedLoad(page, url) {
  const started = performance.now();
  const response = await page.goto(url, { waitUntil: 'load', timeout: 30_000 });
  const ms = Math.round(performance.now() - started);
  assert.equal(response.status(), 200, url);
  return ms;
}

// A page whose slow part streams in after its fallback, and a text stream
// read line by line: when the fallback and the slow part showed, and how far
// each line arrived behind the moment it was written.
async function streamedTimes(page, base) {
  const started = performance.now();
  await page.goto(new URL('/suspense', base).href, { waitUntil: 'commit', timeout: 30_000 });
  await page.locator('#fallback').waitFor(kWait);
  const fallback = Math.round(performance.now() - started);
  await page.locator('#late').waitFor(kWait);
  const late = Math.round(performance.now() - started);
  const lags = await page.evaluate(async () => {
    const response = await fetch('/stream', { cache: 'no-store' });
    const reader = response.body.getReader();
    const decoder = new TextDecoder();
    const seen = [];
    let text = '';
    for (;;) {
      const { value, done } = await reader.read();
      if (done) break;
      text += decoder.decode(value, { stream: true });
      for (let end = text.indexOf('\n'); end >= 0; end = text.indexOf('\n')) {
        seen.push(Date.now() - Number(text.slice(0, end).split(' ')[2]));
        text = text.slice(end + 1);
      }
    }
    return seen;
  });
  return { fallback, late, lags };
}

function summary(times) {
  const sorted = [...times].sort((a, b) => a - b);
  const mid = sorted.length / 2;
  const median = sorted.length % 2 ? sorted[Math.floor(mid)] : (sorted[mid - 1] + sorted[mid]) / 2;
  const mean = times.reduce((sum, ms) => sum + ms, 0) / times.length;
  return `median ${median} ms, mean ${mean.toFixed(1)} ms [${times.join(', ')}]`;
}

// Each app through one service; the first (Vite) also through a cluster,
// its visitor on another node than the client's.
const runs = [...apps.map((app) => ({ app, cluster: false })), { app: apps[0], cluster: true }];

for (const { app, cluster } of runs) {
  const where = cluster ? 'through another node of a cluster' : 'through the tunnel';
  describe(`${app.name} dev server ${where}`, () => {
    let copy;
    let devPort;
    let devServer;
    let stack;
    let context;
    let page;
    let tunnelHost;
    const sockets = [];   // every WebSocket the tunnel page opened, with its frames
    const blocked = [];   // what the tunnel page tried on the dev server's own port

    before(async () => {
      copy = copyApp(app);
      ({ port: devPort, server: devServer } = await startDevServer(app, copy));

      stack = await Stack.start({ localPort: devPort, cluster });
      tunnelHost = new URL(stack.client.url).host;
      const browser =
        await stack.browser([`--host-resolver-rules=MAP *.localhost ${stack.visitorAddress}`]);
      context = await browser.newContext();
      await blockPort(context, devPort, blocked);
      page = await context.newPage();
      page.on('websocket', (ws) => {
        const socket = { url: ws.url(), received: 0, closed: false };
        ws.on('framereceived', () => { socket.received += 1; });
        ws.on('close', () => { socket.closed = true; });
        sockets.push(socket);
      });
    });

    after(async () => {
      if (stack) await stack.stop();
      if (devServer) await devServer.stop();
      if (copy) rmSync(copy, { recursive: true, force: true });
    });

    test('the page hydrates and its hot-reload socket is the tunnel\'s', async (t) => {
      assert.match(stack.client.out, app.probed);
      const firstLoad = await timedLoad(page, stack.client.url);
      t.diagnostic(`${app.name}: first load through the tunnel ${firstLoad} ms`);
      assert.equal(await page.textContent('#message'), app.initial);

      const counter = page.locator('#counter');
      await counter.click();
      await counter.filter({ hasText: 'count: 1' }).waitFor(kWait);
      await counter.click();
      await counter.filter({ hasText: 'count: 2' }).waitFor(kWait);

      // The server speaks first on a hot-reload socket that is open.
      const deadline = Date.now() + kWait.timeout;
      while (!sockets.some((s) => s.received > 0) && Date.now() < deadline) {
        await new Promise((resolve) => setTimeout(resolve, 50));
      }
      const live = sockets.filter((s) => s.received > 0 && !s.closed);
      assert.ok(live.length > 0, `no live WebSocket: ${JSON.stringify(sockets)}\n` +
        `client stderr: ${stack.client.err}\nservice stderr: ${stack.service.err}`);
      for (const socket of sockets) assert.equal(new URL(socket.url).host, tunnelHost);
      assert.deepEqual(blocked, []);
    });

    test('an edit on disk shows on the open page, hot, without a reload', async (t) => {
      const frames = () => sockets.reduce((sum, s) => sum + s.received, 0);
      const framesBefore = frames();
      const edited = `Edited ${process.pid} ${Date.now()}`;
      const file = path.join(copy, app.messageFile);
      const source = readFileSync(file, 'utf8');
      assert.ok(source.includes(app.initial));

      const started = performance.now();
      writeFileSync(file, source.replace(app.initial, edited));
      await page.locator('#message', { hasText: edited }).waitFor(kWait);
      const seen = Math.round(performance.now() - started);
      t.diagnostic(`${app.name}: edit seen on the page after ${seen} ms`);
      assert.ok(seen < kEditLimit, `the edit took ${seen} ms to show`);

      // The update came on the tunnel's socket, and the page kept its state.
      assert.ok(frames() > framesBefore);
      assert.equal(await page.textContent('#counter'), 'count: 2');
      assert.deepEqual(blocked, []);
    });

    test('the dashboard lists the hot-reload socket as a live row', async () => {
      const dashboard = await context.newPage();
      try {
        // In a cluster, opened through the node that does not hold the tunnel.
        await dashboard.goto(stack.client.dashboard.replace('127.0.0.1', stack.visitorAddress));
        const row = dashboard.locator('#streams tr', {
          has: dashboard.locator('td.end', { hasText: /^open$/ }),
        }).first();
        await row.waitFor(kWait);
        assert.equal(await row.locator('td.kind').textContent(), 'WebSocket');
        assert.equal(await row.locator('td.status').textContent(), '101');
        // The server spoke on it (its hello, the update of the edit).
        assert.match(await row.locator('td.out').textContent(), /^[1-9]\d* msgs? · /);
      } finally {
        await dashboard.close();
      }
    });

    if (app.streamedPages) {
      test('a streamed page shows its fallback first, and streamed text arrives as written',
        async (t) => {
          const tunnel = await streamedTimes(page, stack.client.url);
          const direct = await context.browser().newContext();
          let straight;
          try {
            straight = await streamedTimes(await direct.newPage(), `http://127.0.0.1:${devPort}/`);
          } finally {
            await direct.close();
          }
          for (const [how, times] of [['through the tunnel', tunnel], ['direct', straight]]) {
            t.diagnostic(`${app.name} ${how}: fallback after ${times.fallback} ms, the slow part ` +
              `after ${times.late} ms; lines behind their writing: ${times.lags.join(', ')} ms`);
          }
          // The slow part takes 2.5 s at the server; the fallback is there long before.
          assert.ok(tunnel.fallback < tunnel.late - 1500,
            `fallback at ${tunnel.fallback} ms, slow part at ${tunnel.late} ms`);
          // Whole, the ten lines of a second would all come at its end.
          assert.equal(tunnel.lags.length, 10);
          assert.ok(Math.max(...tunnel.lags) < 500, `lines behind: ${tunnel.lags}`);
          assert.deepEqual(blocked, []);
        });
    }

    test(`${kLoads} loads in a row through the tunnel, none stalling`, async (t) => {
      const tunnelTimes = [];
      for (let i = 0; i < kLoads; i++) tunnelTimes.push(await timedLoad(page, stack.client.url));
      // The last load is the edited page, whole and alive.
      assert.match(await page.textContent('#message'), /^Edited /);
      await page.locator('#counter').click();
      await page.locator('#counter', { hasText: 'count: 1' }).waitFor(kWait);

      // The same loads straight to the dev server, after one to fill the cache
      // as the tunnel's page had it filled. This page has the tunnel's port
      // blocked: every request is looked at on its way, as on the tunnel's.
      const direct = await context.browser().newContext();
      const triedTunnel = [];
      await blockPort(direct, stack.port, triedTunnel);
      const directPage = await direct.newPage();
      const directUrl = `http://127.0.0.1:${devPort}/`;
      const directTimes = [];
      try {
        await timedLoad(directPage, directUrl);
        for (let i = 0; i < kLoads; i++) directTimes.push(await timedLoad(directPage, directUrl));
      } finally {
        await direct.close();
      }
      t.diagnostic(`${app.name}: ${kLoads} loads through the tunnel: ${summary(tunnelTimes)}`);
      t.diagnostic(`${app.name}: ${kLoads} loads direct:             ${summary(directTimes)}`);
      for (const ms of tunnelTimes) assert.ok(ms < kLoadLimit, `a load took ${ms} ms`);
      for (const socket of sockets) assert.equal(new URL(socket.url).host, tunnelHost);
      assert.deepEqual(blocked, []);
      assert.deepEqual(triedTunnel, []);
      // Each load's socket reached the dev server at the first try.
      assert.doesNotMatch(stack.client.err, /failed to open/);
    });
  });
}
