// The chat page: a room follower (../src/follower.ts) through the gateway's WebSocket, drawn as a
// windowed list straight from its compact history. Every text from the room is put into the page
// as text (textContent), never as markup; only http and https links become links.

import { Follower, type FollowerEvent, type OutboxEntry } from "../src/follower.js";
import type { History } from "../src/history.js";
import { connectWebSocket } from "../src/websocket.js";
import { WindowedList } from "./list.js";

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
  messages: element("messages", HTMLDivElement),
  above: element("above", HTMLDivElement),
  rows: element("rows", HTMLOListElement),
  below: element("below", HTMLDivElement),
  newBelow: element("new-below", HTMLButtonElement),
  live: element("live", HTMLDivElement),
  sendForm: element("send", HTMLFormElement),
  text: element("text", HTMLTextAreaElement),
  leave: element("leave", HTMLButtonElement),
  notify: element("notify", HTMLButtonElement),
  search: element("search", HTMLFormElement),
  searchText: element("search-text", HTMLInputElement),
  searchCount: element("search-count", HTMLSpanElement),
  searchOlder: element("search-older", HTMLButtonElement),
  searchNewer: element("search-newer", HTMLButtonElement),
  searchClose: element("search-close", HTMLButtonElement),
  members: element("members", HTMLDetailsElement),
  memberCount: element("member-count", HTMLSpanElement),
  memberList: element("member-list", HTMLUListElement),
};

// The gateway serves this page and carries the WebSocket at /ws on the same host and port.
const wsUrl = `${location.protocol === "https:" ? "wss" : "ws"}://${location.host}/ws`;

// Made once: building a formatter per message is what made big rooms slow.
const timeFormat = new Intl.DateTimeFormat(undefined, { hour: "2-digit", minute: "2-digit" });
const fullFormat = new Intl.DateTimeFormat(undefined, { dateStyle: "full", timeStyle: "medium" });
const dayFormat = new Intl.DateTimeFormat(undefined, { weekday: "long", year: "numeric", month: "long", day: "numeric" });

let name = "";
let follower: Follower | undefined;
/** Transcripts before a server restart, oldest first; the follower's history comes after them. */
let earlier: History[] = [];
let unread = 0;
let unseenBelow = 0;
let firstUnread = -1;
let catchingUp = false;

// --- Rows: earlier transcripts, each followed by a divider; the history; the outbox ----------------

type Row =
  | { kind: "message"; h: History; i: number; prev: number }
  | { kind: "divider" }
  | { kind: "pending"; entry: OutboxEntry };

function current(): History | undefined {
  return follower?.history();
}

function rowCount(): number {
  let n = 0;
  for (const h of earlier) n += h.length + 1;
  return n + (current()?.length ?? 0) + (follower?.outbox().length ?? 0);
}

/** Where the follower's history starts among the rows. */
function base(): number {
  let n = 0;
  for (const h of earlier) n += h.length + 1;
  return n;
}

function row(r: number): Row {
  let at = r;
  for (const h of earlier) {
    if (at < h.length) return { kind: "message", h, i: at, prev: at - 1 };
    if (at === h.length) return { kind: "divider" };
    at -= h.length + 1;
  }
  const h = current();
  if (h && at < h.length) return { kind: "message", h, i: at, prev: at - 1 };
  const out = follower?.outbox() ?? [];
  const entry = out[at - (h?.length ?? 0)];
  if (entry === undefined) return { kind: "divider" };
  return { kind: "pending", entry };
}

