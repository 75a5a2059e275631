// The stream encoding against the byte blocks of doc/protocol.md, and the reader's rules.

import assert from "node:assert/strict";
import { test } from "node:test";
import { CallError, ConnectionLost, ProtocolError } from "../src/errors.js";
import { History } from "../src/history.js";
import { MESSAGE, REQUEST } from "../src/session.js";
import {
  BOOL,
  COMPLEX,
  INT,
  StreamDecoder,
  StreamEncoder,
  TEXT,
  TIME,
  UINT,
  arrayType,
  decodeTimestamp,
  encodeFloat,
  encodeInt,
  encodeTimestamp,
  encodeUint,
  mapType,
  sliceType,
  structType,
  timestampToDate,
  type Rec,
  type Value,
} from "../src/wire.js";
import { concat, fakeSession } from "./fake.js";
import { hex, readGuide } from "./guide.js";

const guide = readGuide();

function block(name: string): Uint8Array {
  const b = guide.blocks.get(name);
  assert.ok(b, `the guide has no block ${name}`);
  return b;
}

function decodeAll(data: Uint8Array): [number, Value][] {
  const d = new StreamDecoder();
  d.feed(data);
  return [...d.values()];
}

function topLevel(idByte: number, form: Uint8Array): Uint8Array {
  return concat(new Uint8Array([form.length + 2, idByte, 0]), form);
}

test("the number examples of the guide encode and decode", () => {
  const cases = [
    ["unsigned", (s: string) => encodeUint(BigInt(s)), 0x06, (s: string) => BigInt(s)],
    ["signed", (s: string) => encodeInt(BigInt(s)), 0x04, (s: string) => BigInt(s)],
    ["float", (s: string) => encodeFloat(Number(s)), 0x08, (s: string) => Number(s)],
  ] as const;
  for (const [kind, encode, idByte, parse] of cases) {
    const examples = guide.examples.get(kind) ?? [];
    assert.ok(examples.length > 3, `no ${kind} examples in the guide`);
    for (const [text, form] of examples) {
      assert.deepEqual(encode(text), form, `${kind} ${text}`);
      assert.deepEqual(decodeAll(topLevel(idByte, form)), [[idByte >> 1, parse(text)]], `${kind} ${text}`);
    }
  }
});

test("integers: leading zero bytes are accepted, more than eight bytes are not", () => {
  assert.deepEqual(decodeAll(topLevel(0x06, hex("FD 00 00 05"))), [[3, 5n]]);
  assert.deepEqual(decodeAll(topLevel(0x06, hex("F8 FF FF FF FF FF FF FF FF"))), [[3, (1n << 64n) - 1n]]);
  for (const first of [0x80, 0xc0, 0xf7]) {
    assert.throws(() => decodeAll(new Uint8Array([3, 0x06, 0x00, first])), ProtocolError, `first byte ${first}`);
  }
});

test("the timestamp example of the guide", () => {
  const t = { unixSeconds: 1736933400n, nanos: 250_000_000, offsetSeconds: 3600 };
  assert.deepEqual(encodeTimestamp(t), block("timestamp-example"));
  const back = decodeTimestamp(block("timestamp-example"));
  assert.deepEqual(back, t);
  assert.equal(timestampToDate(back).toISOString(), "2025-01-15T09:30:00.250Z");
});

test("timestamps round-trip, with UTC, negative and second-precise zone offsets", () => {
  for (const t of [
    { unixSeconds: 0n, nanos: 0, offsetSeconds: null },
    { unixSeconds: 1906545600n, nanos: 999_999_999, offsetSeconds: -12600 },
    { unixSeconds: 1906545600n, nanos: 1, offsetSeconds: 330 }, // version 2
    { unixSeconds: -2480544000n, nanos: 0, offsetSeconds: -4515 },
  ]) {
    const b = encodeTimestamp(t);
    assert.equal(b.length, t.offsetSeconds !== null && t.offsetSeconds % 60 ? 16 : 15);
    assert.deepEqual(decodeTimestamp(b), t);
  }
  for (const bad of ["", "01", "02" + "00".repeat(14), "01" + "00".repeat(15), "03" + "00".repeat(14)]) {
    assert.throws(() => decodeTimestamp(hex(bad)), ProtocolError, bad);
  }
});

test("the values quoted in the guide", () => {
  const e = new StreamEncoder();
  assert.deepEqual(e.message(TEXT, "ann"), hex("06 0C 00 03 61 6E 6E"));
  assert.deepEqual(e.message(BOOL, true), hex("03 02 00 01"));
});

test("the client's bytes of the first session", () => {
  const [s, t] = fakeSession();
  void s.join("ann").catch(() => {});
  assert.deepEqual(t.take(), concat(block("request-descriptor"), block("join-request")));
  void s.sendMessage("ann", "hello").catch(() => {});
  assert.deepEqual(t.take(), block("send-request"));
  void s.getMessages("bob").catch(() => {});
  assert.deepEqual(t.take(), block("get-messages-request"));
  s.close();
});

