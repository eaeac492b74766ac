// The Activity page's figures computed from the service's statistics: pure
// functions of the statistics and the current local date, so the charts can be
// checked without a page. Dates "YYYY-MM-DD" are local calendar days.
import { formatDuration } from "../duration.ts";

export const DAY_MS = 86_400_000;
export const WORKDAY_SECONDS = 28_800;
export const REFRESH_WINDOW_MS = 30_000;
export const REFRESH_LIMIT = 5;

export const MONTHS = ["Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"] as const;
export const WEEKDAY_PLURALS = ["Mondays", "Tuesdays", "Wednesdays", "Thursdays", "Fridays", "Saturdays", "Sundays"] as const;
export const WEEKDAY_LETTERS = ["M", "T", "W", "T", "F", "S", "S"] as const;

/** A figure of the statistics: a missing or non-numeric one counts as 0. */
export function figure(value: unknown): number {
  return typeof value === "number" && Number.isFinite(value) ? value : 0;
}

/** A "YYYY-MM-DD" text as its local midnight; null for anything else. */
export function parseLocalDate(text: string): Date | null {
  const m = /^(\d{4})-(\d{2})-(\d{2})$/.exec(text);
  if (!m) return null;
  const date = new Date(Number(m[1]), Number(m[2]) - 1, Number(m[3]));
  return date.getDate() === Number(m[3]) && date.getMonth() === Number(m[2]) - 1 ? date : null;
}

export function localDateKey(date: Date): string {
  const p = (n: number) => String(n).padStart(2, "0");
  return `${date.getFullYear()}-${p(date.getMonth() + 1)}-${p(date.getDate())}`;
}

export function startOfDay(date: Date): Date {
  return new Date(date.getFullYear(), date.getMonth(), date.getDate());
}

/** The day `n` calendar days after (negative: before) the given one, at local midnight. */
export function addDays(date: Date, n: number): Date {
  return new Date(date.getFullYear(), date.getMonth(), date.getDate() + n);
}

/** Whole calendar days from a to b; rounding absorbs daylight-saving hours. */
export function daysBetween(a: Date, b: Date): number {
  return Math.round((startOfDay(b).getTime() - startOfDay(a).getTime()) / DAY_MS);
}

/** Monday 0 … Sunday 6. */
export function weekdayIndex(date: Date): number {
  return (date.getDay() + 6) % 7;
}

export function monthDay(date: Date): string {
  return `${MONTHS[date.getMonth()]} ${date.getDate()}`;
}

export function monthYear(date: Date): string {
  return `${MONTHS[date.getMonth()]} ${date.getFullYear()}`;
}

export function grouped(n: number): string {
  return Math.round(n).toLocaleString();
}

export type DailyField = "words" | "wpm" | "timeSaved";

/** date → value of one field; a value that is not a finite, non-negative number reads 0. */
export function dailyMap(daily: unknown, field: DailyField | readonly string[]): Map<string, number> {
  const map = new Map<string, number>();
  if (!Array.isArray(daily)) return map;
  const fields = typeof field === "string" ? [field] : field;
  for (const entry of daily) {
    if (!entry || typeof entry !== "object") continue;
    const record = entry as Record<string, unknown>;
    if (typeof record.date !== "string" || record.date === "") continue;
    const present = fields.find((f) => record[f] !== undefined);
    const raw = present === undefined ? undefined : record[present];
    map.set(record.date, typeof raw === "number" && Number.isFinite(raw) && raw >= 0 ? raw : 0);
  }
  return map;
}

/** The time-saved chart's value of a day: timeSaved, else count, value, requests. */
export const TIME_SAVED_FIELDS = ["timeSaved", "count", "value", "requests"] as const;

/** The values of the `count` days up to today, oldest first (missing days 0). */
export function lastDays(map: ReadonlyMap<string, number>, today: Date, count: number): { date: Date; value: number }[] {
  const out: { date: Date; value: number }[] = [];
  for (let i = count - 1; i >= 0; i--) {
    const date = addDays(today, -i);
    out.push({ date, value: map.get(localDateKey(date)) ?? 0 });
  }
  return out;
}

/** The earliest day with a value above 0 that lies no later than today. */
export function firstDataDay(map: ReadonlyMap<string, number>, today: Date): Date | null {
  let first: Date | null = null;
  for (const [key, value] of map) {
    if (!(value > 0)) continue;
    const date = parseLocalDate(key);
    if (!date || date.getTime() > today.getTime()) continue;
    if (!first || date.getTime() < first.getTime()) first = date;
  }
  return first;
}

export function periodName(days: unknown): string {
  switch (days) {
    case 7:
      return "7 days";
    case 30:
      return "30 days";
    case 180:
      return "6 months";
    case 365:
      return "1 year";
  }
  return typeof days === "number" && Number.isFinite(days) ? `${days} days` : "period";
}

