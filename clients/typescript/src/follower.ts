// The room follower: stays in the room under one name and yields every room message exactly once,
// in the history's order, across full inboxes, lost connections and server restarts; sends from
// an outbox that survives a lost connection.
//
// Order: a message polled after one's own send was confirmed may in truth come before it in the
// history; it is yielded after it (its index is then one too high) and the next reconcile puts
// the history right (History() follows the room's order after every reconcile). A UI that draws
// from History() by index shows the room's order.

import { CallError, ConnectionLost } from "./errors.js";
import { History } from "./history.js";
import type { Message, Session } from "./session.js";

/** What the follower needs of a session; a Session has it. */
export type RoomSession = Pick<
  Session,
  "join" | "sendMessage" | "getMessages" | "getHistory" | "leave" | "close" | "whenLost" | "lost"
> &
  Partial<Pick<Session, "joinCompact" | "getHistoryCompact" | "lastDataAt">>;

function toHistory(list: readonly Message[]): History {
  const h = new History();
  for (const m of list) h.push(m);
  return h;
}

/** Opens a new connection's session (TCP in node, the gateway's WebSocket in a browser). */
export type Connect = () => Promise<RoomSession>;

export interface FollowerOptions {
  /** Pause between polls while the room is quiet (default 1,000 ms). */
  readonly pollMs?: number;
  /** A call unanswered this long counts as a lost connection (default 15,000 ms): a hung server
   *  or gateway may keep the socket open. */
  readonly callTimeoutMs?: number;
  /** First pause before reconnecting, doubled after each failure (default 250 ms)... */
  readonly backoffMinMs?: number;
  /** ...up to this (default 8,000 ms), each with up to 20 % random jitter. */
  readonly backoffMaxMs?: number;
  /** A poll returning at least this many polls again at once (default 10). */
  readonly many?: number;
  /** Yield the Join reply's messages as events (default true). When false they are only in
   *  history(), which suits a UI that draws the last screenful of a big room. */
  readonly replayHistory?: boolean;
}

export type FollowerEvent =
  | { readonly kind: "joined"; readonly length: number; readonly restarted: false }
  | { readonly kind: "message"; readonly message: Message; readonly own: boolean; readonly index: number }
  | { readonly kind: "catching_up" }
  /** Not in the other libraries: the reconcile that "catching_up" announced is over. */
  | { readonly kind: "caught_up" }
  | { readonly kind: "disconnected"; readonly reason: string }
  | { readonly kind: "reconnected" }
  | { readonly kind: "restarted"; readonly length: number }
  | { readonly kind: "sent"; readonly id: number };

export interface OutboxEntry {
  readonly id: number;
  readonly text: string;
}

// A full inbox may have dropped messages.
const INBOX_MAX = 100;

interface Pending extends OutboxEntry {
  /** Its SendMessage went out and no answer came: the room may have stored it. */
  maybeStored: boolean;
}

const sleep = (ms: number): Promise<void> => new Promise((done) => setTimeout(done, ms));

function why(e: unknown): string {
  return e instanceof Error ? e.message : String(e);
}

export class Follower {
  private store = new History();
  private readonly listeners = new Set<(e: FollowerEvent) => void>();
  private readonly pending: Pending[] = [];
  private readonly opts: Required<FollowerOptions>;
  private nextId = 1;
  private session: RoomSession | undefined;
  private started = false;
  private closed = false;
  private joinedOnce = false;
  private down = false;
  private failures = 0;
  private reconcileWanted = false;
  private rejoinWanted = false;
  private pollAt = 0;
  private wake: (() => void) | undefined;
  /** History entries below this came from the room's own history, in its order. */
  private reconciled = 0;
  /** Others' messages a reconcile yielded that the inbox may still hold: a poll skips them. */
  private overlap: Message[] = [];
  private done: Promise<void> = Promise.resolve();
  private readonly enders: (() => void)[] = [];
  private sending: Pending | undefined;