const serverBytes = (): Uint8Array =>
  concat(
    block("response-descriptor"),
    block("join-response"),
    block("send-response"),
    block("get-messages-response"),
  );

async function firstSession(deliver: (bytes: Uint8Array, t: { deliver(b: Uint8Array): void }) => void) {
  const [s, t] = fakeSession();
  const join = s.join("ann");
  const send = s.sendMessage("ann", "hello");
  const get = s.getMessages("bob");
  deliver(serverBytes(), t);
  assert.deepEqual(await join, [
    { userId: "SYSTEM", content: "User [ann] joined", timestamp: decodeTimestamp(block("timestamp-example")) },
  ]);
  assert.equal(await send, true);
  await assert.rejects(get, (e: unknown) => e instanceof CallError && e.text === "client bob not found");
  assert.deepEqual(s.descriptorsReceived, [64, 67, 65, 66, 68]);
  assert.equal(s.inFlight, 0);
}

test("the server's bytes of the first session, at once and one byte at a time", async () => {
  await firstSession((b, t) => t.deliver(b));
  await firstSession((b, t) => {
    for (let i = 0; i < b.length; i++) t.deliver(b.subarray(i, i + 1));
  });
});

test("the guide's extra-fields example: arrays, maps and complex numbers are written", () => {
  const message = structType("Message", [
    ["UserID", TEXT],
    ["Pair", arrayType(INT, 2)],
    ["Scores", mapType(TEXT, INT)],
    ["Wave", COMPLEX],
    ["Content", TEXT],
  ]);
  const e = new StreamEncoder();
  e.message(REQUEST, {}); // the Request descriptor takes id 64
  const bytes = e.message(message, {
    UserID: "ann",
    Pair: [3n, -3n],
    Scores: [["x", 1n], ["y", -1n]],
    Wave: { re: 1, im: -2.5 },
    Content: "hi",
  });
  assert.deepEqual(bytes, block("extra-fields"));
  // ... and read back, fields by name.
  const [[, v]] = decodeAll(bytes) as [[number, Value]];
  assert.deepEqual({ ...(v as object) }, {
    UserID: "ann",
    Pair: [3n, -3n],
    Scores: [["x", 1n], ["y", -1n]],
    Wave: { re: 1, im: -2.5 },
    Content: "hi",
  });
});

// A "server" stream written by this encoder with records of its own field order, names and extra
// fields: the session must still find Seq, Error, UserID and Content by name.
test("records are read by field name, unknown fields and types skipped", async () => {
  const odd = new StreamEncoder();
  const response = structType("Reply", [
    ["Extra", mapType(TEXT, sliceType(structType("", [["Deep", COMPLEX]])))],
    ["Seq", UINT],
    ["Note", TEXT],
    ["ServiceMethod", TEXT],
  ]);
  const message = structType("Msg", [
    ["Content", TEXT],
    ["Wave", COMPLEX],
    ["UserID", TEXT],
    ["Flags", arrayType(BOOL, 3)],
  ]);
  const [s, t] = fakeSession();
  const history = s.getHistory();
  t.deliver(
    concat(
      odd.message(response, { Extra: [["k", [{ Deep: { re: 1, im: 2 } }]]], Seq: 1n, Note: "n", ServiceMethod: "x" }),
      odd.message(sliceType(message), [{ Content: "hi", Wave: { re: 0, im: 1 }, UserID: "bob", Flags: [true, false, true] }]),
    ),
  );
  assert.deepEqual(await history, [{ userId: "bob", content: "hi", timestamp: null }]);
});

test("bytes after a value inside its message are ignored", async () => {
  const [s, t] = fakeSession();
  const leave = s.leave("ann");
  const header = new StreamEncoder().message(REQUEST, { ServiceMethod: "ChatServer.Leave", Seq: 1n });
  t.deliver(concat(header, hex("05 02 00 02 EE FF"))); // and a boolean of 2 is true
  assert.equal(await leave, true);
});

// Each stream ends the connection with a ProtocolError; the call in flight fails with it.
const malformed: [string, string][] = [
  ["a message length of more than eight bytes", "80"],
  ["a message length over the limit", "F8 00 00 00 02 00 00 00 00"],
  ["an empty message", "00"],
  ["an integer cut by the end of its message", "02 0C FE"],
  ["a descriptor followed by a byte", "0B FF 81 03 01 02 FF 82 00 00 00 EE"],
  ["a second descriptor for one id", "0A FF 81 03 01 02 FF 82 00 00 00 0A FF 81 03 01 02 FF 82 00 00 00"],
  ["a descriptor for a fixed id", "08 13 03 01 02 14 00 00 00"],
  ["a descriptor naming another id", "0A FF 81 03 01 02 FF 84 00 00 00"],
  ["a value of a type never described", "03 FF 80 00"],
  ["a text running past its message", "04 0C 00 05 61"],
  ["a list counting more elements than bytes", "0C FF 81 02 01 02 FF 82 00 01 04 00 00 06 FF 82 00 05 02 04"],
  ["a value not starting with 00", "04 0C 01 01 61"],
];

