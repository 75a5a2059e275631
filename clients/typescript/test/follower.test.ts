// The follower against an in-memory room: every message exactly once and in the room's order,
// across full inboxes, lost connections, unanswered calls and a restarted room.

import assert from "node:assert/strict";
import { test } from "node:test";
import { Follower, type FollowerEvent } from "../src/follower.js";
import { FakeRoom } from "./room.js";

const WAIT_MS = 20_000; // hang guard only

// Fast polls and back-off: the tests wait for conditions, never for times.
const FAST = { pollMs: 20, backoffMinMs: 5, backoffMaxMs: 20, callTimeoutMs: 10_000 } as const;

function follow(room: FakeRoom, id = "ann", options = {}): { f: Follower; events: FollowerEvent[] } {
  const f = new Follower(id, room.connect, { ...FAST, ...options });
  const events: FollowerEvent[] = [];
  f.on((e) => events.push(e));
  f.start();
  return { f, events };
}

async function until(what: string, cond: () => boolean): Promise<void> {
  const deadline = Date.now() + WAIT_MS;
  while (!cond()) {
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 5));
  }
}

const texts = (events: FollowerEvent[]): string[] =>
  events.flatMap((e) => (e.kind === "message" ? [e.message.content] : []));

/** The follower's history as author: text, which must be the room's. */
function sameAsRoom(f: Follower, room: FakeRoom): void {
  const h = f.history();
  const mine = Array.from({ length: h.length }, (_, i) => `${h.userId(i)}: ${h.content(i)}`);
  assert.deepEqual(mine, room.history.map((m) => `${m.userId}: ${m.content}`));
}

test("joins: the history, then what others say, each once with its index", async () => {
  const room = new FakeRoom();
  room.say("bob", "before");
  const { f, events } = follow(room);
  await until("joined", () => events.some((e) => e.kind === "joined"));
  room.say("bob", "after");
  await until("the message", () => texts(events).includes("after"));
  assert.deepEqual(texts(events), ["before", "User [ann] joined", "after"]);
  assert.deepEqual(
    events.flatMap((e) => (e.kind === "message" ? [e.index] : [])),
    [0, 1, 2],
  );
  sameAsRoom(f, room);
  await f.close();
  assert.equal(room.history.at(-1)?.content, "User [ann] left");
});

test("300 messages at once: a full inbox is made good from the history, nothing twice", async () => {
  const room = new FakeRoom();
  const { f, events } = follow(room);
  await until("joined", () => events.some((e) => e.kind === "joined"));
  const sent = Array.from({ length: 300 }, (_, i) => `burst ${i}`);
  for (const t of sent.slice(0, 150)) room.say("bob", t);
  // More arrive while the follower catches up: they are in the history and the inbox both.
  let more = true;
  f.on((e) => {
    if (e.kind === "catching_up" && more) for (const t of sent.slice(150)) room.say("bob", t);
    more = false;
  });
  await until("all 300", () => texts(events).filter((t) => t.startsWith("burst")).length >= 300);
  room.say("bob", "quiet again");
  await until("the last", () => texts(events).includes("quiet again"));
  assert.deepEqual(texts(events).filter((t) => t.startsWith("burst")), sent);
  assert.ok(events.some((e) => e.kind === "catching_up"));
  sameAsRoom(f, room);
  await f.close(false);
});

test("own sends: out in order, each once; the history follows the room's order", async () => {
  const room = new FakeRoom();
  const { f, events } = follow(room);
  await until("joined", () => events.some((e) => e.kind === "joined"));
  const ids = ["one", "two", "three"].map((t) => f.send(t));
  room.say("bob", "between");
  await until("all sent", () => events.filter((e) => e.kind === "sent").length === 3);
  assert.deepEqual(
    events.flatMap((e) => (e.kind === "sent" ? [e.id] : [])),
    ids,
  );
  assert.deepEqual(
    events.flatMap((e) => (e.kind === "message" && e.own ? [e.message.content] : [])),
    ["one", "two", "three"],
  );
  await until("bob", () => texts(events).includes("between"));
  f.reconcile();
  await until("caught up", () => events.some((e) => e.kind === "caught_up"));
  sameAsRoom(f, room);
  assert.deepEqual(
    room.history.filter((m) => m.userId === "ann").map((m) => m.content),
    ["one", "two", "three"],
  );
  await f.close(false);
});

