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
  // Only http and https become links, opening in a new tab without the page's context.
  await say(eve, "see https://example.org/a?b=1&c=2, not javascript:window.__ran='js' nor data:text/html,<b>x</b>");
  await waitForText(ann, "see https://example.org");
  const links = await ann.locator("#messages a").evaluateAll((as) =>
    as.map((a) => [a.getAttribute("href"), a.getAttribute("rel"), a.getAttribute("target")]),
  );
  assert.deepEqual(links, [["https://example.org/a?b=1&c=2", "noopener noreferrer nofollow", "_blank"]]);
  assert.equal(await ann.evaluate(() => (window as { __ran?: string }).__ran), undefined);
  await eve.close();
  await ann.close();
});

test("the chat server restarted under an open page: the notice, then back in the room", { timeout: TEST_MS }, async () => {
  const page = await joined("phoenix");
  await say(page, "said before the restart");
  await until("confirmed", async () => (await page.locator(".message.mine:not(.pending)").count()) === 1);
  await server.stop();
  await page.locator("#notice", { hasText: /Connection lost|Cannot reach/ }).waitFor();
  assert.equal(await page.locator("#notice").isVisible(), true);
  await say(page, "said while it was down");
  server = await startChatServer();
  // The old transcript stays above a divider; the new room follows, the waiting message in it.
  await page.locator(".divider", { hasText: "server restarted" }).waitFor();
  await page.locator(".message.mine:not(.pending)", { hasText: "said while it was down" }).waitFor();
  const shown = await transcript(page);
  const before = shown.indexOf("phoenix: said before the restart");
  const after = shown.indexOf("phoenix: said while it was down");
  assert.ok(before >= 0 && after > before, shown.join("\n"));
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

test("a long history is drawn a window at a time and scrolls to its first entry", { timeout: TEST_MS }, async () => {
  const n = 3000;
  await fill("historian", Array.from({ length: n }, (_, i) => `entry ${i}`));
  const page = await joined("reader");
  // Joined at the newest message, at the bottom.
  await waitForText(page, `entry ${n - 1}`);
  const list = page.locator("#messages");
  const at = (): Promise<{ top: number; bottom: number }> =>
    list.evaluate((l) => ({ top: l.scrollTop, bottom: l.scrollHeight - l.scrollTop - l.clientHeight }));
  await until("the list to rest at its end", async () => (await at()).bottom < 2);
  // Only a window of the rows is in the page.
  assert.ok((await page.locator("#messages li").count()) < 200);
  // Scrolled with the keyboard to the very first entry.
  await list.focus();
  await page.keyboard.press("Home");
  await until("the list to reach its top", async () => (await at()).top === 0);
  await page.locator("#messages .content", { hasText: /^entry 0$/ }).waitFor();
  await page.keyboard.press("PageDown");
  await until("the list to move down", async () => (await at()).top > 0);
  await page.keyboard.press("End");
  await until("the list to reach its end", async () => (await at()).bottom < 2);
  await waitForText(page, `entry ${n - 1}`);
  await page.close();
});

/** Sends `texts` as `who` over TCP, all in flight at once, and leaves. */
async function fill(who: string, texts: string[]): Promise<void> {
  const tcp = await connectTcp("127.0.0.1", 8080);
  try {
    await tcp.join(who);
    await Promise.all(texts.map((t) => tcp.sendMessage(who, t)));
    await tcp.leave(who);
  } finally {
    tcp.close();
  }
}

/** The room's history as "author: text" lines. */
async function roomHistory(): Promise<string[]> {
  const tcp = await connectTcp("127.0.0.1", 8080);
  try {
    return (await tcp.getHistory()).map((m) => `${m.userId}: ${m.content}`);
  } finally {
    tcp.close();
  }
}

/** Every row the page shows, in order, as "author: text" (notices by their stored text), read by
 *  scrolling the windowed list from top to bottom. */
function transcript(page: Page): Promise<string[]> {
  return page.evaluate(async () => {
    const list = document.getElementById("messages");
    if (!list) throw new Error("no list");
    const frame = (): Promise<void> => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(() => r())));
    const rows = new Map<number, string>();
    list.scrollTop = 0;
    list.dispatchEvent(new Event("scroll"));
    await frame();
    for (let guard = 0; guard < 10_000; guard++) {
      for (const li of list.querySelectorAll<HTMLElement>("li[data-row]")) {
        const box = li.querySelector(".message");
        if (!box) continue;
        const stored = box.querySelector(".stored")?.textContent;
        const author = box.querySelector(".author")?.textContent?.replace(/ \(you\)$/, "") ?? "SYSTEM";
        const text = stored ?? box.querySelector(".content")?.textContent ?? "";
        const pending = box.classList.contains("pending") ? " [pending]" : "";
        rows.set(Number(li.dataset["row"]), `${author}: ${text}${pending}`);
      }
      if (list.scrollHeight - list.scrollTop - list.clientHeight < 2) break;
      list.scrollTop += list.clientHeight / 2;
      list.dispatchEvent(new Event("scroll"));
      await frame();
    }
    return [...rows.entries()].sort((a, b) => a[0] - b[0]).map(([, t]) => t);
  });
}

