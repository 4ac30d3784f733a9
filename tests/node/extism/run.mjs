// Runs one plug-in over a list of inputs with the reference host and prints
// one JSON array: {"output": hex} or {"error": text} per input.
// The job comes on standard input: {"path", "function", "wasi", "inputs": [hex]}.
import createPlugin from '@extism/extism';
import { readFileSync } from 'node:fs';

const job = JSON.parse(readFileSync(0, 'utf8'));
const logger = {
  trace: () => {},
  debug: (...a) => console.error('debug', ...a),
  info: (...a) => console.error('info', ...a),
  warn: (...a) => console.error('warn', ...a),
  error: (...a) => console.error('error', ...a),
};
const plugin = await createPlugin(
  { wasm: [{ data: new Uint8Array(readFileSync(job.path)) }] },
  { useWasi: job.wasi, logger, allowedHosts: [], runInWorker: false },
);
const results = [];
for (const hex of job.inputs) {
  // A fresh buffer per input: the host may keep the whole underlying buffer.
  const input = new Uint8Array(Buffer.from(hex, 'hex'));
  try {
    const out = await plugin.call(job.function, input);
    results.push({ output: out ? Buffer.from(out.bytes()).toString('hex') : '' });
  } catch (e) {
    results.push({ error: String(e && e.message !== undefined ? e.message : e) });
  }
}
await plugin.close();
process.stdout.write(JSON.stringify(results) + '\n');
