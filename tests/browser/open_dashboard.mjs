// Keeps one dashboard page open in headless Chromium until SIGTERM or
// SIGINT, for the end-to-end benchmark's run with a dashboard open:
//
//   node tests/browser/open_dashboard.mjs <dashboard URL>
//
// Prints "open" once the page's live feed is connected.

import { chromium } from 'playwright-core';

const url = process.argv[2];
if (!url) {
  console.error('usage: open_dashboard.mjs <dashboard URL>');
  process.exit(2);
}
const browser = await chromium.launch({
  executablePath: process.env.BRIVVO_CHROMIUM || '/usr/bin/chromium',
});
const close = async () => {
  await browser.close().catch(() => {});
  process.exit(0);
};
process.on('SIGTERM', close);
process.on('SIGINT', close);
const page = await browser.newPage({ viewport: { width: 1360, height: 820 } });
await page.goto(url);
await page.locator('#feed-state', { hasText: 'live' }).waitFor({ timeout: 15_000 });
console.log('open');
