// The page tests run under the policy the core sends, taken from the
// application's build; a page script changed since the asset table was built
// makes that policy someone else's, and the harness refuses it.
import { test } from "node:test";
import assert from "node:assert/strict";
import { copyFileSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { HASHED_SCRIPTS, PAGE_POLICY_FILE, loadPagePolicy, scriptHash, webRoot } from "./harness/server.ts";

test("both pages get the core's policy, which lists the hashes of the scripts as built", async () => {
  const policy = await loadPagePolicy();
  const hashes = HASHED_SCRIPTS.map((p) => scriptHash(readFileSync(path.join(webRoot, p))));
  assert.deepEqual(policy.scriptHashes, hashes);
  assert.deepEqual(Object.keys(policy.pages).sort(), ["/index.html", "/recording-indicator-canvas.html"]);
  for (const [page, text] of Object.entries(policy.pages)) {
    assert.ok(text.startsWith("default-src 'self'; "), page);
    assert.ok(text.includes(`; script-src 'self' ${hashes.join(" ")};`), `${page}: ${text}`);
    assert.match(text, /; connect-src 'self' ipc: http:\/\/ipc\.localhost/, page);
  }
});

test("a script changed after the asset table was built is refused", async () => {
  const dir = mkdtempSync(path.join(tmpdir(), "ov-web-policy-"));
  try {
    mkdirSync(path.join(dir, "build"));
    copyFileSync(path.join(webRoot, PAGE_POLICY_FILE), path.join(dir, PAGE_POLICY_FILE));
    for (const script of HASHED_SCRIPTS) copyFileSync(path.join(webRoot, script), path.join(dir, script));
    await loadPagePolicy(dir);
    writeFileSync(path.join(dir, HASHED_SCRIPTS[1]!), readFileSync(path.join(webRoot, HASHED_SCRIPTS[1]!), "utf8") + "\n");
    await assert.rejects(loadPagePolicy(dir), /build\/recording-indicator-canvas\.js changed since the asset table was built/);
    rmSync(path.join(dir, PAGE_POLICY_FILE));
    await assert.rejects(loadPagePolicy(dir), /page-policy\.json is missing/);
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
});
