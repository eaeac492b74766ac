import { test } from "node:test";
import assert from "node:assert/strict";
import { fixRemaining, suggestDictionaryWords } from "./suggest.ts";

const pairs = (base: string, draft: string, entries: { incorrect: string; correction: string }[] = []) =>
  suggestDictionaryWords(base, draft, entries);

test("fixed words are offered; case-only and everyday changes are not ticked", () => {
  const jon = pairs("send it to jon", "send it to John");
  assert.deepEqual(jon.suggestions.map((s) => [s.from, s.to, s.defaultOn]), [["jon", "John", true]]);
  assert.deepEqual(pairs("meet in paris", "meet in Paris").suggestions, []);
  const their = pairs("put it their now", "put it there now");
  assert.deepEqual(their.suggestions.map((s) => [s.from, s.to, s.everyday, s.defaultOn]), [["their", "there", true, false]]);
  assert.deepEqual(pairs("at 15 today", "at 50 today").suggestions.map((s) => s.everyday), [true]);
  assert.deepEqual(pairs("send it to jon", "send it to John", [{ incorrect: "JON", correction: "John" }]).suggestions, []);
});

test("remaining occurrences, repeated pairs and the same word fixed two ways", () => {
  const base = "jon said hi to jon";
  const partly = pairs(base, "John said hi to jon");
  assert.deepEqual(partly.suggestions.map((s) => [s.from, s.to, s.remaining, s.defaultOn]), [["jon", "John", 1, false]]);
  const fixed = fixRemaining("John said hi to jon", "jon", "John");
  assert.equal(fixed, "John said hi to John");
  assert.deepEqual(pairs(base, fixed).suggestions.map((s) => [s.count, s.remaining, s.defaultOn]), [[2, 0, true]]);
  const twoWays = pairs("jon met jon", "John met Jonas");
  assert.deepEqual(twoWays.suggestions.map((s) => [s.to, s.defaultOn]), [["John", false], ["Jonas", false]]);
});

test("long, pure and merged changes count as other edits; punctuation is neither", () => {
  assert.deepEqual(pairs("a b c d e", "a w x y z q e"), { suggestions: [], otherEditCount: 1 });
  assert.deepEqual(pairs("hello world", "hello big world"), { suggestions: [], otherEditCount: 1 });
  // A replacement followed within two words by an insertion: one merged edit, not offered.
  assert.deepEqual(pairs("call jon about the plan", "call John about the new plan"), { suggestions: [], otherEditCount: 1 });
  assert.deepEqual(pairs("hello world", "hello, world."), { suggestions: [], otherEditCount: 0 });
});

test("two 5,000-word texts with one edit are compared on their changed middle", () => {
  const words = Array.from({ length: 5000 }, (_, i) => `w${i % 97}`);
  const base = words.join(" ");
  const draft = [...words.slice(0, 2500), "Kubernetes", ...words.slice(2501)].join(" ");
  pairs("warm up", "warm it up");
  const start = performance.now();
  const result = pairs(base, draft);
  const elapsed = performance.now() - start;
  assert.deepEqual(result.suggestions.map((s) => [s.from, s.to]), [["w75", "Kubernetes"]]);
  // A full comparison would fill a 10,000 by 10,000 table: seconds, not this.
  assert.ok(elapsed < 1000, `${elapsed} ms`);
});
