import { test } from "node:test";
import assert from "node:assert/strict";
import { WaveBars, indicatorBarColours, levelTarget } from "./bars.ts";
import { ClickGate, elapsedSeconds, limitLines, limitWanted, moveAwayDelay, regionOf, timerText } from "./rules.ts";

test("elapsed time is clamped to zero and the cap, and shown as m:ss", () => {
  const cases: [number, string][] = [
    [-5000, "0:00"],
    [7999, "0:07"],
    [299_000, "4:59"],
    [300_000, "5:00"],
    [900_000, "5:00"],
  ];
  for (const [ms, shown] of cases) assert.equal(timerText(elapsedSeconds(10_000_000 + ms, 10_000_000)), shown, String(ms));
});

test("the countdown wants 0..10 s left and never while processing", () => {
  assert.deepEqual(
    [11, 10, 1, 0, -1].map((r) => limitWanted(r, false)),
    [false, true, true, true, false],
  );
  assert.equal(limitWanted(5, true), false);
  assert.deepEqual(limitLines(1), ["Ending in", "1 second"]);
  assert.deepEqual(limitLines(2), ["Ending in", "2 seconds"]);
  assert.deepEqual(limitLines(0), ["Ending now"]);
});

test("the move-away delay shrinks with the card's age down to 500 ms", () => {
  assert.deepEqual([0, 1000, 1500, 5000].map(moveAwayDelay), [2000, 1000, 500, 500]);
});

test("the click gate drops only the other source's copy within 400 ms", () => {
  const gate = new ClickGate();
  assert.equal(gate.admit("dictAdd", "native", 0), true);
  assert.equal(gate.admit("dictAdd", "synthetic", 400), false);
  // A dropped copy does not move the window: the next copy is measured from the acted click.
  assert.equal(gate.admit("dictAdd", "synthetic", 401), true);
  assert.equal(gate.admit("cancel", "native", 402), true);
  assert.equal(gate.admit("dictAdd", "synthetic", 403), true);
});

test("regions round the box and skip boxes of 1 px or less", () => {
  assert.deepEqual(regionOf("pill", { x: 10.4, y: 20.5, width: 113.6, height: 44 }), {
    id: "pill",
    x: 10,
    y: 21,
    width: 114,
    height: 44,
  });
  assert.equal(regionOf("cancel", { x: 0, y: 0, width: 1, height: 28 }), null);
  assert.equal(regionOf("cancel", { x: 0, y: 0, width: 28, height: 0.5 }), null);
});

test("levels lose the floor, gain 1.8 and stop at 1; null is silence", () => {
  assert.deepEqual([null, Number.NaN, 0.01, 0.52, 0.9].map(levelTarget), [0, 0, 0, 0.9, 1]);
});

test("bar colours run from the first enabled colour to the second", () => {
  const g = (color1Enabled: boolean, color2Enabled: boolean) => ({ color1Enabled, color1: "#000000", color2Enabled, color2: "#2c2c2c" });
  const both = indicatorBarColours(g(true, true));
  assert.equal(both[0], "rgb(0, 0, 0)");
  assert.equal(both[11], "rgb(22, 22, 22)");
  assert.equal(both[22], "rgb(44, 44, 44)");
  assert.deepEqual(new Set(indicatorBarColours(g(false, true))), new Set(["rgb(44, 44, 44)"]));
  assert.deepEqual(new Set(indicatorBarColours(g(false, false))), new Set(["rgb(137, 33, 228)"]));
});

test("with reduced motion the processing wave stands still without highlights", () => {
  const run = (reduced: boolean) => {
    const bars = new WaveBars({ color1Enabled: true, color1: "#8921e4", color2Enabled: true, color2: "#c9a2f2" });
    bars.jumpTo("processing");
    const snapshot = () => [...bars.heights];
    for (let i = 0; i < 240; i++) bars.step("processing", 0, 1 / 60, 1 / 60, reduced);
    const a = snapshot();
    for (let i = 0; i < 30; i++) bars.step("processing", 0, 1 / 60, 1 / 60, reduced);
    const moved = Math.max(...snapshot().map((h, i) => Math.abs(h - a[i]!)));
    return { moved, highlight: Math.max(...bars.highlights) };
  };
  const still = run(true);
  assert.ok(still.moved < 1e-6 && still.highlight === 0, JSON.stringify(still));
  const moving = run(false);
  assert.ok(moving.moved > 1 && moving.highlight > 0.1, JSON.stringify(moving));
});
