// YAML for the raw view: the block and flow forms a configuration file
// uses, with plain scalars resolved as velmora's loader resolves them
// (YAML 1.1 booleans, 0x/0o/0b and leading-zero octal integers). Anchors,
// tags and multi-document streams are refused with a message.
"use strict";

const VelmoraYaml = (() => {
  const NULLS = ["", "~", "null", "Null", "NULL"];
  const TRUES = ["y", "Y", "yes", "Yes", "YES", "true", "True", "TRUE", "on", "On", "ON"];
  const FALSES = ["n", "N", "no", "No", "NO", "false", "False", "FALSE", "off", "Off", "OFF"];
  const INT_RX = /^[-+]?(0b[01_]+|0o?[0-7_]+|0x[0-9a-fA-F_]+|[0-9][0-9_]*)$/;
  const FLOAT_RX = /^[-+]?(\.[0-9]+|[0-9][0-9_]*(\.[0-9_]*)?)([eE][-+]?[0-9]+)?$/;

  class YamlError extends Error {
    constructor(line, message) {
      super(`line ${line}: ${message}`);
      this.line = line;
    }
  }

  function resolvePlain(s, line) {
    if (NULLS.includes(s)) return null;
    if (TRUES.includes(s)) return true;
    if (FALSES.includes(s)) return false;
    if (/^[-+]?\.(inf|Inf|INF)$|^\.(nan|NaN|NAN)$/.test(s)) throw new YamlError(line, `unsupported value: ${s}`);
    if (INT_RX.test(s)) {
      let t = s.replace(/_/g, "");
      const neg = t[0] === "-";
      if (t[0] === "-" || t[0] === "+") t = t.slice(1);
      let base = 10;
      if (t.length > 1 && t[0] === "0") {
        if (t[1] === "x") { base = 16; t = t.slice(2); }
        else if (t[1] === "b") { base = 2; t = t.slice(2); }
        else if (t[1] === "o") { base = 8; t = t.slice(2); }
        else { base = 8; t = t.slice(1); }
      }
      const n = parseInt(t, base);
      return neg ? -n : n;
    }
    if (FLOAT_RX.test(s)) return parseFloat(s.replace(/_/g, ""));
    return s;
  }

  function unescapeDouble(body, line) {
    let out = "";
    for (let i = 0; i < body.length; i++) {
      const c = body[i];
      if (c !== "\\") { out += c; continue; }
      const e = body[++i];
      const simple = { n: "\n", t: "\t", r: "\r", "0": "\0", "\\": "\\", '"': '"', "/": "/", " ": " ", b: "\b", f: "\f", e: "\x1b", a: "\x07", v: "\v" };
      if (e in simple) { out += simple[e]; continue; }
      const len = e === "x" ? 2 : e === "u" ? 4 : e === "U" ? 8 : 0;
      if (!len) throw new YamlError(line, `unknown escape \\${e}`);
      const hex = body.substr(i + 1, len);
      if (!/^[0-9a-fA-F]+$/.test(hex) || hex.length !== len) throw new YamlError(line, "bad escape");
      out += String.fromCodePoint(parseInt(hex, 16));
      i += len;
    }
    return out;
  }

  // The lines of the text, comments and blank lines dropped (a block
  // scalar reads its lines from the raw text itself).
  function splitLines(text) {
    const raw = text.replace(/\r\n?/g, "\n").split("\n");
    const lines = [];
    raw.forEach((r, i) => {
      if (/^\s*\t/.test(r) && r.trim() !== "") throw new YamlError(i + 1, "tabs cannot indent");
      const stripped = stripComment(r);
      if (stripped.trim() === "") return;
      if (/^(---|\.\.\.)(\s|$)/.test(stripped)) {
        if (lines.length) throw new YamlError(i + 1, "one document only");
        return;
      }
      const indent = stripped.length - stripped.trimStart().length;
      lines.push({ no: i + 1, indent, text: stripped.trim(), rawIndex: i });
    });
    return { lines, raw };
  }

  function stripComment(s) {
    let quote = null;
    for (let i = 0; i < s.length; i++) {
      const c = s[i];
      if (quote) {
        if (quote === '"' && c === "\\") { i++; continue; }
        if (c === quote) {
          if (quote === "'" && s[i + 1] === "'") { i++; continue; }
          quote = null;
        }
        continue;
      }
      if ((c === '"' || c === "'") && (i === 0 || /[\s\[{,:-]/.test(s[i - 1]))) quote = c;
      else if (c === "#" && (i === 0 || /\s/.test(s[i - 1]))) return s.slice(0, i).replace(/\s+$/, "");
    }
    return s.replace(/\s+$/, "");
  }

  // Flow collections and scalars inside them.
  function parseFlow(text, line) {
    let i = 0;
    const ws = () => { while (i < text.length && /\s/.test(text[i])) i++; };
    const value = () => {
      ws();
      const c = text[i];
      if (c === "{") {
        i++;
        const obj = {};
        ws();
        if (text[i] === "}") { i++; return obj; }
        for (;;) {
          const k = scalar(true);
          ws();
          if (text[i] !== ":") throw new YamlError(line, "expected ':' in flow mapping");
          i++;
          ws();
          obj[String(k)] = text[i] === "," || text[i] === "}" ? null : value();
          ws();
          if (text[i] === ",") { i++; ws(); if (text[i] === "}") { i++; return obj; } continue; }
          if (text[i] === "}") { i++; return obj; }
          throw new YamlError(line, "expected ',' or '}'");
        }
      }
      if (c === "[") {
        i++;
        const arr = [];
        ws();
        if (text[i] === "]") { i++; return arr; }
        for (;;) {
          arr.push(value());
          ws();
          if (text[i] === ",") { i++; ws(); if (text[i] === "]") { i++; return arr; } continue; }
          if (text[i] === "]") { i++; return arr; }
          throw new YamlError(line, "expected ',' or ']'");
        }
      }
      return scalar(false);
    };
    const scalar = (isKey) => {
      ws();
      const c = text[i];
      if (c === '"') {
        let j = i + 1, body = "";
        while (j < text.length && text[j] !== '"') { if (text[j] === "\\") { body += text[j++]; } body += text[j++]; }
        if (j >= text.length) throw new YamlError(line, "unterminated quoted text");
        i = j + 1;
        return unescapeDouble(body, line);
      }
      if (c === "'") {
        let j = i + 1, body = "";
        for (;;) {
          if (j >= text.length) throw new YamlError(line, "unterminated quoted text");
          if (text[j] === "'") { if (text[j + 1] === "'") { body += "'"; j += 2; continue; } break; }
          body += text[j++];
        }
        i = j + 1;
        return body;
      }
      let j = i;
      while (j < text.length && !",]}".includes(text[j]) && !(text[j] === ":" && (isKey || /[\s,\]}]/.test(text[j + 1] || " ")))) j++;
      const s = text.slice(i, j).trim();
      i = j;
      return resolvePlain(s, line);
    };
    const v = value();
    ws();
    if (i !== text.length) throw new YamlError(line, `unexpected text after value: ${text.slice(i)}`);
    return v;
  }

  function parse(text) {
    const { lines, raw } = splitLines(text);
    let pos = 0;

    function scalarValue(rest, ln, parentIndent) {
      if (rest.startsWith("&") || rest.startsWith("*") || rest.startsWith("!")) {
        throw new YamlError(ln.no, "anchors, aliases and tags are not supported");
      }
      if (/^[|>][-+0-9]*$/.test(rest)) return blockScalar(rest, ln, parentIndent);
      if (rest.startsWith("{") || rest.startsWith("[")) {
        // A flow collection may go on over the next lines.
        let textAll = rest;
        let depth = bracketDepth(rest);
        while (depth > 0 && pos < lines.length) {
          textAll += " " + lines[pos].text;
          depth = bracketDepth(textAll);
          pos++;
        }
        return parseFlow(textAll, ln.no);
      }
      if (rest.startsWith('"') || rest.startsWith("'")) return parseFlow(rest, ln.no);
      return resolvePlain(rest, ln.no);
    }

    function bracketDepth(s) {
      let d = 0, quote = null;
      for (let i = 0; i < s.length; i++) {
        const c = s[i];
        if (quote) { if (c === "\\" && quote === '"') i++; else if (c === quote) quote = null; continue; }
        if (c === '"' || c === "'") quote = c;
        else if (c === "[" || c === "{") d++;
        else if (c === "]" || c === "}") d--;
      }
      return d;
    }

    function blockScalar(header, ln, parentIndent) {
      const folded = header[0] === ">";
      const chomp = header.includes("-") ? "strip" : header.includes("+") ? "keep" : "clip";
      const body = [];
      let r = ln.rawIndex + 1;
      let blockIndent = -1;
      for (; r < raw.length; r++) {
        const line = raw[r];
        if (line.trim() === "") { body.push(""); continue; }
        const ind = line.length - line.trimStart().length;
        if (blockIndent < 0) {
          if (ind <= parentIndent) break;
          blockIndent = ind;
        }
        if (ind < blockIndent) break;
        body.push(line.slice(blockIndent));
      }
      // Skip the parsed lines that belong to the block.
      while (pos < lines.length && lines[pos].rawIndex < r) pos++;
      while (body.length && body[body.length - 1] === "" && r <= raw.length) {
        if (chomp === "keep") break;
        body.pop();
      }
      let s = folded ? body.join("\n").replace(/([^\n])\n(?=[^\n ])/g, "$1 ") : body.join("\n");
      if (chomp !== "strip" && body.length) s += "\n";
      return s;
    }

    function splitKey(text, no) {
      let key, rest;
      if (text[0] === '"' || text[0] === "'") {
        const q = text[0];
        let j = 1;
        while (j < text.length && text[j] !== q) j += text[j] === "\\" && q === '"' ? 2 : 1;
        key = parseFlow(text.slice(0, j + 1), no);
        rest = text.slice(j + 1).trimStart();
        if (!rest.startsWith(":")) return null;
        rest = rest.slice(1);
      } else {
        const m = /^(.*?):(\s|$)/.exec(text);
        if (!m) return null;
        key = m[1].trim();
        rest = text.slice(m[0].length);
        if (/[\[\]{},]/.test(key[0] || "")) return null;
      }
      return { key: String(key), rest: rest.trim() };
    }

    function block(indent) {
      const ln = lines[pos];
      if (ln.text === "-" || ln.text.startsWith("- ")) return sequence(ln.indent);
      if (splitKey(ln.text, ln.no)) return mapping(ln.indent);
      pos++;
      return scalarValue(ln.text, ln, indent - 1);
    }

    function sequence(indent) {
      const out = [];
      while (pos < lines.length) {
        const ln = lines[pos];
        if (ln.indent < indent) break;
        if (ln.indent > indent) throw new YamlError(ln.no, "bad indentation of a sequence entry");
        if (!(ln.text === "-" || ln.text.startsWith("- "))) break;
        const rest = ln.text.slice(1).trimStart();
        if (rest === "") {
          pos++;
          out.push(pos < lines.length && lines[pos].indent > indent ? block(lines[pos].indent) : null);
          continue;
        }
        // "- key: value" opens a mapping whose keys line up after the dash.
        const itemIndent = ln.indent + (ln.text.length - rest.length);
        lines[pos] = { ...ln, indent: itemIndent, text: rest };
        if ((rest === "-" || rest.startsWith("- ")) || splitKey(rest, ln.no)) {
          out.push(block(itemIndent));
        } else {
          pos++;
          out.push(scalarValue(rest, ln, indent));
        }
      }
      return out;
    }

    function mapping(indent) {
      const out = {};
      while (pos < lines.length) {
        const ln = lines[pos];
        if (ln.indent < indent) break;
        if (ln.indent > indent) throw new YamlError(ln.no, "bad indentation of a mapping entry");
        const kv = splitKey(ln.text, ln.no);
        if (!kv) throw new YamlError(ln.no, `expected "key: value", found ${JSON.stringify(ln.text)}`);
        if (Object.prototype.hasOwnProperty.call(out, kv.key)) throw new YamlError(ln.no, `duplicate key ${JSON.stringify(kv.key)}`);
        pos++;
        if (kv.rest === "") {
          const next = lines[pos];
          if (next && (next.indent > indent || (next.indent === indent && (next.text === "-" || next.text.startsWith("- "))))) {
            out[kv.key] = block(next.indent);
          } else {
            out[kv.key] = null;
          }
        } else {
          out[kv.key] = scalarValue(kv.rest, ln, indent);
        }
      }
      return out;
    }

    if (!lines.length) return null;
    const v = block(0);
    if (pos < lines.length) throw new YamlError(lines[pos].no, `unexpected ${JSON.stringify(lines[pos].text)}`);
    return v;
  }

  // Emitting: block style; texts that would read back as something else
  // are quoted.
  function plainSafe(s) {
    if (s === "" || s !== s.trim()) return false;
    if (NULLS.includes(s) || TRUES.includes(s) || FALSES.includes(s)) return false;
    if (INT_RX.test(s) || FLOAT_RX.test(s) || /^[-+]?\.(inf|Inf|INF)$|^\.(nan|NaN|NAN)$/.test(s)) return false;
    if (/^[-?:,\[\]{}#&*!|>'"%@`]/.test(s)) return false;
    if (/: |:$| #|[\n\t\r\x00-\x1f]/.test(s)) return false;
    return true;
  }

  function scalarText(v, indent) {
    if (v === null || v === undefined) return "null";
    if (typeof v === "boolean") return v ? "true" : "false";
    if (typeof v === "number") return Number.isFinite(v) ? String(v) : "null";
    const s = String(v);
    if (plainSafe(s)) return s;
    if (s.includes("\n") && !/[\x00-\x08\x0b-\x1f]/.test(s) && !/^\s/.test(s) && !/ \n|\n\n$/.test(s)) {
      const body = s.endsWith("\n") ? s.slice(0, -1) : s;
      const pad = " ".repeat(indent);
      return (s.endsWith("\n") ? "|" : "|-") + "\n" + body.split("\n").map((l) => (l ? pad + l : "")).join("\n");
    }
    return JSON.stringify(s);
  }

  function emit(v, indent = 0) {
    const pad = " ".repeat(indent);
    if (Array.isArray(v)) {
      if (!v.length) return "[]";
      return v.map((item) => {
        if (item && typeof item === "object" && Object.keys(item).length) {
          const inner = emit(item, indent + 2);
          return pad + "- " + inner.slice(indent + 2);
        }
        return pad + "- " + scalarOrEmpty(item, indent + 2);
      }).join("\n");
    }
    if (v && typeof v === "object") {
      const keys = Object.keys(v);
      if (!keys.length) return "{}";
      return keys.map((k) => {
        const key = plainSafe(k) ? k : JSON.stringify(k);
        const item = v[k];
        if (item && typeof item === "object" && (Array.isArray(item) ? item.length : Object.keys(item).length)) {
          return pad + key + ":\n" + emit(item, Array.isArray(item) ? indent : indent + 2);
        }
        return pad + key + ": " + scalarOrEmpty(item, indent + 2);
      }).join("\n");
    }
    return pad + scalarText(v, indent);
  }

  function scalarOrEmpty(v, indent) {
    if (Array.isArray(v)) return "[]";
    if (v && typeof v === "object") return "{}";
    return scalarText(v, indent);
  }

  return { parse, stringify: (v) => emit(v, 0) + "\n", YamlError };
})();

if (typeof module !== "undefined") module.exports = VelmoraYaml;
