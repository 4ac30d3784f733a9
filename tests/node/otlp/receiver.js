#!/usr/bin/env node
// Test peer: an OTLP/HTTP trace receiver. Requests are decoded with the
// decoders generated from the official OTLP definitions, never with our own
// code, and each one is printed as one JSON line on stdout:
//   {"event":"listening","port":N}
//   {"event":"request","path":...,"contentType":...,"headers":{...},
//    "protocol":"protobuf"|"json","canonical":bool,"request":{...}}
//   {"event":"rejected","status":N,"error":"..."}
// In "request", ids are hex, 64-bit integers strings and attributes
// {key,type,value}. The receiver exits when its standard input closes.
//
// Options: --host H (default 127.0.0.1), --status N (answer every request
// with HTTP N), --partial N (accept, reporting N rejected spans),
// --tls-cert FILE --tls-key FILE (serve https).
'use strict';

const http = require('http');
const https = require('https');
const fs = require('fs');
const root = require('@opentelemetry/otlp-transformer/build/src/generated/root');

const collector = root.opentelemetry.proto.collector.trace.v1;
const Request = collector.ExportTraceServiceRequest;
const Response = collector.ExportTraceServiceResponse;

function parseArgs(argv) {
  const opts = { host: '127.0.0.1', status: 0, partial: 0, tlsCert: '', tlsKey: '' };
  for (let i = 0; i < argv.length; i++) {
    const next = () => {
      if (i + 1 >= argv.length) throw new Error(`${argv[i]} needs a value`);
      return argv[++i];
    };
    switch (argv[i]) {
      case '--host': opts.host = next(); break;
      case '--status': opts.status = Number(next()); break;
      case '--partial': opts.partial = Number(next()); break;
      case '--tls-cert': opts.tlsCert = next(); break;
      case '--tls-key': opts.tlsKey = next(); break;
      default: throw new Error(`unknown option ${argv[i]}`);
    }
  }
  return opts;
}

function emit(obj) {
  process.stdout.write(JSON.stringify(obj) + '\n');
}

// --- OTLP/JSON --------------------------------------------------------------
// The JSON mapping differs from plain proto3 JSON (hex ids), so the body is
// checked and turned into what protobufjs' fromObject expects. Unknown keys
// are refused, unlike a production collector, so that a misspelt field in
// the sender fails loudly instead of vanishing.

const KNOWN = {
  request: ['resourceSpans'],
  resourceSpans: ['resource', 'scopeSpans', 'schemaUrl'],
  resource: ['attributes', 'droppedAttributesCount'],
  scopeSpans: ['scope', 'spans', 'schemaUrl'],
  scope: ['name', 'version', 'attributes', 'droppedAttributesCount'],
  span: ['traceId', 'spanId', 'traceState', 'parentSpanId', 'flags', 'name', 'kind', 'startTimeUnixNano',
    'endTimeUnixNano', 'attributes', 'droppedAttributesCount', 'events', 'droppedEventsCount', 'links',
    'droppedLinksCount', 'status'],
  event: ['timeUnixNano', 'name', 'attributes', 'droppedAttributesCount'],
  status: ['message', 'code'],
  keyValue: ['key', 'value'],
  anyValue: ['stringValue', 'boolValue', 'intValue', 'doubleValue', 'arrayValue', 'kvlistValue', 'bytesValue'],
};

function fail(path, what) {
  throw new Error(`${path}: ${what}`);
}

function checkKeys(obj, kind, path) {
  if (obj === null || typeof obj !== 'object' || Array.isArray(obj)) fail(path, 'not an object');
  for (const k of Object.keys(obj)) {
    if (!KNOWN[kind].includes(k)) fail(path, `unknown field "${k}"`);
  }
}

function list(obj, key, path) {
  if (obj[key] === undefined) return [];
  if (!Array.isArray(obj[key])) fail(`${path}.${key}`, 'not an array');
  return obj[key];
}

function hexToBase64(obj, key, bytes, optional, path) {
  const v = obj[key];
  if (v === undefined && optional) return;
  if (typeof v !== 'string') fail(`${path}.${key}`, 'not a string');
  if (v === '' && optional) return;
  if (!new RegExp(`^[0-9a-f]{${bytes * 2}}$`).test(v)) fail(`${path}.${key}`, `"${v}" is not ${bytes} bytes of lower-case hex`);
  obj[key] = Buffer.from(v, 'hex').toString('base64');
}

