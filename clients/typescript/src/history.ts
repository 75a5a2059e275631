// A room's history held compactly: the texts as UTF-8 bytes in one growing buffer with an index
// of where each starts, the authors interned, times as numbers. A message is decoded only when
// asked for (what is shown, searched or announced), so a million messages of 60 bytes take about
// 80 MB instead of a million objects.

import { ProtocolError } from "./errors.js";
import type { Message } from "./session.js";
import { type Cursor, type StreamDecoder, type Timestamp, type Value } from "./wire.js";

const OWN = 1; // this follower sent it
const LOCAL_TIME = 2; // its time is this machine's clock, not the room's

const utf8 = new TextEncoder();
const TEXT_ID = 6;
const EPOCH_OFFSET = 62_135_596_800; // seconds from 0001-01-01 to 1970-01-01, UTC

/** An unsigned integer that fits a number (lengths, counts, deltas). */
function num(c: Cursor): number {
  const b = c.b;
  const first = b[c.pos];
  if (first === undefined) throw new ProtocolError("message ends inside an integer");
  c.pos++;
  if (first < 0x80) return first;
  const n = 256 - first;
  if (n > 6) throw new ProtocolError(`a count of ${n} bytes is too large here`);
  if (n > c.left) throw new ProtocolError("message ends inside an integer");
  let v = 0;
  for (let i = 0; i < n; i++) v = v * 256 + (b[c.pos + i] ?? 0);
  c.pos += n;
  return v;
}
const text = new TextDecoder("utf-8");

function grow<T extends Uint8Array | Uint32Array | Float64Array>(a: T, need: number): T {
  if (need <= a.length) return a;
  let size = Math.max(1024, a.length * 2);
  while (size < need) size *= 2;
  const next = new (a.constructor as new (n: number) => T)(size);
  next.set(a);
  return next;
}

export class History {
  private names: string[] = [];
  private nameIds = new Map<string, number>();
  private author = new Uint32Array(0);
  private start = new Float64Array(1); // start[i] = where message i's text begins; start[length] = its end
  private bytes = new Uint8Array(0);
  private seconds = new Float64Array(0); // NaN: no time
  private nanos = new Uint32Array(0);
  private offset = new Float64Array(0); // zone offset in seconds; NaN: UTC
  private flags = new Uint8Array(0);
  private count = 0;

  get length(): number {
    return this.count;
  }

  /** Bytes held for the texts. */
  get textBytes(): number {
    return this.start[this.count] ?? 0;
  }

  /** Appends a message; `own` when this follower sent it, `localTime` when its time is this
   *  machine's clock. Returns its index. */
  push(m: Message, own = false, localTime = false): number {
    const i = this.count;
    const n = i + 1;
    const at = this.start[i] ?? 0;
    // At most three bytes per UTF-16 unit.
    this.room(n, at + m.content.length * 3);
    this.author[i] = this.nameId(m.userId);
    const { written } = utf8.encodeInto(m.content, this.bytes.subarray(at));
    this.start[n] = at + written;
    const t = m.timestamp;
    this.seconds[i] = t ? Number(t.unixSeconds) : NaN;
    this.nanos[i] = t ? t.nanos : 0;
    this.offset[i] = t && t.offsetSeconds !== null ? t.offsetSeconds : NaN;
    this.flags[i] = (own ? OWN : 0) | (localTime ? LOCAL_TIME : 0);
    this.count = n;
    return i;
  }

  private room(n: number, bytes: number): void {
    if (n >= this.author.length) {
      this.author = grow(this.author, n);
      this.start = grow(this.start, n + 1);
      this.seconds = grow(this.seconds, n);
      this.nanos = grow(this.nanos, n);
      this.offset = grow(this.offset, n);
      this.flags = grow(this.flags, n);
    }
    this.bytes = grow(this.bytes, bytes);
  }