  constructor(
    readonly userId: string,
    private readonly connect: Connect,
    options: FollowerOptions = {},
  ) {
    this.opts = {
      pollMs: options.pollMs ?? 1000,
      callTimeoutMs: options.callTimeoutMs ?? 15_000,
      backoffMinMs: options.backoffMinMs ?? 250,
      backoffMaxMs: options.backoffMaxMs ?? 8000,
      many: options.many ?? 10,
      replayHistory: options.replayHistory ?? true,
    };
  }

  /** Every message known, in the room's order (as of the last reconcile; see above). After
   *  "restarted" this is a new History; the old one is left as it was. */
  history(): History {
    return this.store;
  }

  /** Messages waiting to be sent, oldest first; the first may be on its way. */
  outbox(): readonly OutboxEntry[] {
    return this.pending.map(({ id, text }) => ({ id, text }));
  }

  get connected(): boolean {
    return this.session !== undefined && !this.down;
  }

  /** Calls `listener` with every event from now on; returns a function that stops it. */
  on(listener: (e: FollowerEvent) => void): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  /** Every event from now on, as an async iterator (ends when the follower is closed). */
  async *events(): AsyncGenerator<FollowerEvent> {
    const queue: FollowerEvent[] = [];
    let ready: (() => void) | undefined;
    const stop = this.on((e) => {
      queue.push(e);
      ready?.();
    });
    this.enders.push(() => ready?.());
    try {
      for (;;) {
        const e = queue.shift();
        if (e !== undefined) {
          yield e;
          continue;
        }
        if (this.closed) return;
        await new Promise<void>((r) => (ready = r));
        ready = undefined;
      }
    } finally {
      stop();
    }
  }

  /** Connects and joins; follows the room until close(). */
  start(): void {
    if (this.started) return;
    this.started = true;
    this.done = this.run();
  }

  /** Puts `text` in the outbox; it goes out after those before it, exactly once. */
  send(text: string): number {
    const id = this.nextId++;
    this.pending.push({ id, text, maybeStored: false });
    this.poke();
    return id;
  }

  /** Asks for a reconcile with the room's history soon (after the page was hidden, say). */
  reconcile(): void {
    this.reconcileWanted = true;
    this.poke();
  }

  /** Stops following; leaves the room unless `leave` is false (best effort, short wait). */
  async close(leave = true, leaveTimeoutMs = 2000): Promise<void> {
    if (this.closed) return;
    this.closed = true;
    const s = this.session;
    this.session = undefined;
    this.poke();
    if (s !== undefined) {
      if (leave && s.lost === undefined) {
        await Promise.race([s.leave(this.userId).catch(() => false), sleep(leaveTimeoutMs)]);
      }
      s.close();
    }
    await this.done;
    for (const stop of this.enders.splice(0)) stop();
  }

  // --- The loop ---------------------------------------------------------------------------------

  private emit(e: FollowerEvent): void {
    for (const l of [...this.listeners]) {
      try {
        l(e);
      } catch (err) {
        // A listener's fault must not stop the room.
        setTimeout(() => {
          throw err;
        });
      }
    }
  }

  private poke(): void {
    const w = this.wake;
    this.wake = undefined;
    w?.();
  }

  /** Waits up to `ms` or until poked. */
  private pause(ms: number): Promise<void> {
    return new Promise((done) => {
      const t = setTimeout(() => {
        this.wake = undefined;
        done();
      }, Math.max(0, ms));
      this.wake = () => {
        clearTimeout(t);
        done();
      };
    });
  }

  /** A call that counts as lost when unanswered for the call timeout; the connection is then
   *  closed, which fails every other call on it too. */
  private call<T>(s: RoomSession | undefined, p: Promise<T>): Promise<T> {
    return new Promise<T>((resolve, reject) => {
      const limit = this.opts.callTimeoutMs;
      let t: ReturnType<typeof setTimeout>;
      // A long answer still arriving (a big room's history on a slow link) is not a hang: the
      // wait counts from the last bytes received.
      const check = (): void => {
        const quiet = Date.now() - (s?.lastDataAt ?? 0);
        if (s?.lastDataAt !== undefined && quiet < limit) {
          t = setTimeout(check, limit - quiet);
          return;
        }
        reject(new ConnectionLost(`no answer for ${Math.round(limit / 1000)} s`));
        s?.close();
      };
      t = setTimeout(check, limit);
      p.then(
        (v) => {
          clearTimeout(t);
          resolve(v);
        },
        (e: unknown) => {
          clearTimeout(t);
          reject(e instanceof Error ? e : new Error(String(e)));
        },
      );
    });
  }

