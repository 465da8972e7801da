// The bridge alone, against a stand-in broker: the admission line it writes, and its flow
// control, which a browser cannot show byte by byte.
import assert from 'node:assert/strict';
import { once } from 'node:events';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { it } from 'node:test';
import WebSocket from 'ws';
import { WINDOW_BYTES, admissionLine, parseAddress, startBridge } from '../bridge.js';

const TEST_MS = 30000;
// What the stand-in broker writes at once: far more than the window and the sockets between.
const FLOOD_BYTES = 16 * WINDOW_BYTES;
// The most a socket hands over in one read, so the most the bridge sends past the window.
const READ_BYTES = 64 * 1024;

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

// A stand-in broker on `address` and a bridge in front of it; `body` gets a function that
// opens a page's WebSocket and returns it with the broker's side of its connection. All is
// closed when the body ends, or when the test `t` times out.
async function withBridge(t, address, body) {
  const broker = net.createServer();
  broker.listen(address);
  await once(broker, 'listening');
  const brokerAddress = address.path ?? `127.0.0.1:${broker.address().port}`;
  const bridge = await startBridge({ listen: '127.0.0.1:0', broker: brokerAddress });
  const origin = `http://127.0.0.1:${bridge.address().port}`;
  const pages = [];
  const sockets = [];
  broker.on('connection', (socket) => sockets.push(socket));
  const join = async () => {
    const ws = new WebSocket(
      `ws://127.0.0.1:${bridge.address().port}/console?kind=jail&scope=s&name=n&grant=/g`,
      { origin },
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
    await body(join);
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
        await withBridge(t, address, async (join) => {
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
    withBridge(t, { host: '127.0.0.1', port: 0 }, async (join) => {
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
  withBridge(t, { host: '127.0.0.1', port: 0 }, async (join) => {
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
