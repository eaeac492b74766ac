// Checks of the files as shipped: one external script per page, nothing the
// policy forbids, references that resolve, and a build that is reproducible.
import { test } from "node:test";
import assert from "node:assert/strict";
import { existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, statSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { HTML_SINKS, findHtmlSinks } from "../tools/html-sinks.mjs";
import { buildPages } from "../tools/pages.mjs";
import { webRoot } from "./harness/server.ts";

const read = (rel: string) => readFileSync(path.join(webRoot, rel), "utf8");

const PAGES: [string, string][] = [
  ["index.html", "build/renderer.js"],
  ["recording-indicator-canvas.html", "build/recording-indicator-canvas.js"],
];

test("each page has exactly one script, external, and no inline handlers", () => {
  for (const [page, script] of PAGES) {
    const html = read(page);
    const scripts = [...html.matchAll(/<script\b([^>]*)>([\s\S]*?)<\/script>/gi)];
    assert.equal(scripts.length, 1, page);
    assert.equal(/\bsrc="([^"]+)"/.exec(scripts[0]![1]!)?.[1], script, page);
    assert.equal(scripts[0]![2]!.trim(), "", page);
    assert.doesNotMatch(html, /\son[a-z]+\s*=/i, page);
    assert.doesNotMatch(html, /javascript:/i, page);
  }
});

