// The companion strip along the bottom of the window, and the "Last
// transcription" tile of the Activity page.
import { cssTimeMs, prefersReducedMotion, rollText, setTextNow, swapContent } from "../motion/motion.ts";
import { VoiceWave } from "../wave/wave.ts";
import { byId } from "./shared.ts";

export type StripState = "ready" | "recording" | "processing" | "mic-blocked" | "signed-out" | "idle";

export const STRIP_LABELS: Readonly<Record<Exclude<StripState, "idle">, string>> = {
  ready: "Ready",
  recording: "Listening",
  processing: "Polishing…",
  "mic-blocked": "Mic access needed",
  "signed-out": "Sign in to start dictating",
};

/** A stuck "Polishing…" gives way after this long, even without a result. */
export const PROCESSING_FALLBACK_MS = 45_000;
const TIMER_TICK_MS = 250;

/** Minutes and two-digit seconds. */
export function stripTime(ms: number): string {
  const seconds = Math.max(0, Math.floor(ms / 1000));
  return `${Math.floor(seconds / 60)}:${String(seconds % 60).padStart(2, "0")}`;
}

export interface StripContext {
  /** Whether the page knows if a user is signed in. */
  authResolved(): boolean;
  signedOutResolved(): boolean;
}

export class CompanionStrip {
  /** Nothing is shown ("idle") until the page knows what to say: a "Ready" before the sign-in state is known would be a guess. */
  state: StripState = "idle";
  /** Whether a state has been shown yet: the first one appears at once, with nothing to roll from. */
  private shown = false;
  /** Set by the first-launch walk while it waits for microphone access. */
  private micBlocked = false;
  /** When the shown recording started; the first-run pill counts from the same instant. */
  recordingStartedAt: number | null = null;
  private readonly strip = byId("readyStrip");
  private readonly label = byId("stripLabel");
  private wave: VoiceWave | null = null;
  private timer: ReturnType<typeof setInterval> | null = null;
  private fallback: ReturnType<typeof setTimeout> | null = null;
  private readonly leaving = new Map<Element, ReturnType<typeof setTimeout>>();

  constructor(private readonly ctx: StripContext) {}

  initialize(): void {
    const canvas = byId<HTMLCanvasElement>("stripWave");
    if (canvas) {
      this.wave = new VoiceWave(canvas, { signal: "take" });
      this.wave.setMode("still");
    }
    this.applyParts(null, this.state);
  }

  setState(state: StripState): void {
    if (state === this.state) return;
    const previous = this.state;
    this.state = state;
    if (state === "idle") return;
    this.stopTimer();
    if (this.label && this.shown) rollText(this.label, STRIP_LABELS[state]);
    else if (this.label) this.label.textContent = STRIP_LABELS[state];
    this.shown = true;
    this.applyParts(previous === "idle" ? null : previous, state);
    this.strip?.setAttribute("data-state", state);
    this.wave?.setMode(state === "recording" ? "listening" : state === "processing" ? "polishing" : "still");
    if (state === "recording") this.startTimer();
  }

  private applyParts(previous: StripState | null, state: StripState): void {
    const exit = prefersReducedMotion() || !this.strip ? 0 : cssTimeMs(this.strip, "--strip-part-exit");
    for (const part of Array.from(document.querySelectorAll<HTMLElement>("#readyStrip [data-strip-only]"))) {
      const states = (part.dataset.stripOnly ?? "").split(/\s+/);
      const show = states.includes(state);
      const pending = this.leaving.get(part);
      if (pending !== undefined) clearTimeout(pending);
      this.leaving.delete(part);
      part.classList.remove("is-leaving");
      if (show) {
        part.classList.remove("strip-hidden");
      } else if (previous && states.includes(previous) && exit > 0) {
        part.classList.add("is-leaving");
        this.leaving.set(
          part,
          setTimeout(() => {
            this.leaving.delete(part);
            part.classList.remove("is-leaving");
            part.classList.add("strip-hidden");
          }, exit),
        );
      } else {
        part.classList.add("strip-hidden");
      }
    }
  }

  private startTimer(): void {
    const started = Date.now();
    this.recordingStartedAt = started;
    const el = byId("stripTimer");
    if (el) el.textContent = "0:00";
    this.timer = setInterval(() => {
      if (el) el.textContent = stripTime(Date.now() - started);
    }, TIMER_TICK_MS);
  }

  private stopTimer(): void {
    if (this.timer !== null) clearInterval(this.timer);
    this.timer = null;
  }

