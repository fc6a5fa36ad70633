// The monitor page behind a TLS-terminating proxy: deploy/fleet puts HAProxy in front of one
// wstally, the page is loaded over https from HAProxy's TLS frontend (its self-signed test
// certificate accepted by the browser context), and the page must subscribe over wss://
// to the same host and port and show the count; over ws:// the browser would refuse the
// connection as mixed content and the page would never show a number.
//
// Run with `node --test monitor_page_tls.test.mjs`; CTest sets WSTALLY_BIN.

import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { existsSync, mkdtempSync, rmSync } from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import { fileURLToPath } from 'node:url';
import { promisify } from 'node:util';

import { CHROMIUM, CHROMIUM_ARGS, chromium, openLoadClients, waitFor } from './support.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const fleetScript = path.resolve(here, '../../deploy/fleet');
const serverBinary = process.env.WSTALLY_BIN || path.resolve(here, '../../build/wstally');
const run = promisify(execFile);

const LOAD_CLIENTS = 7;
const FLEET_TRIES = 3; // another process may take one of the chosen ports meanwhile

function portIsFree(port) {
  return new Promise((resolve) => {
    const probe = net.createServer();
    probe.unref();
    probe.once('error', () => resolve(false));
    probe.listen(port, '127.0.0.1', () => probe.close(() => resolve(true)));
  });
}

// Ports below the kernel's ephemeral range (32768 and up here), where other tests' outgoing
// connections take their local ports and would make HAProxy's bind fail.
async function freePortBelowEphemeral(count = 1) {
  for (let tries = 0; tries < 50; tries++) {
    const port = 20000 + Math.floor(Math.random() * 12000);
    let free = true;
    for (let offset = 0; free && offset < count; offset++) free = await portIsFree(port + offset);
    if (free) return port;
  }
  throw new Error(`no ${count} adjacent free ports on 127.0.0.1`);
}

// `deploy/fleet up 1` in a state directory of its own: { lines, port, tlsPort, state }.
async function startFleet() {
  let lastError;
  for (let attempt = 0; attempt < FLEET_TRIES; attempt++) {
    const state = mkdtempSync(path.join(os.tmpdir(), 'wstally-fleet-browser-'));
    const [port, tlsPort, statsPort] = [await freePortBelowEphemeral(2), await freePortBelowEphemeral(), await freePortBelowEphemeral()];
    const args = ['up', '1', '--port', port, '--tls-port', tlsPort, '--stats-port', statsPort, '--state', state, '--bin', serverBinary];
    try {
      const { stdout } = await run(fleetScript, args.map(String), { timeout: 30_000 });
      return { lines: stdout.trim().split('\n'), port, tlsPort, state };
    } catch (error) {
      lastError = error;
      await stopFleet(state);
    }
  }
  throw new Error(`deploy/fleet up failed ${FLEET_TRIES} times; last: ${lastError.stderr || lastError.message}`);
}

async function stopFleet(state) {
  await run(fleetScript, ['down', '--state', state], { timeout: 30_000 }).catch(() => {});
  rmSync(state, { recursive: true, force: true });
}

describe('monitor page behind HAProxy terminating TLS', { timeout: 60_000 }, () => {
  let fleet;
  let browser;
  let page;
  let clients = [];
  const sockets = []; // the page's WebSockets: { url, counts }
  const consoleLines = [];
  const pageErrors = [];

  before(async () => {
    assert.ok(existsSync(serverBinary), `server binary ${serverBinary} not found (set WSTALLY_BIN)`);
    fleet = await startFleet();
    browser = await chromium.launch({ executablePath: CHROMIUM, args: CHROMIUM_ARGS });
    const context = await browser.newContext({ ignoreHTTPSErrors: true, viewport: { width: 800, height: 600 } });
    page = await context.newPage();
    page.on('console', (message) => consoleLines.push(`${message.type()}: ${message.text()}`));
    page.on('pageerror', (error) => pageErrors.push(error.message));
    page.on('websocket', (ws) => {
      const record = { url: ws.url(), counts: [] };
      sockets.push(record);
      ws.on('framereceived', ({ payload }) => record.counts.push(JSON.parse(String(payload)).count));
    });
  });

  after(async () => {
    for (const client of clients) client.destroy();
    if (browser) await browser.close().catch(() => {});
    if (fleet) await stopFleet(fleet.state);
  });

  it('is served over https and shows the count it receives over wss://', async () => {
    assert.equal(fleet.lines[1], `wss://127.0.0.1:${fleet.tlsPort}/ws`);
    const response = await page.goto(`https://127.0.0.1:${fleet.tlsPort}/`, { waitUntil: 'load', timeout: 10_000 });
    assert.equal(response.status(), 200);
    assert.equal(await page.title(), 'WebSocket 连接数监控');

    await waitFor('the page to open its WebSocket', 3000, () => sockets.length === 1);
    assert.equal(sockets[0].url, `wss://127.0.0.1:${fleet.tlsPort}/ws-count`);
    await waitFor('the first count message over wss://', 3000, () => sockets[0].counts.length >= 1);
    assert.equal(sockets[0].counts[0], 0);

    // Load clients through HAProxy's plain ws:// frontend, to the same instance.
    clients = await openLoadClients(fleet.port, LOAD_CLIENTS);
    const countText = () => page.evaluate(() => document.getElementById('count').textContent);
    await waitFor(`#count to show ${LOAD_CLIENTS}`, 3000, async () => (await countText()) === String(LOAD_CLIENTS), countText);
    assert.equal(sockets.length, 1, 'the page reconnected');
    assert.deepEqual(pageErrors, []);
    assert.deepEqual(
      consoleLines.filter((line) => line.includes('WebSocket')),
      [],
      'the page logged a WebSocket error or close',
    );
  });
});