function int64String(obj, key, path) {
  if (obj[key] === undefined) return;
  if (typeof obj[key] !== 'string' || !/^-?[0-9]+$/.test(obj[key])) fail(`${path}.${key}`, 'a 64-bit integer must be a decimal string');
}

function enumNumber(obj, key, path) {
  if (obj[key] === undefined) return;
  if (!Number.isInteger(obj[key])) fail(`${path}.${key}`, 'an enum must be an integer');
}

function stringField(obj, key, path) {
  if (obj[key] !== undefined && typeof obj[key] !== 'string') fail(`${path}.${key}`, 'not a string');
}

function checkAttributes(owner, path) {
  list(owner, 'attributes', path).forEach((kv, i) => {
    const p = `${path}.attributes[${i}]`;
    checkKeys(kv, 'keyValue', p);
    if (typeof kv.key !== 'string') fail(`${p}.key`, 'not a string');
    checkKeys(kv.value, 'anyValue', `${p}.value`);
    if (Object.keys(kv.value).length !== 1) fail(`${p}.value`, 'must hold exactly one value');
    stringField(kv.value, 'stringValue', `${p}.value`);
    if (kv.value.boolValue !== undefined && typeof kv.value.boolValue !== 'boolean') fail(`${p}.value.boolValue`, 'not a boolean');
    int64String(kv.value, 'intValue', `${p}.value`);
    const d = kv.value.doubleValue;
    if (d !== undefined && typeof d !== 'number' && !['NaN', 'Infinity', '-Infinity'].includes(d)) {
      fail(`${p}.value.doubleValue`, 'not a number');
    }
  });
}

function jsonToMessage(text) {
  const body = JSON.parse(text);
  checkKeys(body, 'request', '$');
  list(body, 'resourceSpans', '$').forEach((rs, i) => {
    const p = `$.resourceSpans[${i}]`;
    checkKeys(rs, 'resourceSpans', p);
    stringField(rs, 'schemaUrl', p);
    if (rs.resource !== undefined) {
      checkKeys(rs.resource, 'resource', `${p}.resource`);
      checkAttributes(rs.resource, `${p}.resource`);
    }
    list(rs, 'scopeSpans', p).forEach((ss, j) => {
      const q = `${p}.scopeSpans[${j}]`;
      checkKeys(ss, 'scopeSpans', q);
      if (ss.scope !== undefined) {
        checkKeys(ss.scope, 'scope', `${q}.scope`);
        stringField(ss.scope, 'name', `${q}.scope`);
      }
      list(ss, 'spans', q).forEach((span, k) => {
        const s = `${q}.spans[${k}]`;
        checkKeys(span, 'span', s);
        stringField(span, 'name', s);
        hexToBase64(span, 'traceId', 16, false, s);
        hexToBase64(span, 'spanId', 8, false, s);
        hexToBase64(span, 'parentSpanId', 8, true, s);
        int64String(span, 'startTimeUnixNano', s);
        int64String(span, 'endTimeUnixNano', s);
        enumNumber(span, 'kind', s);
        checkAttributes(span, s);
        list(span, 'events', s).forEach((ev, m) => {
          checkKeys(ev, 'event', `${s}.events[${m}]`);
          stringField(ev, 'name', `${s}.events[${m}]`);
          int64String(ev, 'timeUnixNano', `${s}.events[${m}]`);
          checkAttributes(ev, `${s}.events[${m}]`);
        });
        if (span.status !== undefined) {
          checkKeys(span.status, 'status', `${s}.status`);
          stringField(span.status, 'message', `${s}.status`);
          enumNumber(span.status, 'code', `${s}.status`);
        }
      });
    });
  });
  // Not Request.verify: it refuses the string form of 64-bit integers that
  // the JSON mapping prescribes; the checks above cover the types instead.
  return Request.fromObject(body);
}

// --- Normalised output ----------------------------------------------------------

const hex = (b64) => Buffer.from(b64 || '', 'base64').toString('hex');

function attributes(list) {
  return (list || []).map((kv) => {
    const v = kv.value || {};
    const which = v.value; // the oneof's member name, from toObject({oneofs:true})
    if (!which) return { key: kv.key, type: 'empty', value: null };
    let value = v[which];
    if (which === 'doubleValue' && !Number.isFinite(value)) value = String(value);
    return { key: kv.key, type: which.replace(/Value$/, ''), value };
  });
}

