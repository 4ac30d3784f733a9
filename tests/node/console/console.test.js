// The console as an operator uses it: Debian's chromium, driven headless,
// against the real velmora binary, with oscsend/oscdump as the show's peers.
// Usage: node console.test.js VELMORA_BINARY SCREENSHOT_DIR
// Exit 0 when every case passes, 77 when a needed program is missing.
"use strict";

const { spawn, spawnSync, execFileSync } = require("child_process");
const dgram = require("dgram");
const fs = require("fs");
const net = require("net");
const os = require("os");
const path = require("path");

const SKIP = 77;
const [velmoraPath, shotDir] = process.argv.slice(2);

function which(name) {
  const r = spawnSync("sh", ["-c", `command -v ${name}`], { encoding: "utf8" });
  return r.status === 0 ? r.stdout.trim() : "";
}

let puppeteer;
try {
  puppeteer = require("puppeteer-core");
} catch {
  console.log("SKIP: puppeteer-core is missing: run tests/node/console/install.sh");
  process.exit(SKIP);
}
const chromium = which("chromium") || which("chromium-browser");
for (const [tool, found] of [["chromium", chromium], ["oscsend", which("oscsend")], ["oscdump", which("oscdump")]]) {
  if (!found) {
    console.log(`SKIP: ${tool} is not installed`);
    process.exit(SKIP);
  }
}

const deadline = (ms) => new Promise((_, reject) => setTimeout(() => reject(new Error(`timed out after ${ms} ms`)), ms));
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
async function waitFor(what, fn, ms = 10000, every = 50) {
  const end = Date.now() + ms;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await sleep(every);
  }
}
function freePort(type = "tcp") {
  return new Promise((resolve, reject) => {
    if (type === "udp") {
      const s = dgram.createSocket("udp4");
      s.bind(0, "127.0.0.1", () => { const p = s.address().port; s.close(() => resolve(p)); });
      s.on("error", reject);
    } else {
      const s = net.createServer();
      s.listen(0, "127.0.0.1", () => { const p = s.address().port; s.close(() => resolve(p)); });
      s.on("error", reject);
    }
  });
}

const children = [];
function start(cmd, args, opts = {}) {
  const c = spawn(cmd, args, { stdio: ["ignore", "pipe", "pipe"], ...opts });
  c.out = "";
  c.err = "";
  c.stdout.on("data", (d) => { c.out += d; });
  c.stderr.on("data", (d) => { c.err += d; });
  children.push(c);
  return c;
}

const results = [];
async function testCase(name, fn) {
  const t0 = Date.now();
  try {
    await Promise.race([fn(), deadline(60000)]);
    results.push({ name, ok: true });
    console.log(`[ OK ] ${name} (${Date.now() - t0} ms)`);
  } catch (e) {
    results.push({ name, ok: false });
    console.log(`[FAIL] ${name}: ${e.stack || e}`);
  }
}

