// Keeps one headless chromium on the console's monitor until killed; for
// bench/console/run.sh. Usage: node attach.js URL
"use strict";
const path = require("path");
const os = require("os");
const fs = require("fs");
const { execSync } = require("child_process");
const puppeteer = require(path.join(__dirname, "../../tests/node/console/node_modules/puppeteer-core"));

(async () => {
  const args = ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
    "--disable-component-update", "--disable-sync", "--disable-dev-shm-usage"];
  if (process.getuid() === 0) args.push("--no-sandbox");
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), "velmora-bench-profile-"));
  const browser = await puppeteer.launch({ executablePath: execSync("command -v chromium").toString().trim(), args, userDataDir: profile });
  const page = await browser.newPage();
  await page.goto(process.argv[2], { waitUntil: "networkidle0" });
  await page.click("#tab-monitor");
  await page.waitForFunction(() => window.VelmoraMonitor.stats().connected);
  console.log("attached");
  const stop = async () => {
    const st = await page.evaluate(() => window.VelmoraMonitor.stats()).catch(() => null);
    if (st) console.log(`page counted ${st.total} events`);
    await browser.close();
    fs.rmSync(profile, { recursive: true, force: true });
    process.exit(0);
  };
  process.on("SIGTERM", stop);
  process.on("SIGINT", stop);
})().catch((e) => { console.error(e); process.exit(1); });
