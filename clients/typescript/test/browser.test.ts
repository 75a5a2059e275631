// The page in a real browser (Debian's chromium, headless), served by chat-web in front of the
// real chat-server, with the console chat-client in the same room.

import assert from "node:assert/strict";
import { spawn, spawnSync, type ChildProcessWithoutNullStreams } from "node:child_process";
import { mkdirSync, mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { createServer } from "node:http";
import { after, before, test } from "node:test";
import { chromium, type BrowserContext, type Page } from "playwright-core";
import type { Session } from "../src/session.js";
import { connectTcp } from "../src/tcp.js";
import { PACKAGE, REPO } from "./paths.js";
import { chatClientPath, startChatServer, startChatWeb, type Child } from "./procs.js";

const CHROMIUM = process.env["CHROMIUM"] ?? "/usr/bin/chromium";
const SCREENSHOT = join(REPO, "doc/browser-chat.png");
const WAIT_MS = 30_000; // hang guard only: every wait below is for a condition
const TEST_MS = 180_000;

const webRoot = join(PACKAGE, "out/www");
const userData = mkdtempSync(join(tmpdir(), "chat-chromium-"));
let server: Child;
let web: Child & { port: number };
let context: BrowserContext;
const clients: ChildProcessWithoutNullStreams[] = [];

before(async () => {
  const built = spawnSync(process.execPath, [join(PACKAGE, "build.mjs"), "--outdir", webRoot], { stdio: "inherit" });
  assert.equal(built.status, 0, "the page did not build");
  server = await startChatServer();
  web = await startChatWeb(webRoot);
  context = await chromium.launchPersistentContext(userData, {
    executablePath: CHROMIUM,
    headless: true,
    args: [
      "--headless",
      "--no-sandbox",
      "--disable-gpu",
      "--disable-quic",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
    ],
    viewport: { width: 760, height: 600 },
    locale: "en-GB",
    timezoneId: "Europe/Berlin",
  });
  context.setDefaultTimeout(WAIT_MS);
});

after(async () => {
  for (const c of clients) if (c.exitCode === null && c.pid !== undefined) process.kill(c.pid, "SIGTERM");
  await context?.close();
  await web?.stop();
  await server?.stop();
  rmSync(userData, { recursive: true, force: true });
});

const pageUrl = (): string => `http://127.0.0.1:${web.port}/`;

/** A new tab that joins the room under `name` with the keyboard alone. */
async function joined(name: string): Promise<Page> {
  const page = await context.newPage();
  const errors: string[] = [];
  page.on("pageerror", (e) => errors.push(e.message));
  await page.goto(pageUrl());
  await page.locator("#name").focus();
  await page.keyboard.press("Control+A");
  await page.keyboard.type(name);
  await page.keyboard.press("Enter");
  await page.locator("#status", { hasText: `In the room as ${name}` }).waitFor();
  assert.equal(await page.locator("#join").isVisible(), false);
  assert.deepEqual(errors, []);
  return page;
}

/** Types a message into the page and sends it with Enter. */
async function say(page: Page, text: string): Promise<void> {
  await page.locator("#text").focus();
  await page.keyboard.insertText(text);
  await page.keyboard.press("Enter");
}

const contents = (page: Page): Promise<string[]> => page.locator("#messages .content").allTextContents();

async function waitForText(page: Page, text: string): Promise<void> {
  await page.locator("#messages .content", { hasText: text }).first().waitFor();
}

/** The console client in piped mode: every line written is a message; it prints what others say. */
function consoleClient(name: string): { proc: ChildProcessWithoutNullStreams; out: () => string } {
  const proc = spawn(chatClientPath(), ["--host", "127.0.0.1", name]);
  clients.push(proc);
  let out = "";
  proc.stdout.setEncoding("utf8");
  proc.stdout.on("data", (s: string) => (out += s));
  proc.stderr.resume();
  return { proc, out: () => out };
}

async function until(what: string, cond: () => boolean | Promise<boolean>): Promise<void> {
  const deadline = Date.now() + WAIT_MS;
  while (!(await cond())) {
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

test("two pages and the console client chat with one another", { timeout: TEST_MS }, async () => {
  const ann = await joined("ann");
  const bob = await joined("Bøb 🙂");
  await bob.setViewportSize({ width: 390, height: 700 }); // a phone
  const carl = consoleClient("carl");
  await waitForText(ann, "User [carl] joined");

  await say(ann, "Hello from a browser! Anyone here?");
  await waitForText(bob, "Hello from a browser! Anyone here?");
  await until("carl to see ann", () => carl.out().includes("ann: Hello from a browser! Anyone here?"));

  carl.proc.stdin.write("hi ann, carl here in a terminal\n");
  await waitForText(ann, "hi ann, carl here in a terminal");
  await waitForText(bob, "hi ann, carl here in a terminal");

  const long = "A long line wraps inside its bubble instead of widening the page: " + "lorem ipsum ".repeat(30);
  await say(bob, "Grüße aus dem Telefon 📱 — 你好!\nA second line.");
  await say(bob, long);
  await waitForText(ann, "A second line.");
  await waitForText(ann, "lorem ipsum lorem");
  await until("carl to see bob", () => carl.out().includes("Bøb 🙂: Grüße aus dem Telefon 📱"));

  // One's own message shows once, after the room stored it, even after further polls.
  await say(ann, "See you all ✨");
  await waitForText(bob, "See you all ✨");
  carl.proc.stdin.write("bye!\n");
  await waitForText(ann, "bye!");
  assert.equal((await contents(ann)).filter((t) => t === "See you all ✨").length, 1);
  assert.equal(await ann.locator(".message.mine").count(), 2);
  assert.ok((await ann.locator(".message.system").count()) >= 3);

  // Times are shown in the viewer's zone; a phone-sized window has nothing wider than itself.
  assert.match((await ann.locator("#messages time").last().textContent()) ?? "", /^\d\d:\d\d$/);
  const overflow = await bob.evaluate(() => document.documentElement.scrollWidth - document.documentElement.clientWidth);
  assert.ok(overflow <= 0, `the phone-sized page scrolls sideways by ${overflow}px`);

  // Light and dark.
  await ann.emulateMedia({ colorScheme: "light" });
  const light = await ann.evaluate(() => getComputedStyle(document.body).backgroundColor);
  await ann.emulateMedia({ colorScheme: "dark" });
  const dark = await ann.evaluate(() => getComputedStyle(document.body).backgroundColor);
  assert.notEqual(light, dark);
  await ann.emulateMedia({ colorScheme: "light" });

  // The live region carries what arrives from others.
  assert.match((await ann.locator("#live").textContent()) ?? "", /carl: bye!/);

  // Unread messages counted in the title while the tab is hidden.
  await ann.evaluate(() => {
    Object.defineProperty(document, "visibilityState", { configurable: true, get: () => "hidden" });
  });
  carl.proc.stdin.write("are you there?\n");
  await ann.waitForFunction(() => document.title === "(1) Chat room");
  await ann.evaluate(() => {
    Object.defineProperty(document, "visibilityState", { configurable: true, get: () => "visible" });
    document.dispatchEvent(new Event("visibilitychange"));
  });
  assert.equal(await ann.title(), "Chat room");

  mkdirSync(dirname(SCREENSHOT), { recursive: true });
  await ann.setViewportSize({ width: 760, height: 720 }); // the whole conversation, joins included
  await ann.locator("#text").fill("Typing a reply…");
  await ann.screenshot({ path: SCREENSHOT });
  await ann.locator("#text").fill("");

  // Closing the tab leaves the room.
  await bob.close({ runBeforeUnload: true });
  await waitForText(ann, "User [Bøb 🙂] left");
  carl.proc.stdin.end();
  await until("carl to end", () => carl.proc.exitCode !== null);
  await ann.close({ runBeforeUnload: true });
});

test("a message holding markup and script shows as text and runs nothing", { timeout: TEST_MS }, async () => {
  const eve = await joined("eve <i>");
  const ann = await joined("ann2");
  const evil =
    `<img src=x onerror="window.__ran='img'"><script>window.__ran='script'</script>` +
    `<b>bold?</b> & &amp; <a href="javascript:window.__ran='link'">link</a>`;
  await say(eve, evil);
  await waitForText(ann, "bold?");
  assert.ok((await contents(ann)).includes(evil));
  assert.ok((await ann.locator(".author").allTextContents()).includes("eve <i>"));
  for (const page of [ann, eve]) {
    assert.equal(await page.evaluate(() => (window as { __ran?: string }).__ran), undefined);
    assert.equal(await page.locator("#messages img, #messages script, #messages b, #messages a, #messages i").count(), 0);
  }
  await eve.close();
  await ann.close();
});

test("the chat server restarted under an open page: the notice, then back in the room", { timeout: TEST_MS }, async () => {
  const page = await joined("phoenix");
  await server.stop();
  await page.locator("#notice", { hasText: /Connection lost|Cannot reach/ }).waitFor();
  assert.equal(await page.locator("#notice").isVisible(), true);
  server = await startChatServer();
  await page.locator("#status", { hasText: "In the room as phoenix" }).waitFor();
  await page.locator("#notice").waitFor({ state: "hidden" });
  // The new room has the page's new join, and the page hears others again.
  let tcp: Session | undefined;
  try {
    tcp = await connectTcp("127.0.0.1", 8080);
    const history = await tcp.join("helper");
    assert.ok(history.some((m) => m.content === "User [phoenix] joined"));
    await tcp.sendMessage("helper", "welcome back");
    await waitForText(page, "welcome back");
    await tcp.leave("helper");
  } finally {
    tcp?.close();
  }
  await page.close();
});

test("a page from a foreign origin is refused", { timeout: TEST_MS }, async () => {
  // A page of another origin (another port on this machine) that opens the gateway's WebSocket.
  const foreign = createServer((_, res) => {
    res.writeHead(200, { "content-type": "text/html" });
    res.end("<!doctype html><title>elsewhere</title>");
  });
  await new Promise<void>((done) => foreign.listen(0, "127.0.0.1", done));
  const address = foreign.address();
  assert.ok(address !== null && typeof address === "object");
  const tryWebSocket = (page: Page): Promise<string> =>
    page.evaluate(
      (url) =>
        new Promise<string>((done) => {
          const ws = new WebSocket(url);
          ws.onopen = () => {
            done("open");
            ws.close();
          };
          ws.onclose = (e) => done(`closed ${e.code}`);
          setTimeout(() => done("no answer"), 20_000);
        }),
      `ws://127.0.0.1:${web.port}/ws`,
    );
  const page = await context.newPage();
  const own = await context.newPage();
  try {
    await page.goto(`http://localhost:${address.port}/`);
    assert.equal(await tryWebSocket(page), "closed 1006");
    await web.waitForLine(/refused: WebSocket from origin http:\/\/localhost:/);
    // The same request from the gateway's own page is accepted.
    await own.goto(pageUrl());
    assert.equal(await tryWebSocket(own), "open");
  } finally {
    await page.close();
    await own.close();
    foreign.closeAllConnections(); // the browser keeps its connection open
    await new Promise((done) => foreign.close(done));
  }
});

test("a long history renders and scrolls", { timeout: TEST_MS }, async () => {
  const n = 3000;
  const tcp = await connectTcp("127.0.0.1", 8080);
  try {
    await tcp.join("historian");
    await Promise.all(Array.from({ length: n }, (_, i) => tcp.sendMessage("historian", `entry ${i}`)));
  } finally {
    tcp.close();
  }
  const page = await joined("reader");
  const list = page.locator("#messages");
  assert.ok((await list.locator("li").count()) >= n);
  // Joined at the newest message, at the bottom.
  await page.locator("#messages .content", { hasText: `entry ${n - 1}` }).isVisible();
  const at = (): Promise<{ top: number; bottom: number }> =>
    list.evaluate((l) => ({ top: l.scrollTop, bottom: l.scrollHeight - l.scrollTop - l.clientHeight }));
  assert.ok((await at()).bottom < 2);
  // Scrolled with the keyboard to the very first entry.
  await list.focus();
  await page.keyboard.press("Home");
  await until("the list to reach its top", async () => (await at()).top === 0);
  assert.equal(await page.locator("#messages .content", { hasText: /^entry 0$/ }).isVisible(), true);
  await page.close();
});
