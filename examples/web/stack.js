// What the example runs against, on one machine: the broker, a shell console (socat giving
// /bin/sh a pseudo-terminal), a framebuffer console (Xvnc) and the bridge. Each program is a
// process group of its own, stopped with all it started; the console sockets live in a fresh
// folder inside /var/run/zelkovar-jail, removed at the end, the broker's control socket (for an
// upgrade in place) in a scratch folder. Used by run.sh, the browser test and the benchmark.
//
//   node stack.js BROKER_BINARY [BRIDGE_ADDRESS]    (starts all, prints the URLs, Ctrl-C stops)
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const SOCKET_ROOT = '/var/run/zelkovar-jail';
// What the shell console prints as its prompt: the flood's byte count includes it.
export const PROMPT = 'zc$ ';
export const DESKTOP = { name: 'zelkovar-web', width: 800, height: 600 };
// How long any one program may take to start.
const START_MS = 20000;
const STOP_MS = 5000;

// Resolves with what `match` returns for the first line that satisfies it; fails when the
// stream ends or START_MS passes first.
function lineFrom(stream, what, match) {
  return new Promise((resolve, reject) => {
    let text = '';
    const done = (err, value) => {
      clearTimeout(timer);
      stream.off('data', onData);
      stream.off('end', onEnd);
      if (err) {
        reject(err);
      } else {
        resolve(value);
      }
    };
    const onData = (chunk) => {
      text += chunk;
      for (const line of text.split('\n').slice(0, -1)) {
        const value = match(line);
        if (value) {
          done(null, value);
          return;
        }
      }
    };
    const onEnd = () => done(new Error(`${what} ended before it was ready:\n${text}`));
    const timer = setTimeout(
      () => done(new Error(`${what} not ready in time:\n${text}`)),
      START_MS,
    );
    stream.setEncoding('utf8');
    stream.on('data', onData);
    stream.on('end', onEnd);
  });
}

const SIGNALS = ['SIGINT', 'SIGTERM', 'SIGHUP'];

function exited(child) {
  return child.exitCode !== null || child.signalCode !== null;
}

// Signals a process group by its leader.
function signal(child, name) {
  try {
    process.kill(-child.pid, name);
  } catch {
    // The group has gone already.
  }
}

function freePort() {
  return new Promise((resolve, reject) => {
    const probe = net.createServer();
    probe.once('error', reject);
    probe.listen(0, '127.0.0.1', () => {
      const { port } = probe.address();
      probe.close(() => resolve(port));
    });
  });
}

