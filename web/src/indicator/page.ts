// The indicator page: applies the core's visual states, runs the timer and the
// waveform, shows the cards that follow a take and reports its clickable
// regions. The core decides when a dictation starts and ends; the page only
// draws what it is told and reports what the user chose. Commands are never
// awaited: the core's next "visual-state" is the answer.

import { invoke, listenAll } from "../bridge/bridge.ts";
import type { CommandArgs, CommandName, Region, WaveformGradient } from "../bridge/commands.ts";
import type { VisualState } from "../bridge/events.ts";
import { diffWords, type DiffSegment } from "../diff/word-diff.ts";
import { DEFAULT_GRADIENT } from "../wave/wave.ts";
import { WaveBars, type WaveKind } from "./bars.ts";
import {
  ClickGate,
  TIME_CAP_S,
  elapsedSeconds,
  limitLines,
  limitWanted,
  moveAwayDelay,
  regionOf,
  retryText,
  timerText,
  type ClickSource,
} from "./rules.ts";

const KINDS = new Set([
  "hidden",
  "recording",
  "thinking",
  "processing",
  "magicFormatted",
  "insertionFailure",
  "languageConfirm",
  "languageConfirmPending",
  "dictionarySuggestion",
]);
const WAVE_KINDS = new Set(["recording", "thinking", "processing"]);
const CARD_PILL_CLASSES = [
  "failure-state",
  "language-confirm-state",
  "language-confirm-pending-state",
  "dictionary-suggestion-state",
];

const MAGIC_AUTO_DISMISS_MS = 3000;
const MAGIC_FAILSAFE_MS = 30000;
const MAGIC_EXIT_MS = 220;
const MOVE_AWAY_PX = 24;
const PILL_HEIGHT = 44;
const DIFF_GAP = 8;
const FONT_WAIT_MS = 500;
const PILL_FONT = "600 15px 'Inter'";

interface FailureAction {
  targetId: string;
  label: string;
}

function byId<T extends HTMLElement = HTMLElement>(id: string): T {
  const el = document.getElementById(id);
  if (!el) throw new Error(`missing element #${id}`);
  return el as T;
}

function record(v: unknown): Record<string, unknown> {
  return v && typeof v === "object" ? (v as Record<string, unknown>) : {};
}

function text(v: unknown): string {
  return typeof v === "string" ? v : "";
}

function reducedMotion(): boolean {
  return typeof matchMedia === "function" && matchMedia("(prefers-reduced-motion: reduce)").matches;
}

function flush(el: HTMLElement): void {
  void el.offsetWidth;
}

/** Fire and forget: the page's state never depends on an answer. */
function send<K extends CommandName>(name: K, ...args: CommandArgs<K> extends undefined ? [] : [CommandArgs<K>]): void {
  (invoke as (n: K, ...a: unknown[]) => Promise<unknown>)(name, ...args).catch(() => undefined);
}

export class IndicatorPage {
  private readonly pill = byId("recordingIndicator");
  private readonly canvas = byId<HTMLCanvasElement>("waveformCanvas");
  private readonly ctx = this.canvas.getContext("2d");
  private readonly limit = byId("limitText");
  private readonly timer = byId("recordingTimer");
  private readonly diff = byId("diffPopup");
  private readonly chevron = byId("magicChevron");
  private readonly magicSlot = byId("magicFormattedContent");
  private readonly failure = byId("insertionFailureContent");
  private readonly failureTitle = byId("insertionFailureTitle");
  private readonly failureBody = byId("insertionFailureBody");
  private readonly failureBtn = byId<HTMLButtonElement>("insertionFailureActionBtn");
  private readonly lang = byId("languageConfirmContent");
  private readonly langButtons = byId("languageConfirmButtons");
  private readonly langPending = byId("languageConfirmPendingText");
  private readonly langDismiss = byId("languageConfirmDismiss");
  private readonly dict = byId("dictionarySuggestionContent");
  private readonly dictOriginal = byId("dictionarySuggestionOriginal");
  private readonly dictCorrected = byId("dictionarySuggestionCorrected");
  private readonly dictAdd = byId("dictionarySuggestionAddBtn");
  private readonly dictDismiss = byId("dictionarySuggestionDismiss");
  private readonly retry = byId("retryInfo");
  private readonly cancel = byId("cancelBtn");

