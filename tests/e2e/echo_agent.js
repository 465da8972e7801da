// A console agent for the tests: serves WebSocket consoles at /console/<token> and behaves like
// a terminal behind them: it greets, checks that its peer answers a ping, and echoes every byte
// typed. Listens on 127.0.0.1 over http and, for each certificate and key file pair given, over
// https; prints the ports in that order on one line, and exits when its standard input ends.
'use strict';

const fs = require('fs');
const http = require('http');
const https = require('https');
const { WebSocketServer } = require('ws');

const consolePath = /^\/console\/([A-Za-z0-9_-]{16,128})$/;

function serveConsoles(server) {
  const wss = new WebSocketServer({ server, verifyClient: ({ req }) => consolePath.test(req.url) });
  wss.on('connection', (ws, req) => {
    const token = consolePath.exec(req.url)[1];
    ws.on('message', (data) => ws.send(data, { binary: true }));
    ws.on('pong', (data) => ws.send(Buffer.from(`pong ${data}\r\n$ `)));
    ws.send(Buffer.from(`console ${token}\r\n`));
    ws.ping('are you there');
  });
  return new Promise((resolve) => {
    server.listen(0, '127.0.0.1', () => resolve(server.address().port));
  });
}

const servers = [http.createServer()];
for (let i = 2; i + 1 < process.argv.length; i += 2) {
  const options = { cert: fs.readFileSync(process.argv[i]), key: fs.readFileSync(process.argv[i + 1]) };
  servers.push(https.createServer(options));
}
Promise.all(servers.map(serveConsoles)).then((ports) => process.stdout.write(`${ports.join(' ')}\n`));
process.stdin.on('end', () => process.exit(0));
process.stdin.resume();
