// How the two page scripts are bundled. The output is a pure function of the sources:
// no timestamps, no absolute paths, no source maps, one fixed target. The scripts are
// embedded in the executable and parsed at every window load, so they ship minified
// (whitespace, syntax and local names); no source map goes beside them.
import { build } from "esbuild";
import { fileURLToPath } from "node:url";
import path from "node:path";

// Tests bundle this file elsewhere; the test command tells them where the web folder is.
export const webRoot = process.env.OV_WEB_ROOT ?? path.resolve(path.dirname(fileURLToPath(import.meta.url)), "..");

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
    minifyWhitespace: true,
    minifyIdentifiers: true,
    logLevel: "warning",
  };
}

export async function buildPages(outDir = path.join(webRoot, "build")) {
  for (const { entry, out } of pageEntries) {
    await build(pageBuildOptions(entry, path.join(outDir, out)));
  }
}
