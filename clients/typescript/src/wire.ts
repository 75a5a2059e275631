// The stream encoding: integers, types, descriptors and values, without any I/O.
//
// A StreamEncoder and a StreamDecoder each belong to one direction of one connection: the encoder
// describes each of its types once, the first time a value of it is written, and the decoder keeps
// the descriptors it has been sent, by id, for as long as the connection lives.

import { ProtocolError } from "./errors.js";

// Largest payload a message may announce.
export const MAX_PAYLOAD = 2 ** 33 - 1;
// Ids from here up are chosen by the sender and described on the stream.
export const FIRST_SENDER_ID = 64;
// Records, lists and maps nested deeper than this are refused: a type may name itself, and the
// reader must not run out of stack on a hostile stream.
export const MAX_DEPTH = 100;

const UINT64_MAX = (1n << 64n) - 1n;
const INT64_MIN = -(1n << 63n);
const INT64_MAX = (1n << 63n) - 1n;

// --- Integers ------------------------------------------------------------------------------------

/** Appends bytes to a growing buffer. */
export class ByteWriter {
  private buf = new Uint8Array(64);
  private len = 0;

  get length(): number {
    return this.len;
  }

  private room(n: number): void {
    if (this.len + n <= this.buf.length) return;
    let size = this.buf.length * 2;
    while (size < this.len + n) size *= 2;
    const next = new Uint8Array(size);
    next.set(this.buf.subarray(0, this.len));
    this.buf = next;
  }

  byte(b: number): void {
    this.room(1);
    this.buf[this.len++] = b;
  }

  bytes(b: Uint8Array): void {
    this.room(b.length);
    this.buf.set(b, this.len);
    this.len += b.length;
  }

  uint(v: bigint | number): void {
    const n = BigInt(v);
    if (n < 0n || n > UINT64_MAX) throw new RangeError(`unsigned integer out of range: ${n}`);
    if (n < 0x80n) {
      this.byte(Number(n));
      return;
    }
    const body: number[] = [];
    for (let x = n; x > 0n; x >>= 8n) body.unshift(Number(x & 0xffn));
    this.byte(256 - body.length);
    for (const b of body) this.byte(b);
  }

  int(v: bigint | number): void {
    const n = BigInt(v);
    if (n < INT64_MIN || n > INT64_MAX) throw new RangeError(`signed integer out of range: ${n}`);
    this.uint(n >= 0n ? n << 1n : ((-n - 1n) << 1n) | 1n);
  }

  float(v: number): void {
    // The bit pattern with its bytes reversed, so that small round numbers are short.
    const dv = new DataView(new ArrayBuffer(8));
    dv.setFloat64(0, v, true);
    this.uint(dv.getBigUint64(0, false));
  }

  counted(b: Uint8Array): void {
    this.uint(b.length);
    this.bytes(b);
  }

  text(s: string): void {
    this.counted(encodeText(s));
  }

  done(): Uint8Array {
    return this.buf.slice(0, this.len);
  }
}

const utf8Encoder = new TextEncoder();
const utf8Decoder = new TextDecoder("utf-8");

// Texts travel as bytes and the server never checks them. They are written as UTF-8; bytes that
// are not UTF-8 read back as U+FFFD.
export function encodeText(s: string): Uint8Array {
  return utf8Encoder.encode(s);
}

export function decodeText(b: Uint8Array): string {
  return utf8Decoder.decode(b);
}

export function encodeUint(v: bigint | number): Uint8Array {
  const w = new ByteWriter();
  w.uint(v);
  return w.done();
}

export function encodeInt(v: bigint | number): Uint8Array {
  const w = new ByteWriter();
  w.int(v);
  return w.done();
}

export function encodeFloat(v: number): Uint8Array {
  const w = new ByteWriter();
  w.float(v);
  return w.done();
}

/** Reads one received message; never past its end. */
export class Cursor {
  pos: number;
  constructor(
    readonly b: Uint8Array,
    pos = 0,
  ) {
    this.pos = pos;
  }

  get left(): number {
    return this.b.length - this.pos;
  }

