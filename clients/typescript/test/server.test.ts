// The client against the real chat-server: over TCP, and over WebSocket through chat-web.

import assert from "node:assert/strict";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";
import { CallError, ConnectionLost } from "../src/errors.js";
import { MESSAGE, REQUEST, type Session } from "../src/session.js";
import { connectTcp } from "../src/tcp.js";
import { connectWebSocket } from "../src/websocket.js";
import { BYTES, INT, StreamDecoder, StreamEncoder, TEXT, structType, timestampToDate, type Value } from "../src/wire.js";
import { createConnection } from "node:net";
import { concat } from "./fake.js";
import { readGuide } from "./guide.js";
import { startChatServer, startChatWeb, type Child } from "./procs.js";

let server: Child;
let web: Child & { port: number };
const webRoot = mkdtempSync(join(tmpdir(), "chat-web-root-"));

before(async () => {
  server = await startChatServer();
  web = await startChatWeb(webRoot);
});

after(async () => {
  await web?.stop();
  await server?.stop();
  rmSync(webRoot, { recursive: true, force: true });
});

const transports: [string, () => Promise<Session>][] = [
  ["TCP", () => connectTcp("127.0.0.1", 8080)],
  ["WebSocket", () => connectWebSocket(`ws://127.0.0.1:${web.port}/ws`)],
];

async function withSession<T>(open: () => Promise<Session>, f: (s: Session) => Promise<T>): Promise<T> {
  const s = await open();
  try {
    return await f(s);
  } finally {
    s.close();
  }
}

for (const [name, open] of transports) {
  const id = (who: string): string => `${who}-${name}`;

  describe(`over ${name}`, () => {
    test("the five calls", () =>
      withSession(open, async (s) => {
        const before = Date.now();
        const history = await s.join(id("ann"));
        const last = history.at(-1);
        assert.equal(last?.userId, "SYSTEM");
        assert.equal(last?.content, `User [${id("ann")}] joined`);
        assert.ok(last?.timestamp && Math.abs(timestampToDate(last.timestamp).getTime() - before) < 60_000);
        await s.join(id("bob"));
        assert.equal(await s.sendMessage(id("bob"), "hello ann"), true);
        const got = await s.getMessages(id("ann"));
        assert.deepEqual(
          got.map((m) => [m.userId, m.content]),
          [
            ["SYSTEM", `User [${id("bob")}] joined`],
            [id("bob"), "hello ann"],
          ],
        );
        assert.deepEqual(await s.getMessages(id("ann")), []);
        assert.deepEqual(await s.getMessages(id("bob")), []); // not offered one's own message
        assert.equal(await s.leave(id("bob")), true);
        assert.equal(await s.leave(id("bob")), false);
        const all = await s.getHistory();
        assert.equal(all.at(-1)?.content, `User [${id("bob")}] left`);
        await s.leave(id("ann"));
      }));

    test("the server's error texts, unchanged, and the connection goes on", () =>
      withSession(open, async (s) => {
        const cases: [string, Parameters<Session["call"]>[1], unknown, string][] = [
          ["GetMessages", TEXT, id("nobody"), `client ${id("nobody")} not found`],
          ["SendMessage", MESSAGE, { UserID: "", Content: "x" }, "client  not found"],
          ["NoDot", TEXT, "", "rpc: service/method request ill-formed: NoDot"],
          ["Other.Join", TEXT, "", "rpc: can't find service Other.Join"],
          ["ChatServer.Nope", TEXT, "", "rpc: can't find method ChatServer.Nope"],
          ["SendMessage", TEXT, "x", "strm: type mismatch in decoder: want struct type chat::Message; got non-struct"],
          [
            "SendMessage",
            structType("M", [["userID", TEXT], ["content", TEXT]]),
            { userID: "a", content: "b" },
            "strm: type mismatch: no fields matched compiling decoder for Message",
          ],
          [
            "SendMessage",
            structType("Message", [["UserID", TEXT], ["Content", INT]]),
            { UserID: "a", Content: 5 },
            "strm: wrong type (std::string) for received field Message.Content",
          ],
          ["Join", BYTES, new Uint8Array([1]), "strm: decoding into local type std::string, received remote type bytes"],
        ];
        for (const [method, type, arg, text] of cases) {
          const full = method.includes(".") || method === "NoDot" ? method : `ChatServer.${method}`;
          await assert.rejects(
            s.call(full, type, arg),
            (e: unknown) => e instanceof CallError && e.text === text,
            `${method}: ${text}`,
          );
        }
        assert.deepEqual(await s.join(id("after-errors")).then((h) => h.length > 0), true);
      }));

    test("many calls in flight are matched by Seq", () =>
      withSession(open, async (s) => {
        const who = id("pipe");
        await s.join(who);
        const n = 1000;
        const sends = Array.from({ length: n }, (_, i) => s.sendMessage(who, `line ${i}`));
        const misses = Array.from({ length: 50 }, (_, i) => s.getMessages(`${who}-missing-${i}`).catch((e: CallError) => e.text));
        assert.ok(s.inFlight > 0);
        assert.deepEqual(await Promise.all(sends), Array(n).fill(true));
        assert.deepEqual(await Promise.all(misses), misses.map((_, i) => `client ${who}-missing-${i} not found`));
        const mine = (await s.getHistory()).filter((m) => m.userId === who).map((m) => m.content);
        assert.deepEqual(mine, Array.from({ length: n }, (_, i) => `line ${i}`));
        await s.leave(who);
      }));

    test("texts round-trip unchanged", () =>
      withSession(open, async (s) => {
        const texts = [
          "line one\nline two\r\n\ttabbed",
          "Grüße, 你好, مرحبا, שלום, こんにちは, 🙂👍🏽, e\u0301",
          "<b>not markup</b> & <script>alert(1)</script>",
          "x".repeat(1_500_000), // over the gateway's 1 MiB message limit: sent in pieces
        ];
        const who = id("текст 🙂");
        const reader = id("reader");
        await s.join(who);
        await s.join(reader);
        for (const t of texts) assert.equal(await s.sendMessage(who, t), true);
        const got = await s.getMessages(reader);
        assert.deepEqual(
          got.filter((m) => m.userId === who).map((m) => m.content),
          texts,
        );
        await s.leave(who);
        await s.leave(reader);
      }));

    test("a history of several thousand messages", () =>
      withSession(open, async (s) => {
        const who = id("many");
        await s.join(who);
        await Promise.all(Array.from({ length: 5000 }, (_, i) => s.sendMessage(who, `message ${i} ${"·".repeat(i % 50)}`)));
        const history = await s.join(id("late"));
        const mine = history.filter((m) => m.userId === who);
        assert.equal(mine.length, 5000);
        assert.equal(mine[4999]?.content, `message 4999 ${"·".repeat(4999 % 50)}`);
        await s.leave(who);
        await s.leave(id("late"));
      }));

    test("descriptors are read once per connection", () =>
      withSession(open, async (s) => {
        for (let i = 0; i < 3; i++) {
          await s.getHistory();
          await s.getMessages("nobody").catch(() => {});
        }
        const seen = s.descriptorsReceived;
        assert.equal(new Set(seen).size, seen.length);
        assert.ok(seen.length >= 4);
      }));
  });
}