async function main() {
  fs.mkdirSync(shotDir, { recursive: true });
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), "velmora-console-"));
  const apiPort = await freePort();
  const inPort = await freePort("udp");
  const outPort = await freePort("udp");
  const cfgPath = path.join(dir, "config.yaml");
  fs.writeFileSync(cfgPath, `api:\n  enabled: true\n  port: ${apiPort}\n`);
  const velmora = start(velmoraPath, ["--config", cfgPath]);
  const base = `http://127.0.0.1:${apiPort}`;
  await waitFor("the API", async () => { try { return (await fetch(base + "/health")).ok; } catch { return false; } });

  const args = ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
    "--disable-component-update", "--disable-sync", "--disable-dev-shm-usage", "--window-size=1600,1000"];
  if (process.getuid && process.getuid() === 0) args.push("--no-sandbox");
  const browser = await puppeteer.launch({ executablePath: chromium, args, userDataDir: path.join(dir, "profile"), headless: true,
    defaultViewport: { width: 1600, height: 1000 } });
  const page = await browser.newPage();
  const problems = [];
  page.on("console", (m) => { if (m.type() === "error" || m.type() === "warn") problems.push(`console ${m.type()}: ${m.text()}`); });
  page.on("pageerror", (e) => problems.push(`page error: ${e.message}`));
  page.on("requestfailed", (r) => problems.push(`request failed: ${r.url()} ${r.failure() && r.failure().errorText}`));
  page.on("request", (r) => { if (!r.url().startsWith(base) && !r.url().startsWith("ws://127.0.0.1:" + apiPort) && !r.url().startsWith("data:")) problems.push(`outside request: ${r.url()}`); });
  const shot = (name) => page.screenshot({ path: path.join(shotDir, name + ".png"), fullPage: true });

  // Sets a form field as a person types into it.
  async function type(selector, text) {
    await page.waitForSelector(selector, { visible: true });
    await page.$eval(selector, (e) => { e.value = ""; });
    await page.type(selector, text);
  }
  async function applyAndWait(expect) {
    await page.click("#apply");
    return waitFor(`apply status ${expect}`, () => page.$eval("#apply-status", (e) => e.textContent).then((t) => (t.includes(expect) && !t.includes("applying") ? t : false)));
  }
  const field = (ptr) => `[data-pointer="${ptr}"] input, [data-pointer="${ptr}"] textarea, [data-pointer="${ptr}"] select`;

  let serverId, clientId;

  await testCase("the page loads without console errors", async () => {
    await page.goto(base + "/", { waitUntil: "networkidle0" });
    await waitFor("the module types", () => page.$$eval("#module-type option", (o) => o.length > 5));
    await waitFor("the event stream", () => page.evaluate(() => window.VelmoraMonitor.stats().connected));
    const trust = await page.$eval("#trust", (e) => e.textContent);
    if (!/no authentication/i.test(trust) || !/trusted/i.test(trust)) throw new Error("trust model not stated: " + trust);
    await shot("01-loaded");
    if (problems.length) throw new Error(problems.join("\n"));
  });

  await testCase("a UDP relay added through the forms carries an oscsend datagram to oscdump", async () => {
    await page.select("#module-type", "net.udp.server");
    await page.click("#add-module");
    serverId = await page.$eval(field("/modules/0/id"), (e) => e.value);
    await type(field("/modules/0/params/port"), String(inPort));
    // Required fields are marked, defaults shown.
    const marked = await page.$eval('[data-pointer="/modules/0/params/port"] .required', (e) => !!e);
    const placeholder = await page.$eval(field("/modules/0/params/ip"), (e) => e.placeholder);
    if (!marked || !placeholder.includes("0.0.0.0")) throw new Error(`required mark ${marked}, ip placeholder ${placeholder}`);
    await page.select("#module-type", "net.udp.client");
    await page.click("#add-module");
    clientId = await page.$eval(field("/modules/1/id"), (e) => e.value);
    await type(field("/modules/1/params/host"), "127.0.0.1");
    await type(field("/modules/1/params/port"), String(outPort));
    await page.click("#add-route");
    await type(field("/routes/0/input"), serverId);
    await page.select("#processor-type", "router.output");
    await page.click("#add-processor");
    await type(field("/routes/0/processors/0/params/module"), clientId);
    // The raw view follows the form.
    const raw = await page.$eval("#raw", (e) => e.value);
    if (!raw.includes(`port: ${outPort}`) || !raw.includes("router.output")) throw new Error("raw view did not follow:\n" + raw);
    // Nothing runs before Apply.
    const before = await (await fetch(base + "/api/v1/config")).json();
    if (before.modules) throw new Error("applied before Apply: " + JSON.stringify(before));
    await shot("02-relay-form");
    await applyAndWait("applied");
    const after = await (await fetch(base + "/api/v1/config")).json();
    if (!after.modules || after.modules.length !== 2) throw new Error("not applied: " + JSON.stringify(after));

    const dump = start(which("oscdump"), ["-L", String(outPort)]);
    await sleep(300);
    await waitFor("the datagram at oscdump", () => {
      execFileSync(which("oscsend"), ["127.0.0.1", String(inPort), "/cue/go", "i", "42"]);
      return dump.out.includes("/cue/go i 42");
    }, 10000, 300);
    // oscdump stays: without it the relay's sends are refused.
  });

  await testCase("a bad port shows the validator's error on the port field", async () => {
    await page.click("#module-list li:first-child .entry");
    await type(field("/modules/0/params/port"), "80");
    const warn = await page.$eval('[data-pointer="/modules/0/params/port"] .field-warn', (e) => e.textContent);
    if (!warn.includes("at least 1024")) throw new Error("no check as you type: " + warn);
    await applyAndWait("not applied");
    const err = await waitFor("the field's error", () => page.$eval('[data-pointer="/modules/0/params/port"] .field-error', (e) => (e.hidden ? "" : e.textContent)));
    if (!/minimum/.test(err) || !err.includes("80")) throw new Error("field error: " + err);
    const box = await page.$eval("#apply-errors", (e) => (e.hidden ? "" : e.textContent));
    if (box) throw new Error("error left in the general box: " + box);
    await shot("03-bad-port");
    await type(field("/modules/0/params/port"), String(inPort));
    await applyAndWait("applied");
  });

  await testCase("a failing route shows its error on that route in the monitor", async () => {
    await page.click("#add-route");
    await type(field("/routes/1/input"), serverId);
    await page.select("#processor-type", "filter.regex");
    await page.click("#add-processor");
    await type(field("/routes/1/processors/0/params/pattern"), "^x");
    await applyAndWait("applied");
    await page.click("#tab-monitor");
    await waitFor("two route rows", () => page.$$eval("#route-counters tr", (r) => r.length === 2));
    await waitFor("the route's error", () => {
      execFileSync(which("oscsend"), ["127.0.0.1", String(inPort), "/cue/go", "i", "7"]);
      return page.$eval('#route-counters tr[data-route="1"] .last-error', (e) => e.textContent.includes("only accepts a string"));
    }, 10000, 300);
    const ok = await page.$eval('#route-counters tr[data-route="0"] .last-error', (e) => e.textContent);
    if (ok) throw new Error("error shown on the healthy route: " + ok);
    // Filtering by route keeps that route's events only.
    await page.select("#filter", "r:1");
    await waitFor("filtered list", () => page.$$eval("#events li", (l) => l.length > 0 && l.every((x) => x.textContent.includes("route 1"))));
    await shot("04-failing-route");
    await page.select("#filter", "");
  });

  await testCase("10,000 events a second leave the page responsive", async () => {
    // Each datagram makes four events: input, two routes, one output.
    const perSecond = 2500, seconds = 4;
    const sock = dgram.createSocket("udp4");
    const packet = Buffer.from("/fader\0\0\0,i\0\0\0\0\0\x2a", "binary");
    const startTotal = await page.evaluate(() => window.VelmoraMonitor.stats().total);
    let sent = 0;
    const timer = setInterval(() => { for (let i = 0; i < perSecond / 100; i++) { sock.send(packet, inPort, "127.0.0.1"); sent++; } }, 10);
    const lags = [];
    let sawTooFast = false, maxRate = 0;
    const t0 = Date.now();
    while (Date.now() - t0 < seconds * 1000) {
      const s = Date.now();
      const st = await page.evaluate(() => window.VelmoraMonitor.stats());
      lags.push(Date.now() - s);
      sawTooFast = sawTooFast || st.tooFast;
      maxRate = Math.max(maxRate, st.rate);
      await sleep(200);
    }
    // Pause answers while events pour in.
    const s = Date.now();
    await page.click("#pause");
    await waitFor("pause", () => page.evaluate(() => window.VelmoraMonitor.stats().paused), 2000, 20);
    const pauseMs = Date.now() - s;
    await shot("05-flood");
    clearInterval(timer);
    sock.close();
    await sleep(1500);
    const st = await page.evaluate(() => window.VelmoraMonitor.stats());
    const counted = st.total - startTotal;
    const expected = sent * 4;
    const maxLag = Math.max(...lags);
    console.log(`  sent ${sent} datagrams (${expected} events), page counted ${counted}, peak ${maxRate} events/s, max evaluate lag ${maxLag} ms, pause ${pauseMs} ms`);
    if (maxLag > 1000) throw new Error(`page unresponsive: ${maxLag} ms`);
    if (pauseMs > 1000) throw new Error(`pause took ${pauseMs} ms`);
    if (!sawTooFast) throw new Error("the page did not say it dropped to counting");
    const banner = await page.$eval("#too-fast", (e) => e.textContent);
    if (counted < expected * 0.9) throw new Error(`counted ${counted} of ${expected} events`);
    if (maxRate < 8000) throw new Error(`peak rate ${maxRate} events/s: the load did not reach 10,000/s`);
    void banner;
    await page.click("#pause");
  });

  await browser.close();
  velmora.kill("SIGINT");
  await new Promise((r) => velmora.on("exit", r));
  fs.rmSync(dir, { recursive: true, force: true });
  const failed = results.filter((r) => !r.ok).length;
  console.log(`${results.length - failed} of ${results.length} cases passed`);
  if (failed) console.log("velmora stderr (tail):\n" + velmora.err.split("\n").slice(-20).join("\n"));
  return failed ? 1 : 0;
}

main().then((code) => {
  for (const c of children) if (c.exitCode === null) c.kill("SIGKILL");
  process.exit(code);
}, (e) => {
  console.log(e.stack || String(e));
  for (const c of children) if (c.exitCode === null) c.kill("SIGKILL");
  process.exit(1);
});