  private kind = "hidden";
  private session: string | null = null;
  private disposed = false;

  // Timer
  private timerStart: number | null = null;
  private interval: ReturnType<typeof setInterval> | null = null;
  private timerLength = 0;
  private limitOn = false;
  private processing = false;

  // Waveform
  private gradient: WaveformGradient = { ...DEFAULT_GRADIENT };
  private readonly bars = new WaveBars(this.gradient);
  private loopId = 0;
  private lastFrame: number | null = null;
  private cssW = 0;
  private cssH = 0;
  private ratio = 0;
  private paint: { gradient: CanvasGradient | string; highlight: string } = { gradient: "#3b82f6", highlight: "#ffffff" };

  // Formatting card
  private magicActive = false;
  private magicExiting = false;
  private magicPayload: Record<string, unknown> | null = null;
  private segments: DiffSegment[] = [];
  private expanded = false;
  private appearedAt = 0;
  private firstPos: { x: number; y: number } | null = null;
  private movedAway = false;
  private held = false;
  private autoTimer: ReturnType<typeof setTimeout> | null = null;
  private exitTimer: ReturnType<typeof setTimeout> | null = null;
  private failsafeTimer: ReturnType<typeof setTimeout> | null = null;

  private action: FailureAction | null = null;

  // Hover and clicks
  private coreRegion = "none";
  private overPill = false;
  private overDiff = false;
  private pointerLeft = false;
  private lastScreen: { x: number; y: number } | null = null;
  private readonly x11 = (window as unknown as { __ovX11Indicator?: unknown }).__ovX11Indicator === true;
  private trusted = !this.x11;
  private readonly clicks = new ClickGate();
  private regionsId = 0;

  /** Subscribes at once; the page's elements are wired when the document is parsed. */
  static start(): void {
    let page: IndicatorPage | null = null;
    const listening = listenAll({
      "visual-state": (s) => page?.applyVisualState(s),
      "retry-state": (s) => page?.onRetry(s),
      "audio-levels": (l) => page?.bars.pushLevel(l, Date.now()),
      "waveform-gradient": (g) => page?.onGradient(g),
      "interactive-state": (s) => page?.onInteractiveState(s),
      "interactive-click": (c) => {
        const region = record(c).region;
        if (typeof region === "string") page?.click(region, "synthetic");
      },
      "pointer-left": () => page?.onPointerLeft(),
    });
    const wire = (): void => {
      page = new IndicatorPage();
      page.init();
      const p = page;
      void Promise.all([listening, fontReady()])
        .then(() => {
          if (p.disposed) return;
          p.measureSlots();
          send("indicator_ready");
        })
        .catch(() => undefined);
    };
    if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", wire, { once: true });
    else wire();
  }

