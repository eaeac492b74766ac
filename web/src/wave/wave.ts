// The main page's voice waveform: the 23-bar model, the animated canvas
// widget, the static bar strip and the synthetic speech level that example
// waves use in place of a microphone.

import { listen, type Unlisten } from "../bridge/bridge.ts";
import type { WaveformGradient } from "../bridge/commands.ts";

export const BAR_COUNT = 23;
export const CENTRE = 11;
const REF_HEIGHT = 28;
export const BAR_WIDTH = 3;
export const BAR_PITCH = 5;
export const MIN_HEIGHT = 1.75;
export const LEVEL_SCALE = 25.2;
const LEVEL_FLOOR = 0.02;
const LEVEL_GAIN = 1.8;
export const LEVEL_STALE_MS = 200;
export const MIN_LEVEL = 0.05;
export const REDUCED_TIME_CONSTANT = 0.35;
export const WOBBLE_SPEED = 12;
export const PROCESSING_PERIOD = 9;
export const PROCESSING_SPEED = 0.8;
export const HIGHLIGHT_STRENGTH = 0.34;
const STILL_LEVEL = 0.45;
const STILL_PHASE = 0.36;
const SYNTHETIC_LEVEL_INTERVAL_MS = 50;
const SYNTHETIC_FRAME_MS = 1000 / 30;
const SYNTHETIC_FRAME_TOLERANCE_MS = 4;

/** An input level after the floor and the gain, from 0 to 1. */
export function levelTarget(x: number): number {
  return Math.min(1, Math.max(0, x - LEVEL_FLOOR) * LEVEL_GAIN);
}

/** Per-bar height envelope, highest at the centre bar. */
export const ENVELOPE = Float64Array.from({ length: BAR_COUNT }, (_, i) => 1 - Math.pow(Math.abs(i - CENTRE) / 11, 2.5));
/** Per-bar weight of the travelling processing wave; zero outside the 15 middle bars. */
export const PROCESSING_WEIGHT = Float64Array.from({ length: BAR_COUNT }, (_, i) =>
  Math.max(0, 1 - Math.pow(Math.abs(i - CENTRE) / 7.5, 2.5)),
);
const PHASE_OFFSET = Float64Array.from({ length: BAR_COUNT }, (_, i) => (61.8034 * i) % 100);

export const DEFAULT_GRADIENT: Readonly<WaveformGradient> = {
  color1Enabled: true,
  color1: "#8921e4",
  color2Enabled: true,
  color2: "#c9a2f2",
};

const HEX6 = /^#[0-9a-fA-F]{6}$/;

/** Field by field: a wrong flag or colour takes the default's value; never both off. */
export function normalizeGradient(raw: unknown): WaveformGradient {
  const r = (raw && typeof raw === "object" ? raw : {}) as Record<string, unknown>;
  const flag = (v: unknown, d: boolean) => (typeof v === "boolean" ? v : d);
  const colour = (v: unknown, d: string) => (typeof v === "string" && HEX6.test(v) ? v : d);
  const g: WaveformGradient = {
    color1Enabled: flag(r.color1Enabled, DEFAULT_GRADIENT.color1Enabled),
    color1: colour(r.color1, DEFAULT_GRADIENT.color1),
    color2Enabled: flag(r.color2Enabled, DEFAULT_GRADIENT.color2Enabled),
    color2: colour(r.color2, DEFAULT_GRADIENT.color2),
  };
  if (!g.color1Enabled && !g.color2Enabled) g.color1Enabled = true;
  return g;
}

/** The enabled colours in order; one colour is used twice, none gives the first default. */
export function gradientPair(g: WaveformGradient): [string, string] {
  const enabled = [g.color1Enabled ? g.color1 : null, g.color2Enabled ? g.color2 : null].filter(
    (c): c is string => c !== null,
  );
  if (enabled.length === 0) return [DEFAULT_GRADIENT.color1, DEFAULT_GRADIENT.color1];
  return [enabled[0]!, enabled[1] ?? enabled[0]!];
}

/** "#rgb" or "#rrggbb" (the "#" optional) as channels; null for anything else. */
export function parseHex(colour: string): [number, number, number] | null {
  const m = /^#?([0-9a-fA-F]{3}|[0-9a-fA-F]{6})$/.exec(colour.trim());
  if (!m) return null;
  let hex = m[1]!;
  if (hex.length === 3) hex = [...hex].map((c) => c + c).join("");
  return [0, 2, 4].map((i) => parseInt(hex.slice(i, i + 2), 16)) as [number, number, number];
}