const URL_RE = /\bhttps?:\/\/[^\s<>"'`]+[^\s<>"'`.,;:!?)\]}]/g;

/** The text with http and https links made links; everything else stays text. */
function withLinks(p: HTMLElement, text: string): void {
  let at = 0;
  for (const m of text.matchAll(URL_RE)) {
    const start = m.index;
    let url: URL;
    try {
      url = new URL(m[0]);
    } catch {
      continue;
    }
    if (url.protocol !== "http:" && url.protocol !== "https:") continue;
    if (start > at) p.append(text.slice(at, start));
    const a = document.createElement("a");
    a.href = url.href;
    a.textContent = m[0];
    a.target = "_blank";
    a.rel = "noopener noreferrer nofollow";
    p.append(a);
    at = start + m[0].length;
  }
  if (at < text.length) p.append(text.slice(at));
}

function dayKey(ms: number): string {
  const d = new Date(ms);
  return `${d.getFullYear()}-${d.getMonth()}-${d.getDate()}`;
}

function timeElement(ms: number): HTMLTimeElement {
  const t = document.createElement("time");
  const when = new Date(ms);
  t.dateTime = when.toISOString();
  t.textContent = timeFormat.format(when);
  t.title = fullFormat.format(when);
  return t;
}

const NOTICE_RE = /^User \[(.*)\] (joined|left)$/s;

function drawMessage(h: History, i: number, pending: string | null): HTMLLIElement {
  const li = document.createElement("li");
  li.className = "row";
  const userId = h.userId(i);
  const content = h.content(i);
  const ms = h.millis(i);
  const prevMs = i > 0 ? h.millis(i - 1) : NaN;
  if (!Number.isNaN(ms) && (Number.isNaN(prevMs) || dayKey(ms) !== dayKey(prevMs))) {
    const sep = document.createElement("div");
    sep.className = "day";
    sep.setAttribute("role", "separator");
    sep.textContent = dayFormat.format(new Date(ms));
    li.append(sep);
  }
  if (h === current() && i === firstUnread) {
    const line = document.createElement("div");
    line.className = "unread-line";
    line.textContent = "New";
    li.append(line);
  }
  const box = document.createElement("div");
  const p = document.createElement("p");
  p.className = "content";
  if (userId === SYSTEM) {
    box.className = "message system";
    const notice = NOTICE_RE.exec(content);
    if (notice) {
      // Shown short; assistive technology reads the room's own text.
      const shown = document.createElement("span");
      shown.setAttribute("aria-hidden", "true");
      shown.className = "short";
      shown.textContent = `${notice[1] ?? ""} ${notice[2] ?? ""}`;
      const stored = document.createElement("span");
      stored.className = "visually-hidden stored";
      stored.textContent = content;
      p.append(shown, stored);
    } else {
      p.textContent = content;
    }
    box.append(p);
    if (!Number.isNaN(ms)) box.append(timeElement(ms));
    li.append(box);
    return li;
  }
  const mine = userId === name;
  box.className = mine ? "message mine" : "message";
  if (!mine && name && content.includes(name)) box.classList.add("mention");
  const meta = document.createElement("div");
  meta.className = "meta";
  const author = document.createElement("span");
  author.className = "author";
  author.textContent = mine ? `${userId} (you)` : userId;
  meta.append(author);
  if (pending !== null) {
    box.classList.add("pending");
    const state = document.createElement("span");
    state.className = "state";
    state.textContent = pending;
    meta.append(state);
  } else if (!Number.isNaN(ms)) {
    meta.append(timeElement(ms));
  }
  withLinks(p, content);
  box.append(meta, p);
  li.append(box);
  return li;
}

function drawPending(entry: OutboxEntry): HTMLLIElement {
  const li = document.createElement("li");
  li.className = "row";
  const box = document.createElement("div");
  box.className = "message mine pending";
  const meta = document.createElement("div");
  meta.className = "meta";
  const author = document.createElement("span");
  author.className = "author";
  author.textContent = `${name} (you)`;
  const state = document.createElement("span");
  state.className = "state";
  state.textContent = follower?.connected ? "sending…" : "waiting to send (offline)";
  meta.append(author, state);
  const p = document.createElement("p");
  p.className = "content";
  withLinks(p, entry.text);
  box.append(meta, p);
  li.append(box);
  return li;
}

const list = new WindowedList(ui.messages, ui.above, ui.rows, ui.below, {
  count: rowCount,
  draw: (r) => {
    const x = row(r);
    if (x.kind === "message") return drawMessage(x.h, x.i, null);
    if (x.kind === "pending") return drawPending(x.entry);
    const li = document.createElement("li");
    li.className = "row divider";
    li.setAttribute("role", "separator");
    li.textContent = "The server restarted: the room started over. Above is the earlier conversation.";
    return li;
  },
});

// --- Status --------------------------------------------------------------------------------------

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

function showStatus(): void {
  if (follower === undefined) return;
  if (!follower.connected) setStatus("Reconnecting…");
  else if (catchingUp) setStatus(`In the room as ${name} · catching up…`);
  else setStatus(`In the room as ${name}`);
}

function updateNewBelow(): void {
  ui.newBelow.hidden = unseenBelow === 0;
  ui.newBelow.textContent = `${unseenBelow} new message${unseenBelow === 1 ? "" : "s"} below`;
}

function announce(text: string): void {
  const p = document.createElement("p");
  p.textContent = text;
  ui.live.append(p);
  // The live region only needs what is new; keep it short.
  while (ui.live.childElementCount > 20) ui.live.firstElementChild?.remove();
}

// --- Members, from the room's join and leave notices ---------------------------------------------

const members = new Set<string>();
let membersUpTo = 0;

function noticeOf(content: string): [string, boolean] | undefined {
  const m = NOTICE_RE.exec(content);
  return m ? [m[1] ?? "", m[2] === "joined"] : undefined;
}

/** Folds the notices from `membersUpTo` on into the members; from scratch when `reset`. */
function updateMembers(reset: boolean): void {
  const h = current();
  if (h === undefined) return;
  if (reset || membersUpTo > h.length) {
    members.clear();
    membersUpTo = 0;
  }
  h.eachBy(SYSTEM, (i) => {
    const n = noticeOf(h.content(i));
    if (n && n[1]) members.add(n[0]);
    else if (n) members.delete(n[0]);
  }, membersUpTo);
  membersUpTo = h.length;
  ui.memberCount.textContent = String(members.size);
  const items = [...members].sort((a, b) => a.localeCompare(b)).map((who) => {
    const li = document.createElement("li");
    li.textContent = who === name ? `${who} (you)` : who;
    return li;
  });
  ui.memberList.replaceChildren(...items);
}

// --- Search over the whole history -----------------------------------------------------------------

let results: number[] = []; // indices into the current history, oldest first
let resultAt = -1;
let resultQuery = "";

function openSearch(): void {
  ui.search.hidden = false;
  ui.searchText.focus();
  ui.searchText.select();
}

function closeSearch(): void {
  ui.search.hidden = true;
  results = [];
  resultQuery = "";
  ui.searchCount.textContent = "";
  document.querySelector(".row.found")?.classList.remove("found");
  ui.text.focus();
}

function showResult(): void {
  const h = current();
  const i = results[resultAt];
  if (h === undefined || i === undefined) {
    ui.searchCount.textContent = resultQuery ? "no results" : "";
    return;
  }
  ui.searchCount.textContent = `${results.length - resultAt} of ${results.length}`;
  const r = base() + i;
  list.scrollToRow(r);
  document.querySelector(".row.found")?.classList.remove("found");
  list.element(r)?.classList.add("found");
}

function search(step: number): void {
  const q = ui.searchText.value;
  const h = current();
  if (h === undefined || q === "") return;
  if (q !== resultQuery) {
    resultQuery = q;
    results = h.search(q);
    resultAt = results.length - 1; // the newest first
  } else if (results.length > 0) {
    resultAt = (resultAt + step + results.length) % results.length;
  }
  showResult();
}

// --- The room ------------------------------------------------------------------------------------

function onEvent(f: Follower, e: FollowerEvent): void {
  if (f !== follower) return;
  switch (e.kind) {
    case "joined":
      setNotice(null);
      list.reset();
      updateMembers(true);
      break;
    case "message": {
      const m = e.message;
      const from = base() + e.index;
      list.changed(from);
      if (m.userId === SYSTEM) updateMembers(false);
      if (e.own) {
        list.scrollToEnd();
        break;
      }
      announce(m.userId === SYSTEM ? m.content : `${m.userId}: ${m.content}`);
      const hidden = document.visibilityState === "hidden";
      if (hidden || !list.sticking) {
        if (firstUnread < 0) firstUnread = e.index;
      }
      if (!list.sticking) {
        unseenBelow++;
        updateNewBelow();
      }
      if (hidden && m.userId !== SYSTEM) {
        unread++;
        updateTitle();
      }
      if (hidden && m.userId !== SYSTEM && name && m.content.includes(name)) notifyMention(m.userId, m.content);
      break;
    }
    case "sent":
      list.changed(rowCount() - 1 - f.outbox().length);
      break;
    case "catching_up":
      catchingUp = true;
      showStatus();
      break;
    case "caught_up":
      catchingUp = false;
      // The history may have been put in the room's order.
      list.changed(base());
      updateMembers(true);
      showStatus();
      break;
    case "disconnected":
      setNotice(`Connection lost (${e.reason}). Messages you send wait and go out once back in the room. Reconnecting…`);
      list.changed(base() + (f.history().length));
      showStatus();
      break;
    case "reconnected":
      setNotice(null);
      list.changed(base() + f.history().length);
      showStatus();
      break;
    case "restarted": {
      // The old transcript stays above a divider; the new room's history follows.
      setNotice(null);
      const old = lastHistory;
      if (old && old.length > 0) earlier.push(old);
      firstUnread = -1;
      list.changed(0);
      list.scrollToEnd();
      updateMembers(true);
      showStatus();
      break;
    }
  }
  lastHistory = f.history();
}

let lastHistory: History | undefined;

let notifyAllowed = false;
function notifyMention(from: string, text: string): void {
  if (!notifyAllowed || typeof Notification === "undefined" || Notification.permission !== "granted") return;
  new Notification(`${from} mentioned you`, { body: text.slice(0, 200) });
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
  ui.leave.hidden = false;
  earlier = [];
  members.clear();
  membersUpTo = 0;
  unseenBelow = 0;
  firstUnread = -1;
  updateNewBelow();
  setStatus(`Joining as ${name}…`);
  const f = new Follower(name, () => connectWebSocket(wsUrl), { replayHistory: false });
  follower = f;
  lastHistory = f.history();
  f.on((e) => {
    onEvent(f, e);
    if (e.kind === "joined" || e.kind === "reconnected" || e.kind === "restarted") showStatus();
  });
  list.reset();
  f.start();
  ui.text.focus();
}

function leave(): void {
  const f = follower;
  follower = undefined;
  if (f) void f.close(true);
}

function send(): void {
  const f = follower;
  const text = ui.text.value;
  if (f === undefined || text.trim() === "") return;
  // Cleared at once: what is typed next is a new message.
  ui.text.value = "";
  ui.text.style.height = "auto";
  f.send(text);
  firstUnread = -1;
  list.changed(rowCount() - 1);
  list.scrollToEnd();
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
  send();
});