  private init(): void {
    this.chevron.setAttribute("aria-expanded", "false");
    this.dictAdd.addEventListener("click", () => this.click("dictAdd", "native"));
    this.dictDismiss.addEventListener("click", () => this.click("dictDismiss", "native"));
    this.failureBtn.addEventListener("click", () => this.click("failureAction", "native"));
    this.langDismiss.addEventListener("click", () => this.click("langDismiss", "native"));
    this.cancel.addEventListener("click", () => this.click("cancel", "native"));
    this.pill.addEventListener("click", (e) => {
      if (this.magicActive && !this.cancel.contains(e.target as Node)) this.click("pill", "native");
    });
    const hover = (el: HTMLElement, set: (over: boolean) => void): void => {
      el.addEventListener("mouseenter", () => {
        if (!this.trusted) return;
        set(true);
        this.reevaluateHover();
      });
      el.addEventListener("mouseleave", () => {
        if (!this.trusted) return;
        set(false);
        this.reevaluateHover();
      });
    };
    hover(this.pill, (o) => (this.overPill = o));
    hover(this.cancel, (o) => (this.overPill = o || this.pill.matches(":hover")));
    hover(this.diff, (o) => (this.overDiff = o));
    document.addEventListener("mousemove", (e) => this.onMouseMove(e));
    document.addEventListener("mousedown", (e) => {
      if (this.magicActive && !this.magicExiting && !this.insidePillOrDiff(e.target)) this.exitMagic();
    });
    for (const el of [this.pill, this.diff]) {
      el.addEventListener("transitionend", () => this.publishRegions());
      el.addEventListener("animationend", () => this.publishRegions());
    }
    window.addEventListener("resize", () => {
      this.publishRegions();
      this.afterFrames(3, () => send("indicator_resize_painted", { width: window.innerWidth, height: window.innerHeight }));
    });
    document.addEventListener("visibilitychange", () => this.onVisibility());
    window.addEventListener("pagehide", () => this.dispose());
    this.measureSlots();
    this.armEntrance();
    this.stopTimer();
    this.publishRegions();
  }

  // ---- visual states -------------------------------------------------------

  applyVisualState(raw: VisualState): void {
    const s = record(raw) as Partial<VisualState>;
    const kind = s.kind;
    if (typeof kind !== "string" || !KINDS.has(kind)) return;
    const sessionId = typeof s.sessionId === "string" ? s.sessionId : null;
    const instant = this.pill.classList.contains("entrance-armed");
    if (instant) this.pill.classList.add("instant");
    if (kind === "processing" && this.kind !== "processing") this.bars.restartProcessing();
    this.pill.classList.toggle("processing-state", kind === "processing");
    switch (kind) {
      case "hidden":
        this.reset();
        break;
      case "recording":
        if (this.kind === "thinking") this.removeThinkingLook();
        else {
          this.reset();
          this.playEntrance();
        }
        this.kind = kind;
        this.session = sessionId;
        this.startTimer(s.startedAt);
        this.startLoop();
        break;
      case "thinking":
        this.kind = kind;
        this.session = sessionId;
        this.clearCards();
        this.removeEntranceClasses();
        this.processing = false;
        this.pill.classList.add("thinking-state");
        this.setLimit(false, 0);
        this.bars.thinkingClock = 0;
        this.startLoop();
        this.startTimer(s.startedAt);
        break;
      case "processing":
        this.removeThinkingLook();
        this.clearCards();
        this.removeEntranceClasses();
        this.kind = kind;
        this.session = sessionId;
        this.processing = true;
        this.setLimit(false, 0);
        this.startTimer(s.startedAt);
        this.startLoop();
        break;
      default:
        this.removeThinkingLook();
        this.session = sessionId;
        if (kind === "magicFormatted") this.showMagic(record(s.payload));
        else this.showCard(kind, s);
    }
    if (instant) {
      this.bars.jumpTo(waveKind(kind));
      flush(this.pill);
      this.pill.classList.remove("instant");
    }
    this.afterFrames(3, () => send("visual_state_painted", { sessionId }));
  }

  private reset(): void {
    this.kind = "hidden";
    this.session = null;
    this.armEntrance();
    this.retry.hidden = true;
    this.coreRegion = "none";
    this.overPill = false;
    if (!this.x11) this.trusted = true;
    this.clearCards();
    this.removeThinkingLook();
    this.setLimit(false, 0);
    this.stopLoop();
    this.stopTimer();
    this.bars.resetLevel();
    this.bars.jumpTo("other");
    this.processing = false;
    this.ctx?.clearRect(0, 0, this.canvas.width, this.canvas.height);
  }

  private armEntrance(): void {
    this.pill.classList.remove("animate-entrance");
    this.pill.classList.add("entrance-armed");
  }

