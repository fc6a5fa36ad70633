// Shared by the browser tests: Debian's Chromium through playwright-core, waits with
// deadlines, free loopback ports, and raw WebSocket clients on /ws that only hold their
// connection.

import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import net from 'node:net';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));

// playwright-core lives in node_modules beside this file (npm ci in tests/browser).
function loadPlaywright() {
  const require = createRequire(path.join(here, 'package.json'));
  try {
    return require('playwright-core');
  } catch (error) {
    throw new Error(
      `playwright-core is not installed in ${here}/node_modules: run scripts/install-deps ` +
        `(or npm ci in ${here}) first (${error.message})`,
    );
  }
}
export const { chromium } = loadPlaywright();

export const CHROMIUM = '/usr/bin/chromium';
export const CHROMIUM_ARGS = [
  '--headless',
  '--no-sandbox',
  '--disable-gpu',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
  '--no-first-run',
];

// RFC 6455's sample key and the accept value it must produce.
const WS_KEY = 'dGhlIHNhbXBsZSBub25jZQ==';
const WS_ACCEPT = 's3pPLMBiTxaQ9kYGzzhZRbK+xOo=';

export const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Polls `probe` every 25 ms until it returns a truthy value or `timeoutMs` runs out; the
// failure names `what` and, when given, the last observed state from `describeState`.
export async function waitFor(what, timeoutMs, probe, describeState) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const value = await probe();
    if (value) return value;
    if (Date.now() >= deadline) {
      const state = describeState ? `; last seen: ${await describeState()}` : '';
      throw new assert.AssertionError({ message: `timed out after ${timeoutMs} ms waiting for ${what}${state}` });
    }
    await sleep(25);
  }
}

export function freePort() {
  return new Promise((resolve, reject) => {
    const probe = net.createServer();
    probe.unref();
    probe.on('error', reject);
    probe.listen(0, '127.0.0.1', () => {
      const { port } = probe.address();
      probe.close(() => resolve(port));
    });
  });
}

export function canConnect(port) {
  return new Promise((resolve) => {
    const socket = net.connect({ host: '127.0.0.1', port });
    socket.setTimeout(500);
    const done = (ok) => {
      socket.destroy();
      resolve(ok);
    };
    socket.once('connect', () => done(true));
    socket.once('error', () => done(false));
    socket.once('timeout', () => done(false));
  });
}

// A WebSocket client on /ws that does nothing but hold its connection: raw TCP, the upgrade
// request written by hand, the 101 response checked, nothing sent afterwards.
export function openLoadClient(port, timeoutMs = 3000) {
  return new Promise((resolve, reject) => {
    const socket = net.connect({ host: '127.0.0.1', port });
    let head = '';
    const timer = setTimeout(() => fail(new Error(`no upgrade response within ${timeoutMs} ms`)), timeoutMs);
    let settled = false;
    function fail(error) {
      if (settled) return;
      settled = true;
      clearTimeout(timer);
      socket.destroy();
      reject(error);
    }
    socket.setEncoding('latin1');
    socket.once('error', fail);
    socket.once('end', () => fail(new Error(`connection closed before the upgrade response: ${JSON.stringify(head)}`)));
    socket.once('connect', () => {
      socket.write(
        'GET /ws HTTP/1.1\r\n' +
          `Host: 127.0.0.1:${port}\r\n` +
          'Upgrade: websocket\r\n' +
          'Connection: Upgrade\r\n' +
          `Sec-WebSocket-Key: ${WS_KEY}\r\n` +
          'Sec-WebSocket-Version: 13\r\n' +
          '\r\n',
      );
    });
    const onData = (chunk) => {
      try {
        readHead(chunk);
      } catch (error) {
        fail(error);
      }
    };
    const readHead = (chunk) => {
      head += chunk;
      const end = head.indexOf('\r\n\r\n');
      if (end < 0) {
        if (head.length > 8192) fail(new Error(`upgrade response head too long: ${JSON.stringify(head.slice(0, 200))}`));
        return;
      }
      clearTimeout(timer);
      socket.off('data', onData);
      socket.off('error', fail);
      const response = head.slice(0, end);
      assert.match(response, /^HTTP\/1\.1 101 /, `upgrade refused: ${JSON.stringify(response)}`);
      assert.match(response, /\r\nupgrade:\s*websocket\s*(\r\n|$)/i);
      assert.match(response, new RegExp(`\\r\\nsec-websocket-accept:\\s*${WS_ACCEPT.replace(/[+/]/g, '\\$&')}\\s*(\\r\\n|$)`, 'i'));
      // The server may go away under it (the restart step): a reset is expected then.
      settled = true;
      socket.on('error', () => {});
      resolve(socket);
    };
    socket.on('data', onData);
  });
}

export async function openLoadClients(port, n) {
  const clients = [];
  for (let i = 0; i < n; i++) clients.push(await openLoadClient(port));
  return clients;
}
