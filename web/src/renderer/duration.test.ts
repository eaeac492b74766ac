import { test } from "node:test";
import assert from "node:assert/strict";
import { formatDuration } from "./duration.ts";

test("durations round their seconds before splitting off minutes and hours", () => {
  const durations: [number, string][] = [
    [0, "0s"], [45, "45s"], [59.4, "59s"], [59.6, "1m"], [90, "1m 30s"], [119.6, "2m"], [120, "2m"],
    [3599.4, "59m 59s"], [3599.7, "1h"], [3600, "1h"], [3725, "1h 2m"], [4800, "1h 20m"], [7199.7, "2h"],
    [-5, "0s"], [Number.NaN, "0s"], [Number.POSITIVE_INFINITY, "0s"],
  ];
  for (const [s, text] of durations) assert.equal(formatDuration(s), text, String(s));
});