/** One decimal without a trailing ".0". */
export function oneDecimal(n: number): string {
  return String(Math.round(n * 10) / 10);
}

/** The workdays figure: "–" below a tenth of a workday. */
export function workdaysText(timeSaved: number): string {
  const workdays = figure(timeSaved) / WORKDAY_SECONDS;
  return workdays >= 0.1 ? oneDecimal(workdays) : "–";
}

// ----- Comparison --------------------------------------------------------

export function comparisonChips(comparison: unknown): string[] {
  if (!comparison || typeof comparison !== "object") return [];
  const record = comparison as Record<string, unknown>;
  const chips: string[] = [];
  const pairs: [string, string][] = [
    ["wpm", "speaking speed"],
    ["timeSaved", "time saved"],
  ];
  for (const [key, what] of pairs) {
    const part = record[key] as Record<string, unknown> | undefined;
    if (!part || typeof part !== "object") continue;
    const { percentile, topPercent } = part;
    if (typeof percentile !== "number" || !Number.isFinite(percentile)) continue;
    if (typeof topPercent !== "number" || !Number.isFinite(topPercent)) continue;
    const top = Math.min(100, Math.max(1, Math.round(topPercent)));
    if (top <= 20) chips.push(`Top ${top}% ${what}`);
  }
  return chips;
}

// ----- Manual refresh limit ----------------------------------------------

/** The refresh times still counted, and how long the next refresh must wait (0: it may run). */
export function refreshWait(timestamps: readonly number[], now: number): { kept: number[]; waitMs: number } {
  const kept = timestamps.filter((t) => now - t < REFRESH_WINDOW_MS);
  if (kept.length < REFRESH_LIMIT) return { kept, waitMs: 0 };
  const oldest = Math.min(...kept);
  return { kept, waitMs: Math.max(0, REFRESH_WINDOW_MS - (now - oldest)) };
}

export function refreshLimitText(waitMs: number): string {
  return `Refresh limit reached. Try again in ${Math.max(1, Math.ceil(waitMs / 1000))}s.`;
}

// ----- Time saved per period --------------------------------------------

export interface ChartPoint {
  label: string;
  value: number;
  tip: string;
}

export interface TimeSavedSeries {
  empty: boolean;
  bars: ChartPoint[];
  /** Top of the scale in seconds. */
  maxSeconds: number;
  axis: [string, string, string];
  granularity: "Daily" | "Weekly" | "Monthly";
  startLabel: string;
  endLabel: string;
  covered: number;
  firstDay: Date | null;
}

function hoursLabel(hours: number): string {
  return hours >= 1 ? `${oneDecimal(hours)}h` : `${Math.round(hours * 60)}m`;
}

function granularityOf(period: number): TimeSavedSeries["granularity"] {
  return period === 365 ? "Monthly" : period === 180 ? "Weekly" : "Daily";
}

/** The time-saved chart's axis ends from its coverage; tabs recompute them at once. */
export function timeSavedLabels(period: number, covered: number, firstDay: Date | null, today: Date): [string, string] {
  if (period === 365) {
    const start =
      firstDay && covered < period ? firstDay : new Date(today.getFullYear(), today.getMonth() - 11, 1);
    return [monthYear(start), monthYear(today)];
  }
  if (period === 180) return [monthDay(firstDay ?? addDays(today, -179)), "Today"];
  const start = firstDay && covered < period ? firstDay : addDays(today, -(period - 1));
  return [monthDay(start), "Today"];
}

function savedTip(label: string, seconds: number): string {
  return seconds > 0 ? `${label} · ${formatDuration(seconds)} saved` : `${label} · No dictation`;
}

