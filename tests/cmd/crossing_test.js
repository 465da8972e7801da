// Consoles and viewers crossing upgrades in place, on the command as a process: consoles flood
// output that names its own offsets while viewers read it fast, at 2 MB/s, after a stall, or
// only for a moment as they come and go; one viewer types tagged input, one admission line
// arrives a byte at a time, one carries input behind it, a framebuffer viewer sits past its
// handshake, and a client hammers the listener; then a join crosses while its console opens,
// and that console, behind an agent, crosses with its frame stream.
// Meanwhile the broker is upgraded again and again. Every viewer's stream must be a slice of
// its console's with no gap and no repeat, every byte typed must reach its console once, each
// console is dialed once, the pid stays, no connection is refused, and descriptors stay flat.
//
//   node crossing_test.js BROKER [UPGRADES]
'use strict';

const { spawn, execFileSync } = require('node:child_process');
const crypto = require('node:crypto');
const fs = require('node:fs');
const http = require('node:http');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');

const { ask } = require('../support/control.js');

const built = process.argv[2];
const upgrades = Number(process.argv[3] || 50);
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

let failures = 0;
const fail = (what) => {
  failures += 1;
  console.log(`FAIL: ${what}`);
};
const check = (ok, what) => (ok ? console.log(`ok: ${what}`) : fail(what));

// Everything the test started is torn down on every way out.
const cleanups = [];
const finish = (code) => {
  for (const clean of cleanups.reverse()) {
    try {
      clean();
    } catch {
      // Best effort: the rest still goes.
    }
  }
  process.exit(code);
};
setTimeout(() => {
  fail('the test ran out of time');
  finish(1);
}, 240_000).unref();

// The output every flood console writes: 16-byte records, each its own offset in hex.
const kRecord = 16;
function ideal(from, length) {
  const first = Math.floor(from / kRecord);
  const last = Math.floor((from + length - 1) / kRecord);
  let text = '';
  for (let r = first; r <= last; r += 1) {
    text += `${(r * kRecord).toString(16).padStart(kRecord - 1, '0')}\n`;
  }
  return Buffer.from(text.slice(from - first * kRecord, from - first * kRecord + length));
}

// Checks a viewer's stream as it arrives: it must go on from wherever it began (scrollback
// starts mid-record) without a gap or a repeat.
class StreamCheck {
  constructor(name) {
    this.name = name;
    this.head = Buffer.alloc(0);
    this.at = -1;
    this.bytes = 0;
    this.broken = null;
  }

  take(data) {
    this.bytes += data.length;
    if (this.broken) {
      return;
    }
    if (this.at < 0) {
      this.head = Buffer.concat([this.head, data]);
      const lf = this.head.indexOf(10);
      if (lf < 0 || this.head.length < lf + 1 + kRecord) {
        return;
      }
      const offset = parseInt(this.head.subarray(lf + 1, lf + kRecord).toString(), 16);
      this.at = offset - (lf + 1);
      data = this.head;
      this.head = null;
    }
    if (!ideal(this.at, data.length).equals(data)) {
      this.broken = `${this.name}: stream broken near offset ${this.at}`;
    }
    this.at += data.length;
  }
}

// A console server on a Unix socket: floods the ideal stream to each connection as fast as it
// is taken, and keeps every byte of input it receives.
function floodConsole(file) {
  const console_ = { dials: 0, open: 0, input: [] };
  const server = net.createServer((sock) => {
    console_.dials += 1;
    console_.open += 1;
    let offset = 0;
    const pump = () => {
      while (!sock.destroyed) {
        const chunk = ideal(offset, 64 * 1024);
        offset += chunk.length;
        if (!sock.write(chunk)) {
          sock.once('drain', pump);
          return;
        }
      }
    };
    sock.on('data', (data) => console_.input.push(data));
    sock.on('error', () => {});
    sock.on('close', () => {
      console_.open -= 1;
    });
    pump();
  });
  server.listen(file);
  cleanups.push(() => server.close());
  console_.server = server;
  return console_;
}

