// The monitor page at "/", driven in headless Chromium (Debian's /usr/bin/chromium through
// playwright-core) against a real wstally: it shows the live count of /ws clients, leaves its
// own /ws-count subscription out of it, and reloads itself after the server goes away so it
// follows a restarted server on the same port.
//
// Run with `node --test monitor_page.test.mjs`; CTest sets WSTALLY_BIN (the server binary)
// and WSTALLY_SCREENSHOT_DIR (where monitor_page.png is written).

import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { existsSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import { fileURLToPath } from 'node:url';

import { CHROMIUM, CHROMIUM_ARGS, canConnect, chromium, freePort, openLoadClients, sleep, waitFor } from './support.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));

const serverBinary = process.env.WSTALLY_BIN || path.resolve(here, '../../build/wstally');
const screenshotDir = process.env.WSTALLY_SCREENSHOT_DIR || os.tmpdir();

const CLOSE_LINE = 'WebSocket closed, attempting to reconnect...';
const RELOAD_DELAY_MS = 5000; // the page's setTimeout before location.reload()
const COUNT_DEADLINE_MS = 3000; // the server pushes the count once a second
const LOAD_CLIENTS = 25;
const CLIENTS_CLOSED = 10;
const CLIENTS_AFTER_RESTART = 3;

// Every server this file started, so the after hook (and, as a last resort, process exit)
// can kill the ones still running, by PID.
const servers = new Set();

process.on('exit', () => {
  for (const server of servers) {
    if (server.running) {
      try {
        process.kill(server.pid, 'SIGKILL');
      } catch {
        // already gone
      }
    }
  }
});

class Server {
  constructor(child) {
    this.child = child;
    this.pid = child.pid;
    this.log = '';
    this.running = true;
    this.exitStatus = null;
    this.exited = new Promise((resolve) => {
      child.once('exit', (code, signal) => {
        this.running = false;
        this.exitStatus = signal ?? code;
        servers.delete(this);
        resolve(this.exitStatus);
      });
    });
    child.stderr.setEncoding('utf8');
    child.stderr.on('data', (chunk) => {
      this.log += chunk;
    });
    child.stdout.resume();
  }

  async kill(signal = 'SIGKILL') {
    if (this.running) this.child.kill(signal);
    await this.exited;
  }
}

// Starts the server once: resolves when it logged "Server started on" and accepts on
// 127.0.0.1:port; rejects with its log when it exits first or is not up within 5 s.
async function startOnce(port) {
  const child = spawn(serverBinary, ['-host', '127.0.0.1', '-port', String(port)], {
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  const server = new Server(child);
  servers.add(server);
  const spawnError = new Promise((resolve) => child.once('error', resolve));
  const deadline = Date.now() + 5000;
  try {
    for (;;) {
      const error = await Promise.race([spawnError, sleep(25).then(() => null)]);
      if (error) throw new Error(`cannot run ${serverBinary}: ${error.message}`);
      if (!server.running) {
        throw new Error(`server exited (${server.exitStatus}) before it started; its log:\n${server.log}`);
      }
      if (server.log.includes('Server started on') && (await canConnect(port))) return server;
      if (Date.now() >= deadline) throw new Error(`server not accepting on port ${port} within 5 s; its log:\n${server.log}`);
    }
  } catch (error) {
    await server.kill();
    throw error;
  }
}

// Starts the server, retrying for up to `retryMs` while the port is still taken (a server
// killed a moment ago may hold it briefly).
async function startServer(port, retryMs = 0) {
  const deadline = Date.now() + retryMs;
  for (;;) {
    try {
      return await startOnce(port);
    } catch (error) {
      if (Date.now() >= deadline) throw error;
      await sleep(100);
    }
  }
}

describe('monitor page', { timeout: 60_000 }, () => {
  let port;
  let server; // the server the page currently talks to
  let browser;
  let page;
  let clients = [];
  const consoleLines = []; // { at, type, text }
  const pageErrors = [];
  const responses = []; // "status path" of every HTTP response the page got
  const loads = []; // times of the main frame's load events
  const sockets = []; // the page's WebSockets: { url, frames: [{ at, count }], closedAt }
  let failedStep = null;

  const countText = () => page.evaluate(() => document.getElementById('count')?.textContent);
  const currentSocket = () => sockets[sockets.length - 1];

  // Waits until #count shows `expected`, and until the page's current WebSocket has received
  // that count, so that the number on the page and the server's message agree.
  async function expectCount(expected, timeoutMs = COUNT_DEADLINE_MS) {
    await waitFor(
      `#count to show ${expected}`,
      timeoutMs,
      async () => {
        const socket = currentSocket();
        const last = socket?.frames[socket.frames.length - 1];
        return last?.count === expected && (await countText()) === String(expected);
      },
      async () => {
        const socket = currentSocket();
        return `#count ${JSON.stringify(await countText())}, last frames ${JSON.stringify(socket?.frames.slice(-3).map((f) => f.count))}`;
      },
    );
  }

  // Waits for `n` more count messages on the page's current WebSocket and checks that each
  // one, and the page, show `expected`: the number holds rather than passing through.
  async function expectCountHolds(expected, n = 2) {
    const socket = currentSocket();
    const seen = socket.frames.length;
    await waitFor(`${n} more count messages`, n * 1000 + 2000, () => socket.frames.length >= seen + n);
    assert.deepEqual(
      socket.frames.slice(seen).map((f) => f.count),
      socket.frames.slice(seen).map(() => expected),
    );
    assert.equal(await countText(), String(expected));
  }

  // The steps share one server and one page, so each depends on the ones before it: after a
  // failure the rest are skipped instead of failing for the same reason.
  function step(name, fn) {
    it(name, async (t) => {
      if (failedStep) {
        t.skip(`"${failedStep}" failed`);
        return;
      }
      try {
        await fn(t);
      } catch (error) {
        failedStep = name;
        throw error;
      }
    });
  }

  before(async () => {
    assert.ok(existsSync(serverBinary), `server binary ${serverBinary} not found (set WSTALLY_BIN)`);
    port = await freePort();
    server = await startServer(port);
    browser = await chromium.launch({ executablePath: CHROMIUM, args: CHROMIUM_ARGS });
    page = await browser.newPage({ viewport: { width: 800, height: 600 } });
    page.on('console', (message) => consoleLines.push({ at: Date.now(), type: message.type(), text: message.text() }));
    page.on('pageerror', (error) => pageErrors.push(error.message));
    page.on('load', () => loads.push(Date.now()));
    page.on('response', (response) => responses.push(`${response.status()} ${new URL(response.url()).pathname}`));
    page.on('websocket', (ws) => {
      const record = { url: ws.url(), frames: [], closedAt: null };
      sockets.push(record);
      ws.on('framereceived', ({ payload }) => {
        const text = typeof payload === 'string' ? payload : payload.toString('utf8');
        let count = null; // a message that is not {"count":N} fails the count checks
        try {
          count = JSON.parse(text).count;
        } catch {
          // kept as text for the failure message
        }
        record.frames.push({ at: Date.now(), text, count });
      });
      ws.on('close', () => {
        record.closedAt = Date.now();
      });
    });
  });

  after(async () => {
    for (const client of clients) client.destroy();
    if (browser) await browser.close().catch(() => {});
    await Promise.all([...servers].map((s) => s.kill()));
  });

  step('shows the title, the heading and 0 while no client is connected', async () => {
    const response = await page.goto(`http://127.0.0.1:${port}/`, { waitUntil: 'load', timeout: 10_000 });
    assert.equal(response.status(), 200);
    assert.equal(await page.title(), 'WebSocket 连接数监控');
    assert.equal((await page.locator('h1').textContent()).trim(), '当前 WebSocket 连接数');

    // The page subscribes to /ws-count on the same host and gets {"count":0} at once; its
    // own subscription is not a counted connection.
    await waitFor('the page to open its WebSocket', 3000, () => sockets.length === 1);
    assert.equal(currentSocket().url, `ws://127.0.0.1:${port}/ws-count`);
    await waitFor('the first count message', 3000, () => currentSocket().frames.length >= 1);
    assert.equal(currentSocket().frames[0].text, '{"count":0}\n');
    await expectCount(0);
    await expectCountHolds(0);
  });

  step(`shows ${LOAD_CLIENTS} with ${LOAD_CLIENTS} clients on /ws`, async () => {
    clients = await openLoadClients(port, LOAD_CLIENTS);
    await expectCount(LOAD_CLIENTS);
    await expectCountHolds(LOAD_CLIENTS, 1);
  });

  step(`shows ${LOAD_CLIENTS - CLIENTS_CLOSED} after ${CLIENTS_CLOSED} clients leave`, async () => {
    for (const client of clients.splice(0, CLIENTS_CLOSED)) client.destroy();
    await expectCount(LOAD_CLIENTS - CLIENTS_CLOSED);
    await expectCountHolds(LOAD_CLIENTS - CLIENTS_CLOSED, 1);
  });

  step('reloads itself after the server stops and follows the restarted server', async (t) => {
    const loadsBefore = loads.length;
    const socketsBefore = sockets.length;
    const oldSocket = currentSocket();

    await server.kill('SIGKILL');
    const closed = await waitFor('the page to log that its WebSocket closed', 3000, () =>
      consoleLines.find((line) => line.text === CLOSE_LINE),
    );
    assert.equal(closed.type, 'log');
    await waitFor('the old /ws-count socket to be closed', 2000, () => oldSocket.closedAt !== null);
    // Every /ws client lost its connection with the server.
    await waitFor('the load clients to see the server go', 3000, () => clients.every((c) => c.destroyed));
    clients = [];

    // Back on the same port well before the page's reload timer fires.
    server = await startServer(port, 3000);
    assert.ok(Date.now() - closed.at < RELOAD_DELAY_MS - 500, 'restart took too long for the reload timer');
    assert.equal(loads.length, loadsBefore, 'the page reloaded before its 5 s timer');
    clients = await openLoadClients(port, CLIENTS_AFTER_RESTART);

    // The reload comes from the page itself, about 5 s after the close; nothing here navigates.
    const reloadedAt = await waitFor('the page to reload itself', RELOAD_DELAY_MS + 4000, () => loads[loadsBefore]);
    const delay = reloadedAt - closed.at;
    assert.ok(delay >= RELOAD_DELAY_MS - 300 && delay < RELOAD_DELAY_MS + 3000, `reloaded ${delay} ms after the close`);

    await waitFor('the reloaded page to open its WebSocket', 3000, () => sockets.length === socketsBefore + 1);
    assert.equal(currentSocket().url, `ws://127.0.0.1:${port}/ws-count`);
    assert.equal(await page.title(), 'WebSocket 连接数监控');
    await expectCount(CLIENTS_AFTER_RESTART);
    await expectCountHolds(CLIENTS_AFTER_RESTART, 1);
    assert.equal(loads.length, loadsBefore + 1, 'the page reloaded more than once');
    assert.equal(currentSocket().closedAt, null);
    assert.equal(consoleLines.filter((line) => line.text === CLOSE_LINE).length, 1);
    assert.deepEqual(pageErrors, []);
    // Two loads of "/"; the browser's own favicon request is the only miss.
    assert.deepEqual(
      responses.filter((r) => r !== '404 /favicon.ico'),
      ['200 /', '200 /'],
    );
    t.diagnostic(`page console: ${JSON.stringify(consoleLines.map((line) => `${line.type}: ${line.text}`))}`);
  });

  step('looks like a white card on a grey page', async () => {
    const style = await page.evaluate(() => {
      const card = document.querySelector('.container').getBoundingClientRect();
      return {
        body: getComputedStyle(document.body).backgroundColor,
        card: getComputedStyle(document.querySelector('.container')).backgroundColor,
        count: getComputedStyle(document.getElementById('count')).color,
        centre: [card.left + card.width / 2, card.top + card.height / 2],
        viewport: [window.innerWidth, window.innerHeight],
      };
    });
    assert.equal(style.body, 'rgb(240, 240, 240)');
    assert.equal(style.card, 'rgb(255, 255, 255)');
    assert.equal(style.count, 'rgb(0, 123, 255)');
    assert.ok(Math.abs(style.centre[0] - style.viewport[0] / 2) <= 1, `card centre ${style.centre}`);
    assert.ok(Math.abs(style.centre[1] - style.viewport[1] / 2) <= 1, `card centre ${style.centre}`);

    const file = path.join(screenshotDir, 'monitor_page.png');
    const png = await page.screenshot({ path: file });
    assert.ok(png.length > 1000, `screenshot ${file} is only ${png.length} bytes`);
  });
});