  uint(): bigint {
    const first = this.b[this.pos];
    if (first === undefined) throw new ProtocolError("message ends inside an integer");
    this.pos++;
    if (first < 0x80) return BigInt(first);
    const n = 256 - first;
    if (n > 8) throw new ProtocolError(`integer announces ${n} bytes`);
    if (n > this.left) throw new ProtocolError("message ends inside an integer");
    let v = 0n;
    for (let i = 0; i < n; i++) v = (v << 8n) | BigInt(this.b[this.pos + i] ?? 0);
    this.pos += n;
    return v;
  }

  int(): bigint {
    const u = this.uint();
    return u & 1n ? -(u >> 1n) - 1n : u >> 1n;
  }

  /** An unsigned integer that must fit a JavaScript number below `limit`. */
  small(limit: number, what: string): number {
    const v = this.uint();
    if (v > BigInt(limit)) throw new ProtocolError(`${what} of ${v} is too large`);
    return Number(v);
  }

  /** A signed 32-bit number such as a type id. */
  int32(what: string): number {
    const v = this.int();
    if (v < -(1n << 31n) || v >= 1n << 31n) throw new ProtocolError(`${what} ${v} out of range`);
    return Number(v);
  }

  float(): number {
    const dv = new DataView(new ArrayBuffer(8));
    dv.setBigUint64(0, this.uint(), false);
    return dv.getFloat64(0, true);
  }

  counted(): Uint8Array {
    const n = this.uint();
    if (n > BigInt(this.left)) throw new ProtocolError(`a length of ${n} runs past the end of its message`);
    const v = this.b.subarray(this.pos, this.pos + Number(n));
    this.pos += Number(n);
    return v;
  }
}

// --- Timestamps ----------------------------------------------------------------------------------

const EPOCH_OFFSET = 62_135_596_800n; // seconds from 0001-01-01 to 1970-01-01, UTC

/** An instant as the server writes it, with the zone offset it was written in. */
export interface Timestamp {
  /** Seconds since 1970-01-01 00:00:00 UTC. */
  readonly unixSeconds: bigint;
  /** Nanoseconds within the second, 0 to 999,999,999. */
  readonly nanos: number;
  /** Zone offset east of UTC in seconds, or null for UTC itself. */
  readonly offsetSeconds: number | null;
}

export function timestampToDate(t: Timestamp): Date {
  return new Date(Number(t.unixSeconds) * 1000 + Math.floor(t.nanos / 1e6));
}

export function timestampFromDate(d: Date): Timestamp {
  const ms = d.getTime();
  const s = Math.floor(ms / 1000);
  return { unixSeconds: BigInt(s), nanos: (ms - s * 1000) * 1e6, offsetSeconds: null };
}

/** The 15- or 16-byte binary form. */
export function encodeTimestamp(t: Timestamp): Uint8Array {
  const off = t.offsetSeconds ?? 0;
  const minutes = Math.trunc(off / 60); // toward zero: the remaining seconds carry the sign
  const extra = off - minutes * 60;
  if (t.offsetSeconds !== null && (minutes === -1 || minutes < -32768 || minutes > 32767)) {
    throw new RangeError(`zone offset of ${off} seconds cannot be written`);
  }
  const out = new Uint8Array(extra ? 16 : 15);
  const dv = new DataView(out.buffer);
  dv.setUint8(0, extra ? 2 : 1);
  dv.setBigInt64(1, t.unixSeconds + EPOCH_OFFSET, false);
  dv.setUint32(9, t.nanos, false);
  dv.setInt16(13, t.offsetSeconds === null ? -1 : minutes, false);
  if (extra) dv.setInt8(15, extra);
  return out;
}

