import { test } from "node:test";
import assert from "node:assert/strict";
import { PASSAGES, compareTyped, measuredWpm, normalizeTypingWpm, passageFor, typingBasisLine, typingStatus } from "./typing-test.ts";

test("speeds are whole numbers within 10..200", () => {
  const cases: [unknown, number | null][] = [[55, 55], [43.4, 43], [250, 200], [3, 10], [NaN, null], ["55", null], [null, null]];
  for (const [input, expected] of cases) assert.equal(normalizeTypingWpm(input), expected, String(input));
  assert.equal(PASSAGES[0].length, 217);
  assert.equal(measuredWpm(217, 60_000), 43);
  assert.equal(measuredWpm(217, 999), null);
  assert.equal(measuredWpm(217, 1000), 200);
  assert.deepEqual([0, 1, 2, 3, -1].map((n) => PASSAGES.indexOf(passageFor(n) as (typeof PASSAGES)[number])), [0, 1, 2, 0, 1]);
});

test("typed text against the passage", () => {
  assert.deepEqual(compareTyped("abcdef", "abx"), { isPrefix: false, done: false, matched: 2 });
  assert.deepEqual(compareTyped("abc", "abc"), { isPrefix: true, done: true, matched: 3 });
  assert.equal(typingStatus("abc", "ab"), "");
  assert.equal(typingStatus("abc", "abcd"), "Delete the extra characters at the end");
  assert.equal(typingStatus("abc", "aXc"), "Fix the highlighted mistake to keep going");
});

test("the line beside the headline", () => {
  assert.equal(typingBasisLine(null, 0), "vs typing at 40 WPM");
  assert.equal(typingBasisLine(62, undefined), "vs your 62 WPM typing");
  assert.equal(typingBasisLine(null, 141.6), "142 WPM speaking vs the 40 WPM average typist");
  assert.equal(typingBasisLine(62, 141), "141 WPM speaking vs your 62 WPM typing");
});
