// Bar and line charts of the Activity page, drawn as SVG nodes (never parsed
// from text), with scrubbing that shows the nearest point's tip in a readout.
import { prefersReducedMotion } from "../../motion/motion.ts";

const SVG_NS = "http://www.w3.org/2000/svg";

export const CHART_MARGIN = { left: 34, right: 8, top: 16, bottom: 20 } as const;
export const CHART_DEFAULT_SIZE = { width: 700, height: 168 } as const;
const BAR_SHARE = 0.82;
const BAR_MAX_WIDTH = 30;
const BAR_RADIUS = 3;
const LINE_DRAW_S = 0.9;
const OLD_DRAWING_MS = 260;

export interface Frame {
  width: number;
  height: number;
  left: number;
  top: number;
  plotWidth: number;
  plotHeight: number;
}

export function chartFrame(width: number, height: number): Frame {
  const w = width > 0 ? width : CHART_DEFAULT_SIZE.width;
  const h = height > 0 ? height : CHART_DEFAULT_SIZE.height;
  return {
    width: w,
    height: h,
    left: CHART_MARGIN.left,
    top: CHART_MARGIN.top,
    plotWidth: Math.max(0, w - CHART_MARGIN.left - CHART_MARGIN.right),
    plotHeight: Math.max(0, h - CHART_MARGIN.top - CHART_MARGIN.bottom),
  };
}

export interface BarGeometry {
  x: number;
  width: number;
  top: number;
  height: number;
  centre: number;
}

export function barGeometry(frame: Frame, values: readonly number[], max: number): BarGeometry[] {
  const slot = values.length > 0 ? frame.plotWidth / values.length : 0;
  const width = Math.min(BAR_SHARE * slot, BAR_MAX_WIDTH);
  return values.map((value, i) => {
    const centre = frame.left + (i + 0.5) * slot;
    const share = max > 0 ? Math.min(1, Math.max(0, value / max)) : 0;
    const top = frame.top + (1 - share) * frame.plotHeight;
    return { x: centre - width / 2, width, top, height: frame.top + frame.plotHeight - top, centre };
  });
}

/** A bar with rounded top corners standing on the base line; empty when it has no height. */
export function barPath(bar: BarGeometry): string {
  if (bar.height <= 0) return "";
  const r = Math.min(BAR_RADIUS, bar.width / 2, bar.height);
  const base = bar.top + bar.height;
  const right = bar.x + bar.width;
  return (
    `M${bar.x} ${base}V${bar.top + r}Q${bar.x} ${bar.top} ${bar.x + r} ${bar.top}` +
    `H${right - r}Q${right} ${bar.top} ${right} ${bar.top + r}V${base}Z`
  );
}

export function pointX(frame: Frame, i: number, n: number): number {
  return n <= 1 ? frame.left + frame.plotWidth / 2 : frame.left + (i / (n - 1)) * frame.plotWidth;
}

export function pointY(frame: Frame, value: number, min: number, max: number): number {
  const span = max - min;
  return frame.top + (1 - (span > 0 ? (value - min) / span : 0)) * frame.plotHeight;
}

/** Runs of consecutive positive values, as index ranges. */
export function positiveRuns(values: readonly number[]): [number, number][] {
  const runs: [number, number][] = [];
  let start = -1;
  values.forEach((v, i) => {
    if (v > 0 && start < 0) start = i;
    if (!(v > 0) && start >= 0) {
      runs.push([start, i - 1]);
      start = -1;
    }
  });
  if (start >= 0) runs.push([start, values.length - 1]);
  return runs;
}

/** Slopes of a monotone cubic through the points (weighted harmonic mean at inner points). */
export function monotoneSlopes(xs: readonly number[], ys: readonly number[]): number[] {
  const n = xs.length;
  const secants: number[] = [];
  for (let i = 0; i < n - 1; i++) secants.push((ys[i + 1]! - ys[i]!) / (xs[i + 1]! - xs[i]! || 1));
  const slopes: number[] = [];
  for (let i = 0; i < n; i++) {
    if (i === 0) slopes.push(secants[0] ?? 0);
    else if (i === n - 1) slopes.push(secants[n - 2] ?? 0);
    else {
      const s0 = secants[i - 1]!;
      const s1 = secants[i]!;
      const h0 = xs[i]! - xs[i - 1]!;
      const h1 = xs[i + 1]! - xs[i]!;
      slopes.push(s0 === 0 || s1 === 0 || Math.sign(s0) !== Math.sign(s1) ? 0 : (3 * (h0 + h1)) / ((h0 + 2 * h1) / s0 + (2 * h0 + h1) / s1));
    }
  }
  return slopes;
}

