// The ban on HTML sinks: APIs that turn a string into markup, a document or
// script. Page sources never use them (text from outside is only ever set as
// text); the page tests' policy also makes Chromium refuse them at run time.
// Used by the web test command, the static test and scripts/test (through
// tools/check-html-sinks.mjs).
import { readdirSync, readFileSync, statSync } from "node:fs";
import path from "node:path";

export const HTML_SINKS = [
  "innerHTML",
  "outerHTML",
  "insertAdjacentHTML",
  "document.write", // and document.writeln
  "DOMParser",
  "createContextualFragment",
  "srcdoc",
  "setHTMLUnsafe",
  "parseHTMLUnsafe",
];

const pattern = new RegExp(HTML_SINKS.map((s) => s.replace(/[.*+?^${}()|[\]\\]/g, "\\$&")).join("|"), "g");

function walk(dir, out = []) {
  for (const name of readdirSync(dir)) {
    const full = path.join(dir, name);
    if (statSync(full).isDirectory()) walk(full, out);
    else out.push(full);
  }
  return out;
}

export function findHtmlSinks(dir) {
  const found = [];
  for (const file of walk(dir)) {
    readFileSync(file, "utf8")
      .split("\n")
      .forEach((text, i) => {
        for (const m of text.matchAll(pattern)) found.push({ file, line: i + 1, sink: m[0] });
      });
  }
  return found;
}
