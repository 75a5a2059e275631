// Bundles the page into one flat folder: index.html, app.js, style.css, the icons and the web app
// manifest.
//   node build.mjs --outdir DIR
// Needs only `npm ci` in this folder.
import { copyFileSync, mkdirSync } from "node:fs";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { build } from "esbuild";

const here = dirname(fileURLToPath(import.meta.url));
const args = process.argv.slice(2);
const at = args.indexOf("--outdir");
const value = at >= 0 ? args[at + 1] : undefined;
if (value === undefined || args.length !== 2) {
  console.error("usage: node build.mjs --outdir DIR");
  process.exit(2);
}
const outdir = resolve(value);
mkdirSync(outdir, { recursive: true });

await build({
  entryPoints: [join(here, "page/app.ts")],
  outfile: join(outdir, "app.js"),
  bundle: true,
  format: "iife",
  platform: "browser",
  target: ["es2022"],
  minify: true,
  sourcemap: false,
  legalComments: "none",
  logLevel: "warning",
});
const statics = ["index.html", "style.css", "favicon.ico", "icon.svg", "icon-192.png", "icon-512.png", "manifest.webmanifest"];
for (const f of statics) copyFileSync(join(here, "page", f), join(outdir, f));