  private removeEntranceClasses(): void {
    this.pill.classList.remove("entrance-armed", "animate-entrance");
  }

  private playEntrance(): void {
    this.removeEntranceClasses();
    flush(this.pill);
    this.pill.classList.add("animate-entrance");
  }

  private removeThinkingLook(): void {
    this.pill.classList.remove("thinking-state");
  }

  private showCard(kind: string, s: Partial<VisualState>): void {
    this.removeEntranceClasses();
    this.clearCards();
    this.kind = kind;
    this.processing = false;
    this.stopLoop();
    this.stopTimer();
    this.setLimit(false, 0);
    this.retry.hidden = true;
    const payload = record(s.payload);
    let card: HTMLElement;
    if (kind === "insertionFailure") {
      card = this.failure;
      this.failureTitle.textContent = text(payload.title);
      this.failureBody.textContent = text(payload.body);
      const a = payload.action;
      if (a && typeof a === "object") {
        const ar = record(a);
        this.action = { targetId: text(ar.targetId), label: text(ar.label) };
        this.failureBtn.textContent = this.action.label;
        this.failureBtn.hidden = false;
      } else {
        this.action = null;
        this.failureBtn.textContent = "";
        this.failureBtn.hidden = true;
      }
      this.pill.classList.add("failure-state");
    } else if (kind === "languageConfirm") {
      card = this.lang;
      const candidates = Array.isArray(payload.candidates) ? payload.candidates : [];
      for (const c of candidates) {
        const code = text(record(c).code);
        const button = document.createElement("button");
        button.type = "button";
        button.className = "language-confirm-btn";
        button.dataset.lang = code;
        button.textContent = text(record(c).name);
        button.addEventListener("click", () => this.click(`lang:${code}`, "native"));
        this.langButtons.append(button);
      }
      this.pill.classList.add("language-confirm-state");
    } else if (kind === "languageConfirmPending") {
      card = this.lang;
      this.langPending.textContent = `Re-transcribing in ${text(s.languageName)}…`;
      this.lang.classList.add("pending");
      this.pill.classList.add("language-confirm-state", "language-confirm-pending-state");
    } else {
      card = this.dict;
      this.dictOriginal.textContent = text(payload.original);
      this.dictCorrected.textContent = text(payload.corrected);
      this.pill.classList.add("dictionary-suggestion-state");
    }
    card.classList.add("shown");
    flush(card);
    card.classList.add("visible");
    this.publishRegions();
  }

  private clearCards(): void {
    this.leaveMagic();
    this.failureTitle.textContent = "";
    this.failureBody.textContent = "";
    this.failureBtn.textContent = "";
    this.failureBtn.hidden = true;
    this.action = null;
    this.langButtons.replaceChildren();
    this.langPending.textContent = "";
    this.lang.classList.remove("pending");
    this.dictOriginal.textContent = "";
    this.dictCorrected.textContent = "";
    for (const card of [this.failure, this.lang, this.dict]) card.classList.remove("shown", "visible");
    this.pill.classList.remove(...CARD_PILL_CLASSES);
  }

  // ---- timer and time limit -----------------------------------------------

  private startTimer(startedAt: unknown): void {
    this.clearInterval();
    this.timerStart = typeof startedAt === "number" && Number.isFinite(startedAt) ? startedAt : Date.now();
    this.setLimit(false, 0);
    if (!this.tick()) this.interval = setInterval(() => this.tick(), 1000);
  }

  /** Answers true when the time cap ended the timer. */
  private tick(): boolean {
    if (this.timerStart === null) return true;
    const e = elapsedSeconds(Date.now(), this.timerStart);
    const t = timerText(e);
    this.timer.textContent = t;
    if (t.length !== this.timerLength) {
      this.timerLength = t.length;
      this.measureSlots();
    }
    const r = TIME_CAP_S - e;
    this.setLimit(limitWanted(r, this.processing), r);
    if (e >= TIME_CAP_S) {
      this.clearInterval();
      return true;
    }
    return false;
  }

