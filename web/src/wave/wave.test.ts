import { test } from "node:test";
import assert from "node:assert/strict";
import {
  barColours,
  barsThatFit,
  drawBarStrip,
  gradientPair,
  mixColour,
  normalizeGradient,
  syntheticLevel,
  syntheticStripLevels,
  WaveModel,
  type Palette,
} from "./wave.ts";

/** Records the capsules a drawing makes. */
function recordingContext() {
  const bars: { x: number; y: number; w: number; h: number; fill: unknown; alpha: number }[] = [];
  const ctx = {
    fillStyle: "" as unknown,
    globalAlpha: 1,
    clearRect() {},
    beginPath() {},
    fill() {},
    roundRect(x: number, y: number, w: number, h: number) {
      bars.push({ x, y, w, h, fill: ctx.fillStyle, alpha: ctx.globalAlpha });
    },
    createLinearGradient() {
      return { addColorStop() {} };
    },
  };
  return { ctx: ctx as unknown as CanvasRenderingContext2D, bars };
}

const palette: Palette = { pair: ["#8921e4", "#c9a2f2"], processing: ["#0a84ff", "#5ac8fa", "#0a84ff"], highlight: "#ffffff" };

test("bars that fit a strip", () => {
  const cases: [number, number, number][] = [
    [100, 28, 20],
    [113, 28, 23],
    [3, 28, 1],
    [2, 28, 0],
    [200, 56, 20],
    [100, 0, 0],
  ];
  for (const [w, h, n] of cases) assert.equal(barsThatFit(w, h), n, `${w}x${h}`);
});

test("a static strip 100 px wide and 28 px high draws 20 centred bars", () => {
  const { ctx, bars } = recordingContext();
  drawBarStrip(ctx, 100, 28, syntheticStripLevels(40), ["#8921e4", "#c9a2f2"]);
  assert.equal(bars.length, 20);
  const left = bars[0]!.x;
  const right = 100 - (bars[19]!.x + bars[19]!.w);
  assert.ok(Math.abs(left - right) < 1e-9);
  assert.equal(bars[0]!.fill, "#8921e4");
  assert.equal(bars[19]!.fill, "#c9a2f2");
});

test("at a height of 56 px the bars are 6 px wide at a pitch of 10 px", () => {
  const { ctx, bars } = recordingContext();
  const model = new WaveModel();
  model.freezeStill(0);
  model.draw(ctx, 400, 56, palette);
  assert.equal(bars.length, 23);
  for (let i = 0; i < bars.length; i++) {
    assert.equal(bars[i]!.w, 6);
    if (i > 0) assert.equal(bars[i]!.x - bars[i - 1]!.x, 10);
  }
  // The centre bar sits in the middle of the canvas.
  assert.equal(bars[11]!.x + 3, 200);
});

test("bars leaving the canvas shrink and fade, and vanish once fully outside", () => {
  const { ctx, bars } = recordingContext();
  const model = new WaveModel();
  model.freezeStill(0);
  model.draw(ctx, 100, 28, palette);
  // 23 bars span 113 px: on 100 px the outermost pair lies fully outside and
  // the next pair sticks out by half its width.
  assert.equal(bars.length, 21);
  assert.equal(bars[0]!.x, -1.5);
  assert.equal(bars[0]!.alpha, 0.5);
  assert.equal(bars[20]!.alpha, 0.5);
  assert.equal(bars[10]!.alpha, 1);
});

test("bar colours run from the first colour to the second", () => {
  const colours = barColours(["#8921e4", "#c9a2f2"]);
  assert.equal(colours[0], "#8921e4");
  assert.equal(colours[11], "#a962eb");
  assert.equal(colours[22], "#c9a2f2");
  assert.deepEqual(new Set(barColours(["#8921e4", "violet"])), new Set(["#8921e4"]));
  assert.equal(mixColour("#000", "fff", 0.5), "#808080");
});