  private async run(): Promise<void> {
    while (!this.closed) {
      let s: RoomSession | undefined;
      try {
        s = await this.call(undefined, this.connect());
        if (this.closed) break;
        this.session = s;
        const h = await this.call(s, this.joinOn(s));
        if (this.closed) break;
        this.joined(h);
        this.failures = 0;
        await this.serve(s);
      } catch (e) {
        if (this.closed) break;
        if (this.session === s) this.session = undefined;
        s?.close();
        if (!this.down) {
          this.down = true;
          this.emit({ kind: "disconnected", reason: why(e) });
        }
        // A send whose answer never came may have been stored.
        const head = this.pending[0];
        if (head !== undefined && this.sending === head) head.maybeStored = true;
        this.sending = undefined;
        const base = Math.min(this.opts.backoffMaxMs, this.opts.backoffMinMs * 2 ** this.failures);
        this.failures++;
        await this.pause(base * (1 + 0.2 * Math.random()));
      }
    }
    this.session = undefined;
  }

  private async serve(s: RoomSession): Promise<void> {
    this.pollAt = 0;
    while (!this.closed) {
      if (s.lost) throw s.lost;
      if (this.rejoinWanted) {
        this.rejoinWanted = false;
        this.joined(await this.call(s, this.joinOn(s)));
        continue;
      }
      if (this.reconcileWanted) {
        this.reconcileWanted = false;
        await this.catchUp(s);
        continue;
      }
      const head = this.pending[0];
      if (head !== undefined) {
        await this.sendOne(s, head);
        continue;
      }
      const now = Date.now();
      if (now >= this.pollAt) {
        await this.poll(s);
        continue;
      }
      await Promise.race([this.pause(this.pollAt - now), s.whenLost()]);
    }
  }

  private async sendOne(s: RoomSession, entry: Pending): Promise<void> {
    this.sending = entry;
    try {
      await this.call(s, s.sendMessage(this.userId, entry.text));
    } catch (e) {
      if (e instanceof CallError) {
        // Someone Left this name elsewhere, say: join again, look the message up, go on.
        entry.maybeStored = true;
        this.sending = undefined;
        this.rejoinWanted = true;
        return;
      }
      throw e;
    }
    this.sending = undefined;
    this.pending.shift();
    const m: Message = { userId: this.userId, content: entry.text, timestamp: timestampNow() };
    const index = this.store.push(m, true, true);
    this.emit({ kind: "message", message: m, own: true, index });
    this.emit({ kind: "sent", id: entry.id });
  }

  private async poll(s: RoomSession): Promise<void> {
    let got: Message[];
    try {
      got = await this.call(s, s.getMessages(this.userId));
    } catch (e) {
      if (e instanceof CallError) {
        this.rejoinWanted = true;
        return;
      }
      throw e;
    }
    if (got.length >= INBOX_MAX) {
      // The inbox may have dropped some: the history has them all, these included.
      await this.catchUp(s);
      this.pollAt = 0;
      return;
    }
    for (const m of got) {
      if (this.skipOverlap(m)) continue;
      const index = this.store.push(m);
      this.emit({ kind: "message", message: m, own: false, index });
    }
    this.pollAt = got.length >= this.opts.many ? 0 : Date.now() + this.opts.pollMs;
  }

  private skipOverlap(m: Message): boolean {
    if (this.overlap.length === 0) return false;
    const at = this.overlap.findIndex(
      (o) => o.userId === m.userId && o.content === m.content && sameTime(o.timestamp, m.timestamp),
    );
    if (at < 0) {
      // The inbox is in order: past the first message the reconcile did not have, none can repeat.
      this.overlap = [];
      return false;
    }
    this.overlap.splice(0, at + 1);
    return true;
  }

  private async catchUp(s: RoomSession): Promise<void> {
    this.emit({ kind: "catching_up" });
    const h = await this.call(s, s.getHistoryCompact ? s.getHistoryCompact() : s.getHistory().then(toHistory));
    this.merge(h, false);
    this.emit({ kind: "caught_up" });
  }

