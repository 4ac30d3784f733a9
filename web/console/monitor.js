// The live monitor: a worker reads and counts the /ws event stream; the
// page draws the worker's snapshot a few times a second in one batch.
// Above kListRate events a second the list of latest events is redrawn
// once a second only, and the page says so.
"use strict";

const Monitor = (() => {
  const $ = (id) => document.getElementById(id);
  const kListRate = 500;
  const kListShown = 100;

  const state = {
    snapshot: { connected: false, total: 0, rate: 0, modules: [], routes: [] },
    latest: [],
    tooFast: false,
    paused: false,
    filter: "",
    lastListDraw: 0,
    listDirty: true,
    frames: 0,
    configModules: [],
    liveRoutes: [], // live index -> {configIndex, input}
    worker: null,
  };

  const fmt = (n) => Number(n).toLocaleString("en-US");

  function routeLabel(index) {
    const r = state.liveRoutes[index];
    return r ? `${index}: ${r.input}` + (r.configIndex !== index ? ` (entry ${r.configIndex})` : "") : `${index}`;
  }

  function matches(ev) {
    if (!state.filter) return true;
    const kind = state.filter[0], key = state.filter.slice(2);
    if (kind === "m") return (ev.type === "input" || ev.type === "output") && ev.subject === key;
    return ev.type === "route" && String(ev.subject) === key;
  }

  function rows(tbody, keys, attr, cells) {
    const same = tbody.children.length === keys.length && [...tbody.children].every((tr, i) => tr.dataset[attr] === String(keys[i]));
    if (same) return;
    tbody.replaceChildren(...keys.map((k) => {
      const tr = document.createElement("tr");
      tr.dataset[attr] = k;
      for (const cls of cells) { const td = document.createElement("td"); td.className = cls; tr.append(td); }
      return tr;
    }));
  }

  function drawCounters() {
    const mods = new Map(state.snapshot.modules);
    const ids = [...new Set([...state.configModules, ...mods.keys()])];
    const mb = $("module-counters");
    rows(mb, ids, "module", ["", "num", "num", "num", "num", "num"]);
    for (const tr of mb.children) {
      const m = mods.get(tr.dataset.module) || { inputs: 0, outputs: 0, outputErrors: 0, rateIn: 0, rateOut: 0, lastError: "" };
      const c = tr.children;
      c[0].textContent = tr.dataset.module;
      c[1].textContent = fmt(m.inputs); c[2].textContent = fmt(m.rateIn); c[3].textContent = fmt(m.outputs); c[4].textContent = fmt(m.rateOut);
      c[5].textContent = fmt(m.outputErrors) + (m.lastError ? ` — ${m.lastError}` : "");
      tr.classList.toggle("failing", m.outputErrors > 0);
    }
    const rts = new Map(state.snapshot.routes);
    const indices = [...new Set([...state.liveRoutes.keys(), ...rts.keys()])].sort((a, b) => a - b);
    const rb = $("route-counters");
    rows(rb, indices, "route", ["", "num", "num", "num", "last-error"]);
    for (const tr of rb.children) {
      const i = Number(tr.dataset.route);
      const r = rts.get(i) || { runs: 0, errors: 0, rate: 0, lastError: "" };
      const c = tr.children;
      c[0].textContent = routeLabel(i);
      c[1].textContent = fmt(r.runs); c[2].textContent = fmt(r.rate); c[3].textContent = fmt(r.errors);
      c[4].textContent = r.lastError ? `${r.lastError} (${new Date(r.lastErrorAt).toLocaleTimeString()})` : "";
      tr.classList.toggle("failing", r.errors > 0);
    }
  }

  function drawList(force) {
    if (state.paused || !state.listDirty) return;
    const now = performance.now();
    if (!force && state.tooFast && now - state.lastListDraw < 1000) return;
    state.lastListDraw = now;
    state.listDirty = false;
    const items = [];
    for (const ev of state.latest) {
      if (items.length >= kListShown) break;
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

  function onSnapshot(s) {
    state.frames++;
    state.snapshot = s;
    if (s.latest) { state.latest = s.latest; state.listDirty = true; }
    state.tooFast = s.rate > kListRate;
    const banner = $("too-fast");
    banner.hidden = !state.tooFast;
    if (state.tooFast) banner.textContent = `${fmt(s.rate)} events a second: too fast to list each one. Counting every event; the list shows the latest ones once a second.`;
    $("event-rate").textContent = `${fmt(s.rate)} events/s`;
    status(s.connected ? "live" : "connecting", s.connected ? "ok" : "");
    drawCounters();
    drawList(false);
  }

  function status(text, cls) { const e = $("ws-status"); e.textContent = text; e.className = "status " + (cls || ""); }

  function setConfig(cfg, failedRoutes) {
    state.configModules = (cfg.modules || []).map((m) => m.id);
    // Routes that failed to build are left out of the live list, whose
    // positions the events carry; a new configuration numbers them afresh.
    const failed = new Set(failedRoutes || []);
    state.liveRoutes = [];
    (cfg.routes || []).forEach((r, i) => { if (!failed.has(i)) state.liveRoutes.push({ configIndex: i, input: r.input }); });
    if (state.worker) state.worker.postMessage({ kind: "clear-routes" });
    const f = $("filter");
    const keep = f.value;
    f.replaceChildren(new Option("everything", ""),
      ...state.configModules.map((id) => new Option(`module ${id}`, "m:" + id)),
      ...state.liveRoutes.map((r, i) => new Option(`route ${routeLabel(i)}`, "r:" + i)));
    f.value = [...f.options].some((o) => o.value === keep) ? keep : "";
    state.filter = f.value;
    state.listDirty = true;
  }

  function init() {
    $("pause").addEventListener("click", () => {
      state.paused = !state.paused;
      $("pause").textContent = state.paused ? "Resume" : "Pause";
      $("paused-note").hidden = !state.paused;
      state.worker.postMessage({ kind: "pause", paused: state.paused });
      state.listDirty = true;
    });
    $("filter").addEventListener("change", () => { state.filter = $("filter").value; state.listDirty = true; drawList(true); });
    $("clear").addEventListener("click", () => state.worker.postMessage({ kind: "clear" }));
    window.addEventListener("velmora-config", (e) => setConfig(e.detail.config, e.detail.failedRoutes));
    state.worker = new Worker("/console/monitor-worker.js");
    state.worker.onmessage = (m) => {
      if (m.data.kind === "snapshot") onSnapshot(m.data);
      else if (m.data.kind === "closed") status(`disconnected, retrying in ${m.data.retryMs / 1000} s`, "bad");
    };
  }

  // For tests and the curious: what the page has counted and drawn.
  const stats = () => ({
    total: state.snapshot.total, rate: state.snapshot.rate, tooFast: state.tooFast, paused: state.paused, frames: state.frames,
    connected: state.snapshot.connected,
    routes: Object.fromEntries(state.snapshot.routes.map(([k, v]) => [k, { runs: v.runs, errors: v.errors, lastError: v.lastError }])),
    modules: Object.fromEntries(state.snapshot.modules.map(([k, v]) => [k, { inputs: v.inputs, outputs: v.outputs, outputErrors: v.outputErrors }])),
  });
  return { init, stats };
})();

window.VelmoraMonitor = Monitor;
document.addEventListener("DOMContentLoaded", () => Monitor.init());
