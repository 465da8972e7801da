// An admin site's side of the console broker, as small as it can be: it serves one page and the
// browser libraries that page imports, and carries each browser WebSocket on /console to a
// broker connection of its own, as raw bytes both ways.
//
// A real admin site does the same behind its own login: it checks who is asking, then maps its
// own name for a console to the broker's admission fields, so that no browser ever chooses a
// grant. Here the page names the grant itself, to keep the example small; listen on loopback
// only, as this bridge does by default. Behind a proxy, name what the proxy serves with --host
// (as many as there are), and have it pass the page's Host header on, and X-Forwarded-Proto.
//
//   node bridge.js [--listen 127.0.0.1:8080] [--broker 127.0.0.1:9752 | --broker /path/to.sock]
//                  [--host NAME[:PORT]]...
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { parseArgs } from 'node:util';
import { WebSocketServer } from 'ws';
import { allowedHosts, refusal } from './hosts.js';

// The broker stops being read once this many bytes sent to a page are not yet processed there,
// or not yet written out to it, and is read again once half of them are: a page never holds
// more than this in its queue, so a keystroke's echo waits behind at most that much output,
// and the bridge never holds much more for a page.
export const WINDOW_BYTES = 1 << 20;
// The most a page may send in one message: keystrokes and counts are small, and the page
// splits a larger paste.
export const MESSAGE_BYTES = 64 * 1024;
// A page that does not answer the bridge's close within this is dropped.
const CLOSE_MS = 5000;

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
// terminal has processed since the last one. A framebuffer page (noVNC) sends no such answers.
function relay(ws, line, kind, brokerAddress) {
  const broker = net.connect(brokerAddress);
  broker.setNoDelay(true);
  broker.write(line);
  const acknowledges = TERMINAL_KINDS.has(kind);
  let unacknowledged = 0;
  let reached = false;
  let relaying = true;

  // The broker is read while the page holds less than a window, unacknowledged by its terminal
  // or still queued in the WebSocket. The queue is counted whatever the page says, so a page
  // that acknowledges what it never read cannot make the bridge hold more. Reading stops at a
  // window and goes on at half of one, once an acknowledgement or a finished write brings it
  // there.
  const pace = () => {
    if (!relaying) {
      return;
    }
    const held = Math.max(unacknowledged, ws.bufferedAmount);
    if (held >= WINDOW_BYTES) {
      broker.pause();
    } else if (held <= WINDOW_BYTES / 2 && broker.isPaused()) {
      broker.resume();
    }
  };
  const forward = (bytes) => {
    if (acknowledges) {
      unacknowledged += bytes.length;
    }
    ws.send(bytes, { binary: true }, pace);
    pace();
  };
  // A paused socket reads nothing, so it never sees its peer's close: resume before closing.
  const stopRelaying = () => {
    relaying = false;
    broker.off('data', forward);
    broker.resume();
  };
  // A page that breaks the protocol is closed with the reason, and its broker connection is
  // dropped at once: nothing more goes either way.
  const drop = (code, reason) => {
    stopRelaying();
    broker.destroy();
    ws.close(code, reason);
  };

  broker.on('connect', () => {
    reached = true;
  });
  broker.on('data', forward);
  // Keystrokes are written at once, whatever output is waiting; only a broker that takes no
  // more input holds the page's messages back, acknowledgements with them.
  ws.on('message', (data, isBinary) => {
    if (!relaying) {
      return;
    }
    if (isBinary) {
      if (!broker.write(data)) {
        ws.pause();
      }
      return;
    }
    const text = data.toString();
    const count = /^\d{1,16}$/.test(text) ? Number(text) : NaN;
    if (!acknowledges || !(count <= unacknowledged)) {
      drop(1008, 'not a count of processed bytes');
      return;
    }
    unacknowledged -= count;
    pace();
  });
  broker.on('drain', () => ws.resume());

  broker.on('error', () => {});
  broker.on('close', () => {
    ws.resume();
    if (reached) {
      ws.close(1000);
    } else {
      ws.close(1011, 'the broker cannot be reached');
    }
  });
  // Only a page's bad frame raises an error here (a message over the limit among them); the
  // WebSocket closes itself with the fitting code.
  ws.on('error', () => {
    stopRelaying();
    broker.destroy();
  });
  ws.on('close', () => {
    stopRelaying();
    broker.end();
  });
}

// Answers a refused upgrade before any WebSocket exists: nothing is relayed or kept.
function refuseUpgrade(socket, status) {
  const head = `HTTP/1.1 ${status} ${http.STATUS_CODES[status]}\r\nConnection: close\r\n`;
  socket.end(`${head}Content-Length: 0\r\n\r\n`, () => socket.destroy());
}

// The bridge on `listen`, for pages served under its own address or a name in `hosts`.
export async function startBridge({ listen, broker, hosts = [] }) {
  const listenAddress = parseAddress(listen);
  const brokerAddress = parseAddress(broker);
  let allowed = [];
  const server = http.createServer((req, res) => {
    const status = refusal(allowed, req, false);
    if (status) {
      res.writeHead(status, { 'content-type': 'text/plain' }).end(`${http.STATUS_CODES[status]}\n`);
    } else {
      serveFile(req, res);
    }
  });
  const wss = new WebSocketServer({
    noServer: true,
    maxPayload: MESSAGE_BYTES,
    closeTimeout: CLOSE_MS,
  });
  server.on('upgrade', (req, socket, head) => {
    // A request target that is no URL at all names no console either.
    const url = URL.canParse(req.url, 'http://bridge') ? new URL(req.url, 'http://bridge') : null;
    const line = url && admissionLine(url.searchParams);
    const status = refusal(allowed, req, true) || (url?.pathname !== '/console' ? 404 : 0);
    if (status || !line) {
      refuseUpgrade(socket, status || 400);
      return;
    }
    wss.handleUpgrade(req, socket, head, (ws) =>
      relay(ws, line, url.searchParams.get('kind'), brokerAddress),
    );
  });
  await new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(listenAddress, resolve);
  });
  try {
    allowed = allowedHosts(server.address(), hosts);
  } catch (err) {
    server.close();
    throw err;
  }
  return server;
}

if (process.argv[1] === fileURLToPath(import.meta.url)) {
  const { values } = parseArgs({
    options: {
      listen: { type: 'string', default: '127.0.0.1:8080' },
      broker: { type: 'string', default: '127.0.0.1:9752' },
      host: { type: 'string', multiple: true, default: [] },
    },
  });
  const where = (await startBridge({ ...values, hosts: values.host })).address();
  if (typeof where === 'string') {
    console.log(where);
  } else {
    const host = where.family === 'IPv6' ? `[${where.address}]` : where.address;
    console.log(`http://${host}:${where.port}/`);
  }
}