/** Makes the page hidden as far as it can tell, or visible again. */
async function setHidden(page: Page, hidden: boolean): Promise<void> {
  await page.evaluate((h) => {
    Object.defineProperty(document, "visibilityState", { configurable: true, get: () => (h ? "hidden" : "visible") });
    Object.defineProperty(document, "hidden", { configurable: true, get: () => h });
    document.dispatchEvent(new Event("visibilitychange"));
  }, hidden);
}

for (const hidden of [false, true]) {
  test(`300 messages within a second to an open ${hidden ? "hidden" : "visible"} page: every one shown, in the room's order`, { timeout: TEST_MS }, async () => {
    const who = hidden ? "burst-hidden" : "burst-visible";
    const page = await joined(`${who}-reader`);
    const cdp = await context.newCDPSession(page);
    if (hidden) {
      await setHidden(page, true);
      // Frozen as a background tab may be: no timers, no polls, while the burst arrives.
      await cdp.send("Page.setWebLifecycleState", { state: "frozen" });
    }
    const texts = Array.from({ length: 300 }, (_, i) => `${who} ${i}`);
    await fill(who, texts);
    if (hidden) {
      await cdp.send("Page.setWebLifecycleState", { state: "active" });
      await setHidden(page, false);
    }
    await waitForText(page, `User [${who}] left`);
    await page.locator("#status", { hasText: /^In the room as [^·]*$/ }).waitFor();
    const room = await roomHistory();
    const shown = await transcript(page);
    assert.deepEqual(shown, room.slice(0, shown.length));
    for (const t of texts) assert.equal(shown.filter((l) => l === `${who}: ${t}`).length, 1, t);
    await cdp.detach();
    await page.close();
  });
}

test("sending: the box clears at once, each message pending then confirmed in place, none merged or doubled", { timeout: TEST_MS }, async () => {
  const page = await joined("typist");
  await page.locator("#text").focus();
  // Typed straight after Enter: two messages, never one glued one. Enter twice sends once.
  await page.keyboard.type("first message");
  await page.keyboard.press("Enter");
  assert.equal(await page.locator("#text").inputValue(), "");
  await page.keyboard.type("second one");
  await page.keyboard.press("Enter");
  await page.keyboard.press("Enter");
  await page.keyboard.type("two");
  await page.keyboard.press("Shift+Enter");
  await page.keyboard.type("lines");
  await page.keyboard.press("Enter");
  await page.locator(".message.pending").first().waitFor({ state: "detached" });
  await until("all three confirmed", async () => (await page.locator(".message.mine:not(.pending)").count()) === 3);
  const mine = (await roomHistory()).filter((l) => l.startsWith("typist: "));
  assert.deepEqual(mine, ["typist: first message", "typist: second one", "typist: two\nlines"]);
  assert.deepEqual((await transcript(page)).filter((l) => l.startsWith("typist: ")), mine);
  await page.close();
});

