import { test } from "node:test";
import assert from "node:assert/strict";
import {
  buildDiffParagraphs,
  classifyChange,
  diffWords,
  splitParagraphs,
  summarizeChanges,
  tokenizeForDiff,
  type ChangeKind,
  type DiffItem,
} from "./word-diff.ts";

test("tokens keep the text, split words, blanks, punctuation and single CJK characters", () => {
  const cases: [string, string[]][] = [
    ["don't stop-now", ["don't", " ", "stop-now"]],
    ["Hi,  you!", ["Hi", ",", "  ", "you", "!"]],
    ["今日は晴れ", ["今", "日", "は", "晴", "れ"]],
    ["한국어 text", ["한", "국", "어", " ", "text"]],
    ["abc漢字", ["abc漢字"]],
    ["コーヒーを飲む", ["コ", "ー", "ヒ", "ー", "を", "飲", "む"]],
    ["ｽｰﾌﾟ", ["ｽ", "ｰ", "ﾌ", "ﾟ"]],
    ["snake_case it's", ["snake_case", " ", "it's"]],
    ["", []],
  ];
  for (const [text, tokens] of cases) {
    assert.deepEqual(tokenizeForDiff(text), tokens, text);
    assert.equal(tokenizeForDiff(text).join(""), text);
  }
});

test("a replacement lists the removal before the addition, and neighbours of one type are joined", () => {
  assert.deepEqual(diffWords("a", "b"), [
    { type: "removed", text: "a" },
    { type: "added", text: "b" },
  ]);
  const diff = diffWords("one two three", "one four five three");
  for (let i = 1; i < diff.length; i++) assert.notEqual(diff[i]!.type, diff[i - 1]!.type);
  const rebuilt = (keep: string) => diff.filter((s) => s.type === "equal" || s.type === keep).map((s) => s.text).join("");
  assert.equal(rebuilt("removed"), "one two three");
  assert.equal(rebuilt("added"), "one four five three");
});

test("CJK texts are compared character by character", () => {
  assert.deepEqual(diffWords("我喜欢猫", "我喜欢狗"), [
    { type: "equal", text: "我喜欢" },
    { type: "removed", text: "猫" },
    { type: "added", text: "狗" },
  ]);
});

test("the welcome example gives four runs: filler, number, capital, punctuation", () => {
  const summary = summarizeChanges(
    diffWords(
      "um hey tamsin running uh ten minutes late start without me",
      "Hey Tamsin, running 10 minutes late. Start without me.",
    ),
  );
  assert.equal(summary.total, 4);
  assert.deepEqual(
    summary.runs.map((r) => [r.kind, r.removed.trim(), r.added.trim()]),
    [
      ["filler", "um hey tamsin", "Hey Tamsin,"],
      ["number", "uh ten", "10"],
      ["capital", "start", ". Start"],
      ["punctuation", "", "."],
    ],
  );
  assert.deepEqual(summary.kinds, [
    { kind: "filler", count: 1, label: "filler" },
    { kind: "number", count: 1, label: "number" },
    { kind: "capital", count: 1, label: "capital" },
    { kind: "punctuation", count: 1, label: "punctuation" },
  ]);
});

test("run summaries for single edits", () => {
  const cases: [string, string, ChangeKind, string, string][] = [
    ["um we should go", "we should go", "filler", "um", ""],
    ["meet on no wait Tuesday", "meet on Wednesday", "correction", "no wait Tuesday", "Wednesday"],
    ["I have 2 cats", "I have two cats", "wording", "2", "two"],
    ["I have two cats", "I have 2 cats", "number", "two", "2"],
  ];
  for (const [before, after, kind, removed, added] of cases) {
    const summary = summarizeChanges(diffWords(before, after));
    assert.equal(summary.total, 1, before);
    assert.deepEqual([summary.runs[0]!.kind, summary.runs[0]!.removed.trim(), summary.runs[0]!.added.trim()], [kind, removed, added], before);
  }
});

test("change kinds", () => {
  const cases: [string, string, ChangeKind][] = [
    ["twenty five percent", "25%", "number"],
    ["3", "4", "number"],
    ["uh oh", "oh", "filler"],
    ["like you know", "", "filler"],
    ["um uh", "", "filler"],
    ["no wait", "", "correction"],
    ["sorry I mean Paris", "Paris", "correction"],
    ["you know no", "", "correction"],
    [",", ".", "punctuation"],
    ["hello", "hello,", "punctuation"],
    ["paris", "Paris", "capital"],
    ["colour", "color", "wording"],
    ["um quickly", "fast", "wording"],
  ];
  for (const [removed, added, kind] of cases) assert.equal(classifyChange(removed, added), kind, `${removed} -> ${added}`);
});

test("labels are plural for counts other than one, in the fixed kind order", () => {
  const summary = summarizeChanges(diffWords("paris and rome and uh oslo", "Paris and Rome and Oslo"));
  assert.deepEqual(
    summary.kinds.map((k) => [k.kind, k.count, k.label]),
    [
      ["filler", 1, "filler"],
      ["capital", 2, "capitals"],
    ],
  );
});

const text = (t: string): DiffItem => ({ kind: "text", text: t });
const del = (t: string): DiffItem => ({ kind: "del", text: t });
const ins = (t: string): DiffItem => ({ kind: "ins", text: t });
const mark: DiffItem = { kind: "mark" };

test("changes view: paragraphs, marks and joined paragraphs", () => {
  const cases: [string, string, DiffItem[][]][] = [
    ["First part. Second part.", "First part.\n\nSecond part.", [[text("First part."), mark], [text("Second part.")]]],
    ["First part.\n\nSecond part.", "First part. Second part.", [[text("First part. Second part.")]]],
    ["One.\n\nTwo.", "One.\n\nTwo!", [[text("One.")], [text("Two"), del("."), ins("!")]]],
    ["the cat sat", "the cat sat down", [[text("the cat sat "), ins("down")]]],
    ["a  um  b", "a b", [[text("a "), del("um"), text(" b")]]],
  ];
  for (const [before, after, expected] of cases) {
    assert.deepEqual(buildDiffParagraphs(diffWords(before, after)), expected, JSON.stringify([before, after]));
  }
});

test("a lone insertion slides right past the text that repeats it", () => {
  // "b " inserted before "b c" reads better as an insertion after the repeated word.
  assert.deepEqual(
    buildDiffParagraphs([
      { type: "equal", text: "a " },
      { type: "added", text: "b " },
      { type: "equal", text: "b c" },
    ]),
    [[text("a b "), ins("b"), text(" c")]],
  );
});

test("plain paragraphs are trimmed and empty ones dropped", () => {
  assert.deepEqual(splitParagraphs("  one\n \n\n two \n\n\n\n"), ["one", "two"]);
  assert.deepEqual(splitParagraphs("line\nsame paragraph"), ["line\nsame paragraph"]);
});
