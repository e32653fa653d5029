// Takes docs/dashboard.png, the dashboard of a live tunnel with some traffic
// and one exchange opened, and docs/dashboard-devserver.png, the dashboard of
// a tunnel to the Vite app of tests/devservers with its page open in the
// browser (its hot-reload WebSocket a live row) after an edit on disk. Run by
// hand after a build (not by the tests):
//
//   node tests/browser/screenshot.mjs
//
// BRIVVO_BINARY and BRIVVO_SERVER_BINARY name the executables (default:
// build/src/brivvo and build/src/brivvo-server).

import { readFileSync, rmSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { apps, copyApp, startDevServer } from './devserver_apps.mjs';
import { Stack } from './harness.mjs';

const here = path.dirname(new URL(import.meta.url).pathname);
const docs = path.resolve(here, '../../docs');
const output = path.join(docs, 'dashboard.png');
const devOutput = path.join(docs, 'dashboard-devserver.png');

const stack = await Stack.start();
try {
  const browser = await stack.browser();
  const page = await browser.newPage({ viewport: { width: 1360, height: 820 } });
  await page.goto(stack.client.dashboard);
  await page.locator('#feed-state', { hasText: 'live' }).waitFor();

  const url = stack.client.url;
  const traffic = [
    ['/'],
    ['/json', ['-H', 'Accept: application/json']],
    ['/api/orders', ['-H', 'Content-Type: application/json',
      '--data-binary', '{"item":"coffee beans","quantity":2}']],
    ['/static/app.css'],
    ['/binary'],
    ['/missing/page'],
    ['/api/orders?status=open', ['-H', 'Authorization: Bearer demo']],
    ['/webhooks/payment', ['-H', 'Content-Type: application/json',
      '--data-binary', '{"event":"payment.succeeded","amount":1250,"currency":"EUR"}']],
  ];
  for (const [target, args] of traffic) {
    await stack.curl(url + target, args || []);
    await page.waitForTimeout(120);
  }
  await page.waitForFunction((n) => document.querySelectorAll('#rows tr').length >= n,
    traffic.length);
  await page.locator('#rows tr', { has: page.locator('td.path', { hasText: '/webhooks/payment' }) })
    .click();
  await page.locator('#detail-title', { hasText: '/webhooks/payment' }).waitFor();
  await page.waitForTimeout(300);
  await page.screenshot({ path: output });
  console.log('wrote ' + output);
} finally {
  await stack.stop();
}

const vite = apps.find((app) => app.dir === 'vite');
// The packages linked file by file into the copy, not through symbolic links
// to the source tree: Vite then serves them from the app's own root, and the
// picture shows no directory of the machine it was taken on.
const copy = copyApp({ ...vite, modules: 'hardlink' });
const dev = await startDevServer(vite, copy);
const devStack = await Stack.start({ localPort: dev.port });
try {
  const browser = await devStack.browser(['--host-resolver-rules=MAP *.localhost 127.0.0.1']);
  const app = await browser.newPage();
  await app.goto(devStack.client.url);
  await app.locator('#counter:not([disabled])').click();
  const file = path.join(copy, vite.messageFile);
  writeFileSync(file, readFileSync(file, 'utf8').replace(vite.initial, 'Hello again, hot'));
  await app.locator('#message', { hasText: 'Hello again, hot' }).waitFor();

  const page = await browser.newPage({ viewport: { width: 1360, height: 820 } });
  await page.goto(devStack.client.dashboard);
  await page.locator('#feed-state', { hasText: 'live' }).waitFor();
  await page.locator('#streams td.end', { hasText: 'open' }).first().waitFor();
  await page.locator('#rows tr', { has: page.locator('td.path', { hasText: /^\/message\.js/ }) })
    .first().click();
  await page.locator('#detail-title', { hasText: '/message.js' }).waitFor();
  await page.waitForTimeout(1500);  // a tick of the open socket's duration
  await page.screenshot({ path: devOutput });
  console.log('wrote ' + devOutput);
} finally {
  await devStack.stop();
  await dev.server.stop();
  rmSync(copy, { recursive: true, force: true });
}
