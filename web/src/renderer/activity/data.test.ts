// Dates are local days: the figures are checked west of UTC, where reading
// "YYYY-MM-DD" as UTC would put every day one day early.
process.env.TZ = "America/Los_Angeles";
import { test } from "node:test";
import assert from "node:assert/strict";
import {
  buildActivityCalendar,
  buildPaceSeries,
  buildTimeSavedSeries,
  buildWeekdaySeries,
  comparisonChips,
  dailyMap,
  localDateKey,
  parseLocalDate,
  refreshLimitText,
  refreshWait,
  workdaysText,
} from "./data.ts";

// Friday 13 March 2026, mid-afternoon local time.
const NOW = new Date(2026, 2, 13, 15, 30);
const day = (offset: number) => localDateKey(new Date(2026, 2, 13 + offset));

test("dates are local midnights and the daily list reads defensively", () => {
  const d = parseLocalDate("2026-03-01")!;
  assert.deepEqual([d.getFullYear(), d.getMonth(), d.getDate(), d.getHours()], [2026, 2, 1, 0]);
  assert.equal(parseLocalDate("2026-02-30"), null);
  assert.equal(parseLocalDate("2026-3-1"), null);
  const map = dailyMap(
    [null, 7, { date: "" , words: 5 }, { date: "2026-03-01", words: -3 }, { date: "2026-03-02", words: "9" },
     { date: "2026-03-03", words: 4 }, { date: "2026-03-03", words: 6 }],
    "words",
  );
  assert.deepEqual([...map], [["2026-03-01", 0], ["2026-03-02", 0], ["2026-03-03", 6]]);
});

test("workdays and comparison chips", () => {
  assert.deepEqual([workdaysText(2000), workdaysText(43200), workdaysText(57600)], ["–", "1.5", "2"]);
  const cmp = (top: number) => ({ wpm: { percentile: 80, topPercent: top }, timeSaved: { percentile: 50, topPercent: 50 } });
  assert.deepEqual(comparisonChips(cmp(20.4)), ["Top 20% speaking speed"]);
  assert.deepEqual(comparisonChips(cmp(20.6)), []);
  assert.deepEqual(comparisonChips({ wpm: { topPercent: 3 } }), []);
  assert.deepEqual(
    comparisonChips({ wpm: { percentile: 99, topPercent: 0.2 }, timeSaved: { percentile: 90, topPercent: 10 } }),
    ["Top 1% speaking speed", "Top 10% time saved"],
  );
  assert.deepEqual(comparisonChips(undefined), []);
});

test("five refreshes in 30 seconds wait for the oldest to age out", () => {
  const times = [0, 1000, 2000, 3000, 4000];
  assert.equal(refreshWait(times.slice(0, 4), 4500).waitMs, 0);
  assert.equal(refreshWait(times, 4500).waitMs, 25_500);
  assert.equal(refreshLimitText(25_500), "Refresh limit reached. Try again in 26s.");
  assert.equal(refreshLimitText(1), "Refresh limit reached. Try again in 1s.");
  assert.deepEqual(refreshWait(times, 30_000), { kept: [1000, 2000, 3000, 4000], waitMs: 0 });
});

test("time saved: daily bars, the scale and the axis ends", () => {
  const daily = [{ date: day(-2), timeSaved: 1200 }, { date: day(0), count: 300 }];
  const s = buildTimeSavedSeries(daily, 30, NOW);
  assert.equal(s.bars.length, 3);
  assert.deepEqual(s.axis, ["30m", "15m", "0"]);
  assert.deepEqual([s.startLabel, s.endLabel, s.granularity], ["Mar 11", "Today", "Daily"]);
  assert.deepEqual(s.bars.map((b) => b.tip), ["Mar 11 · 20m saved", "Mar 12 · No dictation", "Mar 13 · 5m saved"]);
  const big = buildTimeSavedSeries([{ date: day(-40), timeSaved: 60 }, { date: day(-1), timeSaved: 9000 }], 30, NOW);
  assert.deepEqual(big.axis.slice(0, 2), ["3h", "1.5h"]);
  assert.equal(big.bars.length, 30);
  assert.equal(big.startLabel, "Feb 12");
  const recent = buildTimeSavedSeries([{ date: day(-20), timeSaved: 4000 }], 30, NOW);
  assert.deepEqual([recent.bars.length, recent.startLabel, recent.axis[0]], [21, "Feb 21", "2h"]);
  assert.ok(buildTimeSavedSeries([{ date: day(-3), timeSaved: 0 }], 7, NOW).empty);
});

