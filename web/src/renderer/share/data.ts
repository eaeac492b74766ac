// The numbers and texts of the share cards, from the statistics on screen and
// the typing speed. Nothing the user dictated goes into a card.
import { MONTHS as MONTHS_SHORT, WORKDAY_SECONDS, addDays, oneDecimal, startOfDay } from "../activity/data.ts";
import { formatDuration } from "../duration.ts";
import { effectiveTypingWpm } from "../activity/typing-test.ts";

export const PRODUCT_ADDRESS = "orvane.app";
export const X_COMPOSE = "https://x.com/intent/post";
export const LINKEDIN_COMPOSE = "https://www.linkedin.com/feed/";
/** Circumferences of the two rings (radii 84 and 61). */
export const OUTER_RING = 527.8;
export const INNER_RING = 383.3;

export type ShareStyle = "receipt" | "rings" | "story";
export const SHARE_STYLES: readonly ShareStyle[] = ["receipt", "rings", "story"];

export const FORMAT_HINTS: Readonly<Record<ShareStyle, string>> = {
  receipt: "Portrait 4:5, for feeds",
  rings: "Square 1:1, for feeds",
  story: "Tall 9:16, for Stories",
};

const MONTHS_LONG = ["January", "February", "March", "April", "May", "June", "July", "August", "September", "October", "November", "December"];

function positive(value: unknown): number {
  return typeof value === "number" && Number.isFinite(value) && value > 0 ? value : 0;
}

export function en(n: number): string {
  return Math.round(n).toLocaleString("en-US");
}

/** 5400 s and more in hours, from 3300 s "1 hour", below a minute "under a minute", else minutes. */
export function describeSavedTime(seconds: number): string {
  if (seconds >= 5400) return `${Math.round(seconds / 3600)} hours`;
  if (seconds >= 3300) return "1 hour";
  if (seconds < 60) return "under a minute";
  const minutes = Math.round(seconds / 60);
  return minutes === 1 ? "1 minute" : `${minutes} minutes`;
}

/** 1H 05M. */
export function receiptTime(minutes: number): string {
  const m = Math.max(0, Math.round(minutes));
  return `${Math.floor(m / 60)}H ${String(m % 60).padStart(2, "0")}M`;
}

export function periodPhrase(days: number): string {
  switch (days) {
    case 7:
      return "this week";
    case 30:
      return "this month";
    case 180:
      return "in 6 months";
    case 365:
      return "this year";
  }
  return `in ${days} days`;
}

function titleUnit(days: number): string {
  return days === 7 ? "week" : days === 30 ? "month" : days === 180 ? "6 months" : days === 365 ? "year" : `${days} days`;
}

function subPeriod(days: number): string {
  return days === 7 || days === 30 ? `Last ${days} days` : days === 180 ? "Last 6 months" : days === 365 ? "Last year" : `Last ${days} days`;
}

/** Dec 20, 2025 – Jan 18, 2026 · Mar 1 – 30, 2026 · Feb 11 – Mar 12, 2026. */
export function dateRange(start: Date, end: Date): string {
  const md = (d: Date) => `${MONTHS_SHORT[d.getMonth()]} ${d.getDate()}`;
  if (start.getFullYear() !== end.getFullYear()) return `${md(start)}, ${start.getFullYear()} – ${md(end)}, ${end.getFullYear()}`;
  if (start.getMonth() === end.getMonth()) return `${md(start)} – ${end.getDate()}, ${end.getFullYear()}`;
  return `${md(start)} – ${md(end)}, ${end.getFullYear()}`;
}

function fileTag(days: number, today: Date): string {
  if (days === 7) return "week";
  if (days === 30) return MONTHS_SHORT[today.getMonth()]!.toLowerCase();
  if (days === 180) return "6mo";
  if (days === 365) return "year";
  return `${days}d`;
}

export interface ShareCardData {
  words: number;
  dictations: number;
  timeSaved: number;
  pace: number;
  typingWpm: number;
  workdays: number;
  workdaysLabel: string;
  speakingMinutes: number;
  typingMinutes: number;
  savedMinutes: number;
  savedWorkdays: number;
  multiplier: number;
  chips: string[];
  streak: number;
  phrase: string;
  title: string;
  sub: string;
  range: string;
  receipt: { meta: string; words: string; dictations: string; pace: string; typing: string; speaking: string; total: string; note: string; code: string };
  rings: { figure: string; unit: string; headline: string; line: string; outerDash: string; innerDash: string };
  story: { figure: string; tail: string; end: string; stats: [string, string][] };
  captions: Record<ShareStyle, string>;
  files: Record<ShareStyle, string>;
}

function ringDash(share: number, circumference: number): string {
  return `${(Math.min(1, Math.max(0, share)) * circumference).toFixed(1)} ${circumference}`;
}

