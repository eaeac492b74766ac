import { test } from "node:test";
import assert from "node:assert/strict";
import { buildShareCardData, composeUrl, dateRange, describeSavedTime, savedName } from "./data.ts";

const NOW = new Date(2026, 2, 12, 10, 0);

test("thirty days of 12,000 words at 150 WPM against the 40 WPM average", () => {
  const d = buildShareCardData({ totalWordsSpoken: 12000, avgWordsPerMinute: 150, totalRequests: 321, timeSaved: 13200 }, 30, 4, null, NOW);
  assert.deepEqual([d.speakingMinutes, d.typingMinutes, d.savedMinutes, d.multiplier], [80, 300, 220, 4]);
  assert.deepEqual([d.receipt.typing, d.receipt.speaking, d.receipt.total], ["5H 00M", "\u22121H 20M", "3H 40M"]);
  assert.equal(d.receipt.note, "≈ 0.5 WORKDAYS RECLAIMED");
  assert.equal(d.receipt.meta, "FEB 11 - MAR 12, 2026");
  assert.equal(d.receipt.code, "0312 · 2026 · 0150");
  assert.deepEqual([d.story.figure, d.story.tail, d.story.end], ["4×", "faster than I", "type."]);
  assert.deepEqual(d.story.stats, [["3h 40m", "saved this month"], ["12,000", "words spoken"], ["150", "words a minute"], ["4", "day streak"]]);
  assert.deepEqual([d.title, d.sub, d.range], ["Share your month", "Last 30 days · March 2026", "Feb 11 – Mar 12, 2026"]);
  assert.equal(d.captions.receipt, "Proof I barely typed this month: 12,000 words by voice, 4 hours saved. orvane.app");
  assert.equal(d.captions.story, "I talk 4x faster than I type. 150 words a minute, straight into any app. orvane.app");
  assert.deepEqual(d.files, { receipt: "orvane-receipt-mar.png", rings: "orvane-rings-mar.png", story: "orvane-story-mar.png" });
  assert.deepEqual(d.chips, ["4-day streak"]);
});

test("a slow pace, thirty minutes saved, comparison chips and the stored speed", () => {
  const d = buildShareCardData(
    { totalWordsSpoken: 900, avgWordsPerMinute: 70, totalRequests: 12, timeSaved: 1800, comparison: { wpm: { topPercent: 12.4 } } },
    30, 2, 55, NOW,
  );
  assert.deepEqual([d.story.figure, d.story.tail, d.story.end, d.story.stats[2]], ["70", "words a", "minute.", ["12", "dictations"]]);
  assert.deepEqual([d.rings.figure, d.rings.unit, d.rings.headline], ["30m", "saved", "30 minutes back."]);
  assert.match(d.captions.rings, /^Got 30 minutes back this month, just from talking instead of typing\. /);
  assert.equal(d.rings.line, "70 WPM · Top 12% speaking speed");
  assert.deepEqual([d.rings.outerDash, d.rings.innerDash], ["33.0 527.8", "0.0 383.3"]);
  assert.equal(d.typingWpm, 55);
  const sixty = buildShareCardData({ comparison: { wpm: { topPercent: 60 } } }, 7, 0, null, NOW);
  assert.deepEqual([sixty.chips, sixty.files.story, sixty.title], [[], "orvane-story-week.png", "Share your week"]);
  const two = buildShareCardData({ timeSaved: 43200 }, 365, 0, null, NOW);
  assert.deepEqual([two.rings.figure, two.rings.unit, two.rings.outerDash, two.rings.innerDash], ["1.5", "workdays", "527.8 527.8", "191.7 383.3"]);
  assert.equal(buildShareCardData({ timeSaved: 28800 }, 30, 0, null, NOW).captions.rings.slice(0, 36), "Got 1 workday back this month, just ");
});

test("ranges, durations in words, compose addresses and saved names", () => {
  assert.equal(dateRange(new Date(2025, 11, 20), new Date(2026, 0, 18)), "Dec 20, 2025 – Jan 18, 2026");
  assert.equal(dateRange(new Date(2026, 2, 1), new Date(2026, 2, 30)), "Mar 1 – 30, 2026");
  const words: [number, string][] = [[30, "under a minute"], [89, "1 minute"], [1800, "30 minutes"], [3300, "1 hour"], [5400, "2 hours"]];
  for (const [s, w] of words) assert.equal(describeSavedTime(s), w);
  assert.equal(composeUrl("x", "a & b #1"), "https://x.com/intent/post?text=a%20%26%20b%20%231");
  assert.equal(composeUrl("linkedin", "hi?"), "https://www.linkedin.com/feed/?shareActive=true&text=hi%3F");
  assert.equal(savedName("C:\\Users\\a\\Downloads\\orvane-x.png", "f"), "orvane-x.png");
  assert.equal(savedName(undefined, "orvane-rings-mar.png"), "orvane-rings-mar.png");
});