test("the server skips fields it does not know: the guide's extra-fields example", async () => {
  const extra = readGuide().blocks.get("extra-fields");
  assert.ok(extra);
  await withSession(
    () => connectTcp("127.0.0.1", 8080),
    async (s) => {
      await s.join("ann");
      // A fresh encoder gives Request id 64, as the guide's example assumes; the argument is the
      // guide's bytes exactly as written.
      const raw = await connectRaw();
      const header = new StreamEncoder().message(REQUEST, { ServiceMethod: "ChatServer.SendMessage", Seq: 7 });
      const reply = await raw.exchange(concat(header, extra));
      assert.deepEqual(reply, [{ ServiceMethod: "ChatServer.SendMessage", Seq: 7n }, true]);
      raw.close();
      const history = await s.getHistory();
      assert.deepEqual(
        history.slice(-1).map((m) => [m.userId, m.content]),
        [["ann", "hi"]],
      );
    },
  );
});

/** A bare TCP connection that sends bytes and reads back a header and a body. */
async function connectRaw(): Promise<{ exchange(b: Uint8Array): Promise<Value[]>; close(): void }> {
  const sock = createConnection({ host: "127.0.0.1", port: 8080 });
  await new Promise((done, fail) => sock.once("connect", done).once("error", fail));
  const d = new StreamDecoder();
  return {
    exchange: (b) =>
      new Promise((done, fail) => {
        const got: Value[] = [];
        sock.on("data", (chunk: Buffer) => {
          d.feed(chunk);
          for (const [, v] of d.values()) got.push(typeof v === "object" && !Array.isArray(v) ? { ...v } : v);
          if (got.length >= 2) done(got);
        });
        sock.once("close", () => fail(new Error(`closed after ${got.length} values`)));
        sock.write(b);
      }),
    close: () => sock.destroy(),
  };
}

test("both address families", async () => {
  for (const host of ["127.0.0.1", "::1"]) {
    await withSession(
      () => connectTcp(host, 8080),
      async (s) => {
        assert.ok((await s.join(`family ${host}`)).length > 0);
        assert.equal(await s.leave(`family ${host}`), true);
      },
    );
  }
});

test("a connection to nothing fails clearly", async () => {
  await assert.rejects(connectTcp("127.0.0.1", 1), (e: unknown) => e instanceof ConnectionLost && /cannot connect/.test(e.message));
});

test("when the server stops: calls in flight fail, and the gateway says why", async () => {
  const tcp = await connectTcp("127.0.0.1", 8080);
  const ws = await connectWebSocket(`ws://127.0.0.1:${web.port}/ws`);
  await tcp.join("stopper");
  await ws.join("stopper-ws");
  await server.stop();
  const [tcpLost, wsLost] = await Promise.all([tcp.whenLost(), ws.whenLost()]);
  assert.ok(tcpLost instanceof ConnectionLost);
  assert.equal(wsLost.code, 1012);
  assert.equal(wsLost.reason, "chat server closed the connection");
  await assert.rejects(ws.getHistory(), ConnectionLost);
  // With no server at all, the gateway accepts the WebSocket and closes it with its reason.
  const down = await connectWebSocket(`ws://127.0.0.1:${web.port}/ws`).then(
    (s) => s.whenLost(),
    (e: ConnectionLost) => e,
  );
  assert.equal(down.code, 1013);
  assert.equal(down.reason, "chat server unavailable");
});
