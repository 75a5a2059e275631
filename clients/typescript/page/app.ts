// The chat page: joins the room through the gateway's WebSocket, shows the history, polls for
// what others say about once a second, and sends what is typed. Every text from the room is put
// into the page as text (textContent), never as markup.

import { CallError, ConnectionLost } from "../src/errors.js";
import type { Message, Session } from "../src/session.js";
import { closeText, connectWebSocket } from "../src/websocket.js";
import { timestampToDate } from "../src/wire.js";

const POLL_MS = 1000;
const BACKOFF_MIN_MS = 500;
const BACKOFF_MAX_MS = 15_000;
const NAME_KEY = "chat-room.name";
const SYSTEM = "SYSTEM";
const TITLE = document.title;

function element<T extends HTMLElement>(id: string, type: new () => T): T {
  const e = document.getElementById(id);
  if (!(e instanceof type)) throw new Error(`the page has no #${id}`);
  return e;
}

const ui = {
  status: element("status", HTMLParagraphElement),
  joinForm: element("join", HTMLFormElement),
  name: element("name", HTMLInputElement),
  joinError: element("join-error", HTMLParagraphElement),
  room: element("room", HTMLElement),
  notice: element("notice", HTMLParagraphElement),
  messages: element("messages", HTMLOListElement),
  live: element("live", HTMLDivElement),
  sendForm: element("send", HTMLFormElement),
  text: element("text", HTMLTextAreaElement),
  leave: element("leave", HTMLButtonElement),
};

// The gateway serves this page and carries the WebSocket at /ws on the same host and port.
const wsUrl = `${location.protocol === "https:" ? "wss" : "ws"}://${location.host}/ws`;

let name = "";
let session: Session | undefined;
// Bumped whenever the page leaves the room or starts over, so that loops of an older connection stop.
let generation = 0;
let failures = 0;
let unread = 0;

// --- Showing messages ----------------------------------------------------------------------------

function sameDay(a: Date, b: Date): boolean {
  return a.getFullYear() === b.getFullYear() && a.getMonth() === b.getMonth() && a.getDate() === b.getDate();
}

function timeElement(when: Date): HTMLTimeElement {
  const t = document.createElement("time");
  t.dateTime = when.toISOString();
  // In the viewer's own zone and language.
  t.textContent = sameDay(when, new Date())
    ? when.toLocaleTimeString([], { hour: "2-digit", minute: "2-digit" })
    : when.toLocaleString([], { dateStyle: "short", timeStyle: "short" });
  t.title = when.toLocaleString();
  return t;
}

function messageItem(m: Message, mine: boolean): HTMLLIElement {
  const when = m.timestamp ? timestampToDate(m.timestamp) : new Date();
  const li = document.createElement("li");
  const content = document.createElement("p");
  content.className = "content";
  content.textContent = m.content;
  if (m.userId === SYSTEM) {
    li.className = "message system";
    li.append(content, timeElement(when));
    return li;
  }
  li.className = mine ? "message mine" : "message";
  const meta = document.createElement("div");
  meta.className = "meta";
  const author = document.createElement("span");
  author.className = "author";
  author.textContent = mine ? `${m.userId} (you)` : m.userId;
  meta.append(author, timeElement(when));
  li.append(meta, content);
  return li;
}

function nearBottom(): boolean {
  const l = ui.messages;
  return l.scrollHeight - l.scrollTop - l.clientHeight < 80;
}

function show(list: readonly Message[], opts: { replace?: boolean; announce?: boolean; mine?: boolean } = {}): void {
  const stick = opts.replace === true || nearBottom();
  const frag = document.createDocumentFragment();
  for (const m of list) frag.append(messageItem(m, opts.mine === true || (m.userId === name && m.userId !== SYSTEM)));
  if (opts.replace) ui.messages.replaceChildren(frag);
  else ui.messages.append(frag);
  if (stick) ui.messages.scrollTop = ui.messages.scrollHeight;
  if (opts.announce) {
    for (const m of list) {
      const p = document.createElement("p");
      p.textContent = m.userId === SYSTEM ? m.content : `${m.userId}: ${m.content}`;
      ui.live.append(p);
    }
    // The live region only needs what is new; keep it short.
    while (ui.live.childElementCount > 20) ui.live.firstElementChild?.remove();
    if (document.visibilityState === "hidden") {
      unread += list.filter((m) => m.userId !== SYSTEM).length;
      updateTitle();
    }
  }
}

function updateTitle(): void {
  document.title = unread > 0 ? `(${unread}) ${TITLE}` : TITLE;
}

function setStatus(text: string): void {
  ui.status.textContent = text;
}

function setNotice(text: string | null): void {
  ui.notice.hidden = text === null;
  ui.notice.textContent = text ?? "";
}

// --- The room ------------------------------------------------------------------------------------

const sleep = (ms: number): Promise<void> => new Promise((done) => setTimeout(done, ms));

function reason(e: unknown): string {
  if (e instanceof ConnectionLost && e.code !== undefined) return closeText(e.code, e.reason ?? "");
  return e instanceof Error ? e.message : String(e);
}

