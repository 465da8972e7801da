// How long an upgrade in place holds a console's output back from a viewer that stays joined:
// a console ticks a record every millisecond; a viewer of it takes every tick, and across the
// switch the longest pause between two arrivals, less the tick, is the output held back.
//
//   node upgrade_gap.js PORT CONTROL CONSOLE_SOCKET
// prints "held MS answer MS", or "fail WHY" and exits 1.
'use strict';

const net = require('node:net');

const { ask } = require('../tests/support/control.js');

const [port, control, socketPath] = process.argv.slice(2);
const kTickMs = 1;
const now = () => Number(process.hrtime.bigint()) / 1e6;
const out = (line, code) => {
  console.log(line);
  process.exit(code);
};
setTimeout(() => out('fail out of time', 1), 60_000).unref();

const ticker = net.createServer((sock) => {
  let n = 0;
  const tick = setInterval(() => {
    sock.write(`${String(n).padStart(15, '0')}\n`);
    n += 1;
  }, kTickMs);
  sock.on('error', () => {});
  sock.on('close', () => clearInterval(tick));
});

ticker.listen(socketPath, () => {
  const arrivals = [];
  const viewer = net.connect(Number(port), '127.0.0.1');
  viewer.on('error', (err) => out(`fail viewer ${err.code}`, 1));
  viewer.on('close', () => out('fail the viewer was closed', 1));
  viewer.write(`terminal bench ticker ${socketPath}\n`);
  viewer.on('data', () => arrivals.push(now()));
  setTimeout(async () => {
    const from = now();
    const answer = await ask(control, 'upgrade 1\n');
    const to = now();
    if (!answer.startsWith('ok ')) {
      out(`fail '${answer}'`, 1);
    }
    setTimeout(() => {
      const window = arrivals.filter((t) => t >= from - 50);
      let held = 0;
      for (let i = 1; i < window.length; i += 1) {
        held = Math.max(held, window[i] - window[i - 1] - kTickMs);
      }
      out(`held ${held.toFixed(1)} answer ${(to - from).toFixed(1)}`, 0);
    }, 300);
  }, 300);
});
