// The bridge alone, against a stand-in broker: the admission line it writes, and its flow
// control, which a browser cannot show byte by byte.
import assert from 'node:assert/strict';
import diagnostics from 'node:diagnostics_channel';
import { once } from 'node:events';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { it } from 'node:test';
import WebSocket from 'ws';
import {
  MESSAGE_BYTES,
  WINDOW_BYTES,
  admissionLine,
  parseAddress,
  startBridge,
} from '../bridge.js';
import { allowedHosts } from '../hosts.js';

const TEST_MS = 30000;
// What the stand-in broker writes at once: far more than the window and the sockets between.
const FLOOD_BYTES = 16 * WINDOW_BYTES;
// The most a socket hands over in one read, so the most the bridge sends past the window.
const READ_BYTES = 64 * 1024;
// A flood far beyond what the window and every socket buffer on the way can hold.
const HELD_FLOOD_BYTES = 64 * WINDOW_BYTES;
// Looks at a bridge that has stopped reading the broker, at least a millisecond apart, before
// it counts as stopped.
const STILL_POLLS = 200;

it('turns a console URL into one admission line, or refuses it', () => {
  const cases = [
    [
      { kind: 'jail', scope: 's1', name: 'shell', grant: '/var/run/zelkovar-jail/j.sock' },
      'jail s1 shell /var/run/zelkovar-jail/j.sock\n',
    ],
    [
      { kind: 'frame', scope: 'é', name: 'n', grant: 'https://a:1/console/x' },
      'frame é n https://a:1/console/x\n',
    ],
    [{ kind: 'tty', scope: 's', name: 'n', grant: 'g' }, null],
    [{ kind: 'jail', scope: 's s', name: 'n', grant: 'g' }, null],
    [{ kind: 'jail', scope: 's', name: 'n\njail x y z', grant: 'g' }, null],
    [{ kind: 'jail', scope: 's', name: 'n\u00a0m', grant: 'g' }, null],
    [{ kind: 'jail', scope: 's', name: 'n\u0000', grant: 'g' }, null],
    [{ kind: 'jail', scope: '', name: 'n', grant: 'g' }, null],
    [{ kind: 'jail', scope: 's', name: 'n' }, null],
    [
      { kind: 'jail', scope: 's', name: 'é'.repeat(128), grant: 'g' },
      `jail s ${'é'.repeat(128)} g\n`,
    ],
    [{ kind: 'jail', scope: 's', name: `${'é'.repeat(128)}x`, grant: 'g' }, null],
  ];
  for (const [fields, line] of cases) {
    assert.equal(admissionLine(new URLSearchParams(fields)), line, JSON.stringify(fields));
  }
});

it('takes the broker address as host:port or as an absolute path', () => {
  assert.deepEqual(parseAddress('127.0.0.1:9752'), { host: '127.0.0.1', port: 9752 });
  assert.deepEqual(parseAddress('[::1]:9752'), { host: '::1', port: 9752 });
  assert.deepEqual(parseAddress('/var/run/zelkovar.sock'), { path: '/var/run/zelkovar.sock' });
  for (const bad of ['9752', 'localhost', 'localhost:65536', 'localhost:x', 'run/zelkovar.sock']) {
    assert.throws(() => parseAddress(bad), /not host:port/, bad);
  }
});

// A stand-in broker on `address` and a bridge in front of it, which also answers to `hosts`;
// `body` gets the bridge's port and a function that opens a page's WebSocket on a console of
// `kind` and returns it with the broker's side of its connection. All is closed when the body
// ends, or when the test `t` times out.
async function withBridge(t, address, body, hosts = []) {
  const broker = net.createServer();
  broker.listen(address);
  await once(broker, 'listening');
  const brokerAddress = address.path ?? `127.0.0.1:${broker.address().port}`;
  const bridge = await startBridge({ listen: '127.0.0.1:0', broker: brokerAddress, hosts });
  const { port } = bridge.address();
  const pages = [];
  const sockets = [];
  broker.on('connection', (socket) => {
    socket.on('error', () => {});
    sockets.push(socket);
  });
  const join = async (kind = 'jail') => {
    const ws = new WebSocket(
      `ws://127.0.0.1:${port}/console?kind=${kind}&scope=s&name=n&grant=/g`,
      { origin: `http://127.0.0.1:${port}` },
    );
    pages.push(ws);
    const [[socket]] = await Promise.all([once(broker, 'connection'), once(ws, 'open')]);
    return { ws, socket };
  };
  const close = () => {
    pages.forEach((ws) => ws.terminate());
    sockets.forEach((socket) => socket.destroy());
    bridge.closeAllConnections();
    bridge.close();
    broker.close();
  };
  t.signal.addEventListener('abort', close);
  try {
    await body({ join, port, broker, sockets, bridge });
  } finally {
    close();
  }
}