/** The colour t of the way from a to b per channel; a unchanged when either is not hex. */
export function mixColour(a: string, b: string, t: number): string {
  const ca = parseHex(a);
  const cb = parseHex(b);
  if (!ca || !cb) return a;
  return (
    "#" +
    ca
      .map((v, i) => Math.round(v + (cb[i]! - v) * t))
      .map((v) => v.toString(16).padStart(2, "0"))
      .join("")
  );
}

/** The colour of every bar for a colour pair. */
export function barColours(pair: readonly [string, string]): string[] {
  const valid = parseHex(pair[0]) && parseHex(pair[1]);
  return Array.from({ length: BAR_COUNT }, (_, i) => (valid ? mixColour(pair[0], pair[1], i / 22) : pair[0]));
}

/** How many bars of a strip fit in width x height. */
export function barsThatFit(width: number, height: number): number {
  const s = height / REF_HEIGHT;
  if (!(s > 0)) return 0;
  return Math.max(0, Math.floor((width - BAR_WIDTH * s) / (BAR_PITCH * s)) + 1);
}

/** Speech-like level at t seconds: syllables, pauses and a slow sway. */
export function syntheticLevel(t: number, volume = 1): number {
  const a = 0.5 + 0.5 * Math.sin(4.4 * Math.PI * t + 1.6 * Math.sin(1.9 * t));
  const gate = Math.sin(0.9 * t) > -0.8 ? 1 : 0.1;
  return volume * (0.35 + 0.6 * a) * gate * (0.9 + 0.1 * Math.sin(3.7 * t));
}

/** Levels for a static strip of n bars; the three outer bars on each side taper. */
export function syntheticStripLevels(n: number): number[] {
  return Array.from(
    { length: Math.max(0, n) },
    (_, k) => syntheticLevel(1.1 + 0.05 * k, 1) * Math.min(1, Math.min(k + 1, n - k) / 3),
  );
}

/** A filled bar with fully rounded ends. */
export function capsule(ctx: CanvasRenderingContext2D, x: number, y: number, w: number, h: number): void {
  const r = Math.min(w, h) / 2;
  ctx.beginPath();
  ctx.roundRect(x, y, w, h, r);
  ctx.fill();
}

/** A static strip of capsules, centred as a group, for levels from 0 to 1. */
export function drawBarStrip(
  ctx: CanvasRenderingContext2D,
  width: number,
  height: number,
  levels: readonly number[],
  pair: readonly [string, string],
): void {
  ctx.clearRect(0, 0, width, height);
  const n = Math.min(levels.length, barsThatFit(width, height));
  if (n <= 0) return;
  const s = height / REF_HEIGHT;
  const bw = BAR_WIDTH * s;
  const pitch = BAR_PITCH * s;
  const left = (width - ((n - 1) * pitch + bw)) / 2;
  for (let m = 0; m < n; m++) {
    const level = Math.min(1, Math.max(0, levels[m] ?? 0));
    const h = Math.max(MIN_HEIGHT, level * LEVEL_SCALE) * s;
    ctx.fillStyle = mixColour(pair[0], pair[1], n > 1 ? m / (n - 1) : 0);
    capsule(ctx, left + m * pitch, (height - h) / 2, bw, h);
  }
}

/**
 * A still strip on a canvas sized to its box at the screen's pixel ratio; the levels
 * are asked for as many bars as fit. A canvas without a box is left as it is.
 */
export function drawStillStrip(canvas: HTMLCanvasElement, levelsFor: (bars: number) => readonly number[], pair: readonly [string, string]): void {
  const box = canvas.getBoundingClientRect();
  if (box.width <= 1 || box.height <= 1) return;
  const ratio = window.devicePixelRatio || 1;
  canvas.width = Math.round(box.width * ratio);
  canvas.height = Math.round(box.height * ratio);
  const ctx = canvas.getContext("2d");
  if (!ctx) return;
  ctx.setTransform(ratio, 0, 0, ratio, 0, 0);
  drawBarStrip(ctx, box.width, box.height, levelsFor(barsThatFit(box.width, box.height)), pair);
}

export interface Palette {
  pair: [string, string];
  processing: [string, string, string];
  highlight: string;
}

export type ModelMode = "rest" | "listening" | "polishing" | "settled";

export class WaveModel {
  mode: ModelMode = "rest";
  modeStart = 0;
  readonly heights = new Float64Array(BAR_COUNT).fill(MIN_HEIGHT);
  readonly opacities = new Float64Array(BAR_COUNT).fill(1);
  readonly highlights = new Float64Array(BAR_COUNT);
  target = 0;
  level = 0;
  lastLevelAt = Number.NEGATIVE_INFINITY;
  phase = 0;
  blend = 0;
  private colours: string[] = [];
  private colourPalette: Palette | null = null;

