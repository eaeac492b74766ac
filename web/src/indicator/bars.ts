// The indicator's waveform: 23 bars that follow the microphone while
// recording, a travelling blue wave while the take is processed and a small
// ribbon while the speaker thinks. One model, stepped once per animation frame.

import type { WaveformGradient } from "../bridge/commands.ts";
import {
  BAR_COUNT,
  BAR_PITCH,
  BAR_WIDTH,
  CENTRE,
  ENVELOPE,
  HIGHLIGHT_STRENGTH,
  LEVEL_SCALE,
  LEVEL_STALE_MS,
  MIN_HEIGHT,
  MIN_LEVEL,
  PROCESSING_PERIOD,
  PROCESSING_SPEED,
  PROCESSING_WEIGHT,
  REDUCED_TIME_CONSTANT,
  WOBBLE_SPEED,
  capsule,
  gradientPair,
  levelTarget as gainedLevel,
  parseHex,
} from "../wave/wave.ts";

export type WaveKind = "recording" | "thinking" | "processing" | "other";

const RIBBON_BARS = 13;
const RIBBON_WIDTH = 2;
const RIBBON_PITCH = 2.65;
const RIBBON_FROZEN_CLOCK = 0.6;

/** A level from 0 to 1 after the floor and the gain; null and non-finite count as silence. */
export function levelTarget(level: unknown): number {
  return gainedLevel(typeof level === "number" && Number.isFinite(level) ? level : 0);
}

/** The 23 bar colours as "rgb(r, g, b)", from the first enabled colour to the second. */
export function indicatorBarColours(g: WaveformGradient): string[] {
  const [a, b] = gradientPair(g);
  const ca = parseHex(String(a));
  const cb = parseHex(String(b));
  return Array.from({ length: BAR_COUNT }, (_, i) => {
    if (!ca || !cb) return String(a);
    const [r, gr, bl] = ca.map((v, c) => Math.round(v + (cb[c]! - v) * (i / 22)));
    return `rgb(${r}, ${gr}, ${bl})`;
  });
}

export interface ProcessingPaint {
  gradient: CanvasGradient | string;
  highlight: string;
}

export class WaveBars {
  readonly heights = new Float64Array(BAR_COUNT).fill(MIN_HEIGHT);
  readonly opacities = new Float64Array(BAR_COUNT).fill(1);
  readonly highlights = new Float64Array(BAR_COUNT);
  private readonly targetHeights = new Float64Array(BAR_COUNT).fill(MIN_HEIGHT);
  private readonly targetOpacities = new Float64Array(BAR_COUNT).fill(1);
  private readonly targetHighlights = new Float64Array(BAR_COUNT);
  // Drawn once per page so that two indicators never wobble in step.
  private readonly offsets = Float64Array.from({ length: BAR_COUNT }, () => Math.random() * 100);
  colours: string[];
  processingBlend = 0;
  thinkingBlend = 0;
  target = 0;
  targetAt = Number.NEGATIVE_INFINITY;
  smoothed = 0;
  phase = 0;
  processingClock = 0;
  thinkingClock = 0;
  processingStart = 0;

  constructor(gradient: WaveformGradient) {
    this.colours = indicatorBarColours(gradient);
  }

  setGradient(g: WaveformGradient): void {
    this.colours = indicatorBarColours(g);
  }

  pushLevel(level: unknown, now: number): void {
    this.target = levelTarget(level);
    this.targetAt = now;
  }

  /** The processing wave starts again from its first crest. */
  restartProcessing(): void {
    this.processingStart = this.processingClock;
  }

  resetLevel(): void {
    this.target = 0;
    this.smoothed = 0;
  }

  /** Jumps to the resting look of a kind, without easing. */
  jumpTo(kind: WaveKind): void {
    this.heights.fill(MIN_HEIGHT);
    this.opacities.fill(1);
    this.highlights.fill(0);
    this.targetHeights.fill(MIN_HEIGHT);
    this.targetOpacities.fill(1);
    this.targetHighlights.fill(0);
    this.processingBlend = kind === "processing" ? 1 : 0;
    this.thinkingBlend = kind === "thinking" ? 1 : 0;
  }

