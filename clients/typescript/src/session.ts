// The calls of the chat service over one connection. A Session turns calls into bytes and bytes
// into answers; a Transport only moves those bytes.

import { CallError, ConnectionLost, ProtocolError, ReplyError } from "./errors.js";
import { History } from "./history.js";
import {
  StreamDecoder,
  StreamEncoder,
  TEXT,
  TIME,
  UINT,
  structType,
  type CustomReader,
  type DecoderOptions,
  type Rec,
  type Timestamp,
  type Type,
  type Value,
} from "./wire.js";

export const SERVICE = "ChatServer";

export const REQUEST: Type = structType("Request", [
  ["ServiceMethod", TEXT],
  ["Seq", UINT],
]);
export const MESSAGE: Type = structType("Message", [
  ["UserID", TEXT],
  ["Content", TEXT],
  ["Timestamp", TIME],
]);

export interface Message {
  readonly userId: string;
  readonly content: string;
  /** The server's clock when it stored the message; null when not set. */
  readonly timestamp: Timestamp | null;
}

/** What a session needs of a connection. */
export interface Transport {
  /** Sends bytes in order; after the connection ended, does nothing. */
  write(bytes: Uint8Array): void;
  /** Ends the connection; `closed` follows. */
  close(): void;
  /** Called once, before any bytes are delivered. */
  attach(sink: TransportSink): void;
}

export interface TransportSink {
  data(bytes: Uint8Array): void;
  /** The connection ended, for the reason given; called once. */
  closed(lost: ConnectionLost): void;
}

interface Pending {
  readonly method: string;
  /** Reads the reply in a way of its own. */
  readonly custom?: CustomReader;
  resolve(v: Value): void;
  reject(e: Error): void;
}

function isRec(v: Value | undefined): v is Rec {
  return typeof v === "object" && v !== null && !Array.isArray(v) && !(v instanceof Uint8Array);
}

function isTimestamp(v: Value | undefined): v is Timestamp & Value {
  return isRec(v) && typeof v["unixSeconds"] === "bigint" && typeof v["nanos"] === "number";
}

function text(v: Value | undefined): string {
  return typeof v === "string" ? v : "";
}

function messages(method: string, v: Value): Message[] {
  if (!Array.isArray(v)) throw new ReplyError(`${method}: expected a list of records`);
  return v.map((m): Message => {
    if (!isRec(m)) throw new ReplyError(`${method}: expected a list of records`);
    const user = m["UserID"];
    const content = m["Content"];
    const ts = m["Timestamp"];
    if ((user !== undefined && typeof user !== "string") || (content !== undefined && typeof content !== "string")) {
      throw new ReplyError(`${method}: a message's UserID and Content must be texts`);
    }
    if (ts !== undefined && !isTimestamp(ts)) throw new ReplyError(`${method}: a message's Timestamp must be a time`);
    return { userId: text(user), content: text(content), timestamp: ts ?? null };
  });
}

function compact(method: string, v: Value): History {
  if (!(v instanceof History)) throw new ReplyError(`${method}: expected a list of records`);
  return v;
}

function boolean(method: string, v: Value): boolean {
  if (typeof v !== "boolean") throw new ReplyError(`${method}: expected a boolean`);
  return v;
}

/** One connection's calls: any number in flight, answers matched by `Seq`. */
export class Session {
  private readonly encoder = new StreamEncoder();
  private readonly decoder: StreamDecoder;
  private readonly pending = new Map<bigint, Pending>();
  private header: { seq: bigint; error: string; method: string } | undefined;
  private seq = 0n;
  private lastData = Date.now();
  private lostError: ConnectionLost | undefined;
  private readonly lostWaiters: ((e: ConnectionLost) => void)[] = [];

  constructor(
    private readonly transport: Transport,
    options: DecoderOptions = {},
  ) {
    this.decoder = new StreamDecoder(options);
    transport.attach({ data: (b) => this.received(b), closed: (e) => this.lose(e) });
  }

  /** The descriptors the server has sent on this connection, by id, in order. */
  get descriptorsReceived(): readonly number[] {
    return this.decoder.descriptorsReceived;
  }

  /** When bytes last arrived (Date.now()), or when the session began. */
  get lastDataAt(): number {
    return this.lastData;
  }

  /** Calls in flight. */
  get inFlight(): number {
    return this.pending.size;
  }

  /** Why the connection ended, once it has. */
  get lost(): ConnectionLost | undefined {
    return this.lostError;
  }

