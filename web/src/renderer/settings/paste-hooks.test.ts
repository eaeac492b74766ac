import { test } from "node:test";
import assert from "node:assert/strict";
import { shortenOutput } from "./hooks.ts";
import { notSavedText } from "./hotkeys.ts";
import { combinedPasteItems, nameFromId } from "./paste.ts";

test("paste rows: a later duplicate replaces the earlier, ties keep their order, mode-map-only apps count as never used", () => {
  const rows = combinedPasteItems(
    {
      defaultMode: "type",
      modeMap: { b: "paste", z: "plainText" },
      recentTargets: [
        { id: "a", name: "Old A", lastUsed: 5 },
        { id: "b", name: "B", lastUsed: 7 },
        { id: "c", name: "", lastUsed: 7 },
        { id: "a", name: "A", lastUsed: 9 },
      ],
    },
    "type",
  );
  assert.deepEqual(
    rows.map((r) => [r.id, r.name, r.mode, r.lastUsed]),
    [
      ["a", "A", "type", 9],
      ["b", "B", "paste", 7],
      ["c", "C", "type", 7],
      ["z", "Z", "plainText", 0],
    ],
  );
  assert.equal(nameFromId("text-edit"), "Text Edit");
});

test("hook output is flattened and cut at 140 characters", () => {
  assert.equal(shortenOutput("  a \n\t b  "), "a b");
  assert.equal(shortenOutput("x".repeat(140)), "x".repeat(140));
  assert.equal(shortenOutput("x".repeat(141)), `${"x".repeat(139)}…`);
  assert.equal(shortenOutput(undefined), "");
});

test("unsaved hotkey outcomes read as the page shows them", () => {
  assert.equal(notSavedText({ outcome: "invalid", error: "Invalid key: Q!" }), "Invalid hotkey: Invalid key: Q!");
  assert.equal(notSavedText({ outcome: "unavailable", error: "Hotkeys are unavailable" }), "Hotkey unavailable: Hotkeys are unavailable");
  assert.equal(notSavedText({ outcome: "conflict", error: "This hotkey is already used for cancel transcription hotkey." }), "This hotkey is already used for cancel transcription hotkey.");
});