test("the page scripts never evaluate text as code", () => {
  for (const [, script] of PAGES) {
    assert.doesNotMatch(read(script), /\beval\s*\(|\bnew\s+Function\s*\(|set(Timeout|Interval)\(\s*["'`]/, script);
  }
});

test("no page source uses an HTML sink, and the check finds every one of them", () => {
  assert.deepEqual(findHtmlSinks(path.join(webRoot, "src")), []);
  const uses = [
    "el.innerHTML = text;",
    "el.outerHTML = text;",
    'el.insertAdjacentHTML("beforeend", text);',
    "document.write(text);",
    "document.writeln(text);",
    'new DOMParser().parseFromString(text, "text/html");',
    "document.createRange().createContextualFragment(text);",
    "frame.srcdoc = text;",
    "el.setHTMLUnsafe(text);",
    "Document.parseHTMLUnsafe(text);",
  ];
  const dir = mkdtempSync(path.join(tmpdir(), "ov-web-sinks-"));
  try {
    mkdirSync(path.join(dir, "deep"));
    writeFileSync(path.join(dir, "deep", "uses.ts"), [...uses, "el.textContent = text;", ""].join("\n"));
    const found = findHtmlSinks(dir);
    assert.deepEqual(
      found.map((f) => f.line),
      uses.map((_, i) => i + 1),
    );
    assert.deepEqual(new Set(found.map((f) => f.sink)), new Set(HTML_SINKS));
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
});

test("every file the pages and stylesheets refer to exists", () => {
  const refs: [string, string][] = [];
  for (const file of ["index.html", "recording-indicator-canvas.html", "modern-styles.css", "tokens.css"]) {
    const text = read(file);
    for (const m of text.matchAll(/url\("?([^")]+)"?\)|\b(?:src|href)="([^"]+)"/g)) {
      const ref = (m[1] ?? m[2])!.split("?")[0]!;
      if (/^(data:|https?:|#)/.test(ref)) continue;
      refs.push([file, ref]);
    }
  }
  assert.ok(refs.length > 20);
  for (const [file, ref] of refs) assert.ok(existsSync(path.join(webRoot, ref)), `${file} -> ${ref}`);
});

test("the web assets are all present", () => {
  const assets = [
    "index.html", "build/renderer.js", "modern-styles.css", "tokens.css", "recording-indicator-canvas.html",
    "build/recording-indicator-canvas.js", "logo.svg", "art/noise-dark.png", "art/noise-light.png",
    "art/meadow-pixel-360.webp", "art/night-sea-pixel-300.webp", "art/night-sea-cropped-pixel-300.webp",
    "art/butterfly-pixel.webp", "onboarding/film-dark.webm", "onboarding/film-light.webm", "onboarding/film-dark.mp4",
    "onboarding/film-light.mp4", "onboarding/poster-dark.jpg", "onboarding/poster-light.jpg",
    ...["latin", "latin-ext", "cyrillic", "cyrillic-ext", "greek", "greek-ext", "vietnamese"].map(
      (s) => `fonts/inter/Inter-Roman-${s}.woff2`,
    ),
    "fonts/inter/Inter-Italic-latin.woff2", "fonts/messina-sans/MessinaSans-Regular.woff2",
    "fonts/messina-sans/MessinaSans-Regular.woff", "fonts/messina-sans/MessinaSans-SemiBold.woff2",
    "fonts/messina-sans/MessinaSans-SemiBold.woff", "fonts/source-serif-4/sourceserif4-roman.woff2",
    "fonts/source-serif-4/sourceserif4-italic.woff2", "fonts/source-serif-4/OFL.txt",
  ];
  assert.equal(new Set(assets).size, 34);
  const missing = assets.filter((a) => !existsSync(path.join(webRoot, a)));
  assert.deepEqual(missing, []);
});

test("building twice gives the same bytes", async () => {
  const dirs = [mkdtempSync(path.join(tmpdir(), "ov-web-a-")), mkdtempSync(path.join(tmpdir(), "ov-web-b-"))];
  try {
    for (const dir of dirs) await buildPages(dir);
    for (const [, script] of PAGES) {
      const name = path.basename(script);
      const [a, b] = dirs.map((d) => readFileSync(path.join(d, name)));
      assert.ok(a!.equals(b!), name);
      assert.ok(a!.equals(readFileSync(path.join(webRoot, script))), `${name} matches the served build`);
      assert.doesNotMatch(a!.toString("utf8"), /sourceMappingURL/, `${name} points at no source map`);
    }
    assert.deepEqual(readdirSync(dirs[0]!).sort(), PAGES.map(([, script]) => path.basename(script)).sort());
  } finally {
    for (const dir of dirs) rmSync(dir, { recursive: true, force: true });
  }
});

// Symbols and pictographs that fonts may lack (an empty box) and screen readers
// read out; the page draws icons from its icon set instead. Key caps (keys.ts)
// show the keys' own symbols as text, and so do shortcut texts (the modifiers).
const MODIFIER_KEYS = ["\u2318", "\u2325", "\u2303", "\u21e7"];
const GLYPH_ICONS = /[\u2190-\u21FF\u22EF\u2300-\u23FF\u25A0-\u27BF\u{1F000}-\u{1FAFF}]/u;

function glyphIcons(text: string): string[] {
  const code = text
    .replace(/\/\*[\s\S]*?\*\//g, "")
    .replace(/<!--[\s\S]*?-->/g, "")
    .replace(/(^|\s)\/\/.*$/gm, "$1")
    .replace(/\\u\{?([0-9a-fA-F]{4,5})\}?/g, (_, hex: string) => String.fromCodePoint(parseInt(hex, 16)));
  return [...code.matchAll(new RegExp(GLYPH_ICONS.source, "gu"))].map((m) => m[0]).filter((g) => !MODIFIER_KEYS.includes(g));
}

test("the main page draws icons from its icon set, never as emoji or text glyphs", () => {
  assert.deepEqual(
    ['h("button", {}, "\u{1F5D1}")', "el.textContent = '\\u22ef';", "<span>\u2713 Copied</span>", "// a comment may say \u2192", "a \u00d7 b", "\\u2318V"].map(glyphIcons),
    [["\u{1F5D1}"], ["\u22ef"], ["\u2713"], [], [], []],
  );
  const files: string[] = ["index.html"];
  const walk = (dir: string): void => {
    for (const name of readdirSync(path.join(webRoot, dir))) {
      const rel = path.join(dir, name);
      if (statSync(path.join(webRoot, rel)).isDirectory()) walk(rel);
      else if (name.endsWith(".ts") && !name.endsWith(".test.ts") && rel !== path.join("src", "renderer", "keys.ts")) files.push(rel);
    }
  };
  walk(path.join("src", "renderer"));
  assert.ok(files.length > 40);
  const found = files.flatMap((f) => glyphIcons(read(f)).map((g) => `${f}: ${g}`));
  assert.deepEqual(found, []);
});