  setMode(mode: ModelMode, now: number): void {
    if (mode === this.mode) return;
    this.mode = mode;
    this.modeStart = now;
  }

  /** A finite level sets the target; anything else is ignored. */
  pushLevel(x: unknown, now: number): void {
    if (typeof x !== "number" || !Number.isFinite(x)) return;
    this.target = levelTarget(x);
    this.lastLevelAt = now;
  }

  /** Advances the model; answers whether another frame is needed. */
  step(now: number, dt: number, reduced: boolean): boolean {
    if (now - this.lastLevelAt > LEVEL_STALE_MS) this.target = 0;
    this.phase += WOBBLE_SPEED * dt;
    const r = 1 - Math.pow(0.5, 60 * dt);
    const f = 1 - Math.pow(0.78, 60 * dt);
    const a = 1 - Math.pow(0.82, 60 * dt);
    let more = false;
    if (this.mode === "listening") {
      const k = reduced
        ? 1 - Math.exp(-dt / REDUCED_TIME_CONSTANT)
        : this.target > this.level
          ? 0.4
          : 0.15;
      this.level += (this.target - this.level) * k;
      const L = Math.max(MIN_LEVEL, this.level);
      const phi = reduced ? 0 : this.phase;
      for (let i = 0; i < BAR_COUNT; i++) {
        const o = PHASE_OFFSET[i]!;
        const w = 0.5 * Math.sin(0.5 * (i + o) + phi) + 0.5 * Math.sin(0.3 * (i + o) - 1.5 * phi);
        const g = 0.3 + (0.7 * (w + 1)) / 2;
        this.heights[i] = Math.max(MIN_HEIGHT, L * LEVEL_SCALE * g * ENVELOPE[i]!);
        this.opacities[i]! += (1 - this.opacities[i]!) * a;
        this.highlights[i]! += (0 - this.highlights[i]!) * r;
      }
      more = true;
    } else {
      const polishing = this.mode === "polishing";
      const p = reduced ? 0 : ((now - this.modeStart) / 1000) * PROCESSING_SPEED;
      for (let i = 0; i < BAR_COUNT; i++) {
        let th = MIN_HEIGHT;
        let to = this.mode === "settled" ? this.opacities[i]! : 1;
        let tl = 0;
        if (polishing) {
          const u = PROCESSING_WEIGHT[i]!;
          const c = 0.5 + 0.5 * Math.cos(2 * Math.PI * ((i - CENTRE) / PROCESSING_PERIOD - p));
          if (u > 0) {
            th = 5 + u * (3 + 15 * c);
            to = 1;
          } else {
            th = MIN_HEIGHT;
            to = 0;
          }
          tl = reduced ? 0 : HIGHLIGHT_STRENGTH * c * c * c * u;
        }
        const h = this.heights[i]!;
        this.heights[i] = h + (th - h) * (th > h ? r : f);
        this.opacities[i]! += (to - this.opacities[i]!) * a;
        this.highlights[i]! += (tl - this.highlights[i]!) * r;
        if (
          Math.abs(this.heights[i]! - th) > 0.02 ||
          Math.abs(this.opacities[i]! - to) > 0.004 ||
          Math.abs(this.highlights[i]! - tl) > 0.004
        ) {
          more = true;
        }
      }
      if (polishing) more = true;
    }
    const goal = this.mode === "polishing" ? 1 : 0;
    this.blend += (goal - this.blend) * (1 - Math.pow(0.88, 60 * dt));
    if (Math.abs(goal - this.blend) < 0.002) this.blend = goal;
    else more = true;
    return more;
  }

  /** A fixed speech-like shape: the same picture on every call. */
  freezeStill(now: number): void {
    this.heights.fill(MIN_HEIGHT);
    this.opacities.fill(1);
    this.highlights.fill(0);
    this.level = 0;
    this.target = 0;
    this.blend = 0;
    this.mode = "listening";
    this.modeStart = now;
    this.pushLevel(STILL_LEVEL, now);
    for (let n = 0; n < 40; n++) {
      this.phase = STILL_PHASE;
      this.step(now, 0, false);
    }
  }

