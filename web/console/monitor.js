// The live monitor: the /ws event stream counted per module and route as it
// arrives, drawn a few times a second in one batch. Counting is all that
// happens per event; above kListRate events a second the list of latest
// events is only redrawn once a second, and the page says so.
"use strict";

const Monitor = (() => {
  const $ = (id) => document.getElementById(id);
  const kRecent = 200; // events kept for the list
  const kDrawMs = 200;
  const kListRate = 500; // events a second beyond which the list stops following each event
  const kReconnectMs = [500, 1000, 2000, 5000];

  const state = {
    modules: new Map(), // id -> {inputs, outputs, outputErrors, lastError, rateIn, rateOut, prevIn, prevOut}
    routes: new Map(), // live index -> {runs, errors, lastError, lastErrorAt, rate, prev}
    recent: new Array(kRecent),
    recentNext: 0,
    recentCount: 0,
    total: 0,
    prevTotal: 0,
    rate: 0,
    tooFast: false,
    paused: false,
    filter: "",
    dirtyList: true,
    dirtyCounters: true,
    lastListDraw: 0,
    frames: 0,
    configModules: [],
    liveRoutes: [], // live index -> {configIndex, input}
    connected: false,
    attempts: 0,
  };

  function moduleEntry(id) {
    let m = state.modules.get(id);
    if (!m) {
      m = { inputs: 0, outputs: 0, outputErrors: 0, lastError: "", rateIn: 0, rateOut: 0, prevIn: 0, prevOut: 0 };
      state.modules.set(id, m);
      state.dirtyCounters = "rows";
    }
    return m;
  }
  function routeEntry(index) {
    let r = state.routes.get(index);
    if (!r) {
      r = { runs: 0, errors: 0, lastError: "", lastErrorAt: 0, rate: 0, prev: 0 };
      state.routes.set(index, r);
      state.dirtyCounters = "rows";
    }
    return r;
  }

  function onEvent(text) {
    let e;
    try { e = JSON.parse(text); } catch { return; }
    const data = e.data || {};
    let subject = "";
    switch (e.type) {
      case "input": moduleEntry(String(data.source)).inputs++; subject = String(data.source); break;
      case "output": {
        const m = moduleEntry(String(data.destination));
        m.outputs++;
        if (e.error) { m.outputErrors++; m.lastError = e.error; }
        subject = String(data.destination);
        break;
      }
      case "route": {
        const r = routeEntry(Number(data.index));
        r.runs++;
        if (e.error) { r.errors++; r.lastError = e.error; r.lastErrorAt = Date.now(); }
        subject = Number(data.index);
        break;
      }
      default: return;
    }
    state.total++;
    if (state.dirtyCounters === false) state.dirtyCounters = true;
    if (!state.paused) {
      state.recent[state.recentNext] = { t: Date.now(), type: e.type, subject, error: e.error || "" };
      state.recentNext = (state.recentNext + 1) % kRecent;
      if (state.recentCount < kRecent) state.recentCount++;
      state.dirtyList = true;
    }
  }

  function connect() {
    const ws = new WebSocket((location.protocol === "https:" ? "wss://" : "ws://") + location.host + "/ws");
    ws.onopen = () => { state.connected = true; state.attempts = 0; status("live", "ok"); };
    ws.onmessage = (m) => onEvent(typeof m.data === "string" ? m.data : "");
    ws.onclose = () => {
      state.connected = false;
      const wait = kReconnectMs[Math.min(state.attempts++, kReconnectMs.length - 1)];
      status(`disconnected, retrying in ${wait / 1000} s`, "bad");
      setTimeout(connect, wait);
    };
    ws.onerror = () => {};
  }
  function status(text, cls) { const s = $("ws-status"); s.textContent = text; s.className = "status " + (cls || ""); }

  function routeLabel(index) {
    const r = state.liveRoutes[index];
    return r ? `${index}: ${r.input}` + (r.configIndex !== index ? ` (entry ${r.configIndex})` : "") : `${index}`;
  }

  function matches(ev) {
    if (!state.filter) return true;
    const [kind, key] = [state.filter[0], state.filter.slice(2)];
    if (kind === "m") return (ev.type === "input" || ev.type === "output") && ev.subject === key;
    return ev.type === "route" && String(ev.subject) === key;
  }

  const fmt = (n) => n.toLocaleString("en-US");

  // Rows are made when the set of keys changes; otherwise only texts move.
  function drawCounters() {
    const mb = $("module-counters");
    const ids = [...new Set([...state.configModules, ...state.modules.keys()])];
    if (state.dirtyCounters === "rows" || mb.children.length !== ids.length) {
      mb.replaceChildren(...ids.map((id) => {
        const tr = document.createElement("tr");
        tr.dataset.module = id;
        tr.innerHTML = "<td></td><td class=num></td><td class=num></td><td class=num></td><td class=num></td><td class=num></td>";
        tr.firstChild.textContent = id;
        return tr;
      }));
    }
    for (const tr of mb.children) {
      const m = state.modules.get(tr.dataset.module) || { inputs: 0, outputs: 0, outputErrors: 0, rateIn: 0, rateOut: 0, lastError: "" };
      const c = tr.children;
      c[1].textContent = fmt(m.inputs); c[2].textContent = fmt(m.rateIn); c[3].textContent = fmt(m.outputs); c[4].textContent = fmt(m.rateOut);
      c[5].textContent = fmt(m.outputErrors);
      c[5].title = m.lastError;
      tr.classList.toggle("failing", m.outputErrors > 0);
    }
    const rb = $("route-counters");
    const indices = [...new Set([...state.liveRoutes.keys(), ...state.routes.keys()])].sort((a, b) => a - b);
    if (state.dirtyCounters === "rows" || rb.children.length !== indices.length) {
      rb.replaceChildren(...indices.map((i) => {
        const tr = document.createElement("tr");
        tr.dataset.route = i;
        tr.innerHTML = "<td></td><td class=num></td><td class=num></td><td class=num></td><td class=last-error></td>";
        return tr;
      }));
    }
    for (const tr of rb.children) {
      const i = Number(tr.dataset.route);
      const r = state.routes.get(i) || { runs: 0, errors: 0, rate: 0, lastError: "" };
      const c = tr.children;
      c[0].textContent = routeLabel(i);
      c[1].textContent = fmt(r.runs); c[2].textContent = fmt(r.rate); c[3].textContent = fmt(r.errors);
      c[4].textContent = r.lastError ? `${r.lastError} (${new Date(r.lastErrorAt).toLocaleTimeString()})` : "";
      tr.classList.toggle("failing", r.errors > 0);
    }
    state.dirtyCounters = false;
  }

  function drawList(now) {
    if (state.paused || !state.dirtyList) return;
    if (state.tooFast && now - state.lastListDraw < 1000) return;
    state.lastListDraw = now;
    state.dirtyList = false;
    const items = [];
    for (let k = 0; k < state.recentCount && items.length < 100; k++) {
      const ev = state.recent[(state.recentNext - 1 - k + kRecent) % kRecent];
      if (!ev || !matches(ev)) continue;
      const li = document.createElement("li");
      if (ev.error) li.className = "error";
      const t = document.createElement("span");
      t.className = "t";
      t.textContent = new Date(ev.t).toLocaleTimeString([], { hour12: false }) + "." + String(ev.t % 1000).padStart(3, "0");
      const subject = ev.type === "route" ? `route ${routeLabel(ev.subject)}` : `${ev.type} ${ev.subject}`;
      li.append(t, subject + (ev.error ? ` — ${ev.error}` : ""));
      items.push(li);
    }
    $("events").replaceChildren(...items);
  }

  function tick() {
    state.frames++;
    const now = performance.now();
    if (state.dirtyCounters) drawCounters();
    drawList(now);
  }

  function everySecond() {
    state.rate = state.total - state.prevTotal;
    state.prevTotal = state.total;
    for (const m of state.modules.values()) {
      m.rateIn = m.inputs - m.prevIn; m.prevIn = m.inputs;
      m.rateOut = m.outputs - m.prevOut; m.prevOut = m.outputs;
    }
    for (const r of state.routes.values()) { r.rate = r.runs - r.prev; r.prev = r.runs; }
    state.dirtyCounters = state.dirtyCounters || true;
    const fast = state.rate > kListRate;
    if (fast !== state.tooFast) state.tooFast = fast;
    const banner = $("too-fast");
    banner.hidden = !fast;
    if (fast) banner.textContent = `${fmt(state.rate)} events a second: too fast to list each one. Counting every event; the list shows the latest ones once a second.`;
    $("event-rate").textContent = `${fmt(state.rate)} events/s`;
  }

  function setConfig(cfg, failedRoutes) {
    state.configModules = (cfg.modules || []).map((m) => m.id);
    // Routes that failed to build are left out of the live list, whose
    // positions the events carry.
    const failed = new Set(failedRoutes || []);
    state.liveRoutes = [];
    (cfg.routes || []).forEach((r, i) => { if (!failed.has(i)) state.liveRoutes.push({ configIndex: i, input: r.input }); });
    // A new configuration numbers its routes afresh.
    state.routes.clear();
    state.dirtyCounters = "rows";
    state.dirtyList = true;
    const f = $("filter");
    const keep = f.value;
    f.replaceChildren(new Option("everything", ""),
      ...state.configModules.map((id) => new Option(`module ${id}`, "m:" + id)),
      ...state.liveRoutes.map((r, i) => new Option(`route ${routeLabel(i)}`, "r:" + i)));
    f.value = [...f.options].some((o) => o.value === keep) ? keep : "";
    state.filter = f.value;
  }

  function init() {
    $("pause").addEventListener("click", () => {
      state.paused = !state.paused;
      $("pause").textContent = state.paused ? "Resume" : "Pause";
      $("paused-note").hidden = !state.paused;
      state.dirtyList = true;
    });
    $("filter").addEventListener("change", () => { state.filter = $("filter").value; state.dirtyList = true; state.lastListDraw = 0; drawList(performance.now()); });
    $("clear").addEventListener("click", () => {
      state.modules.clear(); state.routes.clear(); state.total = 0; state.prevTotal = 0;
      state.recentCount = 0; state.dirtyCounters = "rows"; state.dirtyList = true;
    });
    window.addEventListener("velmora-config", (e) => setConfig(e.detail.config, e.detail.failedRoutes));
    setInterval(tick, kDrawMs);
    setInterval(everySecond, 1000);
    connect();
  }

  // For tests and the curious: what the page has counted.
  const stats = () => ({
    total: state.total, rate: state.rate, tooFast: state.tooFast, paused: state.paused, frames: state.frames, connected: state.connected,
    routes: Object.fromEntries([...state.routes].map(([k, v]) => [k, { runs: v.runs, errors: v.errors, lastError: v.lastError }])),
    modules: Object.fromEntries([...state.modules].map(([k, v]) => [k, { inputs: v.inputs, outputs: v.outputs, outputErrors: v.outputErrors }])),
  });
  return { init, stats };
})();

window.VelmoraMonitor = Monitor;
document.addEventListener("DOMContentLoaded", () => Monitor.init());
