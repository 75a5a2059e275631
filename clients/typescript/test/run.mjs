// Type-checks the package, bundles each test file for node, and runs them with node's test
// runner: `node test/run.mjs [NAME...]` runs test/NAME.test.ts only (wire, server, browser).
import { spawnSync } from "node:child_process";
import { readdirSync, rmSync } from "node:fs";
import { createServer } from "node:net";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { build } from "esbuild";

const pkg = join(dirname(fileURLToPath(import.meta.url)), "..");
const out = join(pkg, "out/test");

const tsc = spawnSync(process.execPath, [join(pkg, "node_modules/typescript/bin/tsc"), "-p", pkg], {
  stdio: "inherit",
});
if (tsc.status !== 0) {
  console.error("typecheck failed");
  process.exit(1);
}
// The library as others use it: JavaScript with declaration files, as package.json exports it.
const lib = spawnSync(
  process.execPath,
  [join(pkg, "node_modules/typescript/bin/tsc"), "-p", join(pkg, "tsconfig.lib.json"), "--outDir", join(pkg, "out/lib")],
  { stdio: "inherit" },
);
if (lib.status !== 0) {
  console.error("the library's declaration files did not build");
  process.exit(1);
}

const wanted = process.argv.slice(2);
const names = readdirSync(join(pkg, "test"))
  .filter((f) => f.endsWith(".test.ts"))
  .map((f) => f.slice(0, -".test.ts".length))
  .filter((n) => wanted.length === 0 || wanted.includes(n));
if (names.length === 0) {
  console.error(`no test files match ${wanted.join(" ")}`);
  process.exit(1);
}

// The server and browser tests run chat-server on port 8080: say so plainly when it is taken.
if (names.some((n) => n === "server" || n === "browser")) {
  const free = await new Promise((done) => {
    const s = createServer();
    s.once("error", () => done(false));
    s.listen({ port: 8080, exclusive: true }, () => s.close(() => done(true)));
  });
  if (!free) {
    console.error(
      "port 8080 is not free: another program listens on it, and these tests need the chat server " +
        "there. Stop that program and run again.",
    );
    process.exit(1);
  }
}

rmSync(out, { recursive: true, force: true });
await build({
  entryPoints: names.map((n) => join(pkg, "test", `${n}.test.ts`)),
  outdir: out,
  outExtension: { ".js": ".mjs" },
  bundle: true,
  platform: "node",
  format: "esm",
  target: "node20",
  packages: "external",
  sourcemap: "inline",
  logLevel: "warning",
});

// One file at a time: the server tests and the browser tests both need port 8080.
const run = spawnSync(
  process.execPath,
  ["--enable-source-maps", "--experimental-websocket", "--test", "--test-concurrency=1", ...names.map((n) => join(out, `${n}.test.mjs`))],
  { stdio: "inherit" },
);
process.exit(run.status ?? 1);
