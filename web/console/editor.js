// The configuration editor: modules and routes as lists, one form per entry
// generated from the served schemas, and the raw YAML/JSON text beside it.
// Form and text edit one working copy; nothing reaches the router until
// Apply sends it with PUT /api/v1/config.
"use strict";

const Editor = (() => {
  const $ = (id) => document.getElementById(id);
  const state = {
    config: { api: { enabled: false, port: 8080 }, modules: [], routes: [] },
    appliedText: "",
    selection: null, // {kind: "module"|"route"|"api", index}
    moduleTypes: new Map(),
    processorTypes: new Map(),
    apiSchema: { properties: {} },
    serverErrors: new Map(), // JSON pointer -> [text]
    failedRoutes: [], // configuration indices of routes that did not build
    format: "yaml",
  };

  // --- the working copy, addressed by JSON pointers ---
  const unescapePtr = (s) => s.replace(/~1/g, "/").replace(/~0/g, "~");
  const escapePtr = (s) => String(s).replace(/~/g, "~0").replace(/\//g, "~1");
  function pointer(...parts) { return parts.map((p) => "/" + escapePtr(p)).join(""); }
  function getAt(ptr) {
    let v = state.config;
    for (const part of ptr.split("/").slice(1).map(unescapePtr)) {
      if (v === null || typeof v !== "object") return undefined;
      v = v[part];
    }
    return v;
  }
  function setAt(ptr, value) {
    const parts = ptr.split("/").slice(1).map(unescapePtr);
    let v = state.config;
    for (const part of parts.slice(0, -1)) {
      if (v[part] === null || typeof v[part] !== "object") v[part] = {};
      v = v[part];
    }
    const last = parts[parts.length - 1];
    if (value === undefined) delete v[last];
    else v[last] = value;
  }

  function normalize(cfg) {
    const c = cfg && typeof cfg === "object" && !Array.isArray(cfg) ? cfg : {};
    if (!Array.isArray(c.modules)) c.modules = c.modules == null ? [] : c.modules;
    if (!Array.isArray(c.routes)) c.routes = c.routes == null ? [] : c.routes;
    return c;
  }

  // --- rendering helpers ---
  function el(tag, attrs = {}, ...children) {
    const e = document.createElement(tag);
    for (const [k, v] of Object.entries(attrs)) {
      if (v === undefined || v === null || v === false) continue;
      if (k === "class") e.className = v;
      else if (k.startsWith("on")) e.addEventListener(k.slice(2), v);
      else if (k === "text") e.textContent = v;
      else e.setAttribute(k, v === true ? "" : v);
    }
    for (const c of children) if (c !== null && c !== undefined) e.append(c);
    return e;
  }

  function errorsUnder(prefix) {
    let n = 0;
    for (const [ptr, list] of state.serverErrors) if (ptr === prefix || ptr.startsWith(prefix + "/")) n += list.length;
    return n;
  }

  function changed({ structure = false, rerenderForm = false } = {}) {
    if (structure) state.serverErrors.clear();
    renderLists();
    if (structure || rerenderForm) renderForm();
    renderRaw();
    updateDirty();
  }

  function updateDirty() {
    $("dirty").hidden = JSON.stringify(state.config) === state.appliedText;
  }

  // --- lists ---
  function moveButtons(list, i, after) {
    const move = (d) => () => {
      const j = i + d;
      if (j < 0 || j >= list.length) return;
      [list[i], list[j]] = [list[j], list[i]];
      if (state.selection && state.selection.index === i) state.selection.index = j;
      after();
    };
    return [
      el("button", { type: "button", class: "small", title: "move up", "aria-label": "move up", onclick: move(-1), disabled: i === 0 }, "↑"),
      el("button", { type: "button", class: "small", title: "move down", "aria-label": "move down", onclick: move(1), disabled: i === list.length - 1 }, "↓"),
    ];
  }

  function renderLists() {
    const ml = $("module-list");
    ml.replaceChildren();
    state.config.modules.forEach((m, i) => {
      const ptr = pointer("modules", i);
      const errs = errorsUnder(ptr);
      const selected = state.selection && state.selection.kind === "module" && state.selection.index === i;
      ml.append(el("li", { "data-pointer": ptr },
        el("button", { type: "button", class: "entry" + (selected ? " selected" : "") + (errs ? " has-error" : ""), title: m.type, onclick: () => select("module", i) },
          `${m.id || "(no id)"} · ${m.type}` + (errs ? ` (${errs} error${errs > 1 ? "s" : ""})` : "")),
        ...moveButtons(state.config.modules, i, () => changed({ structure: true })),
        el("button", { type: "button", class: "small", title: "remove", "aria-label": "remove module", onclick: () => removeEntry("module", i) }, "✕")));
    });
    const rl = $("route-list");
    rl.replaceChildren();
    state.config.routes.forEach((r, i) => {
      const ptr = pointer("routes", i);
      const errs = errorsUnder(ptr);
      const n = (r.processors || []).length;
      const selected = state.selection && state.selection.kind === "route" && state.selection.index === i;
      rl.append(el("li", { "data-pointer": ptr },
        el("button", { type: "button", class: "entry" + (selected ? " selected" : "") + (errs ? " has-error" : ""), onclick: () => select("route", i) },
          `${i}: ${r.input || "(no input)"} → ${n} processor${n === 1 ? "" : "s"}` + (errs ? ` (${errs} error${errs > 1 ? "s" : ""})` : "")),
        ...moveButtons(state.config.routes, i, () => changed({ structure: true })),
        el("button", { type: "button", class: "small", title: "remove", "aria-label": "remove route", onclick: () => removeEntry("route", i) }, "✕")));
    });
    $("api-entry").classList.toggle("selected", !!(state.selection && state.selection.kind === "api"));
    $("api-entry").classList.toggle("has-error", errorsUnder("/api") > 0);
  }

  function select(kind, index) {
    state.selection = { kind, index };
    renderLists();
    renderForm();
  }

  function removeEntry(kind, i) {
    const list = kind === "module" ? state.config.modules : state.config.routes;
    list.splice(i, 1);
    if (state.selection && state.selection.kind === kind) {
      if (state.selection.index === i) state.selection = null;
      else if (state.selection.index > i) state.selection.index--;
    }
    changed({ structure: true });
  }

  function uniqueId(type) {
    const base = type.split(".").slice(-2).join("-");
    const ids = new Set(state.config.modules.map((m) => m.id));
    for (let n = 1; ; n++) if (!ids.has(`${base}-${n}`)) return `${base}-${n}`;
  }

  function newEntry(typeSchema, extra) {
    const entry = { ...extra };
    // A type with a parameter schema needs "params", even an empty one.
    if (typeSchema && typeSchema.properties && typeSchema.properties.params) entry.params = {};
    return entry;
  }

  // --- forms ---
  function kindOf(schema) {
    if (!schema || typeof schema !== "object") return "any";
    if (Array.isArray(schema.enum)) return "enum";
    if (schema.type === "array" && schema.items && ["string", "integer", "number"].includes(schema.items.type)) return "list";
    if (["string", "integer", "number", "boolean"].includes(schema.type)) return schema.type;
    return "any";
  }

  // What the typed text means, and what is wrong with it for the schema.
  function readInput(kind, schema, text, required) {
    const t = kind === "string" || kind === "any" ? text : text.trim();
    if (t === "" && kind !== "string") return { value: undefined, warn: required ? "required" : "" };
    switch (kind) {
      case "integer":
        if (!/^[-+]?\d+$/.test(t)) return { value: t, warn: "must be a whole number" };
        return boundsCheck(Number(t), schema);
      case "number":
        if (t === "" || !Number.isFinite(Number(t))) return { value: t, warn: "must be a number" };
        return boundsCheck(Number(t), schema);
      case "boolean":
        return { value: t === "true", warn: "" };
      case "enum": {
        const choice = schema.enum.find((e) => JSON.stringify(e) === t);
        return { value: choice, warn: "" };
      }
      case "list": {
        const items = text.split("\n").filter((l) => l !== "");
        if (!items.length) return { value: undefined, warn: required ? "required" : "" };
        if (schema.items.type !== "string") {
          const nums = items.map(Number);
          const bad = items.find((x, k) => !Number.isFinite(nums[k]) || (schema.items.type === "integer" && !Number.isInteger(nums[k])));
          if (bad !== undefined) return { value: items, warn: `${JSON.stringify(bad)} is not a ${schema.items.type}` };
          return { value: nums, warn: "" };
        }
        return { value: items, warn: "" };
      }
      case "any":
        if (t.trim() === "") return { value: undefined, warn: required ? "required" : "" };
        try { return { value: JSON.parse(t), warn: "" }; } catch (e) { return { value: t, warn: "not JSON: kept as text" }; }
      default: {
        if (t === "" && !required) return { value: undefined, warn: "" };
        if (schema.minLength && t.length < schema.minLength) return { value: t, warn: `at least ${schema.minLength} character${schema.minLength > 1 ? "s" : ""}` };
        return { value: t, warn: "" };
      }
    }
  }
  function boundsCheck(n, schema) {
    if (schema.minimum !== undefined && n < schema.minimum) return { value: n, warn: `must be at least ${schema.minimum}` };
    if (schema.maximum !== undefined && n > schema.maximum) return { value: n, warn: `must be at most ${schema.maximum}` };
    return { value: n, warn: "" };
  }

  function displayText(kind, value) {
    if (value === undefined || value === null) return "";
    if (kind === "list") return Array.isArray(value) ? value.join("\n") : String(value);
    if (kind === "any") return typeof value === "string" ? value : JSON.stringify(value, null, 2);
    if (kind === "enum" || kind === "boolean") return JSON.stringify(value);
    return String(value);
  }

  const LONG_TEXT = /program|template|expression|query|script|code|body/i;

  function field(ptr, key, schema, required) {
    const kind = kindOf(schema);
    const value = getAt(ptr);
    const id = "f" + ptr.replace(/[^a-zA-Z0-9]/g, "_");
    let input;
    const defaultText = schema && schema.default !== undefined ? JSON.stringify(schema.default) : "";
    if (kind === "enum" || kind === "boolean") {
      const choices = kind === "enum" ? schema.enum : [true, false];
      input = el("select", { id, name: key });
      if (!required || value === undefined) input.append(el("option", { value: "" }, defaultText ? `(default: ${defaultText})` : "(not set)"));
      for (const c of choices) input.append(el("option", { value: JSON.stringify(c) }, typeof c === "string" ? c : JSON.stringify(c)));
      input.value = displayText(kind, value);
    } else if (kind === "list" || kind === "any" || (kind === "string" && (LONG_TEXT.test(key) || String(value || "").includes("\n")))) {
      input = el("textarea", { id, name: key, rows: kind === "string" && LONG_TEXT.test(key) ? 4 : 2, placeholder: defaultText ? `default: ${defaultText}` : (kind === "list" ? "one per line" : "") });
      input.value = displayText(kind, value);
    } else {
      input = el("input", { id, name: key, type: "text", inputmode: kind === "integer" || kind === "number" ? "numeric" : null, placeholder: defaultText ? `default: ${defaultText}` : "", autocomplete: "off" });
      input.value = displayText(kind, value);
    }
    const warn = el("div", { class: "field-warn", hidden: true });
    const errs = state.serverErrors.get(ptr) || [];
    const serverError = el("div", { class: "field-error", role: "alert", hidden: !errs.length, text: errs.join("\n") });
    const wrap = el("div", { class: "field" + (errs.length ? " invalid" : ""), "data-pointer": ptr },
      el("label", { for: id }, (schema && schema.title) || key, required ? el("span", { class: "required", title: "required" }, "*") : null, el("span", { class: "key" }, key)),
      schema && schema.description ? el("div", { class: "desc" }, schema.description) : null,
      input, warn, serverError);
    const check = () => {
      const r = readInput(kind, schema || {}, input.value, required);
      warn.textContent = r.warn;
      warn.hidden = !r.warn;
      return r;
    };
    input.addEventListener(input.tagName === "SELECT" ? "change" : "input", () => {
      const r = check();
      setAt(ptr, r.value);
      if (state.serverErrors.delete(ptr)) {
        serverError.hidden = true;
        wrap.classList.remove("invalid");
      }
      changed();
    });
    if (value !== undefined) check();
    return wrap;
  }

  function paramsFields(basePtr, typeSchema, entry) {
    const params = typeSchema && typeSchema.properties && typeSchema.properties.params;
    if (!params) return [];
    const props = params.properties || {};
    const required = params.required || [];
    if (!entry.params || typeof entry.params !== "object") entry.params = {};
    const keys = Object.keys(props).sort((a, b) => (required.includes(b) - required.includes(a)) || a.localeCompare(b));
    const out = keys.map((k) => field(basePtr + "/params/" + escapePtr(k), k, props[k], required.includes(k)));
    // Keys the schema does not know stay visible so that they can be removed.
    for (const k of Object.keys(entry.params)) if (!(k in props)) out.push(field(basePtr + "/params/" + escapePtr(k), k, { description: "not a parameter of this type" }, false));
    return out;
  }

  function entryErrors(ptr) {
    const own = state.serverErrors.get(ptr) || [];
    return own.length ? el("div", { class: "entry-error", role: "alert", "data-error-for": ptr }, own.join("\n")) : null;
  }

  function typeHead(type, schema) {
    return [el("h3", {}, type + (schema && schema.title ? ` — ${schema.title}` : "")),
      schema && schema.description ? el("p", { class: "type-desc" }, schema.description) : null];
  }

  function renderForm() {
    const target = $("form");
    target.replaceChildren();
    const form = { append: (...nodes) => target.append(...nodes.filter((n) => n !== null && n !== undefined)) };
    const sel = state.selection;
    if (!sel) { form.append(el("p", { class: "hint" }, "Choose a module or a route.")); return; }
    if (sel.kind === "api") {
      const props = state.apiSchema.properties || {};
      form.append(el("h3", {}, "Control API"), entryErrors("/api"),
        ...Object.keys(props).map((k) => field("/api/" + k, k, props[k], (state.apiSchema.required || []).includes(k))));
      return;
    }
    if (sel.kind === "module") {
      const m = state.config.modules[sel.index];
      if (!m) { state.selection = null; renderForm(); return; }
      const ptr = pointer("modules", sel.index);
      const schema = state.moduleTypes.get(m.type);
      form.append(...typeHead(m.type, schema), entryErrors(ptr), entryErrors(ptr + "/type"), entryErrors(ptr + "/params"),
        schema ? null : el("div", { class: "field-warn" }, "not a registered module type"),
        field(ptr + "/id", "id", { type: "string", minLength: 1, title: "Id", description: "the name routes and router.output use for this module" }, true),
        ...paramsFields(ptr, schema, m));
      return;
    }
    const r = state.config.routes[sel.index];
    if (!r) { state.selection = null; renderForm(); return; }
    const ptr = pointer("routes", sel.index);
    const inputField = field(ptr + "/input", "input", { type: "string", minLength: 1, title: "Input", description: "the module whose input this route takes" }, true);
    const datalist = el("datalist", { id: "module-ids" }, ...state.config.modules.map((m) => el("option", { value: m.id })));
    inputField.querySelector("input").setAttribute("list", "module-ids");
    const procs = el("div", { class: "processors" });
    if (!Array.isArray(r.processors)) r.processors = r.processors ? r.processors : [];
    r.processors.forEach((p, j) => {
      const pptr = ptr + "/processors/" + j;
      const schema = state.processorTypes.get(p.type);
      // Reordering processors keeps the route selected.
      const swap = (d) => { const k = j + d; if (k < 0 || k >= r.processors.length) return; [r.processors[j], r.processors[k]] = [r.processors[k], r.processors[j]]; changed({ structure: true }); };
      const box = el("div", { class: "processor" + (errorsUnder(pptr) ? " has-error" : ""), "data-pointer": pptr },
        el("div", { class: "processor-head" }, el("strong", {}, `${j + 1}. ${p.type}`),
          el("button", { type: "button", class: "small", title: "move up", "aria-label": "move processor up", disabled: j === 0, onclick: () => swap(-1) }, "↑"),
          el("button", { type: "button", class: "small", title: "move down", "aria-label": "move processor down", disabled: j === r.processors.length - 1, onclick: () => swap(1) }, "↓"),
          el("button", { type: "button", class: "small", "aria-label": "remove processor", onclick: () => { r.processors.splice(j, 1); changed({ structure: true }); } }, "✕")),
        schema && schema.title ? el("div", { class: "type-desc" }, schema.title + (schema.description ? ": " + schema.description : "")) : null,
        schema ? null : el("div", { class: "field-warn" }, "not a registered processor type"),
        entryErrors(pptr), entryErrors(pptr + "/type"), entryErrors(pptr + "/params"),
        ...paramsFields(pptr, schema, p));
      procs.append(box);
    });
    const typeSelect = el("select", { id: "processor-type", "aria-label": "processor type" },
      ...[...state.processorTypes.keys()].sort().map((t) => el("option", { value: t }, t)));
    const add = el("div", { class: "add" }, typeSelect,
      el("button", { type: "button", id: "add-processor", onclick: () => {
        r.processors.push(newEntry(state.processorTypes.get(typeSelect.value), { type: typeSelect.value }));
        changed({ structure: true });
      } }, "Add processor"));
    form.append(el("h3", {}, `Route ${sel.index}`), entryErrors(ptr), entryErrors(ptr + "/processors"), inputField, datalist,
      el("h2", {}, "Processors"), procs, add);
  }

  // --- raw text ---
  function serialize() {
    return state.format === "json" ? JSON.stringify(state.config, null, 2) + "\n" : VelmoraYaml.stringify(state.config);
  }
  function renderRaw() {
    const raw = $("raw");
    if (document.activeElement === raw) return;
    raw.value = serialize();
    $("raw-error").hidden = true;
  }
  let rawTimer = null;
  function rawEdited() {
    clearTimeout(rawTimer);
    rawTimer = setTimeout(() => {
      const text = $("raw").value;
      try {
        const v = state.format === "json" ? JSON.parse(text) : VelmoraYaml.parse(text);
        if (v !== null && (typeof v !== "object" || Array.isArray(v))) throw new Error("the configuration must be a mapping");
        state.config = normalize(v || {});
        $("raw-error").hidden = true;
        changed({ structure: true });
      } catch (e) {
        $("raw-error").textContent = e.message;
        $("raw-error").hidden = false;
      }
    }, 300);
  }

  // --- applying ---
  function showStatus(text, cls) {
    const s = $("apply-status");
    s.textContent = text;
    s.className = "status " + (cls || "");
  }

  // The validator's report: one "POINTER: keyword: text" line per violation.
  function parseValidatorReport(text) {
    const map = new Map();
    const general = [];
    for (const line of text.split("\n").map((l) => l.trim()).filter(Boolean)) {
      const m = /^(\/[^:]*|): (.*)$/.exec(line);
      if (!m) { general.push(line); continue; }
      const ptr = m[1];
      if (!map.has(ptr)) map.set(ptr, []);
      map.get(ptr).push(m[2]);
    }
    // "no match among the types" says nothing more when a deeper line names the fault.
    for (const [ptr, list] of map) {
      const deeper = [...map.keys()].some((p) => p.startsWith(ptr + "/"));
      const rest = list.filter((t) => !(deeper && /^oneOf: got no match/.test(t)));
      if (rest.length) map.set(ptr, rest); else map.delete(ptr);
    }
    return { map, general };
  }

  // Errors go to the field with their pointer, else to the nearest entry
  // shown in the form, else to the box above.
  function placeErrors(map) {
    state.serverErrors.clear();
    const leftovers = [];
    for (const [ptr, list] of map) {
      state.serverErrors.set(ptr, list);
      if (!isShownSomewhere(ptr)) leftovers.push(...list.map((t) => `${ptr || "/"}: ${t}`));
    }
    return leftovers;
  }
  function isShownSomewhere(ptr) {
    return /^\/(modules|routes)\/\d+/.test(ptr) || ptr.startsWith("/api");
  }
  function selectFirstError() {
    const first = [...state.serverErrors.keys()].sort()[0];
    if (!first) return;
    const m = /^\/(modules|routes)\/(\d+)/.exec(first);
    if (m) state.selection = { kind: m[1] === "modules" ? "module" : "route", index: Number(m[2]) };
    else if (first.startsWith("/api")) state.selection = { kind: "api", index: 0 };
  }

  async function apply() {
    const body = JSON.stringify(state.config);
    $("apply").disabled = true;
    showStatus("applying…");
    $("apply-errors").hidden = true;
    try {
      const res = await fetch("/api/v1/config", { method: "PUT", headers: { "Content-Type": "application/json" }, body });
      const text = await res.text();
      state.failedRoutes = [];
      if (res.status === 200) {
        state.serverErrors.clear();
        state.appliedText = body;
        showStatus("applied", "ok");
      } else if (res.status === 409) {
        showStatus("another update is running, try again", "bad");
      } else if (res.status === 400 && (res.headers.get("Content-Type") || "").startsWith("application/json")) {
        // Applied all the same; the failing entries are left out of the running router.
        const answer = JSON.parse(text);
        const map = new Map();
        for (const e of answer.moduleErrors || []) map.set(pointer("modules", e.index), [e.error]);
        for (const e of answer.routeErrors || []) { map.set(pointer("routes", e.index), [e.error]); state.failedRoutes.push(e.index); }
        placeErrors(map);
        selectFirstError();
        state.appliedText = body;
        const nm = (answer.moduleErrors || []).length, nr = (answer.routeErrors || []).length;
        showStatus(`applied, but ${nm} module${nm === 1 ? "" : "s"} and ${nr} route${nr === 1 ? "" : "s"} failed to build and are not running`, "bad");
      } else if (res.status === 400) {
        const { map, general } = parseValidatorReport(text);
        const leftovers = placeErrors(map).concat(general);
        selectFirstError();
        showStatus("not applied: the configuration is invalid", "bad");
        if (leftovers.length) { $("apply-errors").textContent = leftovers.join("\n"); $("apply-errors").hidden = false; }
      } else {
        showStatus(`not applied: ${res.status} ${text.trim()}`, "bad");
      }
      if (res.status === 200 || (res.status === 400 && state.appliedText === body)) {
        window.dispatchEvent(new CustomEvent("velmora-config", { detail: { config: JSON.parse(body), failedRoutes: state.failedRoutes } }));
      }
    } catch (e) {
      showStatus("not applied: " + e.message, "bad");
    } finally {
      $("apply").disabled = false;
      renderLists();
      renderForm();
      updateDirty();
    }
  }

  async function load() {
    const res = await fetch("/api/v1/config");
    if (!res.ok) throw new Error(`GET /api/v1/config: ${res.status}`);
    state.config = normalize(await res.json());
    state.appliedText = JSON.stringify(state.config);
    state.serverErrors.clear();
    if (state.selection) {
      const list = state.selection.kind === "module" ? state.config.modules : state.selection.kind === "route" ? state.config.routes : null;
      if (list && !list[state.selection.index]) state.selection = null;
    }
    changed({ rerenderForm: true });
    window.dispatchEvent(new CustomEvent("velmora-config", { detail: { config: JSON.parse(state.appliedText), failedRoutes: [] } }));
  }

  async function loadSchemas() {
    const [mods, procs, cfg] = await Promise.all(["modules", "processors", "config"].map((n) =>
      fetch(`/schema/${n}.schema.json`).then((r) => { if (!r.ok) throw new Error(`schema ${n}: ${r.status}`); return r.json(); })));
    for (const e of mods.items.oneOf) state.moduleTypes.set(e.properties.type.const, e);
    for (const e of procs.items.oneOf) state.processorTypes.set(e.properties.type.const, e);
    state.apiSchema = (cfg.properties && cfg.properties.api) || { properties: {} };
    const sel = $("module-type");
    sel.replaceChildren(...[...state.moduleTypes.keys()].sort().map((t) => el("option", { value: t }, t)));
  }

  async function init() {
    $("add-module").addEventListener("click", () => {
      const type = $("module-type").value;
      state.config.modules.push(newEntry(state.moduleTypes.get(type), { id: uniqueId(type), type }));
      state.selection = { kind: "module", index: state.config.modules.length - 1 };
      changed({ structure: true });
    });
    $("add-route").addEventListener("click", () => {
      state.config.routes.push({ input: state.config.modules.length ? state.config.modules[0].id : "", processors: [] });
      state.selection = { kind: "route", index: state.config.routes.length - 1 };
      changed({ structure: true });
    });
    $("api-entry").addEventListener("click", () => select("api", 0));
    $("apply").addEventListener("click", apply);
    $("discard").addEventListener("click", () => load().then(() => showStatus("changes discarded")).catch((e) => showStatus(e.message, "bad")));
    $("raw").addEventListener("input", rawEdited);
    $("raw").addEventListener("blur", () => { if ($("raw-error").hidden) renderRaw(); });
    for (const r of document.querySelectorAll("input[name=raw-format]")) {
      r.addEventListener("change", () => { state.format = r.value; $("raw").blur(); renderRaw(); });
    }
    try {
      await loadSchemas();
      await load();
    } catch (e) {
      showStatus("could not load: " + e.message, "bad");
    }
  }

  return { init, state, apply };
})();

document.addEventListener("DOMContentLoaded", () => {
  for (const tab of document.querySelectorAll(".tab")) {
    tab.addEventListener("click", () => {
      for (const t of document.querySelectorAll(".tab")) t.classList.toggle("active", t === tab);
      for (const p of document.querySelectorAll(".panel")) p.hidden = p.id !== tab.dataset.tab;
    });
  }
  Editor.init();
});