export function buildTimeSavedSeries(daily: unknown, period: number, now: Date): TimeSavedSeries {
  const today = startOfDay(now);
  const map = dailyMap(daily, TIME_SAVED_FIELDS);
  const first = firstDataDay(map, today);
  const granularity = granularityOf(period);
  if (!first) {
    const [startLabel, endLabel] = timeSavedLabels(period, period, null, today);
    return { empty: true, bars: [], maxSeconds: 0, axis: ["", "", "0"], granularity, startLabel, endLabel, covered: 0, firstDay: null };
  }
  const covered = Math.min(period, daysBetween(first, today) + 1);
  const days = lastDays(map, today, covered);
  let bars: ChartPoint[];
  if (period === 365) {
    const months = Math.min(12, Math.max(1, Math.ceil(daysBetween(first, today) / 30) + 1));
    const periodStart = addDays(today, -(period - 1));
    bars = [];
    for (let i = months - 1; i >= 0; i--) {
      const month = new Date(today.getFullYear(), today.getMonth() - i, 1);
      let sum = 0;
      for (const [key, value] of map) {
        const date = parseLocalDate(key);
        if (!date || date.getFullYear() !== month.getFullYear() || date.getMonth() !== month.getMonth()) continue;
        if (date.getTime() < periodStart.getTime() || date.getTime() > today.getTime()) continue;
        sum += value;
      }
      const label = monthYear(month);
      bars.push({ label, value: sum, tip: savedTip(label, sum) });
    }
  } else if (period === 180) {
    const weeks = Math.max(1, Math.ceil(covered / 7));
    bars = [];
    for (let w = 0; w < weeks; w++) {
      const chunk = days.slice(w * 7, w * 7 + 7);
      if (chunk.length === 0) break;
      const sum = chunk.reduce((a, d) => a + d.value, 0);
      const label = `${monthDay(chunk[0]!.date)} - ${monthDay(chunk[chunk.length - 1]!.date)}`;
      bars.push({ label, value: sum, tip: savedTip(label, sum) });
    }
  } else {
    bars = days.map((d) => {
      const label = monthDay(d.date);
      return { label, value: d.value, tip: savedTip(label, d.value) };
    });
  }
  const largest = Math.max(1, ...bars.map((b) => b.value));
  const hours = largest / 3600;
  const topHours = hours <= 0.5 ? 0.5 : hours <= 1 ? 1 : Math.ceil(hours);
  const [startLabel, endLabel] = timeSavedLabels(period, covered, first, today);
  return {
    empty: false,
    bars,
    maxSeconds: topHours * 3600,
    axis: [hoursLabel(topHours), hoursLabel(topHours / 2), "0"],
    granularity,
    startLabel,
    endLabel,
    covered,
    firstDay: first,
  };
}

// ----- Speaking pace ------------------------------------------------------

export interface PaceSeries {
  empty: boolean;
  points: ChartPoint[];
  max: number;
  axis: [string, string, string];
  peak: number;
  startLabel: string;
  endLabel: string;
}

function roundedAverage(values: readonly number[]): number {
  const positive = values.filter((v) => v > 0);
  return positive.length === 0 ? 0 : Math.round(positive.reduce((a, b) => a + b, 0) / positive.length);
}

function paceTip(label: string, wpm: number): string {
  return wpm > 0 ? `${label} · ${wpm} WPM` : `${label} · No dictation`;
}

export function buildPaceSeries(daily: unknown, period: number, now: Date): PaceSeries {
  const today = startOfDay(now);
  const days = lastDays(dailyMap(daily, "wpm"), today, period);
  const startIndex = days.findIndex((d) => d.value > 0);
  if (startIndex < 0) {
    return { empty: true, points: [], max: 20, axis: ["20", "10", "0"], peak: 0, startLabel: "-", endLabel: "Today" };
  }
  const series = days.slice(startIndex);
  const start = series[0]!.date;
  let points: ChartPoint[];
  if (period === 365) {
    points = [];
    for (let m = new Date(start.getFullYear(), start.getMonth(), 1); m.getTime() <= today.getTime(); m = new Date(m.getFullYear(), m.getMonth() + 1, 1)) {
      const inMonth = series.filter((d) => d.date.getFullYear() === m.getFullYear() && d.date.getMonth() === m.getMonth());
      const label = monthYear(m);
      const value = roundedAverage(inMonth.map((d) => d.value));
      points.push({ label, value, tip: paceTip(label, value) });
    }
  } else if (period === 180) {
    points = [];
    for (let i = 0; i < series.length; i += 7) {
      const chunk = series.slice(i, i + 7);
      const label = `${monthDay(chunk[0]!.date)} - ${monthDay(chunk[chunk.length - 1]!.date)}`;
      const value = roundedAverage(chunk.map((d) => d.value));
      points.push({ label, value, tip: paceTip(label, value) });
    }
  } else {
    points = series.map((d) => {
      const label = monthDay(d.date);
      const value = Math.round(d.value);
      return { label, value, tip: paceTip(label, value) };
    });
  }
  const peak = Math.round(Math.max(...points.map((p) => p.value)));
  const max = Math.max(20, Math.ceil((Math.max(peak, 1) + 5) / 10) * 10);
  const year = period === 365;
  return {
    empty: false,
    points,
    max,
    axis: [String(max), String(Math.round(max / 2)), "0"],
    peak,
    startLabel: year ? monthYear(start) : monthDay(start),
    endLabel: year ? monthYear(today) : "Today",
  };
}

// ----- Consistency calendar ----------------------------------------------

export interface CalendarCell {
  date: Date;
  words: number;
  level: number;
  column: number;
  row: number;
  today: boolean;
  readout: string;
}