// A framebuffer server on a Unix socket: the server side of the RFB 3.8 handshake with the
// security type None, then silence.
const kServerInit = Buffer.concat([
  Buffer.from([0x03, 0x20, 0x02, 0x58]), // 800 x 600
  Buffer.from([32, 24, 0, 1, 0, 255, 0, 255, 0, 255, 16, 8, 0, 0, 0, 0]),
  Buffer.from([0, 0, 0, 8]),
  Buffer.from('crossing'),
]);
function framebufferServer(file) {
  const server_ = { dials: 0, socks: [] };
  const server = net.createServer((sock) => {
    server_.dials += 1;
    server_.socks.push(sock);
    sock.on('error', () => {});
    rfbSteps(sock, [
      [0, () => sock.write('RFB 003.008\n')],
      [12, () => sock.write(Buffer.from([1, 1]))],
      [1, () => sock.write(Buffer.from([0, 0, 0, 0]))],
      [1, () => sock.write(kServerInit)],
    ]);
  });
  server.listen(file);
  cleanups.push(() => server.close());
  return server_;
}

// Runs each step once `count` more bytes have arrived on `sock` since the step before.
function rfbSteps(sock, steps) {
  let got = Buffer.alloc(0);
  const next = () => {
    while (steps.length > 0 && got.length >= steps[0][0]) {
      const [count, act] = steps.shift();
      const taken = got.subarray(0, count);
      got = got.subarray(count);
      act(taken);
    }
  };
  sock.on('data', (data) => {
    got = Buffer.concat([got, data]);
    next();
  });
  next();
}

// A viewer of the framebuffer at `grant`: the client side of the handshake; resolves with the
// ServerInit it was given, and counts the time it is closed.
function frameViewer(port, grant) {
  const sock = net.connect(port, '127.0.0.1');
  sock.on('error', () => {});
  const viewer_ = { sock, closed: false };
  sock.on('close', () => {
    viewer_.closed = true;
  });
  viewer_.init = new Promise((resolve) => {
    sock.write(`frame crossing desk ${grant}\n`);
    rfbSteps(sock, [
      [12, () => sock.write('RFB 003.008\n')],
      [2, () => sock.write(Buffer.from([1]))],
      [4, () => sock.write(Buffer.from([1]))],
      [kServerInit.length, resolve],
    ]);
    sock.on('close', () => resolve(null));
  });
  return viewer_;
}

// An agent that is slow to open its first console: it holds that handshake unanswered, and
// answers every later one, greets, and echoes each frame it is sent as a frame of its own.
function slowAgent() {
  const agent = { dials: 0, port: 0 };
  const server = http.createServer();
  server.on('upgrade', (req, sock) => {
    agent.dials += 1;
    sock.on('error', () => {});
    if (agent.dials === 1) {
      return;
    }
    const accept = crypto
      .createHash('sha1')
      .update(`${req.headers['sec-websocket-key']}258EAFA5-E914-47DA-95CA-C5AB0DC85B11`)
      .digest('base64');
    sock.write(
      'HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n' +
        `Sec-WebSocket-Accept: ${accept}\r\n\r\n`,
    );
    const frame = (payload) => Buffer.concat([Buffer.from([0x82, payload.length]), payload]);
    sock.write(frame(Buffer.from(`hello ${agent.dials}\r\n`)));
    // The broker's frames are masked and short here: 2 header bytes, the key, the payload.
    let got = Buffer.alloc(0);
    sock.on('data', (data) => {
      got = Buffer.concat([got, data]);
      while (got.length >= 6 && got.length >= 6 + (got[1] & 0x7f)) {
        const length = got[1] & 0x7f;
        const payload = Buffer.from(got.subarray(6, 6 + length).map((b, i) => b ^ got[2 + (i % 4)]));
        got = got.subarray(6 + length);
        sock.write(frame(payload));
      }
    });
  });
  cleanups.push(() => server.close());
  agent.listening = new Promise((resolve) => {
    server.listen(0, '127.0.0.1', () => {
      agent.port = server.address().port;
      resolve();
    });
  });
  return agent;
}

// A viewer that keeps what it receives as text, and whether it was closed.
function textViewer(port, line) {
  const sock = net.connect(port, '127.0.0.1');
  const viewer_ = { sock, text: '', closed: false };
  sock.on('error', () => {});
  sock.on('data', (data) => {
    viewer_.text += data;
  });
  sock.on('close', () => {
    viewer_.closed = true;
  });
  sock.write(line);
  return viewer_;
}

