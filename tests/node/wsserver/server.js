// A WebSocket server for the websocket.client tests, driven line by line.
// argv:   [--port N] [--tls CERT KEY]   (port 0: any free one)
// stdout: "listening <port>", "connection <path>", "message text <text>",
//         "message binary <base64>", "close <code>", "error <text>".
// stdin:  "send <text>", "binary <base64>", "big <bytes>" (one binary
//         message of that size), "garbage" (bytes that are no frame),
//         "close", "exit".
'use strict';
const fs = require('fs');
const http = require('http');
const https = require('https');
const readline = require('readline');
const { WebSocketServer } = require('ws');

let port = 0;
let tls = null;
const args = process.argv.slice(2);
for (let i = 0; i < args.length; i++) {
  if (args[i] === '--port') port = Number(args[++i]);
  else if (args[i] === '--tls') tls = { cert: fs.readFileSync(args[++i]), key: fs.readFileSync(args[++i]) };
}

const out = (line) => process.stdout.write(line + '\n');
const server = tls ? https.createServer(tls) : http.createServer();
// No limit of its own on what it receives: the tests decide what is too big.
const wss = new WebSocketServer({ server, maxPayload: 256 * 1024 * 1024 });
const clients = new Set();

wss.on('connection', (ws, req) => {
  clients.add(ws);
  out('connection ' + req.url);
  ws.on('message', (data, isBinary) => {
    out(isBinary ? 'message binary ' + Buffer.from(data).toString('base64') : 'message text ' + data.toString());
  });
  ws.on('close', (code) => {
    clients.delete(ws);
    out('close ' + code);
  });
  ws.on('error', (err) => out('error ' + err.message));
});
server.on('tlsClientError', (err) => out('error ' + err.message));
server.listen(port, '127.0.0.1', () => out('listening ' + server.address().port));

const each = (f) => clients.forEach((ws) => f(ws));
readline.createInterface({ input: process.stdin }).on('line', (line) => {
  const space = line.indexOf(' ');
  const command = space < 0 ? line : line.slice(0, space);
  const rest = space < 0 ? '' : line.slice(space + 1);
  if (command === 'send') each((ws) => ws.send(rest));
  else if (command === 'binary') each((ws) => ws.send(Buffer.from(rest, 'base64'), { binary: true }));
  else if (command === 'big') each((ws) => ws.send(Buffer.alloc(Number(rest), 0x61), { binary: true }));
  // A whole frame header with the reserved bits set: no client may take it.
  else if (command === 'garbage') each((ws) => ws._socket.write(Buffer.from([0xf3, 0x05, 0x68, 0x65, 0x6c, 0x6c, 0x6f])));
  else if (command === 'close') each((ws) => ws.close(1000));
  else if (command === 'exit') process.exit(0);
});
process.stdin.on('end', () => process.exit(0));