export function smoothPath(xs: readonly number[], ys: readonly number[]): string {
  const m = monotoneSlopes(xs, ys);
  let d = `M${xs[0]} ${ys[0]}`;
  for (let i = 0; i < xs.length - 1; i++) {
    const h = (xs[i + 1]! - xs[i]!) / 3;
    d += `C${xs[i]! + h} ${ys[i]! + m[i]! * h} ${xs[i + 1]! - h} ${ys[i + 1]! - m[i + 1]! * h} ${xs[i + 1]} ${ys[i + 1]}`;
  }
  return d;
}

/** The index whose x is nearest to the pointer; the first on ties. */
export function nearestIndex(xs: readonly number[], x: number): number {
  let best = -1;
  let bestDistance = Infinity;
  xs.forEach((px, i) => {
    const distance = Math.abs(px - x);
    if (distance < bestDistance) {
      best = i;
      bestDistance = distance;
    }
  });
  return best;
}

function svg<K extends keyof SVGElementTagNameMap>(tag: K, attrs: Record<string, string | number> = {}): SVGElementTagNameMap[K] {
  const el = document.createElementNS(SVG_NS, tag);
  for (const [k, v] of Object.entries(attrs)) el.setAttribute(k, String(v));
  return el;
}

function svgText(x: number, y: number, text: string, cls: string, anchor = "start"): SVGTextElement {
  const el = svg("text", { x, y, class: cls, "text-anchor": anchor });
  el.append(document.createTextNode(text));
  return el;
}

interface Drawn {
  key: string;
  width: number;
  height: number;
  svg: SVGSVGElement;
}

const drawn = new WeakMap<HTMLElement, Drawn>();

/** A text in place of the chart (no data, loading). */
export function showChartMessage(chart: HTMLElement, text: string): void {
  drawn.delete(chart);
  const message = document.createElement("div");
  message.className = "chart-message";
  message.textContent = text;
  chart.replaceChildren(message);
}

function measure(chart: HTMLElement): { width: number; height: number } | null {
  const rect = chart.getBoundingClientRect();
  if (rect.width <= 0 && rect.height <= 0) return null;
  return { width: Math.round(rect.width), height: Math.round(rect.height) };
}

/** Swaps in a new drawing; a changed key fades the old one out. Null when nothing changed. */
function place(chart: HTMLElement, key: string, size: { width: number; height: number }, build: (frame: Frame) => SVGSVGElement): SVGSVGElement | null {
  const previous = drawn.get(chart);
  if (previous && previous.key === key && previous.width === size.width && previous.height === size.height && previous.svg.isConnected) return null;
  const frame = chartFrame(size.width, size.height);
  const grid = svg("g", { class: "chart-grid" });
  for (const y of [frame.top, frame.top + frame.plotHeight / 2, frame.top + frame.plotHeight]) {
    grid.append(svg("line", { x1: frame.left, x2: frame.left + frame.plotWidth, y1: y, y2: y }));
  }
  const image = build(frame);
  image.setAttribute("viewBox", `0 0 ${frame.width} ${frame.height}`);
  image.setAttribute("width", String(frame.width));
  image.setAttribute("height", String(frame.height));
  image.classList.add("chart-svg");
  image.prepend(grid);
  const animate = previous !== undefined && previous.key !== key && !prefersReducedMotion();
  for (const child of Array.from(chart.children)) {
    if (animate && child === previous?.svg) {
      child.classList.add("is-leaving");
      window.setTimeout(() => child.remove(), OLD_DRAWING_MS);
    } else if (!child.classList.contains("is-leaving")) child.remove();
  }
  if (animate) image.classList.add("is-entering");
  chart.append(image);
  drawn.set(chart, { key, width: size.width, height: size.height, svg: image });
  return image;
}

function axisTexts(image: SVGSVGElement, frame: Frame, axis: readonly string[]): void {
  const ys = [frame.top, frame.top + frame.plotHeight / 2, frame.top + frame.plotHeight];
  axis.forEach((text, i) => image.append(svgText(0, ys[i]! + 4, text, "chart-axis")));
}

export interface Readout {
  element: HTMLElement | null;
  /** The readout's own text, shown again when the pointer leaves. */
  text(): string;
  show(text: string): void;
}

export interface BarChartInput {
  values: number[];
  max: number;
  axis: readonly string[];
  tips: string[];
  label: string;
  letters?: readonly string[];
  highlight?: number;
}

