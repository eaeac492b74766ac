// node tools/check-html-sinks.mjs <dir>: prints each use of an HTML sink
// under the folder and exits 1 when there is any.
import { findHtmlSinks } from "./html-sinks.mjs";

const found = findHtmlSinks(process.argv[2] ?? ".");
for (const f of found) console.log(`${f.file}:${f.line}: ${f.sink}`);
process.exit(found.length > 0 ? 1 : 0);