test("malformed streams end the connection and fail the call in flight", async () => {
  for (const [what, bytes] of malformed) {
    const [s, t] = fakeSession();
    const call = s.getHistory();
    t.deliver(hex(bytes));
    await assert.rejects(call, ProtocolError, what);
    assert.ok(t.closedByClient, what);
    await assert.rejects(s.getHistory(), ProtocolError, `${what}: a later call`);
  }
});

test("values nested deeper than the limit are refused, not a stack overflow", () => {
  // Id 64: a list of lists of itself; a value 10,000 levels deep fits in one message.
  const desc = hex("7F 02 01 02 FF 80 00 01 FF 80 00 00");
  const depth = 10_000;
  const value = concat(hex("FF 80 00"), new Uint8Array(depth).fill(1), new Uint8Array([0]));
  const stream = concat(new Uint8Array([desc.length]), desc, encodeUint(value.length), value);
  assert.throws(() => decodeAll(stream), /nested more than/);
});

test("a long message is not reserved before its bytes arrive", () => {
  const d = new StreamDecoder();
  d.feed(hex("F8 00 00 00 01 FF FF FF FF 06 0C 00"));
  assert.equal(d.next(), undefined);
  assert.equal(d.pending, 12);
});

test("a lost connection fails every call in flight once, and every later call", async () => {
  const [s, t] = fakeSession();
  const calls = [s.join("a"), s.getMessages("a"), s.leave("a")];
  let failures = 0;
  for (const c of calls) c.catch(() => failures++);
  t.drop("connection closed by the server");
  for (const c of calls) await assert.rejects(c, ConnectionLost);
  await assert.rejects(s.sendMessage("a", "x"), /connection closed by the server/);
  assert.equal(failures, 3);
  assert.equal((await s.whenLost()).message, "connection closed by the server");
});

test("the message record's descriptor is the guide's", () => {
  const e = new StreamEncoder();
  e.message(REQUEST, {});
  const bytes = e.message(MESSAGE, { UserID: "ann", Content: "hello" });
  assert.deepEqual(bytes, block("send-request").subarray(30));
});

test("an argument that cannot be written fails its call, and its descriptors go out with the next", async () => {
  const [s, t] = fakeSession();
  const scored = structType("Scored", [["Score", INT]]);
  await assert.rejects(s.call("ChatServer.SendMessage", scored, { Score: 1.5 }), RangeError);
  assert.equal(t.take().length, 0);
  void s.call("ChatServer.SendMessage", scored, { Score: 2 }).catch(() => {});
  const sent = t.take();
  // The Request descriptor (64), the header, the descriptor of Scored (65), its value.
  const d = new StreamDecoder();
  d.feed(sent);
  const values = [...d.values()].map(([id]) => id);
  assert.deepEqual(values, [64, 65]);
  assert.deepEqual(d.descriptorsReceived, [64, 65]);
  s.close();
});

test("a list of messages read straight into a compact History equals the one read as values", () => {
  // Fields in another order, one the client does not know, a text left out, zone offsets.
  const odd = structType("Message", [
    ["Timestamp", TIME],
    ["Extra", sliceType(INT)],
    ["UserID", TEXT],
    ["Content", TEXT],
  ]);
  const t = (s: number, nanos: number, off: number | null) => ({ unixSeconds: BigInt(s), nanos, offsetSeconds: off });
  const list = [
    { UserID: "ann", Content: "héllo 🙂\nline", Timestamp: t(1_800_000_000, 123_456_789, null), Extra: [1n, -2n] },
    { UserID: "ann", Content: "", Timestamp: t(-5, 0, 3600) },
    { UserID: "SYSTEM", Content: "User [bob] joined", Timestamp: t(0, 999_999_999, -3601) },
    { UserID: "bøb", Timestamp: t(2_000_000_000, 1, 0) },
  ];
  for (const type of [MESSAGE, odd]) {
    const bytes = new StreamEncoder().message(sliceType(type), list);
    const d1 = new StreamDecoder();
    d1.feed(bytes);
    const values = d1.next()?.[1] as Rec[];
    const d2 = new StreamDecoder();
    d2.feed(bytes);
    const h = d2.next(History.read)?.[1];
    assert.ok(h instanceof History);
    assert.equal(h.length, list.length);
    for (let i = 0; i < list.length; i++) {
      const v = values[i] as Rec;
      assert.deepEqual(h.get(i), { userId: v["UserID"] ?? "", content: v["Content"] ?? "", timestamp: v["Timestamp"] });
    }
    assert.deepEqual(h.search("User ["), [2]);
    assert.deepEqual(h.search("o"), [0, 2]);
  }
});