export function decodeTimestamp(b: Uint8Array): Timestamp {
  const version = b[0];
  if (!((version === 1 && b.length === 15) || (version === 2 && b.length === 16))) {
    throw new ProtocolError(`bad timestamp of ${b.length} bytes, version ${version ?? "none"}`);
  }
  const dv = new DataView(b.buffer, b.byteOffset, b.byteLength);
  const nanos = dv.getUint32(9, false);
  if (nanos >= 1e9) throw new ProtocolError(`bad timestamp nanoseconds: ${nanos}`);
  const zone = dv.getInt16(13, false);
  const extra = version === 2 ? dv.getInt8(15) : 0;
  return {
    unixSeconds: dv.getBigInt64(1, false) - EPOCH_OFFSET,
    nanos,
    offsetSeconds: zone === -1 && extra === 0 ? null : zone * 60 + extra,
  };
}

// --- Types ---------------------------------------------------------------------------------------

export type FixedKind = "bool" | "int" | "uint" | "float" | "bytes" | "text" | "complex";

/** A type as a client writes it. Fixed types carry their id; the others are given an id by each
 *  encoder that writes them, and described once on its stream. */
export type Type =
  | { readonly kind: FixedKind; readonly id: number }
  | { readonly kind: "struct"; readonly name: string; readonly fields: readonly (readonly [string, Type])[] }
  | { readonly kind: "slice"; readonly name: string; readonly elem: Type }
  | { readonly kind: "array"; readonly name: string; readonly elem: Type; readonly length: number }
  | { readonly kind: "map"; readonly name: string; readonly key: Type; readonly elem: Type }
  | { readonly kind: "time" };

export const BOOL: Type = { kind: "bool", id: 1 };
export const INT: Type = { kind: "int", id: 2 };
export const UINT: Type = { kind: "uint", id: 3 };
export const FLOAT: Type = { kind: "float", id: 4 };
export const BYTES: Type = { kind: "bytes", id: 5 };
export const TEXT: Type = { kind: "text", id: 6 };
export const COMPLEX: Type = { kind: "complex", id: 7 };
/** The timestamp type, described as the self-encoded type "Time". */
export const TIME: Type = { kind: "time" };

export function structType(name: string, fields: readonly (readonly [string, Type])[]): Type {
  return { kind: "struct", name, fields };
}
export function sliceType(elem: Type, name = ""): Type {
  return { kind: "slice", name, elem };
}
export function arrayType(elem: Type, length: number, name = ""): Type {
  return { kind: "array", name, elem, length };
}
export function mapType(key: Type, elem: Type, name = ""): Type {
  return { kind: "map", name, key, elem };
}

export interface Complex {
  readonly re: number;
  readonly im: number;
}

/** A value as read: records are objects keyed by field name (fields left out are absent), lists
 *  and arrays are arrays, maps are arrays of [key, value], integers are bigints, floats numbers,
 *  texts strings, byte strings and unknown self-encoded forms Uint8Arrays. */
export type Value =
  | boolean
  | bigint
  | number
  | string
  | Uint8Array
  | Complex
  | Timestamp
  | Value[]
  | [Value, Value][]
  | Rec;
export interface Rec {
  [field: string]: Value;
}

// --- Writing -------------------------------------------------------------------------------------

// Descriptor field numbers, in the order of the TypeDescriptor record.
const enum Def {
  Array = 0,
  Slice = 1,
  Struct = 2,
  Map = 3,
  SelfEncoded = 4,
  BinaryForm = 5,
  TextForm = 6,
}

function fixedId(t: Type): number | undefined {
  return "id" in t ? t.id : undefined;
}

function children(t: Type): Type[] {
  switch (t.kind) {
    case "struct":
      return t.fields.map(([, ft]) => ft);
    case "slice":
    case "array":
      return [t.elem];
    case "map":
      return [t.key, t.elem];
    default:
      return [];
  }
}

/** The sending side of one connection. */
export class StreamEncoder {
  private readonly ids = new Map<Type, number>();
  private readonly described = new Set<Type>();
  private nextId = FIRST_SENDER_ID;

  private idOf(t: Type): number {
    const f = fixedId(t);
    if (f !== undefined) return f;
    let id = this.ids.get(t);
    if (id === undefined) {
      id = this.nextId++;
      this.ids.set(t, id);
    }
    return id;
  }

  /** The messages for one value: the descriptors it still needs, then the value message. */
  message(t: Type, v: unknown): Uint8Array {
    return this.messages([t, v]);
  }

