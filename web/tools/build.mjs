// npm run build: bundles the page scripts into build/ (or the folder given).
import path from "node:path";
import { buildPages } from "./pages.mjs";

const outDir = process.argv[2] ? path.resolve(process.argv[2]) : undefined;
buildPages(outDir).catch((err) => {
  console.error(err instanceof Error ? err.message : err);
  process.exit(1);
});