export interface ActivityCalendar {
  mode: "weeks" | "month";
  cells: CalendarCell[];
  columns: number;
  rows: number;
  streak: number;
  activeDays: number;
  period: number;
  best: { date: Date; words: number } | null;
  /** Texts of the rail; empty without any active day. */
  rail: { streak: string; active: string; best: string } | null;
  /** Changes whenever anything drawn changes. */
  key: string;
}

/** Consecutive days with words back from today, or from yesterday when today has none. */
export function currentStreak(words: readonly number[]): number {
  let i = words.length - 1;
  if (i >= 0 && !(words[i]! > 0)) i--;
  let streak = 0;
  for (; i >= 0 && words[i]! > 0; i--) streak++;
  return streak;
}

export function buildActivityCalendar(daily: unknown, period: number, now: Date): ActivityCalendar {
  const today = startOfDay(now);
  const days = lastDays(dailyMap(daily, "words"), today, period);
  const mode = period >= 180 ? "weeks" : "month";
  const most = Math.max(0, ...days.map((d) => d.value));
  const offset = days.length > 0 ? weekdayIndex(days[0]!.date) : 0;
  let best: { date: Date; words: number } | null = null;
  const cells = days.map((d, i) => {
    const level = d.value > 0 && most > 0 ? Math.min(4, Math.max(1, Math.ceil((4 * d.value) / most))) : 0;
    if (d.value > 0 && (!best || d.value > best.words)) best = { date: d.date, words: d.value };
    const weekday = weekdayIndex(d.date);
    const slot = Math.floor((i + offset) / 7);
    return {
      date: d.date,
      words: d.value,
      level,
      column: mode === "weeks" ? slot : weekday,
      row: mode === "weeks" ? weekday : slot,
      today: i === days.length - 1,
      readout: `${monthDay(d.date)} · ${d.value > 0 ? `${grouped(d.value)} words` : "No dictation"}`,
    };
  });
  const words = days.map((d) => d.value);
  const streak = currentStreak(words);
  const activeDays = words.filter((w) => w > 0).length;
  const found = best as { date: Date; words: number } | null;
  const rail =
    activeDays === 0
      ? null
      : {
          streak: streak > 0 ? `${streak} ${streak === 1 ? "day" : "days"}` : "–",
          active: `${activeDays} of ${period}`,
          best: found ? `${monthDay(found.date)} · ${grouped(found.words)} words` : "–",
        };
  const columns = cells.reduce((m, c) => Math.max(m, c.column + 1), 0);
  const rows = cells.reduce((m, c) => Math.max(m, c.row + 1), 0);
  const key = JSON.stringify([mode, localDateKey(today), cells.map((c) => c.level), cells.map((c) => c.words), rail]);
  return { mode, cells, columns, rows, streak, activeDays, period, best: found, rail, key };
}

// ----- Your week ---------------------------------------------------------

export interface WeekdaySeries {
  empty: boolean;
  averages: number[];
  peakIndex: number;
  max: number;
  axis: [string, string, string];
  caption: string;
  tips: string[];
}

function wordsAxisLabel(n: number): string {
  return n >= 1000 ? `${Math.round(n / 10) / 100}k` : String(Math.round(n));
}

export function buildWeekdaySeries(daily: unknown, period: number, now: Date): WeekdaySeries {
  const days = lastDays(dailyMap(daily, "words"), startOfDay(now), period);
  const sums = [0, 0, 0, 0, 0, 0, 0];
  const counts = [0, 0, 0, 0, 0, 0, 0];
  for (const d of days) {
    const w = weekdayIndex(d.date);
    sums[w]! += d.value;
    counts[w]! += 1;
  }
  const averages = sums.map((s, i) => (counts[i]! > 0 ? Math.round(s / counts[i]!) : 0));
  const tips = averages.map((a, i) => `${WEEKDAY_PLURALS[i]!.slice(0, -1)} · Avg ${grouped(a)} words`);
  if (sums.every((s) => s <= 0)) {
    return { empty: true, averages, peakIndex: -1, max: 0, axis: ["", "", "0"], caption: "–", tips };
  }
  const largest = Math.max(...averages);
  const peakIndex = averages.indexOf(largest);
  const step = largest <= 1000 ? 100 : largest <= 2500 ? 250 : largest <= 5000 ? 500 : 1000;
  const max = Math.max(step, Math.ceil(largest / step) * step);
  return {
    empty: false,
    averages,
    peakIndex,
    max,
    axis: [wordsAxisLabel(max), wordsAxisLabel(max / 2), "0"],
    caption: `Most on ${WEEKDAY_PLURALS[peakIndex]}`,
    tips,
  };
}