  private setLimit(on: boolean, remaining: number): void {
    if (!on) {
      if (!this.limitOn) return;
      this.limitOn = false;
      this.pill.classList.remove("limit-on");
      this.limit.replaceChildren();
      this.limit.style.width = "";
      return;
    }
    const lines = limitLines(remaining);
    if (!this.limitOn) {
      this.limitOn = true;
      this.limit.style.width = `${this.canvas.getBoundingClientRect().width}px`;
      this.pill.classList.add("limit-on");
      const nodes = lines.map((line, i) => {
        const span = document.createElement("span");
        span.className = i === 0 ? "limit-line" : "limit-count";
        span.textContent = line;
        return span;
      });
      this.limit.replaceChildren(...nodes);
      return;
    }
    const current = this.limit.children;
    if (current.length === lines.length) {
      lines.forEach((line, i) => {
        if (current[i]!.textContent !== line) current[i]!.textContent = line;
      });
    } else {
      this.limitOn = false;
      this.setLimit(true, remaining);
    }
  }

  private clearInterval(): void {
    if (this.interval !== null) clearInterval(this.interval);
    this.interval = null;
  }

  private stopTimer(): void {
    this.clearInterval();
    this.setLimit(false, 0);
    this.timerStart = null;
  }

  // ---- waveform loop -------------------------------------------------------

  private startLoop(): void {
    if (this.loopId !== 0 || document.hidden || this.disposed) return;
    this.lastFrame = null;
    this.loopId = requestAnimationFrame((t) => this.frame(t));
  }

  private stopLoop(): void {
    if (this.loopId !== 0) cancelAnimationFrame(this.loopId);
    this.loopId = 0;
  }

  private frame(t: number): void {
    this.loopId = 0;
    if (this.disposed) return;
    const real = this.lastFrame === null ? 1 / 60 : Math.max(0, (t - this.lastFrame) / 1000);
    const dt = this.lastFrame === null ? 1 / 60 : Math.min(0.05, real);
    this.lastFrame = t;
    const reduced = reducedMotion();
    this.bars.step(waveKind(this.kind), Date.now(), dt, real, reduced);
    this.fitCanvas();
    if (this.ctx) this.bars.draw(this.ctx, this.cssW, this.cssH, this.paint, reduced);
    if (WAVE_KINDS.has(this.kind) || this.cssW > 1) this.loopId = requestAnimationFrame((n) => this.frame(n));
  }

  private fitCanvas(): void {
    const style = getComputedStyle(this.canvas);
    const w = parseFloat(style.width) || 0;
    const h = parseFloat(style.height) || 0;
    const ratio = window.devicePixelRatio || 1;
    if (w === this.cssW && h === this.cssH && ratio === this.ratio) return;
    this.cssW = w;
    this.cssH = h;
    this.ratio = ratio;
    this.canvas.width = Math.max(1, Math.round(w * ratio));
    this.canvas.height = Math.max(1, Math.round(h * ratio));
    if (!this.ctx) return;
    this.ctx.setTransform(ratio, 0, 0, ratio, 0, 0);
    const token = (name: string, fallback: string) => style.getPropertyValue(name).trim() || fallback;
    const g = this.ctx.createLinearGradient(0, 0, Math.max(1, w), 0);
    g.addColorStop(0, token("--polishing-1", "#60a5fa"));
    g.addColorStop(0.5, token("--polishing-2", "#3b82f6"));
    g.addColorStop(1, token("--polishing-3", "#2563eb"));
    this.paint = { gradient: g, highlight: token("--polishing-light", "#ffffff") };
  }

  private onGradient(g: WaveformGradient): void {
    this.gradient = { ...DEFAULT_GRADIENT, ...record(g) } as WaveformGradient;
    this.bars.setGradient(this.gradient);
  }

  // ---- formatting card -----------------------------------------------------