ui.text.addEventListener("keydown", (e) => {
  if (e.key === "Enter" && !e.shiftKey && !e.isComposing) {
    e.preventDefault();
    send();
  }
});

ui.text.addEventListener("input", () => {
  // Grows with its text up to the height the stylesheet allows.
  ui.text.style.height = "auto";
  ui.text.style.height = `${ui.text.scrollHeight + 2}px`;
});

ui.newBelow.addEventListener("click", () => {
  list.scrollToEnd();
  ui.text.focus();
});

ui.messages.addEventListener("scroll", () => {
  if (unseenBelow > 0 && list.nearEnd()) {
    unseenBelow = 0;
    updateNewBelow();
  }
});

ui.leave.addEventListener("click", () => {
  const who = name;
  leave();
  ui.room.hidden = true;
  ui.leave.hidden = true;
  ui.search.hidden = true;
  ui.joinForm.hidden = false;
  setNotice(null);
  setStatus(`You left the room.`);
  // Undo: the join form is filled in and focused, one key away from coming back.
  ui.name.value = who;
  ui.joinForm.querySelector("button")?.focus();
});

// Leaving the room when the tab closes; a page kept for the back button comes back into the room.
window.addEventListener("pagehide", () => {
  if (follower) leave();
});
window.addEventListener("pageshow", (e) => {
  if (e.persisted && name && !ui.room.hidden && follower === undefined) start(name);
});