  private nameId(userId: string): number {
    let id = this.nameIds.get(userId);
    if (id === undefined) {
      id = this.names.length;
      this.names.push(userId);
      this.nameIds.set(userId, id);
    }
    return id;
  }

  /** A list of messages as the server sends it, read from the stream straight into a History:
   *  the texts' bytes are copied as they are, no object is made per message. A custom reader
   *  for StreamDecoder.next. */
  static read(tid: number, c: Cursor, decoder: StreamDecoder): Value & History {
    const list = decoder.types.get(tid);
    const elem = list ? decoder.types.get(list.elem) : undefined;
    if (list?.kind !== "slice" || elem?.kind !== "struct") throw new ProtocolError("expected a list of records");
    if (num(c) !== 0) throw new ProtocolError(`value of type ${tid} does not start with 00`);
    // What each field is: 1 author, 2 text, 3 time, 0 another (read and dropped).
    const role = elem.fields.map(([fname, ftid]) => {
      const ft = decoder.types.get(ftid);
      if (fname === "UserID" && ftid === TEXT_ID) return 1;
      if (fname === "Content" && ftid === TEXT_ID) return 2;
      if (fname === "Timestamp" && ft?.kind === "self_encoded" && ft.name === "Time") return 3;
      if (fname === "UserID" || fname === "Content" || fname === "Timestamp") {
        throw new ProtocolError(`a message's ${fname} of an unexpected type`);
      }
      return 0;
    });
    const count = num(c);
    // Every element takes at least one byte.
    if (count > c.left) throw new ProtocolError(`a list of ${count} elements in ${c.left} bytes`);
    const h = new History();
    h.room(count + 1, Math.max(1024, c.left));
    const b = c.b;
    let lastUser = new Uint8Array(0);
    let lastName = 0;
    let at = 0; // bytes of text held
    for (let i = 0; i < count; i++) {
      let user = -1;
      let seconds = NaN;
      let nanos = 0;
      let offset = NaN;
      let textStart = at;
      let textEnd = at;
      let field = -1;
      for (;;) {
        const delta = num(c);
        if (delta === 0) break;
        field += delta;
        const r = role[field];
        if (r === undefined) throw new ProtocolError(`record "${elem.name}" has no field ${field}`);
        if (r === 0) {
          decoder.readValue(elem.fields[field]?.[1] ?? 0, c, 2);
          continue;
        }
        const n = num(c);
        if (n > c.left) throw new ProtocolError(`a length of ${n} runs past the end of its message`);
        const from = c.pos;
        c.pos += n;
        if (r === 1) {
          // Authors repeat: the last one's bytes are compared before anything is decoded.
          let same = n === lastUser.length;
          for (let k = 0; same && k < n; k++) same = b[from + k] === lastUser[k];
          if (!same) {
            lastUser = b.slice(from, from + n);
            lastName = h.nameId(text.decode(lastUser));
          }
          user = lastName;
        } else if (r === 2) {
          h.bytes = grow(h.bytes, at + n);
          h.bytes.set(b.subarray(from, from + n), at);
          textStart = at;
          textEnd = at + n;
          at += n;
        } else {
          const v = b[from];
          if (!((v === 1 && n === 15) || (v === 2 && n === 16))) throw new ProtocolError(`bad timestamp of ${n} bytes`);
          const dv = new DataView(b.buffer, b.byteOffset + from, n);
          seconds = dv.getInt32(1, false) * 4294967296 + dv.getUint32(5, false) - EPOCH_OFFSET;
          nanos = dv.getUint32(9, false);
          if (nanos >= 1e9) throw new ProtocolError(`bad timestamp nanoseconds: ${nanos}`);
          const zone = dv.getInt16(13, false);
          const extra = v === 2 ? dv.getInt8(15) : 0;
          offset = zone === -1 && extra === 0 ? NaN : zone * 60 + extra;
        }
      }
      // A text left out is empty; so is an author.
      if (user < 0) user = h.nameId("");
      if (textEnd === textStart) textStart = textEnd = at;
      h.author[i] = user;
      h.start[i] = textStart;
      h.start[i + 1] = textEnd;
      h.seconds[i] = seconds;
      h.nanos[i] = nanos;
      h.offset[i] = offset;
      h.flags[i] = 0;
    }
    h.count = count;
    return h as Value & History;
  }