  private showMagic(payload: Record<string, unknown>): void {
    this.removeEntranceClasses();
    this.clearCards();
    this.kind = "magicFormatted";
    this.magicActive = true;
    this.magicExiting = false;
    this.movedAway = false;
    this.appearedAt = Date.now();
    this.firstPos = null;
    this.processing = false;
    this.clearTimer("exitTimer");
    this.magicPayload = payload;
    this.segments = diffWords(text(payload.originalText), text(payload.formattedText));
    this.expanded = payload.diffExpandedByDefault === true;
    this.overPill = false;
    this.overDiff = false;
    this.held = false;
    this.stopTimer();
    this.setLimit(false, 0);
    this.retry.hidden = true;
    this.cancel.setAttribute("aria-label", "Dismiss");
    this.magicSlot.classList.remove("shown");
    flush(this.magicSlot);
    this.magicSlot.classList.add("shown");
    this.pill.classList.remove("magic-exit");
    this.pill.classList.add("magic-state");
    this.startLoop();
    if (this.expanded) this.showDiff();
    this.reevaluateHover();
    this.clearTimer("failsafeTimer");
    this.failsafeTimer = setTimeout(() => this.exitMagic(), MAGIC_FAILSAFE_MS);
  }

  private leaveMagic(): void {
    this.magicActive = false;
    this.magicExiting = false;
    this.movedAway = false;
    this.held = false;
    this.magicPayload = null;
    this.firstPos = null;
    this.clearTimer("autoTimer");
    this.clearTimer("exitTimer");
    this.clearTimer("failsafeTimer");
    this.hideDiff();
    this.diff.replaceChildren();
    this.expanded = false;
    this.magicSlot.classList.remove("shown");
    this.cancel.setAttribute("aria-label", "Cancel recording");
    this.pill.classList.remove("magic-state", "magic-exit");
    this.reevaluateHover();
  }

  private exitMagic(): void {
    if (!this.magicActive || this.magicExiting) return;
    this.magicExiting = true;
    this.clearTimer("autoTimer");
    this.clearTimer("failsafeTimer");
    this.hideDiff();
    this.publishRegions();
    this.pill.classList.add("magic-exit");
    const sessionId = this.session;
    this.exitTimer = setTimeout(() => {
      this.exitTimer = null;
      this.magicPayload = null;
      send("dismiss_magic_format", { sessionId });
    }, MAGIC_EXIT_MS);
  }

  private startAutoDismiss(ms: number): void {
    this.clearTimer("autoTimer");
    this.autoTimer = setTimeout(() => this.exitMagic(), ms);
  }

  private clearTimer(which: "autoTimer" | "exitTimer" | "failsafeTimer"): void {
    const t = this[which];
    if (t !== null) clearTimeout(t);
    this[which] = null;
  }

  private showDiff(): void {
    const nodes: Node[] = [];
    for (const seg of this.segments) {
      if (seg.type === "equal") {
        nodes.push(document.createTextNode(seg.text));
        continue;
      }
      const m = /^(\s*)([\s\S]*?)(\s*)$/.exec(seg.text)!;
      if (m[1]) nodes.push(document.createTextNode(m[1]));
      if (m[2]) {
        const span = document.createElement("span");
        span.className = seg.type === "added" ? "diff-added" : "diff-removed";
        span.textContent = m[2];
        nodes.push(span);
      }
      if (m[3]) nodes.push(document.createTextNode(m[3]));
    }
    this.diff.replaceChildren(...nodes);
    const padding = parseFloat(getComputedStyle(document.body).paddingBottom) || 0;
    this.diff.style.bottom = `${padding + PILL_HEIGHT + DIFF_GAP}px`;
    this.diff.hidden = false;
    flush(this.diff);
    this.diff.classList.add("visible");
    this.diff.setAttribute("aria-hidden", "false");
    this.chevron.setAttribute("aria-expanded", "true");
    this.pill.classList.add("diff-expanded");
    this.publishRegions();
  }

