// The real chat-server (always on port 8080) and chat-web (on a port of its own choosing) as child
// processes, each stopped by its pid. The binaries are $CHAT_SERVER and $CHAT_WEB, else the ones
// built by scripts/test.sh in build/test; the console client is $CHAT_CLIENT, else the one beside
// chat-server.

import { spawn, type ChildProcess } from "node:child_process";
import { existsSync } from "node:fs";
import { createServer } from "node:net";
import { dirname, isAbsolute, resolve } from "node:path";
import { REPO } from "./paths.js";

export const CHAT_PORT = 8080;
const START_PATIENCE_MS = 60_000; // generous: the machine may be busy
const STOP_PATIENCE_MS = 10_000;

function binary(env: string, fallback: string): string {
  const given = process.env[env];
  const p = given ? (isAbsolute(given) || existsSync(given) ? resolve(given) : resolve(REPO, given)) : resolve(REPO, fallback);
  if (!existsSync(p)) throw new Error(`${env}: no binary at ${p}: build it, or set ${env}`);
  return p;
}

export const chatServerPath = (): string => binary("CHAT_SERVER", "build/test/server/chat-server");
export const chatWebPath = (): string => binary("CHAT_WEB", "build/test/gateway/chat-web");
/** The console client: $CHAT_CLIENT, else the one built beside chat-server. */
export const chatClientPath = (): string =>
  process.env["CHAT_CLIENT"] ? binary("CHAT_CLIENT", "") : resolve(dirname(chatServerPath()), "../client/chat-client");

function canBind(host: string, port: number, ipv6Only: boolean): Promise<boolean> {
  return new Promise((done) => {
    const s = createServer();
    s.once("error", (e: NodeJS.ErrnoException) => done(e.code === "EAFNOSUPPORT" || e.code === "EADDRNOTAVAIL"));
    s.listen({ host, port, ipv6Only, exclusive: true }, () => s.close(() => done(true)));
  });
}

/** True when nothing listens on the port, over IPv4 or IPv6. */
export async function portIsFree(port: number): Promise<boolean> {
  return (await canBind("0.0.0.0", port, false)) && (await canBind("::", port, true));
}

/** A child whose standard error is collected line by line. */
export class Child {
  readonly lines: string[] = [];
  private readonly exited: Promise<void>;
  private waiters: (() => void)[] = [];

  constructor(
    readonly name: string,
    readonly proc: ChildProcess,
  ) {
    let rest = "";
    proc.stderr?.setEncoding("utf8");
    proc.stderr?.on("data", (s: string) => {
      const parts = (rest + s).split("\n");
      rest = parts.pop() ?? "";
      this.lines.push(...parts);
      for (const w of this.waiters.splice(0)) w();
    });
    this.exited = new Promise((done) => proc.once("exit", () => done()));
    void this.exited.then(() => {
      for (const w of this.waiters.splice(0)) w();
    });
  }

  get running(): boolean {
    return this.proc.exitCode === null && this.proc.signalCode === null;
  }

  /** The first line of standard error that matches, waiting for it as a hang guard only. */
  async waitForLine(re: RegExp, patienceMs = START_PATIENCE_MS): Promise<RegExpMatchArray> {
    const deadline = Date.now() + patienceMs;
    for (;;) {
      for (const l of this.lines) {
        const m = l.match(re);
        if (m) return m;
      }
      if (!this.running) throw new Error(`${this.name} ended: ${this.lines.join("\n")}`);
      const left = deadline - Date.now();
      if (left <= 0) throw new Error(`${this.name}: no line ${re} in ${left + patienceMs} ms: ${this.lines.join("\n")}`);
      await new Promise<void>((done) => {
        const t = setTimeout(done, left);
        this.waiters.push(() => {
          clearTimeout(t);
          done();
        });
      });
    }
  }

  /** SIGTERM by pid, then SIGKILL if it has not ended in time; resolves when it has ended. */
  async stop(): Promise<void> {
    if (!this.running || this.proc.pid === undefined) return;
    process.kill(this.proc.pid, "SIGTERM");
    const t = setTimeout(() => {
      if (this.running && this.proc.pid !== undefined) process.kill(this.proc.pid, "SIGKILL");
    }, STOP_PATIENCE_MS);
    await this.exited;
    clearTimeout(t);
  }
}

/** chat-server on port 8080, which must be free. */
export async function startChatServer(): Promise<Child> {
  if (!(await portIsFree(CHAT_PORT))) {
    throw new Error(
      `port ${CHAT_PORT} is not free: another program listens on it, and these tests need the chat ` +
        `server there. Stop that program and run again.`,
    );
  }
  const c = new Child("chat-server", spawn(chatServerPath(), [], { stdio: ["ignore", "ignore", "pipe"] }));
  try {
    await c.waitForLine(/Chat server started on :8080/);
  } catch (e) {
    await c.stop();
    throw e;
  }
  return c;
}

/** chat-web on an ephemeral loopback port, in front of 127.0.0.1:8080. */
export async function startChatWeb(
  webRoot: string,
  extra: string[] = [],
  listen = "127.0.0.1:0",
): Promise<Child & { port: number }> {
  const c = new Child(
    "chat-web",
    spawn(chatWebPath(), ["--listen", listen, "--server", `127.0.0.1:${CHAT_PORT}`, "--web-root", webRoot, ...extra], {
      stdio: ["ignore", "ignore", "pipe"],
    }),
  );
  try {
    const m = await c.waitForLine(/Web gateway started on .*:(\d+)\s*$/);
    return Object.assign(c, { port: Number(m[1]) });
  } catch (e) {
    await c.stop();
    throw e;
  }
}