test("the outbox: sent while the gateway is down, shown waiting, out once and in order after the rejoin", { timeout: TEST_MS }, async () => {
  const page = await joined("patient");
  await say(page, "before the break");
  await until("confirmed", async () => (await page.locator(".message.mine:not(.pending)").count()) === 1);
  const port = web.port;
  await web.stop();
  await page.locator("#notice", { hasText: "Connection lost" }).waitFor();
  await say(page, "written while away");
  await say(page, "and one more");
  await page.locator(".message.pending", { hasText: "waiting to send" }).first().waitFor();
  assert.equal(await page.locator(".message.pending").count(), 2);
  web = await startChatWeb(webRoot, [], `127.0.0.1:${port}`);
  await until("both sent", async () => (await page.locator(".message.mine:not(.pending)").count()) === 3);
  await page.locator("#notice").waitFor({ state: "hidden" });
  const mine = (await roomHistory()).filter((l) => l.startsWith("patient: "));
  assert.deepEqual(mine, ["patient: before the break", "patient: written while away", "patient: and one more"]);
  // The same room: nothing drawn twice, no divider.
  const shown = await transcript(page);
  assert.deepEqual(shown.filter((l) => l.startsWith("patient: ")), mine);
  assert.equal(await page.locator(".divider").count(), 0);
  await page.close();
});

// The pictures in doc/: SCREENSHOTS=1 node test/run.mjs browser
test("screenshots of a conversation: desktop and phone, light and dark", { timeout: TEST_MS, skip: !process.env["SCREENSHOTS"] }, async () => {
  const lines: [string, string][] = [
    ["carl", "Morning all! Release notes draft: https://example.org/notes/2.4"],
    ["bob", "Thanks carl, reading now"],
    ["carl", "The packaging step moved to the new build hosts"],
    ["bob", "ann, can you check the gateway part before noon?"],
    ["carl", "Also: the bench numbers are in the README"],
    ["bob", "Looks good to me so far"],
  ];
  // A room of its own: a fresh server.
  await server.stop();
  server = await startChatServer();
  const talk = await connectTcp("127.0.0.1", 8080);
  try {
    await talk.join("carl");
    await talk.join("bob");
    for (let i = 0; i < 4; i++) {
      for (const [who, text] of lines) await talk.sendMessage(who, i === 0 ? text : `${text} (${i + 1})`);
    }
    for (const [w, h, tag] of [
      [1280, 800, "desktop"],
      [390, 844, "phone"],
    ] as const) {
      for (const scheme of ["light", "dark"] as const) {
        const page = await context.newPage();
        await page.setViewportSize({ width: w, height: h });
        await page.emulateMedia({ colorScheme: scheme });
        await page.goto(pageUrl());
        await page.locator("#name").fill(`ann`);
        await page.locator("#name").press("Enter");
        await page.locator("#status", { hasText: "In the room as ann" }).waitFor();
        await say(page, "On it — I'll look after lunch 🙂");
        await page.locator("#messages").focus();
        await page.keyboard.press("Home");
        await page.locator(".day").first().waitFor();
        await talk.sendMessage("bob", "ann: gateway notes added");
        await talk.sendMessage("carl", "Thanks both!");
        await page.locator("#new-below", { hasText: "new messages below" }).waitFor();
        await page.locator("#text").fill("Typing a reply…");
        const file = join(REPO, `doc/browser-chat-${tag}-${scheme}.png`);
        await page.screenshot({ path: file });
        if (tag === "desktop" && scheme === "light") await page.screenshot({ path: SCREENSHOT });
        await page.close();
        await talk.leave("ann").catch(() => false);
      }
    }
  } finally {
    talk.close();
  }
});
