// A room's history held compactly: the texts as UTF-8 bytes in one growing buffer with an index
// of where each starts, the authors interned, times as numbers. A message is decoded only when
// asked for (what is shown, searched or announced), so a million messages of 60 bytes take about
// 80 MB instead of a million objects.

import type { Message } from "./session.js";
import type { Timestamp } from "./wire.js";

const OWN = 1; // this follower sent it
const LOCAL_TIME = 2; // its time is this machine's clock, not the room's

const utf8 = new TextEncoder();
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
    if (n >= this.author.length) {
      this.author = grow(this.author, n);
      this.start = grow(this.start, n + 1);
      this.seconds = grow(this.seconds, n);
      this.nanos = grow(this.nanos, n);
      this.offset = grow(this.offset, n);
      this.flags = grow(this.flags, n);
    }
    let id = this.nameIds.get(m.userId);
    if (id === undefined) {
      id = this.names.length;
      this.names.push(m.userId);
      this.nameIds.set(m.userId, id);
    }
    this.author[i] = id;
    const at = this.start[i] ?? 0;
    // At most three bytes per UTF-16 unit.
    this.bytes = grow(this.bytes, at + m.content.length * 3);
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