  draw(ctx: CanvasRenderingContext2D, W: number, H: number, palette: Palette): void {
    ctx.clearRect(0, 0, W, H);
    if (W <= 1 || H <= 1) return;
    if (palette !== this.colourPalette) {
      this.colours = barColours(palette.pair);
      this.colourPalette = palette;
    }
    const s = H / REF_HEIGHT;
    const bw = BAR_WIDTH * s;
    const pitch = BAR_PITCH * s;
    const left0 = W / 2 - CENTRE * pitch - 1.5 * s;
    let gradient: CanvasGradient | null = null;
    if (this.blend > 0.01) {
      gradient = ctx.createLinearGradient(0, 0, W, 0);
      gradient.addColorStop(0, palette.processing[0]);
      gradient.addColorStop(0.5, palette.processing[1]);
      gradient.addColorStop(1, palette.processing[2]);
    }
    const saved = ctx.globalAlpha;
    for (let i = 0; i < BAR_COUNT; i++) {
      const x = left0 + i * pitch;
      const out = Math.max(0, -x, x + bw - W);
      const factor = Math.min(1, Math.max(0, 1 - out / bw));
      if (factor <= 0) continue;
      const h = Math.max(MIN_HEIGHT, this.heights[i]!) * s * factor;
      const op = this.opacities[i]! * factor;
      if (op < 0.02 || h < 0.5) continue;
      const y = (H - h) / 2;
      if (this.blend < 0.99) {
        ctx.globalAlpha = op * (1 - this.blend);
        ctx.fillStyle = this.colours[i]!;
        capsule(ctx, x, y, bw, h);
      }
      if (gradient) {
        ctx.globalAlpha = op * this.blend;
        ctx.fillStyle = gradient;
        capsule(ctx, x, y, bw, h);
      }
      const hl = op * this.highlights[i]!;
      if (hl > 0.01) {
        ctx.globalAlpha = hl;
        ctx.fillStyle = palette.highlight;
        capsule(ctx, x, y, bw, h);
      }
    }
    ctx.globalAlpha = saved;
  }
}

function prefersReducedMotion(): boolean {
  return typeof matchMedia === "function" && matchMedia("(prefers-reduced-motion: reduce)").matches;
}

/** The page's waveform colours: the settings preview's pair, else the tokens. */
export function readPalette(canvas: HTMLCanvasElement): Palette {
  const style = getComputedStyle(canvas);
  const prop = (s: CSSStyleDeclaration, name: string) => s.getPropertyValue(name).trim();
  const preview = canvas.ownerDocument.getElementById("waveformPreview");
  const previewStyle = preview ? getComputedStyle(preview) : null;
  const w1 = previewStyle ? prop(previewStyle, "--wave-1") : "";
  const w2 = previewStyle ? prop(previewStyle, "--wave-2") : "";
  const pair: [string, string] =
    w1 && w2
      ? [w1, w2]
      : [prop(style, "--waveform-violet") || DEFAULT_GRADIENT.color1, prop(style, "--waveform-lilac") || DEFAULT_GRADIENT.color2];
  return {
    pair,
    processing: [
      prop(style, "--polishing-1") || pair[0],
      prop(style, "--polishing-2") || pair[1],
      prop(style, "--polishing-3") || pair[0],
    ],
    highlight: prop(style, "--polishing-light") || "#ffffff",
  };
}

export type WaveMode = "rest" | "listening" | "polishing" | "formatted" | "still";

export interface VoiceWaveOptions {
  signal: "synthetic" | "take";
  volume?: number;
}

const widgets = new Set<VoiceWave>();
let wakersInstalled = false;

function installWakers(): void {
  if (wakersInstalled) return;
  wakersInstalled = true;
  matchMedia("(prefers-color-scheme: dark)").addEventListener("change", () => wakeAllWaves());
  window.addEventListener("focus", () => widgets.forEach((w) => w.wake(false)));
  document.addEventListener("visibilitychange", () => widgets.forEach((w) => w.wake(false)));
}

/** After the waveform colours changed: every wave drops its palette and redraws. */
export function wakeAllWaves(): void {
  widgets.forEach((w) => w.wake(true));
}

/** An animated waveform on one canvas; it runs frames only while something moves. */
export class VoiceWave {
  readonly model = new WaveModel();
  private mode: WaveMode = "rest";
  private pending: number | null = null;
  private pendingIsTimer = false;
  private lastFrame: number | null = null;
  private palette: Palette | null = null;
  private cssWidth = -1;
  private cssHeight = -1;
  private ratio = -1;
  private inView = true;
  private spoken = false;
  private lastSynthetic = Number.NEGATIVE_INFINITY;
  private listeningSince = 0;
  private levels: Promise<Unlisten> | null = null;
  private readonly resizeObserver: ResizeObserver;
  private readonly viewObserver: IntersectionObserver | null = null;
  private readonly volume: number;