// Resolves with what `socket` sends up to and with its first line feed.
async function firstLine(socket) {
  let text = '';
  while (!text.includes('\n')) {
    const [chunk] = await once(socket, 'data');
    text += chunk;
  }
  return text;
}

it(
  'writes the admission line to a broker on TCP or on a Unix socket',
  { timeout: TEST_MS },
  async (t) => {
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'zelkovar-bridge-'));
    try {
      for (const address of [
        { host: '127.0.0.1', port: 0 },
        { path: path.join(dir, 'broker.sock') },
      ]) {
        await withBridge(t, address, async ({ join }) => {
          const { socket } = await join();
          assert.equal(await firstLine(socket), 'jail s n /g\n');
        });
      }
    } finally {
      fs.rmSync(dir, { recursive: true, force: true });
    }
  },
);

it(
  'sends at most a window of output ahead of what the page acknowledges, and all of it in order',
  { timeout: TEST_MS },
  (t) =>
    withBridge(t, { host: '127.0.0.1', port: 0 }, async ({ join }) => {
      const { ws, socket } = await join();
      await firstLine(socket);
      const flood = Buffer.alloc(FLOOD_BYTES);
      for (let i = 0; i < flood.length; i += 1) {
        flood[i] = i % 251;
      }
      socket.write(flood);
      const received = [];
      let count = 0;
      ws.on('message', (data) => {
        received.push(data);
        count += data.length;
      });
      while (count < WINDOW_BYTES) {
        await once(ws, 'message');
      }
      // Input still flows while output waits; and by the time a ping has made the round trip,
      // every frame the bridge sent before it has arrived.
      const typed = firstLine(socket);
      ws.send(Buffer.from('typed\n'));
      assert.equal(await typed, 'typed\n');
      ws.ping();
      await once(ws, 'pong');
      assert.ok(count < WINDOW_BYTES + READ_BYTES, `${count} bytes sent without acknowledgement`);

      let acknowledged = 0;
      while (acknowledged < FLOOD_BYTES) {
        if (count > acknowledged) {
          ws.send(String(count - acknowledged));
          acknowledged = count;
        } else {
          await once(ws, 'message');
        }
      }
      assert.ok(Buffer.concat(received).equals(flood), 'every byte, in order');
    }),
);

it('lets the broker see a page leave while its output is held back', { timeout: TEST_MS }, (t) =>
  withBridge(t, { host: '127.0.0.1', port: 0 }, async ({ join }) => {
    const { ws, socket } = await join();
    socket.on('end', () => socket.end());
    socket.resume();
    socket.write(Buffer.alloc(FLOOD_BYTES));
    let count = 0;
    ws.on('message', (data) => {
      count += data.length;
    });
    while (count < WINDOW_BYTES) {
      await once(ws, 'message');
    }
    ws.close();
    // The broker's connection closes only once the bridge has taken all it wrote: a bridge
    // still paused would hold it open.
    await once(socket, 'close');
  }),
);

// The status the bridge answers with to a page's GET of / or, with `upgrade`, to a WebSocket
// upgrade on /console (101 once upgraded; the socket is then dropped).
function statusOf(port, headers, upgrade) {
  const handshake = {
    connection: 'Upgrade',
    upgrade: 'websocket',
    'sec-websocket-version': '13',
    'sec-websocket-key': 'dGhlIHNhbXBsZSBub25jZQ==',
  };
  return new Promise((resolve, reject) => {
    const req = http.get({
      host: '127.0.0.1',
      port,
      path: upgrade ? '/console?kind=jail&scope=s&name=n&grant=/g' : '/',
      headers: upgrade ? { ...headers, ...handshake } : headers,
      agent: false,
    });
    req.on('upgrade', (res, socket) => {
      socket.destroy();
      resolve(res.statusCode);
    });
    req.on('response', (res) => {
      res.resume();
      resolve(res.statusCode);
    });
    req.on('error', reject);
  });
}