  /** Settles when the connection ends, with the error every call then fails with. */
  whenLost(): Promise<ConnectionLost> {
    if (this.lostError) return Promise.resolve(this.lostError);
    return new Promise((resolve) => this.lostWaiters.push(resolve));
  }

  /** Any method by its full name ("ChatServer.Join", or any other), the argument written as
   *  `type`; the reply as read. */
  call(full: string, type: Type, arg: unknown, custom?: CustomReader): Promise<Value> {
    if (this.lostError) return Promise.reject(this.lostError);
    const seq = ++this.seq;
    let bytes: Uint8Array;
    try {
      bytes = this.encoder.messages([REQUEST, { ServiceMethod: full, Seq: seq }], [type, arg]);
    } catch (e) {
      // An argument that cannot be written fails its call; nothing was sent.
      return Promise.reject(e instanceof Error ? e : new Error(String(e)));
    }
    const p = new Promise<Value>((resolve, reject) =>
      this.pending.set(seq, custom ? { method: full, custom, resolve, reject } : { method: full, resolve, reject }),
    );
    this.transport.write(bytes);
    return p;
  }

  async join(userId: string): Promise<Message[]> {
    return messages("Join", await this.call(`${SERVICE}.Join`, TEXT, userId));
  }

  async sendMessage(userId: string, content: string): Promise<boolean> {
    return boolean("SendMessage", await this.call(`${SERVICE}.SendMessage`, MESSAGE, { UserID: userId, Content: content }));
  }

  async getMessages(userId: string): Promise<Message[]> {
    return messages("GetMessages", await this.call(`${SERVICE}.GetMessages`, TEXT, userId));
  }

  async leave(userId: string): Promise<boolean> {
    return boolean("Leave", await this.call(`${SERVICE}.Leave`, TEXT, userId));
  }

  async getHistory(): Promise<Message[]> {
    return messages("GetHistory", await this.call(`${SERVICE}.GetHistory`, TEXT, ""));
  }

  /** Join, with the history read straight into a compact History (for big rooms). */
  async joinCompact(userId: string): Promise<History> {
    return compact("Join", await this.call(`${SERVICE}.Join`, TEXT, userId, History.read));
  }

  /** GetHistory, read straight into a compact History. */
  async getHistoryCompact(): Promise<History> {
    return compact("GetHistory", await this.call(`${SERVICE}.GetHistory`, TEXT, "", History.read));
  }

  /** Ends the connection; calls in flight fail with ConnectionLost. */
  close(): void {
    this.lose(new ConnectionLost("connection closed by the client"));
    this.transport.close();
  }

  private received(bytes: Uint8Array): void {
    if (this.lostError) return;
    this.lastData = Date.now();
    this.decoder.feed(bytes);
    try {
      for (;;) {
        const h = this.header;
        const custom = h !== undefined && h.error === "" ? this.pending.get(h.seq)?.custom : undefined;
        const v = this.decoder.next(custom);
        if (v === undefined) break;
        this.value(v[1]);
      }
    } catch (e) {
      const lost =
        e instanceof ProtocolError ? e : new ProtocolError(`unreadable reply: ${e instanceof Error ? e.message : String(e)}`);
      this.lose(lost);
      this.transport.close();
    }
  }

  private value(v: Value): void {
    const h = this.header;
    if (h === undefined) {
      if (!isRec(v)) throw new ProtocolError("a response header that is not a record");
      const seq = v["Seq"] ?? 0n;
      const error = v["Error"] ?? "";
      const method = v["ServiceMethod"] ?? "";
      if (typeof seq !== "bigint" || typeof error !== "string" || typeof method !== "string") {
        throw new ProtocolError("a response header with fields of the wrong types");
      }
      if (!this.pending.has(seq)) throw new ProtocolError(`a response for Seq ${seq}, which no call is waiting for`);
      this.header = { seq, error, method };
      return;
    }
    this.header = undefined;
    const call = this.pending.get(h.seq);
    this.pending.delete(h.seq);
    if (call === undefined) return;
    // A failed call's body is an empty record, read and dropped.
    if (h.error) call.reject(new CallError(call.method, h.error));
    else call.resolve(v);
  }

  private lose(e: ConnectionLost): void {
    if (this.lostError) return;
    this.lostError = e;
    const calls = [...this.pending.values()];
    this.pending.clear();
    for (const c of calls) c.reject(e);
    for (const w of this.lostWaiters.splice(0)) w(e);
  }
}
