// A transport that keeps what the session writes and delivers what a test gives it.

import { ConnectionLost } from "../src/errors.js";
import { Session, type Transport, type TransportSink } from "../src/session.js";

export class FakeTransport implements Transport {
  readonly written: Uint8Array[] = [];
  closedByClient = false;
  private sink: TransportSink | undefined;

  attach(sink: TransportSink): void {
    this.sink = sink;
  }
  write(bytes: Uint8Array): void {
    this.written.push(bytes);
  }
  close(): void {
    this.closedByClient = true;
  }
  deliver(bytes: Uint8Array): void {
    this.sink?.data(bytes);
  }
  drop(why = "connection closed by the server"): void {
    this.sink?.closed(new ConnectionLost(why));
  }
  /** Everything written since the last call. */
  take(): Uint8Array {
    const all = concat(...this.written.splice(0));
    return all;
  }
}

export function fakeSession(): [Session, FakeTransport] {
  const t = new FakeTransport();
  return [new Session(t), t];
}

export function concat(...parts: Uint8Array[]): Uint8Array {
  const out = new Uint8Array(parts.reduce((n, p) => n + p.length, 0));
  let at = 0;
  for (const p of parts) {
    out.set(p, at);
    at += p.length;
  }
  return out;
}
