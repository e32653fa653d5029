// Real parts on loopback for the browser tests and the screenshot: the built
// brivvo-server, a local HTTP server (node's http module, in this process, or
// any server already listening on a local port), the built `brivvo tunnel`,
// curl as the public client, and Debian's Chromium driven by playwright-core.
// Every child is stopped by its PID (a process group: by the group's) when
// the stack stops, also when a test fails, and on exit.

import { execFile, spawn } from 'node:child_process';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import { tmpdir } from 'node:os';
import path from 'node:path';
import zlib from 'node:zlib';
import { chromium } from 'playwright-core';

const here = path.dirname(new URL(import.meta.url).pathname);
const buildDir = path.resolve(here, '../../build');
export const serverBinary =
  process.env.BRIVVO_SERVER_BINARY || path.join(buildDir, 'src/brivvo-server');
export const clientBinary = process.env.BRIVVO_BINARY || path.join(buildDir, 'src/brivvo');
export const chromiumPath = process.env.BRIVVO_CHROMIUM || '/usr/bin/chromium';

const kStartLimit = 10_000;
const running = new Set();

// Last resort: a test process that dies leaves no child behind.
process.on('exit', () => {
  for (const child of running) {
    try { process.kill(child.target(), 'SIGKILL'); } catch { /* already gone */ }
  }
});

// A program run for a test, its output kept. With `group`, it leads a process
// group of its own, and stopping it stops the whole group: for programs that
// start children of their own, such as a development server.
export class Child {
  constructor(program, args, env, { cwd, group = false } = {}) {
    this.out = '';
    this.err = '';
    this.waiters = [];
    this.group = group;
    this.proc = spawn(program, args, {
      env, cwd, detached: group, stdio: ['ignore', 'pipe', 'pipe'],
    });
    this.pid = this.proc.pid;
    running.add(this);
    this.exited = new Promise((resolve) => {
      this.proc.on('exit', () => { running.delete(this); this.check(); resolve(); });
    });
    this.proc.stdout.on('data', (chunk) => { this.out += chunk; this.check(); });
    this.proc.stderr.on('data', (chunk) => { this.err += chunk; this.check(); });
    this.proc.on('error', (error) => { this.err += String(error); this.check(); });
  }

  check() {
    this.waiters = this.waiters.filter((w) => !w());
  }

  // Resolves with the match once stdout matches, rejects after `ms` or when
  // the child ends first.
  waitFor(pattern, ms = kStartLimit) {
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error(
        `timed out waiting for ${pattern}; stdout: ${this.out} stderr: ${this.err}`)), ms);
      const test = () => {
        const match = this.out.match(pattern);
        if (match) { clearTimeout(timer); resolve(match); return true; }
        if (!running.has(this)) {
          clearTimeout(timer);
          reject(new Error(`exited before ${pattern}; stdout: ${this.out} stderr: ${this.err}`));
          return true;
        }
        return false;
      };
      if (!test()) this.waiters.push(test);
    });
  }

  target() {
    return this.group ? -this.pid : this.pid;
  }

  get running() {
    return running.has(this);
  }

  async stop() {
    if (this.stopped || this.pid === undefined) return;
    this.stopped = true;
    if (running.has(this)) {
      try { process.kill(this.target(), 'SIGTERM'); } catch { /* gone */ }
      const killed = setTimeout(() => {
        try { process.kill(this.target(), 'SIGKILL'); } catch { /* gone */ }
      }, 5000);
      await this.exited;
      clearTimeout(killed);
    }
    // What the leader started may outlive it.
    if (this.group) {
      try { process.kill(-this.pid, 'SIGKILL'); } catch { /* none left */ }
    }
  }
}