/** Connects, joins under `name` and starts polling; on a lost connection, tries again. */
async function enter(gen: number): Promise<void> {
  while (gen === generation) {
    let s: Session | undefined;
    try {
      s = await connectWebSocket(wsUrl);
      if (gen !== generation) {
        s.close();
        return;
      }
      const history = await s.join(name);
      if (gen !== generation) {
        s.close();
        return;
      }
      session = s;
      failures = 0;
      show(history, { replace: true });
      setNotice(null);
      setStatus(`In the room as ${name}`);
      void watch(s, gen);
      void poll(s, gen);
      return;
    } catch (e) {
      s?.close();
      if (gen !== generation) return;
      const wait = Math.min(BACKOFF_MAX_MS, BACKOFF_MIN_MS * 2 ** failures) * (0.75 + Math.random() / 2);
      failures++;
      setNotice(`Cannot reach the room (${reason(e)}). Trying again in ${Math.ceil(wait / 1000)} s…`);
      setStatus("Reconnecting…");
      await sleep(wait);
    }
  }
}

/** When the connection is lost: the notice, then back into the room under the same name. */
async function watch(s: Session, gen: number): Promise<void> {
  const lost = await s.whenLost();
  if (gen !== generation || session !== s) return;
  session = undefined;
  setNotice(`Connection lost (${reason(lost)}). Reconnecting…`);
  setStatus("Reconnecting…");
  await sleep(BACKOFF_MIN_MS * (0.75 + Math.random() / 2));
  if (gen === generation) await enter(gen);
}

async function poll(s: Session, gen: number): Promise<void> {
  while (gen === generation && session === s) {
    await sleep(POLL_MS);
    if (gen !== generation || session !== s) return;
    try {
      const got = await s.getMessages(name);
      if (got.length && gen === generation) show(got, { announce: true });
    } catch (e) {
      if (e instanceof CallError && gen === generation) {
        // Someone left under this name elsewhere: join again, and say so.
        setNotice(`The room no longer had you as a member (${e.text}); joined again.`);
        try {
          show(await s.join(name), { replace: true });
        } catch {
          // A lost connection is handled by watch().
        }
      } else {
        return; // the connection is gone; watch() takes over
      }
    }
  }
}

async function send(): Promise<void> {
  const s = session;
  const text = ui.text.value;
  if (s === undefined || text.trim() === "") return;
  try {
    await s.sendMessage(name, text);
    // Shown once, now that the room has stored it; the room never offers one's own messages back.
    if (ui.text.value === text) ui.text.value = "";
    show([{ userId: name, content: text, timestamp: null }], { mine: true });
    ui.messages.scrollTop = ui.messages.scrollHeight;
  } catch (e) {
    setNotice(`Not sent (${reason(e)}); your text is still in the box.`);
  }
}

function leave(): void {
  generation++;
  const s = session;
  session = undefined;
  if (s) {
    // The Leave goes out before the close; the server answers calls already read before it ends.
    void s.leave(name).catch(() => {});
    s.close();
  }
}

function start(chosen: string): void {
  name = chosen;
  try {
    localStorage.setItem(NAME_KEY, name);
  } catch {
    // Storage may be switched off; the name is then only not remembered.
  }
  ui.joinForm.hidden = true;
  ui.room.hidden = false;
  ui.messages.replaceChildren();
  setStatus(`Joining as ${name}…`);
  ui.text.focus();
  void enter(++generation);
}

// --- Events --------------------------------------------------------------------------------------

try {
  ui.name.value = localStorage.getItem(NAME_KEY) ?? "";
} catch {
  // As above.
}

ui.joinForm.addEventListener("submit", (e) => {
  e.preventDefault();
  const chosen = ui.name.value.trim();
  if (chosen === "") {
    ui.joinError.textContent = "Please enter a name.";
  } else if (chosen === SYSTEM) {
    ui.joinError.textContent = `"${SYSTEM}" is the room's own name for its notices; please choose another.`;
  } else {
    ui.joinError.textContent = "";
    start(chosen);
  }
});

ui.sendForm.addEventListener("submit", (e) => {
  e.preventDefault();
  void send();
});

ui.text.addEventListener("keydown", (e) => {
  if (e.key === "Enter" && !e.shiftKey && !e.isComposing) {
    e.preventDefault();
    void send();
  }
});

ui.text.addEventListener("input", () => {
  // Grows with its text up to the height the stylesheet allows.
  ui.text.style.height = "auto";
  ui.text.style.height = `${ui.text.scrollHeight + 2}px`;
});

ui.leave.addEventListener("click", () => {
  leave();
  ui.room.hidden = true;
  ui.joinForm.hidden = false;
  setNotice(null);
  setStatus("You left the room.");
  ui.name.focus();
});

// Leaving the room when the tab closes; a page kept for the back button comes back into the room.
window.addEventListener("pagehide", () => {
  if (session) leave();
});
window.addEventListener("pageshow", (e) => {
  if (e.persisted && name && !ui.room.hidden && session === undefined) void enter(++generation);
});

document.addEventListener("visibilitychange", () => {
  if (document.visibilityState === "visible") {
    unread = 0;
    updateTitle();
  }
});

if (ui.name.value) ui.joinForm.querySelector("button")?.focus();
else ui.name.focus();