// Resolves once something accepts on the address; fails if `child` exits first.
async function accepting(child, address, what) {
  const deadline = Date.now() + START_MS;
  while (Date.now() < deadline && !exited(child)) {
    const ok = await new Promise((resolve) => {
      const socket = net.connect(address, () => {
        socket.destroy();
        resolve(true);
      });
      socket.once('error', () => resolve(false));
    });
    if (ok) {
      return;
    }
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
  throw new Error(`${what} is not accepting on ${address.host}:${address.port}`);
}

// Stops a process group: its leader is given STOP_MS before the group is killed.
async function stopGroup(child) {
  if (!child.pid || exited(child)) {
    return;
  }
  const gone = new Promise((resolve) => child.once('exit', resolve));
  signal(child, 'SIGTERM');
  const late = setTimeout(() => signal(child, 'SIGKILL'), STOP_MS);
  await gone;
  clearTimeout(late);
}

export class Stack {
  constructor() {
    this.children = [];
    this.folders = [];
    // Whatever way this process leaves, nothing it started lives on: a signal stops all in
    // order, and a plain exit (a failure included) tells every group still running to stop.
    this.onExit = () => this.release();
    this.onSignal = (name) =>
      this.stop().finally(() => process.exit(128 + os.constants.signals[name]));
    process.on('exit', this.onExit);
    for (const name of SIGNALS) {
      process.on(name, this.onSignal);
    }
  }

  // A folder of its own for this run, with the given prefix.
  folder(parent, prefix) {
    fs.mkdirSync(parent, { recursive: true });
    const dir = fs.mkdtempSync(path.join(parent, prefix));
    this.folders.push(dir);
    return dir;
  }

  // Starts a program as the leader of a new process group.
  spawn(command, args, options = {}) {
    const child = spawn(command, args, {
      stdio: ['ignore', 'ignore', 'pipe'],
      ...options,
      detached: true,
    });
    child.on('error', () => {});
    return this.adopt(child);
  }

  // Keeps a process group's leader, started here or by a library (the browser), to be stopped.
  adopt(child) {
    this.children.push(child);
    return child;
  }

  // Stops every group, each leader given STOP_MS before its group is killed, then removes
  // the folders.
  async stop() {
    await Promise.all(this.children.map(stopGroup));
    this.release();
    process.off('exit', this.onExit);
    for (const name of SIGNALS) {
      process.off(name, this.onSignal);
    }
  }

  // At once, as this process exits: every group still running is told to stop, and the
  // folders are removed.
  release() {
    for (const child of this.children) {
      if (child.pid && !exited(child)) {
        signal(child, 'SIGTERM');
      }
    }
    for (const dir of this.folders) {
      fs.rmSync(dir, { recursive: true, force: true });
    }
  }

  // The broker on a free loopback port; another process may take the port between the probe
  // and the broker's listen, so a broker that cannot listen is tried again.
  async startBroker(binary) {
    fs.accessSync(binary, fs.constants.X_OK);
    this.brokerBinary = binary;
    for (let attempt = 1; ; attempt += 1) {
      const port = await freePort();
      try {
        await this.runBroker(port);
        return `127.0.0.1:${port}`;
      } catch (err) {
        if (attempt === 3 || !exited(this.broker)) {
          throw err;
        }
      }
    }
  }

  // The broker on a loopback port, once it accepts there, with its control socket in the
  // scratch folder; it makes that socket before it accepts.
  async runBroker(port) {
    this.brokerPort = port;
    this.control = path.join(this.scratch, 'control.sock');
    this.broker = this.spawn(this.brokerBinary, ['-listen', `127.0.0.1:${port}`], {
      env: { ...process.env, ZELKOVAR_CONSOLE_CONTROL: this.control },
      stdio: ['ignore', 'ignore', 'inherit'],
    });
    await accepting(this.broker, { host: '127.0.0.1', port }, 'the broker');
  }

  // Asks the broker to upgrade in place (to the binary at its path) and resolves with its
  // answer line: `ok ...`, `refused ...` or `failed ...`.
  upgradeBroker() {
    return new Promise((resolve, reject) => {
      const socket = net.connect(this.control);
      let answer = '';
      socket.setEncoding('utf8');
      socket.setTimeout(START_MS, () =>
        socket.destroy(new Error(`the broker did not answer the upgrade: "${answer}"`)),
      );
      socket.on('data', (chunk) => {
        answer += chunk;
      });
      socket.once('error', reject);
      socket.once('close', () => resolve(answer.trimEnd()));
      socket.end('upgrade 1\n');
    });
  }

  // Stops the broker, as an admin's restart does, and starts it again on the same address.
  async restartBroker() {
    await stopGroup(this.broker);
    await this.runBroker(this.brokerPort);
  }

  // A shell console: every connection to the socket gets a new /bin/sh on a pseudo-terminal.
  async startShell(dir) {
    const socket = path.join(dir, 'shell.sock');
    const env = { ...process.env, PS1: PROMPT };
    const socat = this.spawn(
      'socat',
      ['-d', '-d', `UNIX-LISTEN:${socket},fork`, 'EXEC:/bin/sh,pty,stderr,setsid,ctty'],
      { env },
    );
    await lineFrom(socat.stderr, 'socat', (line) => line.includes('listening on'));
    // socat goes on telling of every connection: read it, so that it never blocks on a full pipe.
    socat.stderr.resume();
    return socket;
  }

  // A framebuffer console: Xvnc on a display number it picks itself, RFB on a Unix socket and
  // no TCP port. It writes its display number once it takes connections.
  async startFrame(dir) {
    const socket = path.join(dir, 'frame.sock');
    const log = path.join(this.scratch, 'xvnc.log');
    const logFd = fs.openSync(log, 'w');
    const xvnc = this.spawn(
      'Xvnc',
      [
        '-displayfd',
        '3',
        '-rfbunixpath',
        socket,
        '-rfbport',
        '-1',
        '-SecurityTypes',
        'None',
        '-geometry',
        `${DESKTOP.width}x${DESKTOP.height}`,
        '-desktop',
        DESKTOP.name,
        '-nolisten',
        'tcp',
      ],
      { stdio: ['ignore', 'ignore', logFd, 'pipe'] },
    );
    fs.closeSync(logFd);
    try {
      await lineFrom(xvnc.stdio[3], 'Xvnc', (line) => /^\d+$/.test(line));
    } catch (err) {
      err.message += fs.readFileSync(log, 'utf8');
      throw err;
    }
    return socket;
  }

  async startBridge(broker, listen = '127.0.0.1:0') {
    const bridge = this.spawn(
      process.execPath,
      [path.join(here, 'bridge.js'), '--listen', listen, '--broker', broker],
      { stdio: ['ignore', 'pipe', 'inherit'] },
    );
    this.bridge = bridge;
    return lineFrom(bridge.stdout, 'the bridge', (line) => /^http:\/\/\S+\/$/.test(line) && line);
  }

  // Everything, in order: the console sockets, the broker, the bridge. Stops what it started
  // if any of it fails.
  async start(brokerBinary, bridgeListen) {
    try {
      this.scratch = this.folder(os.tmpdir(), 'zelkovar-web-');
      const sockets = this.folder(SOCKET_ROOT, 'web-');
      this.shellGrant = await this.startShell(sockets);
      this.frameGrant = await this.startFrame(sockets);
      this.brokerAddress = await this.startBroker(brokerBinary);
      this.url = await this.startBridge(this.brokerAddress, bridgeListen);
      return this;
    } catch (err) {
      await this.stop();
      throw err;
    }
  }

  // The page's address for a console.
  consoleUrl(kind, scope, name, grant) {
    const query = new URLSearchParams({ kind, scope, name, grant });
    return `${this.url}?${query}`;
  }
}

if (process.argv[1] === fileURLToPath(import.meta.url)) {
  const [binary, listen = '127.0.0.1:8080'] = process.argv.slice(2);
  const stack = await new Stack().start(path.resolve(binary), listen);
  console.log(`A shell:       ${stack.consoleUrl('jail', 'demo', 'shell', stack.shellGrant)}`);
  console.log(`A framebuffer: ${stack.consoleUrl('frame', 'demo', 'desk', stack.frameGrant)}`);
  console.log('Ctrl-C stops the broker, the consoles and the bridge.');
}
