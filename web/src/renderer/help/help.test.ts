import { test } from "node:test";
import assert from "node:assert/strict";
import { commandUsageLine, windowShortcut } from "./help.ts";

test("usage lines of the spoken commands", () => {
  const now = new Date(2026, 10, 20, 15, 0).getTime();
  const at = (d: number, h = 10) => new Date(2026, 10, d, h, 0).getTime();
  const cases: [string, { ts: number; aiMode: string | null }[], boolean, string, string][] = [
    ["no takes", [], false, "Not tried yet", "Not tried yet"],
    ["history off", [{ ts: at(20), aiMode: "rewrite" }], true, "", ""],
    ["today, trimmed and any case", [{ ts: at(20, 0), aiMode: " ReWrite " }], false, "Last used today", "Not tried yet"],
    ["yesterday just before midnight", [{ ts: at(19, 23), aiMode: "reply" }], false, "Not tried yet", "Last used yesterday"],
    [
      "the newest take counts",
      [
        { ts: at(3), aiMode: "rewrite" },
        { ts: at(19), aiMode: "rewrite" },
        { ts: at(20), aiMode: "autoformat" },
      ],
      false,
      "Last used yesterday",
      "Not tried yet",
    ],
    ["older", [{ ts: at(3), aiMode: "reply" }], false, "Not tried yet", "Last used Nov 3"],
    ["no mode", [{ ts: at(20), aiMode: null }], false, "Not tried yet", "Not tried yet"],
  ];
  for (const [name, takes, off, rewrite, reply] of cases) {
    assert.deepEqual(
      [commandUsageLine("rewrite", takes, off, now, "en-US"), commandUsageLine("reply", takes, off, now, "en-US")],
      [rewrite, reply],
      name,
    );
  }
});

test("window shortcuts name the platform's modifier", () => {
  assert.equal(windowShortcut("Mod+K", true), "Cmd+K");
  assert.equal(windowShortcut("Mod+,", false), "Ctrl+,");
  assert.equal(windowShortcut("Esc", true), "Esc");
});