  constructor(
    private readonly canvas: HTMLCanvasElement,
    private readonly options: VoiceWaveOptions,
  ) {
    this.volume = options.volume ?? 1;
    installWakers();
    widgets.add(this);
    this.resizeObserver = new ResizeObserver(() => this.wake(false));
    this.resizeObserver.observe(canvas);
    if (options.signal === "synthetic") {
      this.viewObserver = new IntersectionObserver((entries) => {
        const last = entries[entries.length - 1];
        if (last) this.inView = last.isIntersecting;
        this.wake(false);
      });
      this.viewObserver.observe(canvas);
    }
    this.wake(false);
  }

  get currentMode(): WaveMode {
    return this.mode;
  }

  setMode(mode: WaveMode): void {
    if (mode === this.mode) return;
    const now = performance.now();
    if (this.options.signal === "take") {
      if (mode === "listening") this.subscribeLevels();
      else this.unsubscribeLevels();
    }
    if (mode === "listening") {
      this.listeningSince = now;
      this.spoken = false;
      this.lastSynthetic = Number.NEGATIVE_INFINITY;
    }
    this.mode = mode;
    if (mode === "still") this.model.freezeStill(now);
    else this.model.setMode(mode === "formatted" ? "settled" : mode, now);
    this.wake(true);
  }

  destroy(): void {
    this.cancelFrame();
    this.resizeObserver.disconnect();
    this.viewObserver?.disconnect();
    widgets.delete(this);
    this.unsubscribeLevels();
  }

  wake(dropPalette: boolean): void {
    if (dropPalette) this.palette = null;
    if (this.pending !== null || document.visibilityState === "hidden") return;
    this.lastFrame = null;
    this.requestFrame();
  }

  private speaks(): boolean {
    return this.options.signal === "synthetic" && this.mode === "listening";
  }

  private requestFrame(): void {
    if (this.speaks()) {
      this.pendingIsTimer = true;
      this.pending = window.setTimeout(() => this.frame(performance.now()), SYNTHETIC_FRAME_MS);
    } else {
      this.pendingIsTimer = false;
      this.pending = requestAnimationFrame((t) => this.frame(t));
    }
  }

  private cancelFrame(): void {
    if (this.pending === null) return;
    if (this.pendingIsTimer) clearTimeout(this.pending);
    else cancelAnimationFrame(this.pending);
    this.pending = null;
  }

  private frame(now: number): void {
    this.pending = null;
    if (document.visibilityState === "hidden") return;
    const speaking = this.speaks();
    if (speaking && this.lastFrame !== null && now - this.lastFrame < SYNTHETIC_FRAME_MS - SYNTHETIC_FRAME_TOLERANCE_MS) {
      this.requestFrame();
      return;
    }
    const dt = this.lastFrame === null ? 1 / 60 : Math.min(0.05, (now - this.lastFrame) / 1000);
    this.lastFrame = now;
    const reduced = prefersReducedMotion();
    if (speaking && (reduced || !this.inView || !document.hasFocus())) {
      if (reduced || !this.spoken) {
        this.model.freezeStill(now);
        this.render();
      }
      return;
    }
    if (speaking) {
      this.spoken = true;
      if (now - this.lastSynthetic >= SYNTHETIC_LEVEL_INTERVAL_MS) {
        this.model.pushLevel(syntheticLevel((now - this.listeningSince) / 1000, this.volume), now);
        this.lastSynthetic = now;
      }
    }
    const more = this.mode !== "still" && this.model.step(now, dt, reduced);
    this.render();
    if (more) this.requestFrame();
  }

  private render(): void {
    const rect = this.canvas.getBoundingClientRect();
    const ratio = window.devicePixelRatio || 1;
    if (rect.width !== this.cssWidth || rect.height !== this.cssHeight || ratio !== this.ratio) {
      this.cssWidth = rect.width;
      this.cssHeight = rect.height;
      this.ratio = ratio;
      this.canvas.width = Math.max(1, Math.round(rect.width * ratio));
      this.canvas.height = Math.max(1, Math.round(rect.height * ratio));
    }
    const ctx = this.canvas.getContext("2d");
    if (!ctx) return;
    this.palette ??= readPalette(this.canvas);
    ctx.setTransform(ratio, 0, 0, ratio, 0, 0);
    this.model.draw(ctx, this.cssWidth, this.cssHeight, this.palette);
  }

  private subscribeLevels(): void {
    if (this.levels) return;
    this.levels = listen("audio-levels", (level) => {
      this.model.pushLevel(level, performance.now());
      this.wake(false);
    });
    this.levels.catch(() => undefined);
  }

  private unsubscribeLevels(): void {
    const pending = this.levels;
    this.levels = null;
    pending?.then((unlisten) => unlisten()).catch(() => undefined);
  }
}