it(
  'serves pages and WebSockets only for its own Host and Origin, and names given with --host',
  { timeout: TEST_MS },
  (t) =>
    withBridge(
      t,
      { host: '127.0.0.1', port: 0 },
      async ({ port, broker, sockets }) => {
        const own = `127.0.0.1:${port}`;
        // Host, Origin, X-Forwarded-Proto (what a proxy says it served), then the answers to a
        // page and to an upgrade.
        const cases = [
          [own, `http://${own}`, undefined, 200, 101],
          [`localhost:${port}`, `http://localhost:${port}`, undefined, 200, 101],
          [own, `http://localhost:${port}`, undefined, 200, 101],
          [own, undefined, undefined, 200, 403],
          [`evil.example:${port}`, `http://evil.example:${port}`, undefined, 421, 421],
          [own, `http://evil.example:${port}`, undefined, 403, 403],
          [own, 'null', undefined, 403, 403],
          [own, `https://${own}`, undefined, 403, 403],
          [own, `http://${own}/`, undefined, 403, 403],
          ['127.0.0.1', 'http://127.0.0.1', undefined, 421, 421],
          [`127.0.0.2:${port}`, `http://127.0.0.2:${port}`, undefined, 421, 421],
          [`user@${own}`, `http://${own}`, undefined, 421, 421],
          ['admin.example', 'http://admin.example', undefined, 200, 101],
          ['Admin.Example:80', 'http://admin.example', undefined, 200, 101],
          ['admin.example', 'https://admin.example', 'https', 200, 101],
          ['admin.example', 'https://admin.example', undefined, 403, 403],
          ['admin.example', 'http://admin.example', 'https', 403, 403],
          [`admin.example:${port}`, `http://admin.example:${port}`, undefined, 421, 421],
          ['proxy.example:8443', 'https://proxy.example:8443', 'https', 200, 101],
          ['proxy.example', 'https://proxy.example', 'https', 421, 421],
        ];
        let upgraded = 0;
        for (const [host, origin, proto, page, upgrade] of cases) {
          const headers = Object.fromEntries(
            Object.entries({ host, origin, 'x-forwarded-proto': proto }).filter(
              ([, value]) => value !== undefined,
            ),
          );
          const what = JSON.stringify(headers);
          assert.equal(await statusOf(port, headers, false), page, `page ${what}`);
          assert.equal(await statusOf(port, headers, true), upgrade, `upgrade ${what}`);
          upgraded += upgrade === 101 ? 1 : 0;
          // Only an admitted upgrade reaches the broker.
          while (sockets.length < upgraded) {
            await once(broker, 'connection');
          }
          assert.equal(sockets.length, upgraded, `broker connections after ${what}`);
        }
      },
      ['admin.example', 'proxy.example:8443'],
    ),
);

it('answers to its listen address, to localhost on loopback, and to the --host names', () => {
  const v4 = { address: '127.0.0.1', family: 'IPv4', port: 8080 };
  const cases = [
    [v4, [], ['127.0.0.1:8080', 'localhost:8080']],
    [{ address: '::1', family: 'IPv6', port: 8080 }, [], ['[::1]:8080', 'localhost:8080']],
    [
      { address: '192.0.2.7', family: 'IPv4', port: 80 },
      ['Admin.Example'],
      ['192.0.2.7:80', 'admin.example'],
    ],
    [{ address: '0.0.0.0', family: 'IPv4', port: 8080 }, ['[::1]:8443'], ['[::1]:8443']],
    [{ address: '::', family: 'IPv6', port: 8080 }, [], /needs --host/],
    ['/var/run/bridge.sock', [], /needs --host/],
    [v4, ['evil.example/x'], /not NAME\[:PORT\]: evil.example\/x/],
    [v4, ['admin.example:65536'], /not NAME\[:PORT\]/],
  ];
  for (const [address, extra, expected] of cases) {
    const what = JSON.stringify([address, extra]);
    if (expected instanceof RegExp) {
      assert.throws(() => allowedHosts(address, extra), expected, what);
    } else {
      const names = allowedHosts(address, extra).map(
        ({ name, port }) => `${name}${port === null ? '' : `:${port}`}`,
      );
      assert.deepEqual(names.sort(), expected, what);
    }
  }
});

// Bytes of a flood that shows its own order: each is its offset modulo a prime.
const PATTERN = Buffer.from(Array.from({ length: 251 * 4096 }, (_, i) => i % 251));