async function until(what, condition) {
  for (let waited = 0; !condition() && waited < 15_000; waited += 10) {
    await sleep(10);
  }
  check(condition(), what);
}

function descriptors(pid) {
  if (fs.existsSync(`/proc/${pid}/fd`)) {
    return fs.readdirSync(`/proc/${pid}/fd`).length;
  }
  return execFileSync('procstat', ['-f', String(pid)])
    .toString()
    .split('\n')
    .filter((line) => /^\s*\d+\s+\S+\s+\d+\s/.test(line)).length;
}

// A viewer of the console at `grant`, whose stream is checked; `read` decides when it takes
// what arrives. Refusals are counted.
function viewer(port, grant, name, stats, { stall = 0, rate = 0 } = {}) {
  const check_ = new StreamCheck(name);
  const sock = net.connect(port, '127.0.0.1');
  sock.on('error', (err) => {
    if (err.code === 'ECONNREFUSED') {
      stats.refused += 1;
    }
  });
  sock.write(`terminal crossing ${path.basename(grant, '.sock')} ${grant}\n`);
  sock.on('data', (data) => check_.take(data));
  if (stall > 0) {
    sock.pause();
    setTimeout(() => sock.resume(), stall);
  }
  if (rate > 0) {
    // At most `rate` bytes a second, in 50 ms steps.
    let budget = 0;
    const tick = setInterval(() => {
      budget = rate / 20;
      sock.resume();
    }, 50);
    sock.on('data', (data) => {
      budget -= data.length;
      if (budget <= 0) {
        sock.pause();
      }
    });
    sock.on('close', () => clearInterval(tick));
  }
  return { sock, check: check_ };
}

