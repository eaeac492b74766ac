import { test } from "node:test";
import assert from "node:assert/strict";
import { diffTextEnds, easedProgress, EXIT, timeToReach, widthTransitionTiming } from "./motion.ts";

test("unchanged ends of two texts", () => {
  const cases: [string, string, ReturnType<typeof diffTextEnds>][] = [
    ["12 words", "13 words", { head: 1, tail: 6, numeric: true }],
    ["Ready", "Listening", { head: 0, tail: 0, numeric: false }],
    ["Saved 3 takes today", "Saved 3 clips today", { head: 8, tail: 6, numeric: false }],
    ["$1,099", "$1,120", { head: 3, tail: 0, numeric: true }],
    ["Listening", "Listening…", { head: 0, tail: 0, numeric: false }],
    ["4:59", "5:00", { head: 0, tail: 0, numeric: true }],
    ["aaa", "aa", { head: 0, tail: 0, numeric: false }],
    ["1 1", "1 1 1", { head: 3, tail: 0, numeric: true }],
  ];
  for (const [a, b, expected] of cases) assert.deepEqual(diffTextEnds(a, b), expected, `${a} -> ${b}`);
});

test("eased progress runs from 0 to 1 along the curve", () => {
  assert.ok(Math.abs(easedProgress([0, 0, 1, 1], 0.3) - 0.3) < 1e-9);
  assert.ok(Math.abs(easedProgress(EXIT.curve, 0)) < 1e-9);
  assert.ok(Math.abs(easedProgress(EXIT.curve, 1) - 1) < 1e-9);
  // An ease-out curve is ahead of linear early on.
  assert.ok(easedProgress([0.22, 1, 0.36, 1], 0.2) > 0.5);
  const t = timeToReach(EXIT, 0.5);
  assert.ok(Math.abs(easedProgress(EXIT.curve, t / EXIT.duration) - 0.5) < 1e-6);
});

test("a growing width opens before a shrinking one closes, and a roll already under way starts sooner", () => {
  const grow = widthTransitionTiming(40, 90);
  const shrink = widthTransitionTiming(90, 40);
  assert.equal(grow.easing, "cubic-bezier(0.4, 0, 0.2, 1)");
  assert.ok(grow.delay < shrink.delay);
  assert.ok(grow.duration > 0 && shrink.duration > 0);
  for (const timing of [grow, shrink]) assert.equal(timing.delay, Math.ceil(timing.delay));
  const late = widthTransitionTiming(40, 90, 20);
  assert.ok(late.delay < grow.delay);
  assert.equal(widthTransitionTiming(40, 90, 1000).delay, 0);
});
