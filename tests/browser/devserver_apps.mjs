// The small development-server apps of tests/devservers, as the browser
// tests and the dashboard screenshot run them: each from a copy in a
// temporary directory (so edits on disk stay there), its installed packages
// reused, on a free loopback port.

import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { cpSync, mkdirSync, mkdtempSync, readdirSync, rmSync, symlinkSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { Child, freePort } from './harness.mjs';

const here = path.dirname(new URL(import.meta.url).pathname);
// BRIVVO_DEVSERVER_APPS names another directory of the same apps, to try
// other versions of the servers by hand.
const appsDir = process.env.BRIVVO_DEVSERVER_APPS || path.resolve(here, '../devservers');
const kWarmLimit = 100_000;  // the first answer, a first compile included

export const apps = [
  {
    name: 'Vite',
    dir: 'vite',
    messageFile: 'message.js',
    initial: 'Hello from Vite',
    // Vite follows links to its packages' real place.
    modules: 'symlink',
    args: (port) => ['node_modules/vite/bin/vite.js',
      '--host', '127.0.0.1', '--port', String(port), '--strictPort'],
    // Hosts under .localhost are allowed by Vite: the public Host goes through.
    probed: /Vite dev server detected/,
  },
  {
    name: 'Next.js',
    dir: 'next',
    messageFile: 'app/message.js',
    initial: 'Hello from Next',
    // Turbopack refuses a node_modules link that leads out of the project.
    modules: 'hardlink',
    args: (port) => ['node_modules/next/dist/bin/next', 'dev', '--turbopack',
      '--hostname', '127.0.0.1', '--port', String(port)],
    probed: /Dev server detected — auto-optimizing headers/,
    // app/suspense (a page whose slow part streams in) and app/stream (a
    // route handler writing a line every 100 ms).
    streamedPages: true,
  },
];

// The app's sources in a fresh directory; its installed packages reused.
export function copyApp(app) {
  const source = path.join(appsDir, app.dir);
  const copy = mkdtempSync(path.join(tmpdir(), `brivvo-${app.dir}-`));
  cpSync(source, copy, {
    recursive: true,
    filter: (file) => !['node_modules', '.next'].includes(path.relative(source, file)),
  });
  const modules = path.join(source, 'node_modules');
  if (app.modules === 'symlink') {
    // A link for each package, so that what the server caches in
    // node_modules (Vite's .vite) stays in this copy.
    mkdirSync(path.join(copy, 'node_modules'));
    for (const entry of readdirSync(modules)) {
      if (entry.startsWith('.')) continue;
      symlinkSync(path.join(modules, entry), path.join(copy, 'node_modules', entry));
    }
  } else {
    try {
      execFileSync('cp', ['-al', modules, path.join(copy, 'node_modules')], { stdio: 'pipe' });
    } catch {
      // Another file system: no hard links across it.
      rmSync(path.join(copy, 'node_modules'), { recursive: true, force: true });
      cpSync(modules, path.join(copy, 'node_modules'), { recursive: true, verbatimSymlinks: true });
    }
  }
  return copy;
}

// Resolves with the first answer of `url` (whatever its status), once the
// server has one; fails when `server` ends first or after `ms`.
async function firstAnswer(url, server, ms) {
  const deadline = Date.now() + ms;
  for (;;) {
    try {
      const response = await fetch(url, { signal: AbortSignal.timeout(deadline - Date.now()) });
      return { status: response.status, body: await response.text() };
    } catch (error) {
      if (!server.running || Date.now() >= deadline) {
        throw new Error(`${url} did not answer: ${error.message}\n` +
          `stdout: ${server.out}\nstderr: ${server.err}`);
      }
      await new Promise((resolve) => setTimeout(resolve, 200));
    }
  }
}

// The app's dev server on a free loopback port, answering: warmed with one
// direct request, so that a first compile is not the tunnel's to wait for.
export async function startDevServer(app, copy) {
  const port = await freePort();
  const server = new Child(process.execPath, app.args(port), {
    PATH: process.env.PATH || '/usr/bin:/bin',
    HOME: copy,
    NEXT_TELEMETRY_DISABLED: '1',
    // Next asks the package registry for its newest version at start; a
    // closed loopback port answers at once, and nothing leaves the machine.
    npm_config_registry: 'http://127.0.0.1:9/',
  }, { cwd: copy, group: true });
  try {
    const warm = await firstAnswer(`http://127.0.0.1:${port}/`, server, kWarmLimit);
    assert.equal(warm.status, 200, warm.body);
  } catch (error) {
    await server.stop();
    throw error;
  }
  return { port, server };
}