async function main() {
  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'crossing-'));
  cleanups.push(() => fs.rmSync(work, { recursive: true, force: true }));
  fs.mkdirSync('/var/run/zelkovar-oci', { recursive: true });
  const consoleDir = fs.mkdtempSync('/var/run/zelkovar-oci/crossing-');
  cleanups.push(() => fs.rmSync(consoleDir, { recursive: true, force: true }));
  const bin = path.join(work, 'zelkovar-console');
  fs.copyFileSync(built, bin);
  fs.chmodSync(bin, 0o755);
  const control = path.join(work, 'control.sock');

  const floods = [0, 1, 2].map((i) => floodConsole(path.join(consoleDir, `flood${i}.sock`)));
  const frameGrant = path.join(consoleDir, 'desk.sock');
  const desk = framebufferServer(frameGrant);
  const grant = (i) => path.join(consoleDir, `flood${i}.sock`);

  const port = await new Promise((resolve) => {
    const probe = net.createServer().listen(0, '127.0.0.1', () => {
      const { port: free } = probe.address();
      probe.close(() => resolve(free));
    });
  });
  const broker = spawn(bin, ['-listen', `127.0.0.1:${port}`], {
    env: { ...process.env, ZELKOVAR_CONSOLE_CONTROL: control },
    stdio: ['ignore', 'inherit', 'inherit'],
  });
  cleanups.push(() => broker.kill('SIGTERM'));
  let exited = null;
  broker.on('exit', (code, signal) => {
    exited = { code, signal };
  });
  while (!fs.existsSync(control)) {
    if (exited) {
      throw new Error('broker exited before its control socket was made');
    }
    await sleep(10);
  }
  // Taken after a first switch, which closes whatever the broker inherited that it does not use.
  check((await ask(control, 'upgrade 1\n')).startsWith('ok '), 'a first upgrade, alone');
  const baseline = descriptors(broker.pid);

  const stats = { refused: 0 };
  const viewers = [
    viewer(port, grant(0), 'fast', stats),
    viewer(port, grant(0), 'steady', stats, { rate: 2 << 20 }),
    viewer(port, grant(1), 'stalled', stats, { stall: 1000 }),
    viewer(port, grant(1), 'fast1', stats),
    viewer(port, grant(2), 'typing', stats),
  ];

  // A framebuffer viewer past its handshake, which stays joined across every switch.
  const framed = frameViewer(port, frameGrant);
  check((await framed.init)?.equals(kServerInit), 'a framebuffer viewer got the ServerInit');

  // The typist: tagged input every few ms, which console 2 must receive whole and once.
  const typist = viewers[4].sock;
  let typed = '';
  let tag = 0;
  const typing = setInterval(() => {
    const line = `tag-${String(tag).padStart(6, '0')}\n`;
    tag += 1;
    typed += line;
    typist.write(line);
  }, 3);

  // Viewers that come and go every few ms, each checked over the little it saw.
  const passing = [];
  let churning = true;
  const churn = (async () => {
    for (let i = 0; churning; i += 1) {
      const v = viewer(port, grant(i % 3), `passing${i}`, stats);
      passing.push(v);
      setTimeout(() => v.sock.destroy(), 20 + (i % 7) * 30);
      await sleep(8);
    }
  })();

  // A client that connects and leaves without a line, without pause.
  let hammering = true;
  const hammer = (async () => {
    while (hammering) {
      await new Promise((resolve) => {
        const sock = net.connect(port, '127.0.0.1');
        sock.on('connect', () => sock.destroy());
        sock.on('error', (err) => {
          if (err.code === 'ECONNREFUSED') {
            stats.refused += 1;
          }
        });
        sock.on('close', resolve);
      });
    }
  })();

  await sleep(300);

  // An admission line a few bytes at a time between the switches of the first half, each piece
  // taken by another image, and input behind its line feed in the same write.
  const slowLine = `terminal crossing flood2 ${grant(2)}`;
  const slow = net.connect(port, '127.0.0.1');
  slow.on('error', () => {});
  const slowCheck = new StreamCheck('bytewise');
  slow.on('data', (data) => slowCheck.take(data));
  const piece = Math.ceil(slowLine.length / Math.max(1, Math.floor(upgrades / 2)));
  let slowAt = 0;
  // An image gives a line 2 s: a switch that takes longer (a sanitized broker on a loaded
  // machine) may close a line cut across it, as it should.
  let slowestWhileCut = 0;
  const sendPiece = () => {
    if (slowAt < slowLine.length) {
      slow.write(slowLine.slice(slowAt, slowAt + piece));
      slowAt += piece;
      if (slowAt >= slowLine.length) {
        slow.write('\nbehind the line\n');
      }
    }
  };

  const pid = broker.pid;
  let switches = 0;
  for (let i = 0; i < upgrades; i += 1) {
    sendPiece();
    const asked = Date.now();
    const answer = await ask(control, 'upgrade 1\n');
    if (slowAt < slowLine.length + piece) {
      slowestWhileCut = Math.max(slowestWhileCut, Date.now() - asked);
    }
    const parsed = /^ok \S+ consoles=(\d+) viewers=(\d+) closed=(\d+)$/.exec(answer);
    if (!parsed) {
      fail(`upgrade ${i + 1}: '${answer}'`);
      break;
    }
    if (parsed[3] !== '0') {
      fail(`upgrade ${i + 1} closed something: '${answer}'`);
    }
    switches += 1;
    await sleep(20 + (i % 5) * 15);
  }
  check(switches === upgrades, `${switches} upgrades in a row`);
  check(exited === null && broker.pid === pid, 'the same process throughout');

  churning = false;
  await churn;
  clearInterval(typing);
  // The output goes on after the last switch: every viewer still joined still receives.
  const seen = viewers.map((v) => v.check.bytes);
  const receiving = () => viewers.every((v, i) => v.check.bytes > seen[i]);
  for (let waited = 0; !receiving() && waited < 10_000; waited += 20) {
    await sleep(20);
  }
  viewers.forEach((v, i) => {
    check(v.sock.readyState === 'open', `${v.check.name} still joined`);
    check(v.check.bytes > seen[i], `${v.check.name} still receives`);
  });
  // The framebuffer crossed: its viewer is still connected, and a new one is answered with the
  // same ServerInit without a second dial.
  check(!framed.closed, 'the framebuffer viewer still joined');
  const late = frameViewer(port, frameGrant);
  check((await late.init)?.equals(kServerInit), 'a later framebuffer viewer got the same ServerInit');
  check(desk.dials === 1, `the framebuffer dialed once (${desk.dials})`);

  // Everything typed reaches console 2 once, in order.
  const wantInput = `behind the line\n`;
  const inputArrived = () => Buffer.concat(floods[2].input).toString();
  for (let waited = 0; waited < 10_000; waited += 20) {
    const got = inputArrived();
    if (got.length >= typed.length + wantInput.length) {
      break;
    }
    await sleep(20);
  }
  const input = inputArrived();
  const fromTypist = input.replace(wantInput, '');
  check(fromTypist === typed, `typed input arrived once and in order (${typed.length} bytes)`);
  if (slowestWhileCut < 1500) {
    check(input.split(wantInput).length === 2, 'the input behind a bytewise line arrived once');
    check(slowCheck.bytes > 0, 'the bytewise line joined its console');
  } else {
    check(input.split(wantInput).length <= 2, 'the input behind a bytewise line arrived once at most');
    console.log(`(a switch took ${slowestWhileCut} ms with the bytewise line cut: not judged)`);
  }

  for (const v of [...viewers, ...passing, { check: slowCheck }]) {
    if (v.check.broken) {
      fail(v.check.broken);
    }
  }
  const checked = passing.filter((v) => v.check.at >= 0).length;
  check(checked > upgrades, `${checked} passing viewers saw output, none with a gap or repeat`);
  check(
    viewers.every((v) => !v.check.broken) && !slowCheck.broken,
    `joined viewers read ${viewers.map((v) => v.check.bytes).join(', ')} bytes with no gap or repeat`,
  );
  floods.forEach((f, i) => check(f.dials === 1, `console ${i} dialed once (${f.dials})`));
  check(stats.refused === 0, `no connection refused (${stats.refused})`);

  // A join whose console is slow to open crosses as an admission, and the new image dials
  // again; then the agent's console crosses with its frame stream, and what is typed is echoed
  // across every switch.
  const agent = slowAgent();
  await agent.listening;
  const agentLine = `terminal crossing agent http://127.0.0.1:${agent.port}/console/crossing-agent-0001\n`;
  const agentViewer = textViewer(port, agentLine);
  await until('the agent dialed', () => agent.dials === 1);
  let want = 'hello 2\r\n';
  for (let i = 0; i < 5; i += 1) {
    const answer = await ask(control, 'upgrade 1\n');
    check(/^ok \S+ consoles=\d+ viewers=\d+ closed=0$/.test(answer), `upgrade ${i + 1} with an agent: '${answer}'`);
    await until(`the agent's console answered after upgrade ${i + 1}`, () => agentViewer.text === want);
    agentViewer.sock.write(`typed-${i}\n`);
    want += `typed-${i}\n`;
  }
  await until('the agent echoed everything once', () => agentViewer.text === want);
  check(agent.dials === 2, `the agent dialed twice, once per image that opened it (${agent.dials})`);
  check(!agentViewer.closed, 'the agent viewer still joined');

  hammering = false;
  await hammer;
  for (const v of [...viewers, ...passing, framed, late, agentViewer]) {
    v.sock.destroy();
  }
  slow.destroy();
  // A framebuffer stays open without viewers, until its server ends.
  desk.socks.forEach((sock) => sock.destroy());
  for (let waited = 0; floods.some((f) => f.open > 0) && waited < 10_000; waited += 20) {
    await sleep(20);
  }
  check(
    floods.every((f) => f.open === 0),
    'every console closed after its last viewer',
  );
  let now = descriptors(pid);
  for (let waited = 0; now !== baseline && waited < 5_000; waited += 20) {
    await sleep(20);
    now = descriptors(pid);
  }
  check(now === baseline, `descriptors flat: ${baseline} before, ${now} after`);

  broker.kill('SIGTERM');
  const status = await new Promise((resolve) => {
    if (exited) {
      resolve(exited);
    } else {
      broker.on('exit', (code, signal) => resolve({ code, signal }));
    }
  });
  check(status.code === 0, `stopped with status ${status.code}`);
  console.log(`${failures === 0 ? 'passed' : `${failures} failed`}`);
  finish(failures === 0 ? 0 : 1);
}

main().catch((err) => {
  fail(err.stack);
  finish(1);
});
