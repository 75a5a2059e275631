// `npm run bench`: bundles bench/page.ts for node and runs it; the arguments pass through
// (--sizes 10000,100000,1000000 --web-root DIR --label TEXT --out FILE). It starts chat-server on
// port 8080 ($CHAT_SERVER) and chat-web ($CHAT_WEB) like the tests, so run it alone, or in a
// network namespace of its own: unshare -n bash -c 'ip link set lo up; npm run bench'.
import { spawnSync } from "node:child_process";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { build } from "esbuild";

const pkg = join(dirname(fileURLToPath(import.meta.url)), "..");
const out = join(pkg, "out/bench/page.mjs");
await build({
  entryPoints: [join(pkg, "bench/page.ts")],
  outfile: out,
  bundle: true,
  platform: "node",
  format: "esm",
  target: "node20",
  packages: "external",
  logLevel: "warning",
});
const run = spawnSync(process.execPath, [out, ...process.argv.slice(2)], { stdio: "inherit" });
process.exit(run.status ?? 1);
