// Takes docs/dashboard.png: the dashboard of a live tunnel with some traffic
// and one exchange opened. Run by hand after a build (not by the tests):
//
//   node tests/browser/screenshot.mjs
//
// BRIVVO_BINARY and BRIVVO_SERVER_BINARY name the executables (default:
// build/src/brivvo and build/src/brivvo-server).

import path from 'node:path';
import { Stack } from './harness.mjs';

const here = path.dirname(new URL(import.meta.url).pathname);
const output = process.argv[2] || path.resolve(here, '../../docs/dashboard.png');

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