  private hideDiff(): void {
    if (this.diff.hidden && !this.diff.classList.contains("visible")) return;
    this.diff.classList.remove("visible");
    this.diff.hidden = true;
    this.diff.setAttribute("aria-hidden", "true");
    this.chevron.setAttribute("aria-expanded", "false");
    this.pill.classList.remove("diff-expanded");
    this.overDiff = false;
    this.publishRegions();
  }

  private insidePillOrDiff(target: EventTarget | null): boolean {
    return target instanceof Node && (this.pill.contains(target) || this.diff.contains(target));
  }

  // ---- hover, regions and clicks -------------------------------------------

  private onMouseMove(e: MouseEvent): void {
    const pos = { x: e.screenX, y: e.screenY };
    const moved = this.lastScreen === null || this.lastScreen.x !== pos.x || this.lastScreen.y !== pos.y;
    this.lastScreen = pos;
    if ((this.trusted && this.pointerLeft) || (!this.trusted && moved)) {
      this.trusted = true;
      this.pointerLeft = false;
      this.overPill = this.pill.matches(":hover");
      this.overDiff = !this.diff.hidden && this.diff.matches(":hover");
      this.reevaluateHover();
    }
    if (!this.magicActive || this.magicExiting || this.movedAway || this.held) return;
    if (this.insidePillOrDiff(e.target)) return;
    const p = { x: e.clientX, y: e.clientY };
    if (this.firstPos === null) {
      this.firstPos = p;
      return;
    }
    if (Math.hypot(p.x - this.firstPos.x, p.y - this.firstPos.y) >= MOVE_AWAY_PX) {
      this.movedAway = true;
      this.startAutoDismiss(moveAwayDelay(Date.now() - this.appearedAt));
    }
  }

  private onPointerLeft(): void {
    this.pointerLeft = true;
    this.overPill = false;
    this.overDiff = false;
    this.reevaluateHover();
  }

  private onInteractiveState(s: unknown): void {
    const region = record(s).region;
    if (typeof region !== "string" || region === this.coreRegion) return;
    this.coreRegion = region;
    this.reevaluateHover();
  }

  private hoverLook(): boolean {
    return (this.trusted && this.overPill) || this.coreRegion === "pill" || this.coreRegion === "cancel";
  }

  private reevaluateHover(): void {
    this.pill.classList.toggle("synthetic-hover", this.hoverLook());
    if (this.magicActive && !this.magicExiting) {
      this.held =
        this.overPill || this.overDiff || this.coreRegion === "pill" || this.coreRegion === "cancel" || this.coreRegion === "diff";
      if (this.held) {
        this.movedAway = false;
        this.clearTimer("autoTimer");
      } else {
        this.startAutoDismiss(this.movedAway ? moveAwayDelay(Date.now() - this.appearedAt) : MAGIC_AUTO_DISMISS_MS);
      }
    }
    this.publishRegions();
  }

  private onRetry(s: unknown): void {
    const r = record(s);
    this.publishRegions();
    if (r.isRetrying !== true) {
      this.retry.hidden = true;
      return;
    }
    this.retry.textContent = retryText(r.attempt, r.maxRetries);
    this.retry.hidden = false;
  }

  /** At most one publication per animation frame, however many triggers. */
  private publishRegions(): void {
    if (this.regionsId !== 0 || this.disposed) return;
    this.regionsId = requestAnimationFrame(() => {
      this.regionsId = 0;
      if (!this.disposed) send("set_interactive_regions", { regions: this.collectRegions() });
    });
  }