  /** Keeps the first `n` messages. */
  truncate(n: number): void {
    if (n < this.count) this.count = Math.max(0, n);
  }

  clear(): void {
    this.count = 0;
  }

  userId(i: number): string {
    return this.names[this.author[i] ?? 0] ?? "";
  }

  content(i: number): string {
    return text.decode(this.bytes.subarray(this.start[i] ?? 0, this.start[i + 1] ?? 0));
  }

  /** The message's time in milliseconds since 1970, or NaN when it has none. */
  millis(i: number): number {
    return (this.seconds[i] ?? NaN) * 1000 + Math.floor((this.nanos[i] ?? 0) / 1e6);
  }

  timestamp(i: number): Timestamp | null {
    const s = this.seconds[i] ?? NaN;
    if (Number.isNaN(s)) return null;
    const off = this.offset[i] ?? NaN;
    return { unixSeconds: BigInt(s), nanos: this.nanos[i] ?? 0, offsetSeconds: Number.isNaN(off) ? null : off };
  }

  own(i: number): boolean {
    return ((this.flags[i] ?? 0) & OWN) !== 0;
  }

  localTime(i: number): boolean {
    return ((this.flags[i] ?? 0) & LOCAL_TIME) !== 0;
  }

  get(i: number): Message {
    if (i < 0 || i >= this.count) throw new RangeError(`no message ${i} in a history of ${this.count}`);
    return { userId: this.userId(i), content: this.content(i), timestamp: this.timestamp(i) };
  }

  /** True when message i is `m`: same author and text, and the same time unless either time is
   *  only this machine's clock. */
  same(i: number, m: Message, ignoreTime = false): boolean {
    if (this.userId(i) !== m.userId) return false;
    if (!ignoreTime && !this.localTime(i)) {
      const t = m.timestamp;
      const s = this.seconds[i] ?? NaN;
      if (t === null) {
        if (!Number.isNaN(s)) return false;
      } else if (Number(t.unixSeconds) !== s || t.nanos !== this.nanos[i]) {
        return false;
      }
    }
    return this.content(i) === m.content;
  }

  /** Calls `f` with the index of every message by `userId` from `from` on, in order. */
  eachBy(userId: string, f: (i: number) => void, from = 0): void {
    const id = this.nameIds.get(userId);
    if (id === undefined) return;
    const a = this.author;
    for (let i = from; i < this.count; i++) if (a[i] === id) f(i);
  }

  /** Indices of the messages whose text contains `needle` (as typed, case and all), from
   *  `from` up to `to`; searched in the bytes, without decoding them. */
  search(needle: string, from = 0, to = this.count): number[] {
    const pat = utf8.encode(needle);
    const out: number[] = [];
    if (pat.length === 0) return out;
    const b = this.bytes;
    const first = pat[0] ?? 0;
    const end = this.start[to] ?? 0;
    let i = from;
    let at = this.start[from] ?? 0;
    while (at <= end - pat.length) {
      const hit = b.indexOf(first, at);
      if (hit < 0 || hit > end - pat.length) break;
      let k = 1;
      while (k < pat.length && b[hit + k] === pat[k]) k++;
      if (k === pat.length) {
        // The message holding the hit: step forward (hits are found in order).
        while ((this.start[i + 1] ?? 0) <= hit) i++;
        if ((this.start[i + 1] ?? 0) >= hit + pat.length) {
          out.push(i);
          at = this.start[i + 1] ?? 0;
          i++;
          continue;
        }
      }
      at = hit + 1;
    }
    return out;
  }
}