it(
  'pauses the broker while a window waits unsent to the page, however the page acknowledges',
  { timeout: TEST_MS },
  (t) =>
    withBridge(t, { host: '127.0.0.1', port: 0 }, async ({ join, bridge }) => {
      // The bridge's ends of both connections: what it reads from the broker, and what it holds
      // unsent for the page.
      const clientSockets = [];
      const onClientSocket = ({ socket }) => clientSockets.push(socket);
      diagnostics.subscribe('net.client.socket', onClientSocket);
      const connected = once(bridge, 'connection');
      const { ws, socket } = await join();
      const [pageSide] = await connected;
      diagnostics.unsubscribe('net.client.socket', onClientSocket);
      const brokerSide = clientSockets.find((s) => s.localPort === socket.remotePort);
      const forwarded = () => brokerSide.bytesRead - brokerSide.readableLength;
      await firstLine(socket);

      // A page that never reads, yet acknowledges all it was sent, as soon as it was sent.
      ws.pause();
      let written = 0;
      const flood = () => {
        for (let more = true; more && written < HELD_FLOOD_BYTES; ) {
          more = socket.write(PATTERN);
          written += PATTERN.length;
        }
      };
      socket.on('drain', flood);
      flood();
      let acknowledged = 0;
      for (let still = 0; still < STILL_POLLS; ) {
        await new Promise((resolve) => setTimeout(resolve, 1));
        assert.ok(
          pageSide.writableLength < WINDOW_BYTES + READ_BYTES + 1024,
          `${pageSide.writableLength} bytes held for the page`,
        );
        const sent = forwarded();
        still = sent > acknowledged ? 0 : still + 1;
        if (sent > acknowledged) {
          ws.send(String(sent - acknowledged));
          acknowledged = sent;
        }
      }
      assert.ok(socket.writableLength > 0, "the broker's writes back up");
      assert.equal(ws.readyState, WebSocket.OPEN);

      // Once the page reads, the rest flows, in order.
      let received = 0;
      ws.on('message', (data) => {
        const at = received % 251;
        assert.ok(data.equals(PATTERN.subarray(at, at + data.length)), `in order at ${received}`);
        received += data.length;
        if (received > acknowledged) {
          ws.send(String(received - acknowledged));
          acknowledged = received;
        }
      });
      ws.resume();
      while (received < written || written < HELD_FLOOD_BYTES) {
        await once(ws, 'message');
      }
      assert.equal(received, written);
    }),
);

// Resolves with all that `socket` sends until it closes.
async function everything(socket) {
  const chunks = [];
  socket.on('data', (chunk) => chunks.push(chunk));
  await once(socket, 'close');
  return Buffer.concat(chunks).toString();
}

it(
  'closes a page that sends what it must not, and its broker connection, relaying nothing more',
  { timeout: TEST_MS },
  (t) =>
    withBridge(t, { host: '127.0.0.1', port: 0 }, async ({ join }) => {
      // The console's kind, what the broker sends first, what the page answers, and the close
      // code it gets.
      const cases = [
        ['jail', '', 'twelve', 1008],
        ['jail', '', '', 1008],
        ['jail', '', '-0', 1008],
        ['jail', 'hello', '5e0', 1008],
        ['jail', 'hello', '6', 1008],
        ['frame', 'RFB 003.008\n', '0', 1008],
        ['jail', '', Buffer.alloc(MESSAGE_BYTES + 1), 1009],
      ];
      for (const [kind, output, answer, code] of cases) {
        const what = `${kind}: ${String(answer).slice(0, 12)} after "${output.trim()}"`;
        const { ws, socket } = await join(kind);
        const seen = everything(socket);
        socket.write(output);
        let received = 0;
        ws.on('message', (data) => {
          received += data.length;
        });
        while (received < output.length) {
          await once(ws, 'message');
        }
        ws.send(answer);
        ws.send(Buffer.from('after\n'));
        const [closeCode] = await once(ws, 'close');
        assert.equal(closeCode, code, what);
        assert.equal(await seen, `${kind} s n /g\n`, what);
      }
      // Up to the limit, a message is relayed whole.
      const { ws, socket } = await join();
      await firstLine(socket);
      const seen = everything(socket);
      ws.send(Buffer.alloc(MESSAGE_BYTES, 'x'));
      ws.close();
      assert.equal(await seen, 'x'.repeat(MESSAGE_BYTES));
    }),
);