  /** The messages for several values, each with the descriptors it still needs. All or nothing:
   *  when one value cannot be written, no descriptor counts as sent. */
  messages(...values: (readonly [Type, unknown])[]): Uint8Array {
    const out = new ByteWriter();
    const described: Type[] = [];
    try {
      for (const [t, v] of values) {
        this.describe(t, out, described);
        const w = new ByteWriter();
        w.int(this.idOf(t));
        if (t.kind === "struct") {
          this.writeRecord(t, v, w);
        } else {
          w.byte(0); // the delta of the single implied field
          this.writeValue(t, v, w);
        }
        frame(w.done(), out);
      }
    } catch (e) {
      // Nothing goes out, so the descriptors written here must go out with the next value.
      for (const d of described) this.described.delete(d);
      throw e;
    }
    return out.done();
  }

  // Outermost first, then depth-first in field order; the ids a descriptor names are given before
  // it is written, so a descriptor may name a type described after it.
  private describe(t: Type, out: ByteWriter, described: Type[]): void {
    if (fixedId(t) !== undefined || this.described.has(t)) return;
    const id = this.idOf(t);
    const kids = children(t);
    for (const k of kids) this.idOf(k);
    const w = new ByteWriter();
    w.int(-id);
    // A header and a field are alike: a Name (left out when empty), then an Id, then the end.
    const nameAndId = (name: string, typeId: number): void => {
      if (name) {
        w.uint(1);
        w.text(name);
        w.uint(1);
      } else {
        w.uint(2);
      }
      w.int(typeId);
      w.byte(0);
    };
    const header = (name: string): void => {
      w.uint(1); // Header, field 0 of every definition
      nameAndId(name, id);
    };
    switch (t.kind) {
      case "struct":
        w.uint(Def.Struct + 1);
        header(t.name);
        if (t.fields.length) {
          w.uint(1);
          w.uint(t.fields.length);
          for (const [name, ft] of t.fields) nameAndId(name, this.idOf(ft));
        }
        break;
      case "slice":
        w.uint(Def.Slice + 1);
        header(t.name);
        w.uint(1);
        w.int(this.idOf(t.elem));
        break;
      case "array":
        w.uint(Def.Array + 1);
        header(t.name);
        w.uint(1);
        w.int(this.idOf(t.elem));
        if (t.length) {
          w.uint(1);
          w.int(t.length);
        }
        break;
      case "map":
        w.uint(Def.Map + 1);
        header(t.name);
        w.uint(1);
        w.int(this.idOf(t.key));
        w.uint(1);
        w.int(this.idOf(t.elem));
        break;
      case "time":
        w.uint(Def.SelfEncoded + 1);
        header("Time");
        break;
      default:
        throw new Error(`cannot describe ${t.kind}`);
    }
    w.byte(0); // end of the definition
    w.byte(0); // end of the TypeDescriptor
    frame(w.done(), out);
    this.described.add(t);
    described.push(t);
    for (const k of kids) this.describe(k, out, described);
  }

  private writeRecord(t: Type & { kind: "struct" }, v: unknown, w: ByteWriter): void {
    const rec = (v ?? {}) as Record<string, unknown>;
    let last = -1;
    t.fields.forEach(([name, ft], i) => {
      const fv = rec[name];
      // Zero values are left out; a record field is always written.
      if (ft.kind !== "struct" && isZero(ft, fv)) return;
      w.uint(i - last);
      last = i;
      this.writeValue(ft, fv, w);
    });
    w.byte(0);
  }

