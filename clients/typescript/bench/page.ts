// The page against big rooms, in headless chromium at 1280x800: for each size, a fresh chat-server
// is filled with that many messages of 60 bytes, then a new tab joins and these are measured:
//   join → newest message visible; the longest main-thread task up to then; DOM elements;
//   JS heap and the tab's peak memory (the renderer's VmHWM); key press → own message shown, while
//   5 messages a second arrive (20 presses: median and max); Home → first message shown; a search
//   over the whole history (Ctrl+K, the text, Enter → first result shown), when the page has one.
// Prints a table and writes it as JSON to --out.

import { spawnSync } from "node:child_process";
import { readFileSync, readdirSync, writeFileSync, mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { chromium, type Page } from "playwright-core";
import type { Session } from "../src/session.js";
import { connectTcp } from "../src/tcp.js";
import { PACKAGE } from "../test/paths.js";
import { startChatServer, startChatWeb } from "../test/procs.js";

const args = process.argv.slice(2);
const arg = (name: string, fallback: string): string => {
  const at = args.indexOf(`--${name}`);
  return at >= 0 ? (args[at + 1] ?? fallback) : fallback;
};
const sizes = arg("sizes", "10000,100000,1000000").split(",").map(Number);
const label = arg("label", "this page");
const outFile = arg("out", join(PACKAGE, "out/bench/result.json"));
let webRoot = arg("web-root", "");
const PATIENCE_MS = 900_000;
const CHROMIUM = process.env["CHROMIUM"] ?? "/usr/bin/chromium";

if (webRoot === "") {
  webRoot = join(PACKAGE, "out/bench/www");
  const b = spawnSync(process.execPath, [join(PACKAGE, "build.mjs"), "--outdir", webRoot], { stdio: "inherit" });
  if (b.status !== 0) process.exit(1);
}

/** A message of exactly 60 bytes, numbered. */
const text60 = (i: number): string => `fill ${i} `.padEnd(60, "x");

async function fillRoom(n: number): Promise<void> {
  const s = await connectTcp("127.0.0.1", 8080);
  try {
    await s.join("filler");
    const WINDOW = 2000;
    for (let at = 0; at < n; at += WINDOW) {
      const calls: Promise<boolean>[] = [];
      for (let i = at; i < Math.min(n, at + WINDOW); i++) calls.push(s.sendMessage("filler", text60(i)));
      await Promise.all(calls);
    }
    await s.leave("filler");
  } finally {
    s.close();
  }
}

/** The largest peak resident size among chromium's renderer processes, in MB. */
function rendererPeakMb(): number {
  let peak = 0;
  for (const pid of readdirSync("/proc").filter((d) => /^\d+$/.test(d))) {
    try {
      const cmd = readFileSync(`/proc/${pid}/cmdline`, "utf8");
      if (!cmd.includes("--type=renderer")) continue;
      const m = /VmHWM:\s+(\d+) kB/.exec(readFileSync(`/proc/${pid}/status`, "utf8"));
      if (m) peak = Math.max(peak, Number(m[1]) / 1024);
    } catch {
      // Gone meanwhile.
    }
  }
  return peak;
}

const median = (xs: number[]): number => {
  const s = [...xs].sort((a, b) => a - b);
  return s[Math.floor(s.length / 2)] ?? NaN;
};

// Waits in the page, frame by frame, until `find` gives an element in the list's view; resolves
// with the time from `since` (performance.now()) to that frame.
const SHOWN_FN = `(text, exact) => {
  const list = document.getElementById("messages");
  // Only the first and last rows drawn: what a key shows is at an end of the list, and a page
  // that draws every row must not be slowed by the measuring itself.
  const all = document.querySelectorAll("#messages .content");
  const some = all.length <= 400 ? [...all] : [...Array.from({ length: 200 }, (_, i) => all[i]), ...Array.from({ length: 200 }, (_, i) => all[all.length - 1 - i])];
  for (const p of some) {
    const t = p.textContent || "";
    if (exact ? t === text : t.includes(text)) {
      const r = p.getBoundingClientRect(), v = list.getBoundingClientRect();
      if (r.bottom > v.top && r.top < v.bottom && r.height > 0) return true;
    }
  }
  return false;
}`;

async function timeUntilShown(page: Page, key: () => Promise<void>, text: string, exact: boolean): Promise<number> {
  await page.evaluate(`(() => {
    window.__shown = ${SHOWN_FN};
    window.__t0 = undefined;
    addEventListener("keydown", () => { if (window.__t0 === undefined) window.__t0 = performance.now(); }, { capture: true, once: true });
  })()`);
  const done = page.evaluate(
    `new Promise((resolve) => {
      const tick = () => {
        if (window.__t0 !== undefined && window.__shown(${JSON.stringify(text)}, ${exact})) resolve(performance.now() - window.__t0);
        else requestAnimationFrame(tick);
      };
      requestAnimationFrame(tick);
    })`,
  ) as Promise<number>;
  await key();
  return await done;
}

interface Row {
  size: number;
  joinMs: number;
  longestTaskMs: number;
  dom: number;
  heapMb: number;
  tabMb: number;
  keyMedianMs: number;
  keyMaxMs: number;
  homeMs: number | null;
  searchMs: number | null;
}

async function measure(n: number): Promise<Row> {
  const server = await startChatServer();
  const web = await startChatWeb(webRoot);
  const userData = mkdtempSync(join(tmpdir(), "chat-bench-chromium-"));
  let talker: Session | undefined;
  let talking: ReturnType<typeof setInterval> | undefined;
  const context = await chromium.launchPersistentContext(userData, {
    executablePath: CHROMIUM,
    headless: true,
    args: ["--headless", "--no-sandbox", "--disable-gpu", "--no-first-run", "--disable-background-networking", "--enable-precise-memory-info"],
    viewport: { width: 1280, height: 800 },
  });
  context.setDefaultTimeout(PATIENCE_MS);
  try {
    const t = Date.now();
    await fillRoom(n);
    console.error(`filled ${n} in ${((Date.now() - t) / 1000).toFixed(1)} s`);
    const page = await context.newPage();
    await page.addInitScript(() => {
      const w = window as unknown as { __longest: number };
      w.__longest = 0;
      new PerformanceObserver((l) => {
        for (const e of l.getEntries()) w.__longest = Math.max(w.__longest, e.duration);
      }).observe({ type: "longtask", buffered: true });
    });
    await page.goto(`http://127.0.0.1:${web.port}/`);
    await page.locator("#name").fill("bench");
    const last = text60(n - 1);
    const joinMs = await timeUntilShown(page, () => page.locator("#name").press("Enter"), last, true);
    const longestTaskMs = (await page.evaluate("window.__longest")) as number;
    const dom = (await page.evaluate("document.getElementsByTagName('*').length")) as number;
    const cdp = await context.newCDPSession(page);
    await cdp.send("Performance.enable");
    const metrics = (await cdp.send("Performance.getMetrics")).metrics;
    const heapMb = (metrics.find((m) => m.name === "JSHeapUsedSize")?.value ?? NaN) / 2 ** 20;

    // Others talk, 5 messages a second, while the person types.
    talker = await connectTcp("127.0.0.1", 8080);
    await talker.join("talker");
    let k = 0;
    const tk = talker;
    talking = setInterval(() => void tk.sendMessage("talker", `talk ${k++}`).catch(() => {}), 200);
    const keys: number[] = [];
    for (let i = 0; i < 20; i++) {
      await page.locator("#text").fill(`probe ${i}`);
      await page.locator("#text").focus();
      keys.push(await timeUntilShown(page, () => page.keyboard.press("Enter"), `probe ${i}`, true));
      await new Promise((r) => setTimeout(r, 150));
    }
    clearInterval(talking);
    talking = undefined;

    await page.locator("#messages").focus();
    const homeMs = await timeUntilShown(page, () => page.keyboard.press("Home"), text60(0), true);

    let searchMs: number | null = null;
    if ((await page.locator("#search").count()) > 0) {
      await page.locator("#text").focus();
      await page.keyboard.press("Control+k");
      await page.locator("#search-text").fill(text60(Math.floor(n / 2)).slice(0, 12));
      searchMs = await timeUntilShown(page, () => page.keyboard.press("Enter"), text60(Math.floor(n / 2)), true);
    }
    const row: Row = {
      size: n,
      joinMs,
      longestTaskMs: Math.max(longestTaskMs, (await page.evaluate("window.__longest")) as number),
      dom,
      heapMb,
      tabMb: rendererPeakMb(),
      keyMedianMs: median(keys),
      keyMaxMs: Math.max(...keys),
      homeMs,
      searchMs,
    };
    await cdp.detach();
    return row;
  } finally {
    if (talking) clearInterval(talking);
    talker?.close();
    await context.close();
    rmSync(userData, { recursive: true, force: true });
    await web.stop();
    await server.stop();
  }
}

const rows: Row[] = [];
for (const n of sizes) {
  const r = await measure(n);
  rows.push(r);
  console.error(JSON.stringify(r));
}
const f = (x: number | null, d = 0): string => (x === null ? "—" : x.toLocaleString("en-US", { maximumFractionDigits: d, minimumFractionDigits: d }));
const lines = [
  `${label}:`,
  "",
  "| room's history | Join → newest visible | longest task | DOM elements | JS heap | tab memory (peak) | key press → shown, median / max | Home → first | search |",
  "|---|---|---|---|---|---|---|---|---|",
  ...rows.map(
    (r) =>
      `| ${f(r.size)} | ${f(r.joinMs / 1000, 2)} s | ${f(r.longestTaskMs)} ms | ${f(r.dom)} | ${f(r.heapMb)} MB | ${f(r.tabMb)} MB | ${f(r.keyMedianMs)} / ${f(r.keyMaxMs)} ms | ${r.homeMs === null ? "—" : `${f(r.homeMs)} ms`} | ${r.searchMs === null ? "—" : `${f(r.searchMs)} ms`} |`,
  ),
];
console.log(lines.join("\n"));
writeFileSync(outFile, JSON.stringify({ label, rows }, null, 2));
