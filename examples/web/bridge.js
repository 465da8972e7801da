// An admin site's side of the console broker, as small as it can be: it serves one page and the
// browser libraries that page imports, and carries each browser WebSocket on /console to a
// broker connection of its own, as raw bytes both ways.
//
// A real admin site does the same behind its own login: it checks who is asking, then maps its
// own name for a console to the broker's admission fields, so that no browser ever chooses a
// grant. Here the page names the grant itself, to keep the example small; listen on loopback
// only, as this bridge does by default.
//
//   node bridge.js [--listen 127.0.0.1:8080] [--broker 127.0.0.1:9752 | --broker /path/to.sock]
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { parseArgs } from 'node:util';
import { WebSocketServer } from 'ws';

// The broker stops being read once this many bytes sent to a page are not yet processed there,
// and is read again once half of them are: a page never holds more than this in its queue, so a
// keystroke's echo waits behind at most that much output.
export const WINDOW_BYTES = 1 << 20;

const TERMINAL_KINDS = new Set(['terminal', 'jail', 'container']);
const KINDS = new Set([...TERMINAL_KINDS, 'frame']);

const here = path.dirname(fileURLToPath(import.meta.url));
const publicDir = path.join(here, 'public');
// Only the packages the page imports are served, each from its own folder in node_modules.
const modules = ['@xterm/xterm', '@xterm/addon-fit', '@novnc/novnc'];

const contentTypes = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.mjs': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.png': 'image/png',
};

// "host:port" (with [] around an IPv6 host) for TCP, or an absolute path for a Unix socket.
export function parseAddress(text) {
  if (path.isAbsolute(text)) {
    return { path: text };
  }
  const colon = text.lastIndexOf(':');
  const port = Number(text.slice(colon + 1));
  if (colon <= 0 || !Number.isInteger(port) || port < 0 || port > 65535) {
    throw new Error(`not host:port or an absolute path: ${text}`);
  }
  return { host: text.slice(0, colon).replace(/^\[(.*)\]$/, '$1'), port };
}

// The admission fields from a console URL, or null when they cannot make one line: a blank or
// a line feed in any of them would change what the broker reads.
export function admissionLine(query) {
  const fields = ['kind', 'scope', 'name', 'grant'].map((key) => query.get(key) ?? '');
  const word = (text) => /^[^\s\p{Cc}]+$/u.test(text) && Buffer.byteLength(text) <= 256;
  if (!KINDS.has(fields[0]) || !fields.every(word)) {
    return null;
  }
  return `${fields.join(' ')}\n`;
}

// The file a GET names: the page's own files, or a file of one of the served packages.
function fileFor(pathname) {
  const module = modules.find((name) => pathname.startsWith(`/modules/${name}/`));
  const root = module ? path.join(here, 'node_modules', module) : publicDir;
  const rest = module ? pathname.slice(`/modules/${module}`.length) : pathname;
  const file = path.join(root, rest === '/' ? 'index.html' : rest);
  return file.startsWith(root + path.sep) ? file : null;
}

function serveFile(req, res) {
  let pathname = '';
  try {
    pathname = decodeURIComponent(new URL(req.url, 'http://bridge').pathname);
  } catch {
    // A malformed escape names no file.
  }
  const file = req.method === 'GET' && !pathname.includes('\0') ? fileFor(pathname) : null;
  const type = file && contentTypes[path.extname(file)];
  const notFound = () => res.writeHead(404, { 'content-type': 'text/plain' }).end('not found\n');
  if (!type) {
    notFound();
    return;
  }
  fs.readFile(file, (err, body) => {
    if (err) {
      notFound();
      return;
    }
    res.writeHead(200, { 'content-type': type, 'cache-control': 'no-cache' }).end(body);
  });
}

// Carries one page's WebSocket to a broker connection of its own. Binary messages are bytes
// both ways; for a terminal the page answers with text messages, each the number of bytes its
// terminal has processed since the last one. A framebuffer page (noVNC) sends no such answers:
// there what the WebSocket has written out counts instead.
function relay(ws, line, kind, brokerAddress) {
  const broker = net.connect(brokerAddress);
  broker.setNoDelay(true);
  broker.write(line);
  const acknowledges = TERMINAL_KINDS.has(kind);
  let unacknowledged = 0;
  let reached = false;

  const settle = (count) => {
    unacknowledged -= count;
    if (broker.isPaused() && unacknowledged <= WINDOW_BYTES / 2) {
      broker.resume();
    }
  };
  broker.on('connect', () => {
    reached = true;
  });
  const forward = (bytes) => {
    unacknowledged += bytes.length;
    ws.send(bytes, { binary: true }, acknowledges ? undefined : () => settle(bytes.length));
    if (unacknowledged >= WINDOW_BYTES) {
      broker.pause();
    }
  };
  broker.on('data', forward);
  // Keystrokes are written at once, whatever output is waiting; only a broker that takes no
  // more input holds the page's messages back, acknowledgements with them.
  ws.on('message', (data, isBinary) => {
    if (isBinary) {
      if (!broker.write(data)) {
        ws.pause();
      }
      return;
    }
    const count = Number(data.toString());
    if (!acknowledges || !Number.isSafeInteger(count) || count < 0 || count > unacknowledged) {
      ws.close(1008, 'not a count of processed bytes');
      return;
    }
    settle(count);
  });
  broker.on('drain', () => ws.resume());

  // A paused socket reads nothing, so it never sees its peer's close: resume before closing.
  broker.on('error', () => {});
  broker.on('close', () => {
    ws.resume();
    if (reached) {
      ws.close(1000);
    } else {
      ws.close(1011, 'the broker cannot be reached');
    }
  });
  ws.on('error', () => {});
  ws.on('close', () => {
    broker.off('data', forward);
    broker.resume();
    broker.end();
  });
}

export function startBridge({ listen, broker }) {
  const listenAddress = parseAddress(listen);
  const brokerAddress = parseAddress(broker);
  const server = http.createServer(serveFile);
  // A page from another site must not open consoles through this one: the WebSocket's origin
  // must be the bridge's own, as the page served here sends it.
  const wss = new WebSocketServer({
    server,
    path: '/console',
    verifyClient: ({ req }, done) => {
      if (req.headers.origin !== `http://${req.headers.host}`) {
        done(false, 403);
      } else if (!admissionLine(new URL(req.url, 'http://bridge').searchParams)) {
        done(false, 400);
      } else {
        done(true);
      }
    },
  });
  wss.on('connection', (ws, req) => {
    const query = new URL(req.url, 'http://bridge').searchParams;
    relay(ws, admissionLine(query), query.get('kind'), brokerAddress);
  });
  return new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(listenAddress, () => resolve(server));
  });
}

if (process.argv[1] === fileURLToPath(import.meta.url)) {
  const { values } = parseArgs({
    options: {
      listen: { type: 'string', default: '127.0.0.1:8080' },
      broker: { type: 'string', default: '127.0.0.1:9752' },
    },
  });
  const where = (await startBridge(values)).address();
  if (typeof where === 'string') {
    console.log(where);
  } else {
    const host = where.family === 'IPv6' ? `[${where.address}]` : where.address;
    console.log(`http://${host}:${where.port}/`);
  }
}
