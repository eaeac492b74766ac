// The web test command: type check, HTML-injection check, page build, then
// every *.test.ts (unit and page tests) under node --test with TAP output, so
// the summary lines read "# pass N" and "# fail N".
import { spawn, spawnSync } from "node:child_process";
import { readdirSync, rmSync, statSync } from "node:fs";
import { createRequire } from "node:module";
import path from "node:path";
import { build } from "esbuild";
import { findHtmlSinks } from "./html-sinks.mjs";
import { buildPages, pageBuildOptions, webRoot } from "./pages.mjs";

const require = createRequire(import.meta.url);

function walk(dir, match, out = []) {
  for (const name of readdirSync(dir)) {
    const full = path.join(dir, name);
    if (statSync(full).isDirectory()) walk(full, match, out);
    else if (match(name)) out.push(full);
  }
  return out;
}

function fail(message) {
  console.log(`not ok - ${message}`);
  console.log("# fail 1");
  process.exit(1);
}

// The type check runs beside the tests; its verdict is added at the end.
const tsc = spawn(process.execPath, [require.resolve("typescript/bin/tsc"), "--noEmit", "-p", "tsconfig.json"], {
  cwd: webRoot,
  stdio: ["ignore", "pipe", "pipe"],
});
let tscOutput = "";
tsc.stdout.on("data", (d) => (tscOutput += d));
tsc.stderr.on("data", (d) => (tscOutput += d));
const tscDone = new Promise((resolve) => tsc.on("close", (code) => resolve(code)));

// Text from outside is only ever set as text.
const sinks = findHtmlSinks(path.join(webRoot, "src"));
if (sinks.length > 0) {
  fail(`HTML sinks in ${sinks.map((s) => `${path.relative(webRoot, s.file)}:${s.line} (${s.sink})`).join(", ")}`);
}

const buildDir = path.join(webRoot, "build");
await buildPages(buildDir);

// Pages used only by page tests: bundled like the real ones, served beside them.
const testBuild = path.join(webRoot, ".test-build");
const testPagesOut = path.join(testBuild, "pages");
rmSync(testPagesOut, { recursive: true, force: true });
for (const entry of walk(path.join(webRoot, "test", "pages"), (n) => n.endsWith(".ts"))) {
  const rel = path.relative(webRoot, entry);
  await build(pageBuildOptions(rel, path.join(testPagesOut, path.basename(entry, ".ts") + ".js")));
}

const testsOut = path.join(testBuild, "tests");
rmSync(testsOut, { recursive: true, force: true });
const testFiles = [
  ...walk(path.join(webRoot, "src"), (n) => n.endsWith(".test.ts")),
  ...walk(path.join(webRoot, "test"), (n) => n.endsWith(".test.ts")),
];
// Arguments pick test files by a part of their path (all when none).
const picks = process.argv.slice(2);
const compiled = [];
for (const file of testFiles.filter((f) => picks.length === 0 || picks.some((p) => f.includes(p)))) {
  const rel = path.relative(webRoot, file);
  const outfile = path.join(testsOut, rel.replace(/\.ts$/, ".mjs"));
  await build({
    absWorkingDir: webRoot,
    entryPoints: [`./${rel}`],
    outfile,
    bundle: true,
    format: "esm",
    platform: "node",
    target: "node20",
    packages: "external",
    sourcemap: "inline",
    logLevel: "warning",
  });
  compiled.push(outfile);
}

// Page tests mostly wait on the browser, so a few files run at once even on small machines.
const run = spawnSync(process.execPath, ["--test", "--test-reporter=tap", "--test-concurrency=4", ...compiled], {
  cwd: webRoot,
  stdio: "inherit",
  env: { ...process.env, OV_WEB_ROOT: webRoot },
});
if ((await tscDone) !== 0) {
  process.stdout.write(tscOutput);
  fail("type check");
}
process.exit(run.status ?? 1);
