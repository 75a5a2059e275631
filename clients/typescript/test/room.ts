// An in-memory room that behaves as the chat server does towards one client's calls: the whole
// history on Join and GetHistory, inboxes of at most 100 (a full one drops), one's own sends never
// offered to one's own inbox, a second Join replacing the inbox. Connections can be dropped, calls
// held unanswered, and the room restarted empty.

import { CallError, ConnectionLost } from "../src/errors.js";
import type { RoomSession } from "../src/follower.js";
import type { Message } from "../src/session.js";

const INBOX = 100;

export class FakeRoom {
  history: Message[] = [];
  readonly inboxes = new Map<string, Message[]>();
  readonly conns: FakeConn[] = [];
  /** Calls by method name; a call whose method is in `hold` is never answered. */
  readonly calls: string[] = [];
  hold = new Set<string>();
  /** When set, SendMessage stores the message and then the connection drops before the answer. */
  dropAfterStoring = false;
  private tick = 0;

  store(userId: string, content: string): void {
    const t = ++this.tick;
    const m: Message = { userId, content, timestamp: { unixSeconds: 1_800_000_000n + BigInt(t), nanos: t, offsetSeconds: null } };
    this.history.push(m);
    for (const [id, box] of this.inboxes) if (id !== userId && box.length < INBOX) box.push(m);
  }

  /** Someone else says something. */
  say(userId: string, content: string): void {
    this.store(userId, content);
  }

  restart(): void {
    for (const c of [...this.conns]) c.drop("connection closed by the server");
    this.history = [];
    this.inboxes.clear();
  }

  connect = (): Promise<RoomSession> => {
    const c = new FakeConn(this);
    this.conns.push(c);
    return Promise.resolve(c);
  };

  get live(): FakeConn | undefined {
    return this.conns.filter((c) => c.lost === undefined).at(-1);
  }
}

export class FakeConn implements RoomSession {
  lost: ConnectionLost | undefined;
  private readonly waiters: ((e: ConnectionLost) => void)[] = [];
  private readonly held: ((e: ConnectionLost) => void)[] = [];

  constructor(private readonly room: FakeRoom) {}

  private answer<T>(method: string, f: () => T): Promise<T> {
    this.room.calls.push(method);
    if (this.lost) return Promise.reject(this.lost);
    if (this.room.hold.has(method)) return new Promise<T>((_, reject) => this.held.push(reject));
    try {
      return Promise.resolve(f());
    } catch (e) {
      return Promise.reject(e instanceof Error ? e : new Error(String(e)));
    }
  }

  private member(id: string): Message[] {
    const box = this.room.inboxes.get(id);
    if (box === undefined) throw new CallError("ChatServer.X", `client ${id} not found`);
    return box;
  }

  join(id: string): Promise<Message[]> {
    return this.answer("Join", () => {
      this.room.store("SYSTEM", `User [${id}] joined`);
      this.room.inboxes.set(id, []);
      return [...this.room.history];
    });
  }

  sendMessage(id: string, content: string): Promise<boolean> {
    const p = this.answer("SendMessage", () => {
      this.member(id);
      this.room.store(id, content);
      return true;
    });
    if (this.room.dropAfterStoring && !this.lost) {
      this.room.dropAfterStoring = false;
      this.drop("connection lost");
      return Promise.reject(this.lost);
    }
    return p;
  }

  getMessages(id: string): Promise<Message[]> {
    return this.answer("GetMessages", () => this.member(id).splice(0));
  }

  getHistory(): Promise<Message[]> {
    return this.answer("GetHistory", () => [...this.room.history]);
  }

  leave(id: string): Promise<boolean> {
    return this.answer("Leave", () => {
      this.member(id);
      this.room.inboxes.delete(id);
      this.room.store("SYSTEM", `User [${id}] left`);
      return true;
    });
  }

  whenLost(): Promise<ConnectionLost> {
    if (this.lost) return Promise.resolve(this.lost);
    return new Promise((r) => this.waiters.push(r));
  }

  close(): void {
    this.drop("connection closed by the client");
  }

  drop(why: string): void {
    if (this.lost) return;
    this.lost = new ConnectionLost(why);
    for (const r of this.held.splice(0)) r(this.lost);
    for (const w of this.waiters.splice(0)) w(this.lost);
  }
}