for (const [name, storedBeforeLoss] of [
  ["stored before the connection went: found in the new Join reply, not sent again", true],
  ["lost on its way: sent again after the rejoin", false],
] as const) {
  test(`a send in flight when the connection drops is ${name}`, async () => {
    const room = new FakeRoom();
    const { f, events } = follow(room);
    await until("joined", () => events.some((e) => e.kind === "joined"));
    if (storedBeforeLoss) room.dropAfterStoring = true;
    else room.hold.add("SendMessage");
    const first = f.send("in flight");
    const second = f.send("queued behind it");
    if (!storedBeforeLoss) {
      await until("the send to go out", () => room.calls.includes("SendMessage"));
      room.hold.clear();
      room.live?.drop("connection lost");
    }
    await until("both sent", () => events.filter((e) => e.kind === "sent").length === 2);
    assert.deepEqual(
      events.flatMap((e) => (e.kind === "sent" ? [e.id] : [])),
      [first, second],
    );
    assert.deepEqual(
      room.history.filter((m) => m.userId === "ann").map((m) => m.content),
      ["in flight", "queued behind it"],
    );
    const kinds = events.map((e) => e.kind);
    assert.ok(kinds.indexOf("disconnected") < kinds.indexOf("reconnected"));
    assert.equal(texts(events).filter((t) => t === "in flight").length, 1);
    sameAsRoom(f, room);
    await f.close(false);
  });
}

test("a call unanswered for the call timeout counts as a lost connection", async () => {
  const room = new FakeRoom();
  const { f, events } = follow(room, "ann", { callTimeoutMs: 300 });
  await until("joined", () => events.some((e) => e.kind === "joined"));
  room.hold.add("GetMessages");
  await until("disconnected", () => events.some((e) => e.kind === "disconnected"));
  const gone = events.find((e) => e.kind === "disconnected");
  assert.match(gone?.kind === "disconnected" ? gone.reason : "", /no answer/);
  room.hold.clear();
  await until("reconnected", () => events.some((e) => e.kind === "reconnected"));
  room.say("bob", "still here?");
  await until("the message", () => texts(events).includes("still here?"));
  sameAsRoom(f, room);
  await f.close(false);
});

test("the room restarted: 'restarted', and the new history from index 0", async () => {
  const room = new FakeRoom();
  room.say("bob", "old");
  const { f, events } = follow(room);
  await until("joined", () => events.some((e) => e.kind === "joined"));
  room.restart();
  room.say("carl", "new");
  await until("restarted", () => events.some((e) => e.kind === "restarted"));
  const at = events.findIndex((e) => e.kind === "restarted");
  const after = events.slice(at + 1).flatMap((e) => (e.kind === "message" ? [[e.index, e.message.content]] : []));
  assert.deepEqual(after, [
    [0, "new"],
    [1, "User [ann] joined"],
  ]);
  sameAsRoom(f, room);
  await f.close(false);
});

test("left by someone else: the follower joins again and the message goes out once", async () => {
  const room = new FakeRoom();
  const { f, events } = follow(room);
  await until("joined", () => events.some((e) => e.kind === "joined"));
  room.inboxes.delete("ann"); // as a Leave from another connection does
  f.send("are you still there?");
  await until("sent", () => events.some((e) => e.kind === "sent"));
  assert.equal(room.history.filter((m) => m.content === "are you still there?").length, 1);
  assert.equal(texts(events).filter((t) => t === "are you still there?").length, 1);
  sameAsRoom(f, room);
  await f.close(false);
});