  private collectRegions(): Region[] {
    if (this.magicExiting) return [];
    const out: Region[] = [];
    const add = (id: string, el: Element): void => {
      const r = regionOf(id, el.getBoundingClientRect());
      if (r) out.push(r);
    };
    if (this.hoverLook()) add("cancel", this.cancel);
    if (this.action && !this.failureBtn.hidden) add("failureAction", this.failureBtn);
    if (!this.diff.hidden && this.diff.classList.contains("visible")) add("diff", this.diff);
    if (this.kind === "languageConfirm" && this.lang.classList.contains("visible")) {
      add("langDismiss", this.langDismiss);
      for (const b of this.langButtons.querySelectorAll<HTMLElement>(".language-confirm-btn")) add(`lang:${b.dataset.lang ?? ""}`, b);
    }
    if (this.kind === "dictionarySuggestion" && this.dict.classList.contains("visible")) {
      add("dictAdd", this.dictAdd);
      add("dictDismiss", this.dictDismiss);
    }
    add("pill", this.pill);
    return out;
  }

  click(region: string, source: ClickSource): void {
    if (!this.clicks.admit(region, source, Date.now())) return;
    const sessionId = this.session;
    if (region === "cancel") {
      if (this.magicActive) this.exitMagic();
      else send("cancel_recording");
    } else if (region === "failureAction") {
      const a = this.action;
      if (!a) return;
      this.action = null;
      send("always_type_in_app", { sessionId, targetId: a.targetId });
    } else if (region === "langDismiss") {
      send("language_confirm_dismiss", { sessionId });
    } else if (region === "dictAdd") {
      send("dictionary_suggestion_accept", { sessionId });
    } else if (region === "dictDismiss") {
      send("dictionary_suggestion_dismiss", { sessionId });
    } else if (region.startsWith("lang:") && region.length > 5) {
      send("language_confirm_select", { sessionId, language: region.slice(5) });
    } else if (region === "pill" && this.magicActive && !this.magicExiting) {
      this.expanded = !this.expanded;
      send("set_magic_format_diff_expanded_default", { expanded: this.expanded });
      if (this.expanded) this.showDiff();
      else this.hideDiff();
      this.publishRegions();
    }
  }

  // ---- slots, frames, visibility -------------------------------------------

  private measureSlots(): void {
    const widths: [string, string][] = [
      ["--timer-w", "recordingTimer"],
      ["--thinking-w", "thinkingInner"],
      ["--magic-w", "magicInner"],
      ["--polish-w", "polishingInner"],
    ];
    for (const [prop, id] of widths) {
      const el = document.getElementById(id);
      if (el) this.pill.style.setProperty(prop, `${Math.ceil(el.scrollWidth)}px`);
    }
  }

  private afterFrames(n: number, fn: () => void): void {
    const step = (left: number): void => {
      if (this.disposed) return;
      if (left === 0) fn();
      else requestAnimationFrame(() => step(left - 1));
    };
    step(n);
  }

  private onVisibility(): void {
    if (document.hidden) {
      this.stopLoop();
      this.stopTimer();
      if (this.kind !== "recording") this.armEntrance();
      return;
    }
    if (WAVE_KINDS.has(this.kind)) {
      if (this.timerStart === null) this.startTimer(Date.now());
      this.startLoop();
    }
  }

  private dispose(): void {
    this.disposed = true;
    this.stopLoop();
    this.clearInterval();
    if (this.regionsId !== 0) cancelAnimationFrame(this.regionsId);
    this.regionsId = 0;
    this.clearTimer("autoTimer");
    this.clearTimer("exitTimer");
    this.clearTimer("failsafeTimer");
  }
}

function waveKind(kind: string): WaveKind {
  return kind === "recording" || kind === "thinking" || kind === "processing" ? kind : "other";
}

/** The pill font, or 500 ms, whichever comes first; a failed load counts as ready. */
function fontReady(): Promise<void> {
  const fonts = (document as Document & { fonts?: FontFaceSet }).fonts;
  if (!fonts || typeof fonts.load !== "function") return Promise.resolve();
  return Promise.race([
    fonts.load(PILL_FONT).then(
      () => undefined,
      () => undefined,
    ),
    new Promise<void>((resolve) => setTimeout(resolve, FONT_WAIT_MS)),
  ]);
}
