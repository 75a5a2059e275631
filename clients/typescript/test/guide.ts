// The byte blocks of the protocol guide, read from doc/protocol.md itself, so that the tests
// check the client against the same bytes the server's tests check.

import { readFileSync } from "node:fs";
import { REPO } from "./paths.js";

export interface Guide {
  /** Named blocks (```hex NAME), comments dropped, as bytes. */
  readonly blocks: ReadonlyMap<string, Uint8Array>;
  /** Example tables (```hex-examples KIND): [value as written, bytes]. */
  readonly examples: ReadonlyMap<string, readonly (readonly [string, Uint8Array])[]>;
}

export function hex(s: string): Uint8Array {
  const digits = s.replace(/#.*$/gm, "").replace(/\s+/g, "");
  if (digits.length % 2 !== 0 || /[^0-9a-fA-F]/.test(digits)) throw new Error(`bad hex: ${s}`);
  const out = new Uint8Array(digits.length / 2);
  for (let i = 0; i < out.length; i++) out[i] = parseInt(digits.slice(2 * i, 2 * i + 2), 16);
  return out;
}

export function readGuide(): Guide {
  const text = readFileSync(`${REPO}/doc/protocol.md`, "utf8");
  const blocks = new Map<string, Uint8Array>();
  const examples = new Map<string, [string, Uint8Array][]>();
  for (const m of text.matchAll(/^```(hex|hex-examples) (\S+)\n([\s\S]*?)^```/gm)) {
    const [, kind, name, body] = m;
    if (name === undefined || body === undefined) continue;
    if (kind === "hex") {
      blocks.set(name, hex(body));
    } else {
      examples.set(
        name,
        body
          .split("\n")
          .filter((l) => l.includes(":"))
          .map((l) => {
            const [v, b] = l.split(":");
            return [(v ?? "").trim(), hex(b ?? "")] as [string, Uint8Array];
          }),
      );
    }
  }
  return { blocks, examples };
}
