// A WebSocket server on loopback for the report page's test, whose handshakes go wrong in
// set ways, by connection number: some answered 503 (a bad handshake), some never answered
// (a timeout), the rest upgraded after a few milliseconds, and of those every other one
// dropped (closed without a close frame) a while later. Anything but /ws gets a 404.

import crypto from 'node:crypto';
import net from 'node:net';

const WS_GUID = '258EAFA5-E914-47DA-95CA-C5AB0DC85B11';

export function acceptValue(key) {
  return crypto.createHash('sha1').update(key + WS_GUID).digest('base64');
}

// { upgradeDelayMs, dropAfterMs }: the 101's delay and how long a dropped connection lasts.
export async function startFixtureServer({ upgradeDelayMs = 4, dropAfterMs = 400 } = {}) {
  const sockets = new Set();
  const timers = new Set();
  const tally = { requests: 0, refused: 0, unanswered: 0, upgraded: 0, dropped: 0 };
  const later = (ms, fn) => {
    const timer = setTimeout(() => {
      timers.delete(timer);
      fn();
    }, ms);
    timers.add(timer);
  };
  const server = net.createServer((socket) => {
    sockets.add(socket);
    socket.on('close', () => sockets.delete(socket));
    socket.on('error', () => {});
    let head = '';
    const onData = (chunk) => {
      head += chunk.toString('latin1');
      const end = head.indexOf('\r\n\r\n');
      if (end < 0) {
        if (head.length > 8192) socket.destroy();
        return;
      }
      socket.off('data', onData);
      socket.on('data', () => {}); // the client's frames (a close, at the end) are not read
      answer(socket, head.slice(0, end));
    };
    socket.on('data', onData);
  });
  function answer(socket, request) {
    const path = request.split(' ')[1];
    const key = /\r\nsec-websocket-key:\s*(\S+)/i.exec(request)?.[1];
    if (path !== '/ws' || !key) {
      socket.end('HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n');
      return;
    }
    const n = tally.requests++;
    if (n % 4 === 1) {
      tally.refused++;
      socket.end('HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nConnection: close\r\n\r\n');
      return;
    }
    if (n % 4 === 2) {
      tally.unanswered++; // the client times out
      return;
    }
    later(upgradeDelayMs, () => {
      if (socket.destroyed) return;
      tally.upgraded++;
      socket.write(
        'HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n' +
          `Sec-WebSocket-Accept: ${acceptValue(key)}\r\n\r\n`,
      );
      if (tally.upgraded % 2 === 0) {
        later(dropAfterMs, () => {
          tally.dropped++;
          socket.end(); // FIN without a close frame
        });
      }
    });
  }
  await new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(0, '127.0.0.1', resolve);
  });
  return {
    port: server.address().port,
    tally,
    close: async () => {
      for (const timer of timers) clearTimeout(timer);
      for (const socket of sockets) socket.destroy();
      await new Promise((resolve) => server.close(resolve));
    },
  };
}