test("gradients are normalised field by field", () => {
  const cases: [unknown, ReturnType<typeof normalizeGradient>][] = [
    [
      { color1Enabled: false, color1: "#112233", color2Enabled: false, color2: "#445566" },
      { color1Enabled: true, color1: "#112233", color2Enabled: false, color2: "#445566" },
    ],
    [
      { color1Enabled: "yes", color1: "red", color2Enabled: true, color2: "#abcdef" },
      { color1Enabled: true, color1: "#8921e4", color2Enabled: true, color2: "#abcdef" },
    ],
    [null, { color1Enabled: true, color1: "#8921e4", color2Enabled: true, color2: "#c9a2f2" }],
  ];
  for (const [raw, expected] of cases) assert.deepEqual(normalizeGradient(raw), expected);
});

test("colour pairs: both, one used twice", () => {
  const g = { color1Enabled: true, color1: "#111111", color2Enabled: true, color2: "#222222" };
  assert.deepEqual(gradientPair(g), ["#111111", "#222222"]);
  assert.deepEqual(gradientPair({ ...g, color2Enabled: false }), ["#111111", "#111111"]);
  assert.deepEqual(gradientPair({ ...g, color1Enabled: false }), ["#222222", "#222222"]);
  assert.deepEqual(gradientPair(normalizeGradient({ ...g, color1Enabled: false, color2Enabled: false })), ["#111111", "#111111"]);
});

test("synthetic speech level", () => {
  assert.ok(Math.abs(syntheticLevel(0, 1) - 0.585) < 1e-12);
  assert.ok(Math.abs(syntheticLevel(0, 0.5) - 0.2925) < 1e-12);
  // sin(0.9 t) <= -0.8 makes a pause at a tenth of the level.
  const t = (Math.PI + Math.asin(0.9)) / 0.9;
  const loud = 0.35 + 0.6 * (0.5 + 0.5 * Math.sin(4.4 * Math.PI * t + 1.6 * Math.sin(1.9 * t)));
  assert.ok(Math.abs(syntheticLevel(t, 1) - loud * 0.1 * (0.9 + 0.1 * Math.sin(3.7 * t))) < 1e-12);
});

test("strip levels taper over the three outer bars", () => {
  const levels = syntheticStripLevels(10);
  assert.ok(Math.abs(levels[0]! - syntheticLevel(1.1) / 3) < 1e-12);
  assert.ok(Math.abs(levels[1]! - (syntheticLevel(1.15) * 2) / 3) < 1e-12);
  assert.ok(Math.abs(levels[5]! - syntheticLevel(1.35)) < 1e-12);
  assert.ok(Math.abs(levels[9]! - syntheticLevel(1.55) / 3) < 1e-12);
});

test("the still snapshot is a fixed speech-like shape", () => {
  const a = new WaveModel();
  a.setMode("polishing", 0);
  a.step(500, 0.05, false);
  a.freezeStill(1000);
  const b = new WaveModel();
  b.freezeStill(99);
  assert.deepEqual([...a.heights], [...b.heights]);
  assert.ok(Math.abs(a.level - 0.774) < 1e-3);
  assert.ok(a.heights[11]! > 10, "the centre bar stands tall");
  assert.equal(a.heights[0], 1.75);
});

test("model frames: listening and polishing keep asking, rest stops once settled", () => {
  const m = new WaveModel();
  m.setMode("listening", 0);
  m.pushLevel(0.5, 0);
  assert.equal(m.step(16, 1 / 60, false), true);
  assert.ok(m.heights[11]! > 1.75);
  m.setMode("polishing", 16);
  for (let t = 32; t < 2000; t += 16) assert.equal(m.step(t, 0.016, false), true);
  m.setMode("rest", 2000);
  let frames = 0;
  let t = 2000;
  while (m.step((t += 16), 0.016, false)) {
    frames++;
    assert.ok(frames < 500, "rest settles");
  }
  assert.equal(m.blend, 0);
  assert.ok(m.heights.every((h) => Math.abs(h - 1.75) <= 0.02));
});

test("a level older than 200 ms counts as silence, and non-finite levels are ignored", () => {
  const m = new WaveModel();
  m.setMode("listening", 0);
  m.pushLevel(0.8, 0);
  m.pushLevel(Number.NaN, 10);
  m.pushLevel(null, 10);
  m.step(100, 0.016, false);
  assert.equal(m.target, 1);
  m.step(301, 0.016, false);
  assert.equal(m.target, 0);
});
