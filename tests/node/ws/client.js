// A WebSocket client for the control API tests, driven line by line.
// stdout: "open", "message <text>", "close <code>", "error <text>".
// stdin:  "send <text>", "binary <text>", "close", "exit".
'use strict';
const readline = require('readline');
const WebSocket = require('ws');

const url = process.argv[2];
if (!url) {
  process.stderr.write('usage: client.js ws://host:port/path\n');
  process.exit(2);
}

const out = (line) => process.stdout.write(line + '\n');
const ws = new WebSocket(url);
ws.on('open', () => out('open'));
ws.on('message', (data, isBinary) => out('message ' + (isBinary ? Buffer.from(data).toString('base64') : data.toString())));
ws.on('close', (code) => {
  out('close ' + code);
  process.exit(0);
});
ws.on('error', (err) => out('error ' + err.message));

readline.createInterface({ input: process.stdin }).on('line', (line) => {
  const space = line.indexOf(' ');
  const command = space < 0 ? line : line.slice(0, space);
  const rest = space < 0 ? '' : line.slice(space + 1);
  if (command === 'send') ws.send(rest);
  else if (command === 'binary') ws.send(Buffer.from(rest), { binary: true });
  else if (command === 'close') ws.close(1000);
  else if (command === 'exit') process.exit(0);
});