function normalise(message) {
  const o = Request.toObject(message, { longs: String, enums: Number, bytes: String, defaults: true, oneofs: true });
  return {
    resourceSpans: o.resourceSpans.map((rs) => ({
      resource: { attributes: attributes(rs.resource && rs.resource.attributes) },
      schemaUrl: rs.schemaUrl,
      scopeSpans: rs.scopeSpans.map((ss) => ({
        scope: { name: ss.scope ? ss.scope.name : '' },
        spans: ss.spans.map((s) => ({
          traceId: hex(s.traceId),
          spanId: hex(s.spanId),
          parentSpanId: hex(s.parentSpanId),
          name: s.name,
          kind: s.kind,
          startTimeUnixNano: s.startTimeUnixNano,
          endTimeUnixNano: s.endTimeUnixNano,
          attributes: attributes(s.attributes),
          events: s.events.map((e) => ({ name: e.name, timeUnixNano: e.timeUnixNano, attributes: attributes(e.attributes) })),
          status: { code: s.status ? s.status.code : 0, message: s.status ? s.status.message : '' },
        })),
      })),
    })),
  };
}

// --- Server ---------------------------------------------------------------------

// google.rpc.Status{code: 14 (UNAVAILABLE), message}, hand-encoded.
function rpcStatus(message) {
  const m = Buffer.from(message, 'utf8');
  if (m.length > 127) throw new Error('status message too long');
  return Buffer.concat([Buffer.from([0x08, 14, 0x12, m.length]), m]);
}

function handle(opts, req, res, body) {
  const contentType = (req.headers['content-type'] || '').split(';')[0].trim();
  const isJson = contentType === 'application/json';
  const reply = (status, type, payload) => {
    res.writeHead(status, { 'content-type': type });
    res.end(payload);
  };
  if (req.method !== 'POST') {
    emit({ event: 'rejected', status: 405, error: `method ${req.method}` });
    return reply(405, 'text/plain', 'method not allowed');
  }
  if (!isJson && contentType !== 'application/x-protobuf') {
    emit({ event: 'rejected', status: 415, error: `content type "${contentType}"` });
    return reply(415, 'text/plain', 'unsupported content type');
  }
  let message;
  let canonical = null;
  try {
    if (isJson) {
      message = jsonToMessage(body.toString('utf8'));
    } else {
      message = Request.decode(body);
      // Our encoder writes fields in number order with no extras, so a
      // faithful decode re-encodes to the very same bytes.
      canonical = Buffer.compare(Buffer.from(Request.encode(message).finish()), body) === 0;
    }
  } catch (e) {
    emit({ event: 'rejected', status: 400, error: String(e.message || e) });
    return reply(400, isJson ? 'application/json' : 'text/plain', JSON.stringify({ message: String(e.message || e) }));
  }
  emit({
    event: 'request',
    path: req.url,
    contentType,
    headers: req.headers,
    protocol: isJson ? 'json' : 'protobuf',
    canonical,
    request: normalise(message),
  });
  if (opts.status) {
    const text = `receiver told to answer ${opts.status}`;
    if (isJson) return reply(opts.status, 'application/json', JSON.stringify({ code: 14, message: text }));
    return reply(opts.status, 'application/x-protobuf', rpcStatus(text));
  }
  const answer = opts.partial ? { partialSuccess: { rejectedSpans: opts.partial, errorMessage: 'receiver told to reject' } } : {};
  if (isJson) {
    const json = opts.partial ? { partialSuccess: { rejectedSpans: String(opts.partial), errorMessage: 'receiver told to reject' } } : {};
    return reply(200, 'application/json', JSON.stringify(json));
  }
  return reply(200, 'application/x-protobuf', Buffer.from(Response.encode(Response.fromObject(answer)).finish()));
}

function main() {
  const opts = parseArgs(process.argv.slice(2));
  const onRequest = (req, res) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => handle(opts, req, res, Buffer.concat(chunks)));
  };
  const server = opts.tlsCert
    ? https.createServer({ cert: fs.readFileSync(opts.tlsCert), key: fs.readFileSync(opts.tlsKey) }, onRequest)
    : http.createServer(onRequest);
  server.listen(0, opts.host, () => emit({ event: 'listening', port: server.address().port }));
  process.stdin.on('end', () => process.exit(0));
  process.stdin.on('close', () => process.exit(0));
  process.stdin.resume();
}

main();
