// The TCP transport, for programs in node.

import { connect as netConnect, type Socket } from "node:net";
import { ConnectionLost } from "./errors.js";
import { Session, type Transport, type TransportSink } from "./session.js";
import type { DecoderOptions } from "./wire.js";

class TcpTransport implements Transport {
  private sink: TransportSink | undefined;
  private ended = false;

  constructor(private readonly socket: Socket) {
    socket.on("data", (b: Buffer) => this.sink?.data(new Uint8Array(b.buffer, b.byteOffset, b.byteLength)));
    socket.on("error", (e) => this.end(new ConnectionLost(`connection lost: ${e.message}`)));
    socket.on("close", () => this.end(new ConnectionLost("connection closed by the server")));
    // The server may close its side after its last answer; this side is then done as well.
    socket.on("end", () => this.end(new ConnectionLost("connection closed by the server")));
  }

  attach(sink: TransportSink): void {
    this.sink = sink;
  }

  write(bytes: Uint8Array): void {
    if (!this.ended) this.socket.write(bytes);
  }

  close(): void {
    this.ended = true;
    this.socket.destroy();
  }

  private end(e: ConnectionLost): void {
    if (this.ended && this.sink === undefined) return;
    this.ended = true;
    const sink = this.sink;
    this.sink = undefined;
    sink?.closed(e);
    this.socket.destroy();
  }
}

export interface TcpOptions extends DecoderOptions {
  /** Give up connecting after this many milliseconds (default 30,000). */
  readonly connectTimeoutMs?: number;
}

/** Connects to the chat server at host:port (default localhost:8080). */
export function connectTcp(host = "localhost", port = 8080, options: TcpOptions = {}): Promise<Session> {
  return new Promise((resolve, reject) => {
    const socket = netConnect({ host, port });
    socket.setNoDelay(true);
    const timer = setTimeout(() => {
      socket.destroy();
      reject(new ConnectionLost(`cannot connect to ${host}:${port}: timed out`));
    }, options.connectTimeoutMs ?? 30_000);
    const failed = (e: Error): void => {
      clearTimeout(timer);
      reject(new ConnectionLost(`cannot connect to ${host}:${port}: ${e.message}`));
    };
    socket.once("error", failed);
    socket.once("connect", () => {
      clearTimeout(timer);
      socket.off("error", failed);
      resolve(new Session(new TcpTransport(socket), options));
    });
  });
}