export function buildShareCardData(stats: unknown, days: number, streak: number, storedTypingWpm: unknown, now: Date): ShareCardData {
  const s = (stats && typeof stats === "object" ? stats : {}) as Record<string, unknown>;
  const W = positive(s.totalWordsSpoken);
  const D = positive(s.totalRequests);
  const T = positive(s.timeSaved);
  const P = Math.round(positive(s.avgWordsPerMinute));
  const K = effectiveTypingWpm(storedTypingWpm);
  const workdays = T / WORKDAY_SECONDS;
  const workdaysLabel = oneDecimal(workdays);
  const speakingMinutes = P > 0 ? Math.round(W / P) : 0;
  const typingMinutes = Math.round(W / K);
  const savedMinutes = Math.max(0, typingMinutes - speakingMinutes);
  const savedWorkdays = (savedMinutes * 60) / WORKDAY_SECONDS;
  const multiplier = P >= 2 * K ? Math.round(P / K) : 0;

  const chips: string[] = [];
  const wpm = (s.comparison as Record<string, unknown> | undefined)?.wpm as Record<string, unknown> | undefined;
  const top = wpm && typeof wpm === "object" ? wpm.topPercent : undefined;
  if (typeof top === "number" && Number.isFinite(top) && top > 0 && top <= 50) chips.push(`Top ${Math.max(1, Math.round(top))}% speaking speed`);
  if (streak >= 3) chips.push(`${streak}-day streak`);

  const today = startOfDay(now);
  const start = addDays(today, -(days - 1));
  const phrase = periodPhrase(days);
  const upper = (d: Date) => `${MONTHS_SHORT[d.getMonth()]!.toUpperCase()} ${String(d.getDate()).padStart(2, "0")}`;
  const meta = `${upper(start)}${start.getFullYear() !== today.getFullYear() ? `, ${start.getFullYear()}` : ""} - ${upper(today)}, ${today.getFullYear()}`;
  const mmdd = `${String(today.getMonth() + 1).padStart(2, "0")}${String(today.getDate()).padStart(2, "0")}`;
  const savedText = describeSavedTime(T);
  const capitalised = savedText.charAt(0).toUpperCase() + savedText.slice(1);
  const ringsOn = workdays >= 0.1;
  const workdayWord = workdaysLabel === "1" ? "workday" : "workdays";

  const storyStats: [string, string][] = [
    [formatDuration(T), `saved ${phrase}`],
    [en(W), "words spoken"],
    multiplier >= 2 ? [en(P), "words a minute"] : [en(D), "dictations"],
  ];
  if (streak >= 2) storyStats.push([en(streak), "day streak"]);

  const tail = ` ${PRODUCT_ADDRESS}`;
  return {
    words: W,
    dictations: D,
    timeSaved: T,
    pace: P,
    typingWpm: K,
    workdays,
    workdaysLabel,
    speakingMinutes,
    typingMinutes,
    savedMinutes,
    savedWorkdays,
    multiplier,
    chips,
    streak,
    phrase,
    title: `Share your ${titleUnit(days)}`,
    sub: `${subPeriod(days)} · ${MONTHS_LONG[today.getMonth()]} ${today.getFullYear()}`,
    range: dateRange(start, today),
    receipt: {
      meta,
      words: en(W),
      dictations: en(D),
      pace: `${en(P)} WPM`,
      typing: receiptTime(typingMinutes),
      speaking: `\u2212${receiptTime(speakingMinutes)}`,
      total: receiptTime(savedMinutes),
      note: savedWorkdays >= 0.1 ? `≈ ${oneDecimal(savedWorkdays)} WORKDAYS RECLAIMED` : "",
      code: `${mmdd} · ${today.getFullYear()} · ${String(P).padStart(4, "0")}`,
    },
    rings: {
      figure: ringsOn ? workdaysLabel : `${Math.round(T / 60)}m`,
      unit: ringsOn ? workdayWord : "saved",
      headline: `${capitalised} back.`,
      line: [...(P > 0 ? [`${en(P)} WPM`] : []), ...chips].join(" · "),
      outerDash: ringDash(workdays, OUTER_RING),
      innerDash: ringDash(workdays - 1, INNER_RING),
    },
    story:
      multiplier >= 2
        ? { figure: `${multiplier}×`, tail: "faster than I", end: "type.", stats: storyStats }
        : { figure: en(P), tail: "words a", end: "minute.", stats: storyStats },
    captions: {
      receipt: `Proof I barely typed ${phrase}: ${en(W)} words by voice, ${describeSavedTime(savedMinutes * 60)} saved.${tail}`,
      rings:
        workdays >= 0.5
          ? `Got ${workdaysLabel} ${workdayWord} back ${phrase}, just from talking instead of typing.${tail}`
          : `Got ${savedText} back ${phrase}, just from talking instead of typing.${tail}`,
      story:
        multiplier >= 2
          ? `I talk ${multiplier}x faster than I type. ${en(P)} words a minute, straight into any app.${tail}`
          : `${en(W)} words ${phrase} without touching the keyboard, straight into any app.${tail}`,
    },
    files: {
      receipt: `orvane-receipt-${fileTag(days, today)}.png`,
      rings: `orvane-rings-${fileTag(days, today)}.png`,
      story: `orvane-story-${fileTag(days, today)}.png`,
    },
  };
}

/** The network's compose address with the caption, URL-encoded. */
export function composeUrl(network: "x" | "linkedin", caption: string): string {
  const text = encodeURIComponent(caption);
  return network === "x" ? `${X_COMPOSE}?text=${text}` : `${LINKEDIN_COMPOSE}?shareActive=true&text=${text}`;
}

/** The last component of a saved file's path. */
export function savedName(path: unknown, fallback: string): string {
  if (typeof path !== "string" || path === "") return fallback;
  return path.split(/[/\\]/).pop() || fallback;
}
