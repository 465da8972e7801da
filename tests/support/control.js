// The broker's control socket, as an admin's script speaks to it: one line, one answer.
'use strict';

const net = require('node:net');

// Sends `line` to the control socket at `control` and resolves with the answer, trimmed, or
// "error CODE" when the socket cannot be reached.
function ask(control, line) {
  return new Promise((resolve) => {
    const sock = net.connect(control);
    let answer = '';
    sock.on('data', (data) => {
      answer += data;
    });
    sock.on('error', (err) => resolve(`error ${err.code}`));
    sock.on('close', () => resolve(answer.trim()));
    sock.end(line);
  });
}

module.exports = { ask };