  private writeValue(t: Type, v: unknown, w: ByteWriter): void {
    switch (t.kind) {
      case "bool":
        w.uint(v ? 1 : 0);
        return;
      case "int":
        w.int(asInteger(v));
        return;
      case "uint":
        w.uint(asInteger(v));
        return;
      case "float":
        w.float(Number(v ?? 0));
        return;
      case "complex": {
        const c = (v ?? { re: 0, im: 0 }) as Complex;
        w.float(c.re);
        w.float(c.im);
        return;
      }
      case "bytes":
        w.counted(v instanceof Uint8Array ? v : new Uint8Array());
        return;
      case "text":
        w.text(typeof v === "string" ? v : "");
        return;
      case "time":
        w.counted(encodeTimestamp(v instanceof Date ? timestampFromDate(v) : (v as Timestamp)));
        return;
      case "struct":
        this.writeRecord(t, v, w);
        return;
      case "slice":
      case "array": {
        const items = (v ?? []) as unknown[];
        if (t.kind === "array" && items.length !== t.length) {
          throw new RangeError(`array of ${items.length} elements for a length of ${t.length}`);
        }
        w.uint(items.length);
        for (const e of items) this.writeValue(t.elem, e, w);
        return;
      }
      case "map": {
        const entries = v instanceof Map ? [...v.entries()] : ((v ?? []) as [unknown, unknown][]);
        w.uint(entries.length);
        for (const [k, e] of entries) {
          this.writeValue(t.key, k, w);
          this.writeValue(t.elem, e, w);
        }
        return;
      }
    }
  }
}

function asInteger(v: unknown): bigint {
  if (typeof v === "bigint") return v;
  if (typeof v === "number" && Number.isInteger(v)) return BigInt(v);
  if (v === undefined || v === null) return 0n;
  throw new RangeError(`not an integer: ${String(v)}`);
}

function isZero(t: Type, v: unknown): boolean {
  if (v === undefined || v === null) return true;
  switch (t.kind) {
    case "bool":
      return v === false;
    case "int":
    case "uint":
    case "float":
      return v === 0 || v === 0n;
    case "complex": {
      const c = v as Complex;
      return c.re === 0 && c.im === 0;
    }
    case "bytes":
    case "text":
    case "slice":
    case "array":
      return (v as { length: number }).length === 0;
    case "map":
      return v instanceof Map ? v.size === 0 : (v as unknown[]).length === 0;
    default:
      return false;
  }
}

function frame(payload: Uint8Array, out: ByteWriter): void {
  out.uint(payload.length);
  out.bytes(payload);
}

// --- Reading -------------------------------------------------------------------------------------

export type DescriptorKind = "struct" | "slice" | "array" | "map" | "self_encoded" | "binary_form" | "text_form";

/** A type as the peer described it. */
export interface Descriptor {
  readonly kind: DescriptorKind;
  readonly name: string;
  readonly id: number;
  readonly fields: readonly (readonly [string, number])[]; // records: name and type id
  readonly elem: number;
  readonly key: number;
  readonly length: number;
}

const DEF_KINDS: readonly DescriptorKind[] = [
  "array",
  "slice",
  "struct",
  "map",
  "self_encoded",
  "binary_form",
  "text_form",
];

// The fixed types below 64 that carry values; the descriptor records (16 to 24) are read by the
// descriptor reader only, and the open value (8) is never sent by the server.
const FIXED: ReadonlyMap<number, FixedKind> = new Map([
  [1, "bool"],
  [2, "int"],
  [3, "uint"],
  [4, "float"],
  [5, "bytes"],
  [6, "text"],
  [7, "complex"],
] as const);

export interface DecoderOptions {
  /** Largest payload accepted; the guide's limit by default. */
  readonly maxPayload?: number;
}

/** Reads one value message's value in a way of its own (into a compact store, say); it gets the
 *  type id and a cursor just after it. */
export type CustomReader = (tid: number, c: Cursor, decoder: StreamDecoder) => Value;

/** The receiving side of one connection. Feed it bytes as they come, in pieces of any size;
 *  take whole values out. */
export class StreamDecoder {
  readonly types = new Map<number, Descriptor>();
  /** Every descriptor received, in order; tests use it to see that each came once. */
  readonly descriptorsReceived: number[] = [];
  private readonly chunks: Uint8Array[] = [];
  private buffered = 0;
  private readonly maxPayload: number;

  constructor(options: DecoderOptions = {}) {
    this.maxPayload = Math.min(options.maxPayload ?? MAX_PAYLOAD, MAX_PAYLOAD);
  }

  /** Bytes received and not yet taken as a whole message. */
  get pending(): number {
    return this.buffered;
  }