  step(kind: WaveKind, now: number, dt: number, realElapsed: number, reduced: boolean): void {
    if (now - this.targetAt > LEVEL_STALE_MS) this.target = 0;
    this.phase += WOBBLE_SPEED * Math.min(realElapsed, 0.1);
    this.processingClock += dt;
    this.thinkingClock += dt;
    if (kind === "recording") {
      const k = reduced ? 1 - Math.exp(-dt / REDUCED_TIME_CONSTANT) : this.target > this.smoothed ? 0.4 : 0.15;
      this.smoothed += (this.target - this.smoothed) * k;
      const s = Math.max(MIN_LEVEL, this.smoothed);
      const phi = reduced ? 0 : this.phase;
      for (let i = 0; i < BAR_COUNT; i++) {
        const o = this.offsets[i]!;
        const w = 0.5 * Math.sin(0.5 * (i + o) + phi) + 0.5 * Math.sin(0.3 * (i + o) - 1.5 * phi);
        const g = 0.3 + (0.7 * (w + 1)) / 2;
        const h = Math.max(MIN_HEIGHT, s * LEVEL_SCALE * g * ENVELOPE[i]!);
        this.heights[i] = h;
        this.targetHeights[i] = h;
        this.targetOpacities[i] = 1;
        this.targetHighlights[i] = 0;
      }
    } else if (kind === "processing") {
      const p = reduced ? 0 : (this.processingClock - this.processingStart) * PROCESSING_SPEED;
      for (let i = 0; i < BAR_COUNT; i++) {
        const r = 0.5 + 0.5 * Math.cos(2 * Math.PI * ((i - CENTRE) / PROCESSING_PERIOD - p));
        const u = PROCESSING_WEIGHT[i]!;
        this.targetHeights[i] = u > 0 ? 5 + u * (3 + 15 * r) : MIN_HEIGHT;
        this.targetOpacities[i] = u > 0 ? 1 : 0;
        this.targetHighlights[i] = reduced ? 0 : HIGHLIGHT_STRENGTH * r * r * r * u;
      }
    } else {
      for (let i = 0; i < BAR_COUNT; i++) {
        this.targetHeights[i] = MIN_HEIGHT;
        if (kind === "thinking") this.targetOpacities[i] = 0;
        this.targetHighlights[i] = 0;
      }
    }
    const rise = 1 - Math.pow(0.5, 60 * dt);
    const fall = 1 - Math.pow(0.78, 60 * dt);
    const fade = 1 - Math.pow(0.82, 60 * dt);
    for (let i = 0; i < BAR_COUNT; i++) {
      const h = this.heights[i]!;
      const th = this.targetHeights[i]!;
      this.heights[i] = h + (th - h) * (th > h ? rise : fall);
      this.opacities[i]! += (this.targetOpacities[i]! - this.opacities[i]!) * fade;
      this.highlights[i]! += (this.targetHighlights[i]! - this.highlights[i]!) * rise;
    }
    const blend = 1 - Math.pow(0.88, 60 * dt);
    this.processingBlend += ((kind === "processing" ? 1 : 0) - this.processingBlend) * blend;
    this.thinkingBlend += ((kind === "thinking" ? 1 : 0) - this.thinkingBlend) * blend;
  }

  /** Draws in CSS pixels on a canvas W x H. */
  draw(ctx: CanvasRenderingContext2D, W: number, H: number, paint: ProcessingPaint, reduced: boolean): void {
    ctx.clearRect(0, 0, W, H);
    if (W <= 1) return;
    const saved = ctx.globalAlpha;
    if (this.thinkingBlend > 0.01) {
      const q = reduced ? RIBBON_FROZEN_CLOCK : this.thinkingClock;
      const left = W / 2 - ((RIBBON_BARS - 1) * RIBBON_PITCH) / 2 - RIBBON_WIDTH / 2;
      ctx.globalAlpha = this.thinkingBlend;
      ctx.fillStyle = paint.gradient;
      ctx.beginPath();
      for (let j = 0; j < RIBBON_BARS; j++) {
        const c = (j - 6) / 6;
        const p = 1 - Math.pow(Math.abs(c), 1.7);
        const a = (Math.sin(0.86 * j - 2 * q) + 1) / 2;
        const b = (Math.sin(0.41 * j + 1.2 * q) + 1) / 2;
        const h = 4.5 + p * (8 + 5 * a) + 1.2 * b;
        const dy = Math.sin(0.72 * j - 1.3 * q) * 3.2 * (0.35 + 0.65 * p);
        ctx.roundRect(left + j * RIBBON_PITCH, H / 2 + dy - h / 2, RIBBON_WIDTH, h, RIBBON_WIDTH / 2);
      }
      ctx.fill();
    }
    const left0 = W / 2 - CENTRE * BAR_PITCH - BAR_WIDTH / 2;
    for (let i = 0; i < BAR_COUNT; i++) {
      const x = left0 + i * BAR_PITCH;
      const out = Math.max(0, -x, x + BAR_WIDTH - W);
      const f = Math.min(1, Math.max(0, 1 - out / BAR_WIDTH));
      const h = Math.max(MIN_HEIGHT * f, this.heights[i]! * f);
      const op = this.opacities[i]! * f;
      if (op < 0.02 || h < 0.5) continue;
      const y = (H - h) / 2;
      if (this.processingBlend < 0.99) {
        ctx.globalAlpha = op * (1 - this.processingBlend);
        ctx.fillStyle = this.colours[i]!;
        capsule(ctx, x, y, BAR_WIDTH, h);
      }
      if (this.processingBlend > 0.01) {
        ctx.globalAlpha = op * this.processingBlend;
        ctx.fillStyle = paint.gradient;
        capsule(ctx, x, y, BAR_WIDTH, h);
      }
      if (this.highlights[i]! > 0.01) {
        ctx.globalAlpha = op * this.highlights[i]!;
        ctx.fillStyle = paint.highlight;
        capsule(ctx, x, y, BAR_WIDTH, h);
      }
    }
    ctx.globalAlpha = saved;
  }
}
