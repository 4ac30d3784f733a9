// The event stream, read and counted off the page's main thread: the page
// gets one snapshot every kPostMs however fast events come, so that a flood
// of events never delays what the operator clicks.
"use strict";

const kRecent = 200; // latest events handed to the page
const kPostMs = 200;
const kReconnectMs = [500, 1000, 2000, 5000];

const modules = new Map(); // id -> {inputs, outputs, outputErrors, lastError, rateIn, rateOut, prevIn, prevOut}
const routes = new Map(); // live index -> {runs, errors, lastError, lastErrorAt, rate, prev}
const recent = new Array(kRecent);
let recentNext = 0, recentCount = 0, recentSeq = 0;
let total = 0, prevTotal = 0, rate = 0, paused = false, connected = false, attempts = 0;

function moduleEntry(id) {
  let m = modules.get(id);
  if (!m) modules.set(id, (m = { inputs: 0, outputs: 0, outputErrors: 0, lastError: "", rateIn: 0, rateOut: 0, prevIn: 0, prevOut: 0 }));
  return m;
}
function routeEntry(index) {
  let r = routes.get(index);
  if (!r) routes.set(index, (r = { runs: 0, errors: 0, lastError: "", lastErrorAt: 0, rate: 0, prev: 0 }));
  return r;
}

function onEvent(text) {
  let e;
  try { e = JSON.parse(text); } catch { return; }
  const data = e.data || {};
  let subject;
  if (e.type === "input") {
    subject = String(data.source);
    moduleEntry(subject).inputs++;
  } else if (e.type === "output") {
    subject = String(data.destination);
    const m = moduleEntry(subject);
    m.outputs++;
    if (e.error) { m.outputErrors++; m.lastError = e.error; }
  } else if (e.type === "route") {
    subject = Number(data.index);
    const r = routeEntry(subject);
    r.runs++;
    if (e.error) { r.errors++; r.lastError = e.error; r.lastErrorAt = Date.now(); }
  } else {
    return;
  }
  total++;
  if (!paused) {
    recent[recentNext] = { t: Date.now(), type: e.type, subject, error: e.error || "" };
    recentNext = (recentNext + 1) % kRecent;
    if (recentCount < kRecent) recentCount++;
    recentSeq++;
  }
}

function connect() {
  const url = (self.location.protocol === "https:" ? "wss://" : "ws://") + self.location.host + "/ws";
  const ws = new WebSocket(url);
  ws.onopen = () => { connected = true; attempts = 0; post(); };
  ws.onmessage = (m) => { if (typeof m.data === "string") onEvent(m.data); };
  ws.onclose = () => {
    connected = false;
    const wait = kReconnectMs[Math.min(attempts++, kReconnectMs.length - 1)];
    self.postMessage({ kind: "closed", retryMs: wait });
    setTimeout(connect, wait);
  };
}

let postedSeq = -1;
function post() {
  const latest = [];
  if (recentSeq !== postedSeq) {
    for (let k = 0; k < recentCount; k++) latest.push(recent[(recentNext - 1 - k + kRecent) % kRecent]);
  }
  const snapshot = {
    kind: "snapshot", connected, total, rate, paused,
    modules: [...modules].map(([id, m]) => [id, { inputs: m.inputs, outputs: m.outputs, outputErrors: m.outputErrors, lastError: m.lastError, rateIn: m.rateIn, rateOut: m.rateOut }]),
    routes: [...routes].map(([i, r]) => [i, { runs: r.runs, errors: r.errors, lastError: r.lastError, lastErrorAt: r.lastErrorAt, rate: r.rate }]),
    latest: recentSeq !== postedSeq ? latest : null,
  };
  postedSeq = recentSeq;
  self.postMessage(snapshot);
}

setInterval(post, kPostMs);
setInterval(() => {
  rate = total - prevTotal;
  prevTotal = total;
  for (const m of modules.values()) { m.rateIn = m.inputs - m.prevIn; m.prevIn = m.inputs; m.rateOut = m.outputs - m.prevOut; m.prevOut = m.outputs; }
  for (const r of routes.values()) { r.rate = r.runs - r.prev; r.prev = r.runs; }
}, 1000);

self.onmessage = (m) => {
  const c = m.data || {};
  if (c.kind === "pause") paused = !!c.paused;
  if (c.kind === "clear") { modules.clear(); routes.clear(); total = prevTotal = 0; recentCount = 0; recentSeq++; }
  if (c.kind === "clear-routes") routes.clear();
  post();
};

connect();
