import { fileURLToPath } from "node:url";
import { dirname, resolve } from "node:path";

// The tests run from their bundled copies in clients/typescript/out/test.
export const PACKAGE = resolve(dirname(fileURLToPath(import.meta.url)), "../..");
export const REPO = resolve(PACKAGE, "../..");