  private clearFallback(): void {
    if (this.fallback !== null) clearTimeout(this.fallback);
    this.fallback = null;
  }

  onRecordingStarted(): void {
    this.clearFallback();
    this.setState("recording");
  }

  onStopAudio(): void {
    this.clearFallback();
    if (this.state !== "recording") return;
    this.setState("processing");
    this.fallback = setTimeout(() => {
      this.fallback = null;
      if (this.state !== "processing") return;
      this.setState("idle");
      this.update();
    }, PROCESSING_FALLBACK_MS);
  }

  /** "recording-stopped" and "transcription-complete". */
  onTakeEnded(): void {
    this.clearFallback();
    if (this.state !== "recording" && this.state !== "processing") return;
    this.setState("idle");
    this.update();
  }

  /** Held on the strip until cleared, so a sign-in refresh or a take's end does not wipe it. */
  setMicBlocked(blocked: boolean): void {
    if (blocked === this.micBlocked) return;
    this.micBlocked = blocked;
    this.update();
  }

  /** Mic access needed, signed-out or ready, unless a take is under way or the sign-in state is not known yet. */
  update(): void {
    if (this.state === "recording" || this.state === "processing") return;
    if (!this.micBlocked && !this.ctx.authResolved()) return;
    this.setState(this.micBlocked ? "mic-blocked" : this.ctx.signedOutResolved() ? "signed-out" : "ready");
  }
}

export interface LatestTake {
  text: string;
  ts: number;
  words: number;
}

/** "12 words" and "Nov 05, 3:04 PM", blanks as no-break spaces. */
export function latestTakeLine(take: LatestTake, locale?: string): [string, string] {
  const nb = (s: string) => s.replace(/ /g, "\u00a0");
  const words = `${take.words} ${take.words === 1 ? "word" : "words"}`;
  const date = new Date(take.ts).toLocaleString(locale, {
    month: "short",
    day: "2-digit",
    hour: "numeric",
    minute: "2-digit",
    hour12: true,
  });
  return [nb(words), nb(date)];
}

export interface TileContent {
  text: string;
  line: [string, string] | null;
  empty: boolean;
}

export function latestTileContent(hasConfig: boolean, historyDisabled: boolean, newest: LatestTake | undefined): TileContent {
  if (!hasConfig) return { text: "", line: null, empty: true };
  if (historyDisabled) return { text: "Local transcription history is off.", line: null, empty: true };
  if (!newest) return { text: "No transcriptions yet. Press your hotkey in any app and talk.", line: null, empty: true };
  return { text: newest.text, line: latestTakeLine(newest), empty: false };
}

const SWAP_LINE_DELAY_MS = 180;

export class LatestTile {
  private shown: TileContent | null = null;
  private readonly tile = byId("activityLatest");
  private readonly text = byId("activityLatestText");
  private readonly words = byId("activityLatestWords");
  private readonly date = byId("activityLatestDate");
  private readonly quote = byId<HTMLButtonElement>("activityLatestQuote");
  private readonly toggle = byId<HTMLButtonElement>("activityLatestToggle");

  applyHidden(hidden: boolean): void {
    this.tile?.classList.toggle("is-hidden", hidden);
    const label = hidden ? "Show transcript" : "Hide transcript";
    this.toggle?.setAttribute("aria-label", label);
    this.toggle?.setAttribute("title", label);
    this.toggle?.setAttribute("aria-pressed", String(hidden));
    this.updateQuote();
  }

  get hidden(): boolean {
    return this.tile?.classList.contains("is-hidden") ?? false;
  }

  private updateQuote(): void {
    if (this.quote) this.quote.disabled = this.hidden || (this.shown?.empty ?? true);
  }

  render(content: TileContent): void {
    const prev = this.shown;
    if (prev && prev.text === content.text && prev.empty === content.empty && prev.line?.join() === content.line?.join()) return;
    this.shown = content;
    this.tile?.classList.toggle("is-empty", content.empty);
    const [words, date] = content.line ?? ["", ""];
    if (prev && prev.text !== "" && content.line && this.text && this.words && this.date) {
      const node = document.createElement("span");
      node.textContent = content.text;
      swapContent(this.text, [node]);
      const roll = () => {
        rollText(this.words!, words);
        rollText(this.date!, date);
      };
      if (prefersReducedMotion()) roll();
      else setTimeout(roll, SWAP_LINE_DELAY_MS);
    } else {
      if (this.text) setTextNow(this.text, content.text);
      if (this.words) setTextNow(this.words, words);
      if (this.date) setTextNow(this.date, date);
    }
    this.updateQuote();
  }
}