// A loopback port nothing listens on (at the moment of asking).
export function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.on('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

function baseEnv(home) {
  return { PATH: process.env.PATH || '/usr/bin:/bin', HOME: home };
}

// The local server behind the tunnel. Answers every path with a short text
// naming it, /json with JSON, /binary with bytes, /gzip with gzip-encoded
// text; remembers every request.
export async function startLocalServer() {
  const seen = [];
  const server = http.createServer((request, response) => {
    const chunks = [];
    request.on('data', (chunk) => chunks.push(chunk));
    request.on('end', () => {
      const body = Buffer.concat(chunks).toString('utf8');
      seen.push({ method: request.method, url: request.url, headers: request.headers, body });
      if (request.url === '/json') {
        response.writeHead(200, { 'Content-Type': 'application/json' });
        response.end(JSON.stringify({ ok: true, items: [1, 2, 3] }));
      } else if (request.url === '/binary') {
        response.writeHead(200, { 'Content-Type': 'application/octet-stream' });
        response.end(Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x00, 0x01, 0xff, 0xfe]));
      } else if (request.url === '/gzip') {
        // Compressed whatever the request asked for.
        response.writeHead(200, { 'Content-Type': 'text/plain; charset=utf-8', 'Content-Encoding': 'gzip' });
        response.end(zlib.gzipSync('hello, compressed world\n'));
      } else if (request.url.startsWith('/missing')) {
        response.writeHead(404, { 'Content-Type': 'text/plain' });
        response.end('not here\n');
      } else if (request.url === '/attacker') {
        // A page on another origin that tries to make the browser replay.
        response.writeHead(200, { 'Content-Type': 'text/html' });
        response.end('<!doctype html><title>elsewhere</title>');
      } else {
        response.writeHead(200, { 'Content-Type': 'text/plain; charset=utf-8', 'X-Local': 'yes' });
        response.end(`hello from ${request.method} ${request.url}\n` + (body ? `got: ${body}\n` : ''));
      }
    });
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return {
    port: server.address().port,
    seen,
    stop: () => new Promise((resolve) => { server.closeAllConnections(); server.close(resolve); }),
  };
}

// brivvo-server, a local server and `brivvo tunnel` pointed at it. With
// `localPort`, the tunnel exposes that port instead of a server of its own.
export class Stack {
  // With `cluster`, a redis-server and two nodes of a cluster (127.0.0.1 and
  // 127.0.0.2, the same port and domain): the client registers on the first,
  // and visitors are sent to the second (`visitorAddress`), so every page,
  // request and socket crosses the extra hop.
  static async start({ serverArgs = [], clientArgs = [], localPort, cluster = false } = {}) {
    const stack = new Stack();
    try {
      if (cluster) serverArgs = [...serverArgs, ...(await stack.startCluster())];
      await stack.startParts(serverArgs, clientArgs, localPort);
    } catch (error) {
      await stack.stop();
      throw error;
    }
    return stack;
  }

  visitorAddress = '127.0.0.1';

  async startCluster() {
    this.home = mkdtempSync(path.join(tmpdir(), 'brivvo-browser-'));
    const redisPort = await freePort();
    this.redis = new Child('/usr/bin/redis-server', ['--port', String(redisPort), '--bind',
      '127.0.0.1', '--save', '', '--appendonly', 'no'], baseEnv(this.home));
    await this.redis.waitFor(/Ready to accept connections/);
    this.clusterPort = await freePort();
    const nodePort = await freePort();
    const secret = this.writeFile('cluster-secret', 'a secret of the browser tests\n');
    const nodeArgs = (ip) => ['--listen', `${ip}:${this.clusterPort}`,
      '--domain', `localhost:${this.clusterPort}`, '--tcp-bind', ip,
      '--cluster', `redis://127.0.0.1:${redisPort}`, '--node-address', `${ip}:${nodePort}`,
      '--cluster-secret-file', secret];
    this.otherNode = new Child(serverBinary, nodeArgs('127.0.0.2'), baseEnv(this.home));
    await this.otherNode.waitFor(/listening on /);
    this.visitorAddress = '127.0.0.2';
    // The first node is the stack's service; it listens where startParts says.
    return nodeArgs('127.0.0.1').slice(2);
  }

  async startParts(serverArgs, clientArgs, localPort) {
    this.home ||= mkdtempSync(path.join(tmpdir(), 'brivvo-browser-'));
    const listen = this.clusterPort ? `127.0.0.1:${this.clusterPort}` : '127.0.0.1:0';
    this.service = new Child(serverBinary, ['--listen', listen, ...serverArgs],
      baseEnv(this.home));
    const listening = await this.service.waitFor(/listening on 127\.0\.0\.1:(\d+),/);
    this.port = Number(listening[1]);
    this.base = `http://localhost:${this.port}`;
    this.local = localPort ? { port: localPort } : await startLocalServer();
    this.client = await this.startClient(clientArgs);
  }

  // Another `brivvo tunnel` against this service; its banner parsed.
  async startClient(clientArgs = []) {
    const env = { ...baseEnv(this.home), BRIVVO_SERVER: `localhost:${this.port}` };
    const client = new Child(clientBinary,
      ['tunnel', '--port', String(this.local.port), ...clientArgs], env);
    (this.clients ||= []).push(client);
    await client.waitFor(/Press Ctrl\+C to stop/);
    client.url = client.out.match(/Your URL: (\S+)/)[1];
    client.dashboard = client.out.match(/Dashboard: (\S+)/)[1];
    client.name = new URL(client.url).hostname.split('.')[0];
    return client;
  }

  writeFile(name, text) {
    const file = path.join(this.home, name);
    writeFileSync(file, text);
    return file;
  }

  // curl through a public URL; *.localhost reaches 127.0.0.1 by --resolve.
  curl(url, args = []) {
    const { hostname, port } = new URL(url);
    const curlArgs = ['-sS', '--max-time', '10', '--resolve', `${hostname}:${port}:127.0.0.1`,
      '-o', '/dev/null', '-w', '%{http_code}', ...args, url];
    return new Promise((resolve, reject) => {
      execFile('/usr/bin/curl', curlArgs, { timeout: 15_000 }, (error, stdout, stderr) => {
        if (error) reject(new Error(`curl ${url}: ${error.message} ${stderr}`));
        else resolve(Number(stdout));
      });
    });
  }

  async browser(args = []) {
    this.chromium = await chromium.launch({ executablePath: chromiumPath, args, timeout: 30_000 });
    return this.chromium;
  }

  async stop() {
    if (this.chromium) await this.chromium.close().catch(() => {});
    for (const child of [...(this.clients || []), this.service, this.otherNode, this.redis]) {
      if (child) await child.stop();
    }
    if (this.local?.stop) await this.local.stop();
    if (this.home) rmSync(this.home, { recursive: true, force: true });
  }
}