export function drawBarChart(chart: HTMLElement | null, input: BarChartInput, readout: Readout): void {
  if (!chart || input.values.length === 0) return;
  const size = measure(chart);
  if (!size) return;
  const key = JSON.stringify(input);
  const image = place(chart, key, size, (frame) => {
    const root = svg("svg", { role: "img", "aria-label": input.label });
    axisTexts(root, frame, input.axis);
    const bars = barGeometry(frame, input.values, input.max);
    const group = svg("g", { class: "chart-bars" });
    bars.forEach((bar, i) => {
      const path = svg("path", { d: barPath(bar), class: i === input.highlight ? "chart-bar is-peak" : "chart-bar" });
      group.append(path);
      const letter = input.letters?.[i];
      if (letter !== undefined) root.append(svgText(bar.centre, frame.top + frame.plotHeight + 13, letter, "chart-letter", "middle"));
    });
    root.append(group);
    const paths = Array.from(group.children);
    const centres = bars.map((b) => b.centre);
    const scrub = (e: PointerEvent) => {
      const i = nearestIndex(centres, toChartX(root, frame, e));
      paths.forEach((p, j) => p.classList.toggle("is-active", j === i));
      if (i >= 0) readout.show(input.tips[i] ?? "");
    };
    root.addEventListener("pointermove", scrub);
    root.addEventListener("pointerdown", scrub);
    root.addEventListener("pointerleave", () => {
      paths.forEach((p) => p.classList.remove("is-active"));
      readout.show(readout.text());
    });
    return root;
  });
  void image;
}

export interface LineChartInput {
  values: number[];
  min: number;
  max: number;
  axis: readonly string[];
  tips: string[];
  label: string;
}

function toChartX(root: SVGSVGElement, frame: Frame, e: PointerEvent): number {
  const rect = root.getBoundingClientRect();
  return rect.width > 0 ? ((e.clientX - rect.left) / rect.width) * frame.width : 0;
}

export function drawLineChart(chart: HTMLElement | null, input: LineChartInput, readout: Readout): void {
  if (!chart || input.values.length === 0) return;
  const size = measure(chart);
  if (!size) return;
  place(chart, JSON.stringify(input), size, (frame) => {
    const root = svg("svg", { role: "img", "aria-label": input.label });
    axisTexts(root, frame, input.axis);
    const n = input.values.length;
    const xs = input.values.map((_, i) => pointX(frame, i, n));
    const ys = input.values.map((v) => pointY(frame, v, input.min, input.max));
    const runs = positiveRuns(input.values);
    const paths: { from: number; to: number; path: SVGPathElement }[] = [];
    for (const [a, b] of runs) {
      if (a === b) {
        root.append(svg("circle", { cx: xs[a]!, cy: ys[a]!, r: 2.5, class: "chart-dot" }));
        continue;
      }
      const path = svg("path", { d: smoothPath(xs.slice(a, b + 1), ys.slice(a, b + 1)), class: "chart-line", pathLength: 1 });
      const share = frame.plotWidth > 0 ? (xs[a]! - frame.left) / frame.plotWidth : 0;
      const span = frame.plotWidth > 0 ? (xs[b]! - xs[a]!) / frame.plotWidth : 1;
      path.style.animationDelay = `${share * LINE_DRAW_S}s`;
      path.style.animationDuration = `${Math.max(0.05, span * LINE_DRAW_S)}s`;
      root.append(path);
      paths.push({ from: xs[a]!, to: xs[b]!, path });
    }
    let peak = -1;
    input.values.forEach((v, i) => {
      if (v > 0 && (peak < 0 || v > input.values[peak]!)) peak = i;
    });
    if (peak >= 0) {
      root.append(svg("circle", { cx: xs[peak]!, cy: ys[peak]!, r: 5, class: "chart-peak-ring" }));
      root.append(svg("circle", { cx: xs[peak]!, cy: ys[peak]!, r: 2.5, class: "chart-peak-dot" }));
    }
    const hair = svg("line", { y1: frame.top, y2: frame.top + frame.plotHeight, class: "chart-hair hidden" });
    const marker = svg("circle", { r: 3, class: "chart-marker hidden" });
    root.append(hair, marker);
    root.addEventListener("pointermove", (e) => {
      const x = Math.min(xs[n - 1]!, Math.max(xs[0]!, toChartX(root, frame, e)));
      hair.setAttribute("x1", String(x));
      hair.setAttribute("x2", String(x));
      hair.classList.remove("hidden");
      const run = paths.find((p) => x >= p.from && x <= p.to);
      const y = run ? yOnPath(run.path, x) : null;
      if (y === null) marker.classList.add("hidden");
      else {
        marker.setAttribute("cx", String(x));
        marker.setAttribute("cy", String(y));
        marker.classList.remove("hidden");
      }
      const i = nearestIndex(xs, x);
      if (i >= 0) readout.show(input.tips[i] ?? "");
    });
    root.addEventListener("pointerleave", () => {
      hair.classList.add("hidden");
      marker.classList.add("hidden");
      readout.show(readout.text());
    });
    return root;
  });
}

/** The height of a left-to-right path at x, found by halving its length. */
function yOnPath(path: SVGPathElement, x: number): number | null {
  let total: number;
  try {
    total = path.getTotalLength();
  } catch {
    return null;
  }
  let lo = 0;
  let hi = total;
  let point = path.getPointAtLength(0);
  for (let i = 0; i < 24; i++) {
    const mid = (lo + hi) / 2;
    point = path.getPointAtLength(mid);
    if (point.x < x) lo = mid;
    else hi = mid;
  }
  return point.y;
}