  feed(data: Uint8Array): void {
    if (data.length === 0) return;
    this.chunks.push(data);
    this.buffered += data.length;
  }

  /** The next complete value message buffered so far, as [type id, value], reading and keeping
   *  the descriptors before it; undefined when more bytes are needed. */
  next(custom?: CustomReader): [number, Value] | undefined {
    for (;;) {
      const payload = this.nextMessage();
      if (payload === undefined) return undefined;
      const c = new Cursor(payload);
      const tid = c.int32("type id");
      if (tid < 0) {
        this.readDescriptor(-tid, c);
        continue;
      }
      if (tid === 0) throw new ProtocolError("value of type id 0");
      // Bytes after the value inside its message are ignored.
      return [tid, custom ? custom(tid, c, this) : this.readTop(tid, c)];
    }
  }

  /** Every complete value buffered so far. */
  *values(): Generator<[number, Value]> {
    for (let v = this.next(); v !== undefined; v = this.next()) yield v;
  }

  private peek(n: number): number[] {
    const out: number[] = [];
    for (const c of this.chunks) {
      for (let i = 0; i < c.length && out.length < n; i++) out.push(c[i] ?? 0);
      if (out.length >= n) break;
    }
    return out;
  }

  private take(n: number): Uint8Array {
    const first = this.chunks[0];
    if (first !== undefined && first.length >= n) {
      // The common case: the whole message lies in the first piece.
      const v = first.subarray(0, n);
      if (first.length === n) this.chunks.shift();
      else this.chunks[0] = first.subarray(n);
      this.buffered -= n;
      return v;
    }
    const out = new Uint8Array(n);
    let got = 0;
    while (got < n) {
      const c = this.chunks[0];
      if (c === undefined) throw new Error("take past the buffered bytes");
      const k = Math.min(c.length, n - got);
      out.set(c.subarray(0, k), got);
      got += k;
      if (k === c.length) this.chunks.shift();
      else this.chunks[0] = c.subarray(k);
    }
    this.buffered -= n;
    return out;
  }

  private nextMessage(): Uint8Array | undefined {
    const first = this.peek(1)[0];
    if (first === undefined) return undefined;
    const n = first < 0x80 ? 1 : 1 + 256 - first;
    if (n > 9) throw new ProtocolError(`message length announces ${n - 1} bytes`);
    if (this.buffered < n) return undefined;
    const length = new Cursor(new Uint8Array(this.peek(n))).uint();
    if (length > BigInt(this.maxPayload)) throw new ProtocolError(`message of ${length} bytes is too long`);
    if (length === 0n) throw new ProtocolError("empty message");
    // Nothing is reserved for a message before all of its bytes have come.
    if (this.buffered < n + Number(length)) return undefined;
    this.take(n);
    return this.take(Number(length));
  }

