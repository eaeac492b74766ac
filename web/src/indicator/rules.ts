// The indicator's small decisions, kept free of the page so they read (and
// test) on their own: timer texts, the retry badge, click de-duplication,
// regions from element boxes.

/** A take never runs past five minutes; the countdown covers its last ten seconds. */
export const TIME_CAP_S = 300;
export const COUNTDOWN_S = 10;
export const CLICK_DEDUP_MS = 400;

/** Whole seconds since the start, never below zero nor past the cap. */
export function elapsedSeconds(now: number, start: number): number {
  return Math.min(TIME_CAP_S, Math.max(0, Math.floor((now - start) / 1000)));
}

/** "m:ss", for example 0:07, 4:59, 5:00. */
export function timerText(seconds: number): string {
  return `${Math.floor(seconds / 60)}:${String(seconds % 60).padStart(2, "0")}`;
}

/** The time-limit text for r seconds left: one line at the end, two before it. */
export function limitLines(remaining: number): [string] | [string, string] {
  if (remaining <= 0) return ["Ending now"];
  return ["Ending in", `${remaining} ${remaining === 1 ? "second" : "seconds"}`];
}

/** The countdown shows while not processing and 0 <= r <= 10. */
export function limitWanted(remaining: number, processing: boolean): boolean {
  return !processing && remaining >= 0 && remaining <= COUNTDOWN_S;
}

export function retryText(attempt: unknown, maxRetries: unknown): string {
  const a = typeof attempt === "number" ? attempt : 0;
  const m = typeof maxRetries === "number" ? maxRetries : 0;
  return a !== 0 && m !== 0 ? `Retry ${a}/${m}` : "Retrying…";
}

/** How long the formatting card waits once the pointer moved away from it. */
export function moveAwayDelay(sinceAppearedMs: number): number {
  return Math.max(500, 2000 - sinceAppearedMs);
}

export type ClickSource = "native" | "synthetic";

/**
 * One physical click can reach the page twice: as its own click event and as
 * the core's report of the press and release it saw. The second copy, from the
 * other source within 400 ms, is dropped; repeated clicks from one source all count.
 */
export class ClickGate {
  private last: { region: string; source: ClickSource; at: number } | null = null;

  admit(region: string, source: ClickSource, now: number): boolean {
    const l = this.last;
    if (l && l.region === region && l.source !== source && now - l.at <= CLICK_DEDUP_MS) return false;
    this.last = { region, source, at: now };
    return true;
  }
}

export interface Box {
  x: number;
  y: number;
  width: number;
  height: number;
}

/** A region from an element's box; none for a box 1 px or less in either direction. */
export function regionOf(id: string, box: Box): { id: string; x: number; y: number; width: number; height: number } | null {
  if (!(box.width > 1) || !(box.height > 1)) return null;
  return { id, x: Math.round(box.x), y: Math.round(box.y), width: Math.round(box.width), height: Math.round(box.height) };
}