  private joinOn(s: RoomSession): Promise<History> {
    return s.joinCompact ? s.joinCompact(this.userId) : s.join(this.userId).then(toHistory);
  }

  /** A Join reply: the first one, or one after a loss or a rejoin. */
  private joined(h: History): void {
    this.down = false;
    this.overlap = [];
    this.reconcileWanted = false; // a Join reply is the whole history
    if (!this.joinedOnce) {
      this.joinedOnce = true;
      this.store = h;
      this.reconciled = h.length;
      this.replay(h);
      this.emit({ kind: "joined", length: h.length, restarted: false });
      return;
    }
    this.merge(h, true);
  }

  /** Folds a full history into what is known: only what is new is yielded, in the history's
   *  order; a history that does not continue the known one means the room started over. */
  private replay(h: History): void {
    if (!this.opts.replayHistory) return;
    for (let index = 0; index < h.length; index++) this.emit({ kind: "message", message: h.get(index), own: false, index });
  }

  private merge(h: History, rejoined: boolean): void {
    const r = this.reconciled;
    const known = this.store.length;
    const st = this.store;
    let continues = h.length >= known;
    if (continues && r > 0) continues = st.same(0, h.get(0)) && st.same(r - 1, h.get(r - 1));
    // The messages yielded since the last reconcile, by author and text: each history entry from
    // r on that matches one (in order, first match wins) was yielded already.
    const kept = new Map<string, number[]>();
    for (let i = r; i < known; i++) {
      const key = `${st.userId(i)}\u0000${st.content(i)}`;
      const list = kept.get(key);
      if (list) list.push(i);
      else kept.set(key, [i]);
    }
    const fresh: number[] = []; // indices into h of what is new
    const ownAt = new Set<number>();
    if (continues) {
      let left = known - r;
      for (let j = r; j < h.length; j++) {
        const m = h.get(j);
        const list = kept.get(`${m.userId}\u0000${m.content}`);
        const k = list?.findIndex((i) => st.same(i, m)) ?? -1;
        if (list && k >= 0) {
          if (st.own(list[k] as number)) ownAt.add(j);
          list.splice(k, 1);
          left--;
        } else {
          fresh.push(j);
        }
      }
      continues = left === 0;
    }
    // The send that was on its way when the connection went may be in the history already.
    const head = this.pending[0];
    const lookUp = head?.maybeStored === true ? head : undefined;
    if (head) head.maybeStored = false;

    if (!continues) {
      this.overlap = [];
      // A new History: whoever holds the old one (a page showing the old transcript) keeps it.
      this.store = h;
      this.reconciled = h.length;
      this.emit({ kind: "restarted", length: h.length });
      this.replay(h);
      return;
    }
    if (rejoined) this.emit({ kind: "reconnected" });
    let found = -1;
    if (lookUp) {
      found = fresh.find((j) => h.userId(j) === this.userId && h.content(j) === lookUp.text) ?? -1;
    }
    // The room's order from r on; what was yielded keeps its place in the room's history.
    st.truncate(r);
    for (let j = r; j < h.length; j++) st.push(h.get(j), ownAt.has(j) || j === found);
    this.reconciled = h.length;
    this.overlap = rejoined ? [] : fresh.map((j) => h.get(j)).filter((m) => m.userId !== this.userId);
    for (const j of fresh) this.emit({ kind: "message", message: h.get(j), own: j === found, index: j });
    if (found >= 0 && lookUp) {
      this.pending.shift();
      this.emit({ kind: "sent", id: lookUp.id });
    }
  }
}

function timestampNow(): Message["timestamp"] {
  const ms = Date.now();
  const s = Math.floor(ms / 1000);
  return { unixSeconds: BigInt(s), nanos: (ms - s * 1000) * 1e6, offsetSeconds: null };
}

function sameTime(a: Message["timestamp"], b: Message["timestamp"]): boolean {
  if (a === null || b === null) return a === b;
  return a.unixSeconds === b.unixSeconds && a.nanos === b.nanos;
}