document.addEventListener("visibilitychange", () => {
  if (document.visibilityState === "visible") {
    unread = 0;
    updateTitle();
    // Timers of hidden tabs are slowed: the history has what the inbox may have dropped.
    follower?.reconcile();
  }
});

document.addEventListener("keydown", (e) => {
  if (ui.room.hidden) return;
  if ((e.ctrlKey || e.metaKey) && e.key.toLowerCase() === "k") {
    e.preventDefault();
    openSearch();
  } else if (e.key === "Escape" && !ui.search.hidden) {
    closeSearch();
  } else if (e.key === "Escape" && document.activeElement === ui.messages) {
    ui.text.focus();
  }
});

ui.search.addEventListener("submit", (e) => {
  e.preventDefault();
  search(-1);
});
ui.searchText.addEventListener("keydown", (e) => {
  if (e.key === "Enter" && e.shiftKey) {
    e.preventDefault();
    search(1);
  }
});
ui.searchOlder.addEventListener("click", () => search(-1));
ui.searchNewer.addEventListener("click", () => search(1));
ui.searchClose.addEventListener("click", closeSearch);

// The members panel starts folded on a phone.
if (matchMedia("(max-width: 40rem)").matches) ui.members.open = false;

// Desktop notifications for mentions: off until the person switches them on.
if ("Notification" in window) {
  ui.notify.hidden = false;
  ui.notify.addEventListener("click", () => {
    if (notifyAllowed) {
      notifyAllowed = false;
      ui.notify.setAttribute("aria-pressed", "false");
      return;
    }
    void Notification.requestPermission().then((p) => {
      notifyAllowed = p === "granted";
      ui.notify.setAttribute("aria-pressed", String(notifyAllowed));
    });
  });
}

if (ui.name.value) ui.joinForm.querySelector("button")?.focus();
else ui.name.focus();
