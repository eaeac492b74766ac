// Bundles the two page scripts. The output is a pure function of the sources:
// no timestamps, no absolute paths, no source maps, one fixed target.
import { build } from "esbuild";
import { fileURLToPath } from "node:url";
import path from "node:path";

export const webRoot = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "..");

export const pageEntries = [
  { entry: "src/renderer/main.ts", out: "renderer.js" },
  { entry: "src/indicator/main.ts", out: "recording-indicator-canvas.js" },
];

export function pageBuildOptions(entry, outfile) {
  return {
    absWorkingDir: webRoot,
    entryPoints: [`./${entry}`],
    outfile,
    bundle: true,
    format: "iife",
    platform: "browser",
    target: "es2022",
    charset: "utf8",
    legalComments: "none",
    sourcemap: false,
    minifySyntax: true,
    minifyWhitespace: false,
    minifyIdentifiers: false,
    logLevel: "warning",
    // A page script never evaluates text as code; the policy forbids it anyway.
    supported: { "dynamic-import": false },
  };
}

export async function buildPages(outDir = path.join(webRoot, "build")) {
  for (const { entry, out } of pageEntries) {
    await build(pageBuildOptions(entry, path.join(outDir, out)));
  }
}

if (process.argv[1] && path.resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  const outDir = process.argv[2] ? path.resolve(process.argv[2]) : undefined;
  buildPages(outDir).catch((err) => {
    console.error(err instanceof Error ? err.message : err);
    process.exit(1);
  });
}