test("time saved: a year with data only in the last 45 days has three months; 6 months go by week", () => {
  const year = buildTimeSavedSeries([{ date: day(-44), timeSaved: 60 }, { date: day(-1), timeSaved: 60 }], 365, NOW);
  assert.deepEqual(year.bars.map((b) => [b.label, b.value]), [["Jan 2026", 60], ["Feb 2026", 0], ["Mar 2026", 60]]);
  assert.deepEqual([year.startLabel, year.endLabel, year.granularity], ["Jan 2026", "Mar 2026", "Monthly"]);
  const half = buildTimeSavedSeries([{ date: day(-9), timeSaved: 600 }], 180, NOW);
  assert.deepEqual(half.bars.map((b) => b.label), ["Mar 4 - Mar 10", "Mar 11 - Mar 13"]);
  assert.deepEqual(half.bars.map((b) => b.value), [600, 0]);
});

test("speaking pace: points from the first day, peak and scale", () => {
  const daily = [{ date: day(-3), wpm: 120.4 }, { date: day(-1), wpm: 141 }];
  const s = buildPaceSeries(daily, 7, NOW);
  assert.deepEqual(s.points.map((p) => p.value), [120, 0, 141, 0]);
  assert.deepEqual([s.peak, s.max, s.axis, s.startLabel], [141, 150, ["150", "75", "0"], "Mar 10"]);
  assert.equal(s.points[1]!.tip, "Mar 11 · No dictation");
  assert.equal(buildPaceSeries([{ date: day(0), wpm: 3 }], 7, NOW).max, 20);
  assert.ok(buildPaceSeries([], 30, NOW).empty);
});

test("calendar: levels, positions, the streak ending yesterday and the best day", () => {
  const daily = [-3, -2, -1].map((o, i) => ({ date: day(o), words: [100, 400, 100][i] }));
  const cal = buildActivityCalendar([...daily, { date: day(-20), words: 400 }], 30, NOW);
  assert.equal(cal.streak, 3);
  assert.deepEqual(cal.rail, { streak: "3 days", active: "4 of 30", best: "Feb 21 · 400 words" });
  const last = cal.cells.at(-1)!;
  assert.deepEqual([last.level, last.today, last.column, last.readout], [0, true, 4, "Mar 13 · No dictation"]);
  assert.deepEqual(cal.cells.at(-2)!.level, 1);
  assert.equal(cal.cells.at(-3)!.level, 4);
  // 30 days from Thursday 12 February: the first row holds Thursday to Sunday.
  assert.deepEqual([cal.cells[0]!.column, cal.cells[0]!.row, cal.cells[3]!.row, cal.cells[4]!.row], [3, 0, 0, 1]);
  const weeks = buildActivityCalendar(daily, 180, NOW);
  assert.equal(weeks.mode, "weeks");
  assert.equal(weeks.cells.at(-1)!.row, 4);
  assert.equal(buildActivityCalendar([], 7, NOW).rail, null);
});

test("weekday averages and their scale", () => {
  // Friday 13 March: in 7 days every weekday appears once.
  const week = (words: number[]) => words.map((w, i) => ({ date: day(-6 + i), words: w }));
  const s = buildWeekdaySeries(week([0, 0, 0, 430, 200, 0, 0]), 7, NOW);
  // The oldest day of the 7 is Saturday; averages run from Monday.
  assert.deepEqual(s.averages, [0, 430, 200, 0, 0, 0, 0]);
  assert.deepEqual([s.axis, s.caption, s.peakIndex], [["500", "250", "0"], "Most on Tuesdays", 1]);
  assert.equal(s.tips[1], "Tuesday · Avg 430 words");
  const twoWeeks = buildWeekdaySeries([{ date: day(-7), words: 300 }, { date: day(0), words: 100 }], 14, NOW);
  assert.equal(twoWeeks.averages[4], 200);
  assert.deepEqual(buildWeekdaySeries(week([2400, 0, 0, 0, 0, 0, 0]), 7, NOW).axis, ["2.5k", "1.25k", "0"]);
  assert.deepEqual(buildWeekdaySeries(week([0, 0, 0, 0, 0, 0, 40]), 7, NOW).axis, ["100", "50", "0"]);
  assert.equal(buildWeekdaySeries([], 7, NOW).caption, "–");
});
