// The WebSocket transport, through the gateway chat-web: binary messages carry the protocol's
// byte stream, and their boundaries carry no meaning, so the decoder reassembles the stream.

import { ConnectionLost } from "./errors.js";
import { Session, type Transport, type TransportSink } from "./session.js";
import type { DecoderOptions } from "./wire.js";

/** The part of the WebSocket interface used here; the browser's and node's both fit. */
export interface WebSocketLike {
  binaryType: string;
  readonly readyState: number;
  send(data: Uint8Array): void;
  close(code?: number, reason?: string): void;
  addEventListener(type: "open", l: () => void): void;
  addEventListener(type: "message", l: (e: { data: unknown }) => void): void;
  addEventListener(type: "close", l: (e: { code: number; reason: string }) => void): void;
  addEventListener(type: "error", l: () => void): void;
}

export type WebSocketConstructor = new (url: string) => WebSocketLike;

const OPEN = 1;
// Largest WebSocket message sent; well below the gateway's limit of 1 MiB.
export const MAX_PIECE = 64 * 1024;

/** Why a closed WebSocket ended, as a person reads it. */
export function closeText(code: number, reason: string): string {
  if (reason) return reason;
  if (code === 1006) return "connection to the gateway lost";
  return `connection closed (code ${code})`;
}

class WebSocketTransport implements Transport {
  private sink: TransportSink | undefined;

  constructor(private readonly ws: WebSocketLike) {
    ws.addEventListener("message", (e) => {
      const d = e.data;
      if (d instanceof ArrayBuffer) this.sink?.data(new Uint8Array(d));
      else if (ArrayBuffer.isView(d)) this.sink?.data(new Uint8Array(d.buffer, d.byteOffset, d.byteLength));
      else this.end(new ConnectionLost("the gateway sent a text message"));
    });
    ws.addEventListener("close", (e) => this.end(new ConnectionLost(closeText(e.code, e.reason), e.code, e.reason)));
  }

  attach(sink: TransportSink): void {
    this.sink = sink;
  }

  write(bytes: Uint8Array): void {
    if (this.ws.readyState !== OPEN) return;
    // Message boundaries carry no meaning, and the gateway limits a message's size: long
    // writes go out in pieces.
    for (let at = 0; at < bytes.length; at += MAX_PIECE) this.ws.send(bytes.subarray(at, at + MAX_PIECE));
  }

  close(): void {
    this.sink = undefined;
    this.ws.close(1000);
  }

  private end(e: ConnectionLost): void {
    const sink = this.sink;
    this.sink = undefined;
    sink?.closed(e);
    if (this.ws.readyState === OPEN) this.ws.close(1000);
  }
}

export interface WebSocketOptions extends DecoderOptions {
  /** The WebSocket class; the global one by default. */
  readonly WebSocket?: WebSocketConstructor;
}

/** Opens a session through the gateway's WebSocket at `url` (such as ws://host:8081/ws). */
export function connectWebSocket(url: string, options: WebSocketOptions = {}): Promise<Session> {
  const Ctor = options.WebSocket ?? (globalThis as { WebSocket?: WebSocketConstructor }).WebSocket;
  if (Ctor === undefined) return Promise.reject(new ConnectionLost("no WebSocket in this environment"));
  return new Promise((resolve, reject) => {
    let ws: WebSocketLike;
    try {
      ws = new Ctor(url);
    } catch (e) {
      reject(new ConnectionLost(`cannot open ${url}: ${e instanceof Error ? e.message : String(e)}`));
      return;
    }
    ws.binaryType = "arraybuffer";
    let opened = false;
    ws.addEventListener("open", () => {
      opened = true;
      resolve(new Session(new WebSocketTransport(ws), options));
    });
    ws.addEventListener("close", (e) => {
      if (!opened) reject(new ConnectionLost(`cannot open ${url}: ${closeText(e.code, e.reason)}`, e.code, e.reason));
    });
  });
}