  private readDescriptor(tid: number, c: Cursor): void {
    if (tid < FIRST_SENDER_ID) throw new ProtocolError(`descriptor for the fixed id ${tid}`);
    if (this.types.has(tid)) throw new ProtocolError(`second descriptor for ${tid}`);
    const delta = c.uint();
    const kind = delta >= 1n && delta <= 7n ? DEF_KINDS[Number(delta) - 1] : undefined;
    if (kind === undefined) throw new ProtocolError(`descriptor for ${tid} has no kind (delta ${delta})`);
    let name = "";
    let id = 0;
    let elem = 0;
    let key = 0;
    let length = 0;
    const fields: [string, number][] = [];
    // The definition records are fixed, so they are read by field number.
    readFields(c, (n) => {
      if (n === 0) {
        readFields(c, (h) => {
          if (h === 0) name = decodeText(c.counted());
          else if (h === 1) id = c.int32("Id");
          else throw new ProtocolError(`descriptor header has no field ${h}`);
        });
      } else if (n === 1 && kind === "struct") {
        const count = c.small(c.left, "field count");
        for (let i = 0; i < count; i++) {
          let fname = "";
          let fid = 0;
          readFields(c, (f) => {
            if (f === 0) fname = decodeText(c.counted());
            else if (f === 1) fid = c.int32("Id");
            else throw new ProtocolError(`descriptor field has no field ${f}`);
          });
          fields.push([fname, fid]);
        }
      } else if (n === 1 && (kind === "slice" || kind === "array")) {
        elem = c.int32("ElementId");
      } else if (n === 2 && kind === "array") {
        const l = c.int();
        if (l < 0n || l > BigInt(Number.MAX_SAFE_INTEGER)) throw new ProtocolError(`array length ${l}`);
        length = Number(l);
      } else if (n === 1 && kind === "map") {
        key = c.int32("KeyId");
      } else if (n === 2 && kind === "map") {
        elem = c.int32("ElementId");
      } else {
        throw new ProtocolError(`${kind} descriptor has no field ${n}`);
      }
    });
    if (c.uint() !== 0n) throw new ProtocolError(`descriptor for ${tid} has more than one kind`);
    if (c.left !== 0) throw new ProtocolError(`bytes after the descriptor for ${tid}`);
    if (id !== tid) throw new ProtocolError(`descriptor for ${tid} names id ${id}`);
    this.types.set(tid, { kind, name, id, fields, elem, key, length });
    this.descriptorsReceived.push(tid);
  }

  /** One value of type `tid` at `c`, nested `depth` deep: for custom readers that meet a field
   *  they do not read themselves. */
  readValue(tid: number, c: Cursor, depth: number): Value {
    return this.read(tid, c, depth);
  }

  private readTop(tid: number, c: Cursor): Value {
    const d = this.types.get(tid);
    if (d === undefined || d.kind !== "struct") {
      if (c.uint() !== 0n) throw new ProtocolError(`value of type ${tid} does not start with 00`);
    }
    return this.read(tid, c, 0);
  }

  private read(tid: number, c: Cursor, depth: number): Value {
    switch (FIXED.get(tid)) {
      case "bool":
        // As the server reads them: 0 is false, anything else true.
        return c.uint() !== 0n;
      case "int":
        return c.int();
      case "uint":
        return c.uint();
      case "float":
        return c.float();
      case "complex":
        return { re: c.float(), im: c.float() };
      case "bytes":
        return c.counted().slice();
      case "text":
        return decodeText(c.counted());
      case undefined:
        break;
    }
    const d = this.types.get(tid);
    if (d === undefined) throw new ProtocolError(`type ${tid} was never described`);
    if (depth >= MAX_DEPTH) throw new ProtocolError(`values nested more than ${MAX_DEPTH} deep`);
    switch (d.kind) {
      case "struct": {
        const out: Rec = Object.create(null) as Rec;
        readFields(c, (n) => {
          const f = d.fields[n];
          if (f === undefined) throw new ProtocolError(`record "${d.name}" has no field ${n}`);
          out[f[0]] = this.read(f[1], c, depth + 1);
        });
        return out;
      }
      case "slice":
      case "array": {
        // Every element takes at least one byte, so the count is checked before any is read.
        const n = c.small(c.left, `a list of ${d.name || tid}: element count`);
        const out: Value[] = [];
        for (let i = 0; i < n; i++) out.push(this.read(d.elem, c, depth + 1));
        return out;
      }
      case "map": {
        const n = c.small(c.left, `a map of ${d.name || tid}: entry count`);
        const out: [Value, Value][] = [];
        for (let i = 0; i < n; i++) out.push([this.read(d.key, c, depth + 1), this.read(d.elem, c, depth + 1)]);
        return out;
      }
      default: {
        const raw = c.counted();
        return d.kind === "self_encoded" && d.name === "Time" ? decodeTimestamp(raw) : raw.slice();
      }
    }
  }
}

// Reads a record's deltas up to its closing 00, calling `field` with each field number.
function readFields(c: Cursor, field: (n: number) => void): void {
  let n = -1;
  for (;;) {
    const delta = c.uint();
    if (delta === 0n) return;
    if (delta > 1n << 31n) throw new ProtocolError(`field delta ${delta} out of range`);
    n += Number(delta);
    field(n);
  }
}
