// The main page's one icon set: plain 24-unit line outlines built as SVG
// nodes, never parsed from text, and never emoji or text glyphs (a font
// without them shows an empty box, and a screen reader reads them out). An
// icon is always hidden from assistive technology; the control it sits in
// carries the words. Markup names an icon with data-icon (data-size in CSS
// pixels, default 16; data-stroke, default 1.75).
import { h } from "./shared.ts";

const SVG_NS = "http://www.w3.org/2000/svg";

type Shape = readonly [tag: "path" | "circle" | "line" | "polyline" | "rect", attrs: Readonly<Record<string, string>>];

const ICONS = {
  "chevron-down": [["polyline", { points: "6 9 12 15 18 9" }]],
  trash: [
    ["polyline", { points: "4 7 20 7" }],
    ["path", { d: "M18 7l-1 13H7L6 7" }],
    ["path", { d: "M10 11v5M14 11v5" }],
    ["path", { d: "M9 7V4h6v3" }],
  ],
  play: [["path", { d: "M7 5l12 7-12 7z" }]],
  plus: [
    ["line", { x1: "12", y1: "5", x2: "12", y2: "19" }],
    ["line", { x1: "5", y1: "12", x2: "19", y2: "12" }],
  ],
  pause: [
    ["line", { x1: "9", y1: "5", x2: "9", y2: "19" }],
    ["line", { x1: "15", y1: "5", x2: "15", y2: "19" }],
  ],
  more: [
    ["circle", { cx: "5", cy: "12", r: "1" }],
    ["circle", { cx: "12", cy: "12", r: "1" }],
    ["circle", { cx: "19", cy: "12", r: "1" }],
  ],
  "arrow-right": [
    ["line", { x1: "5", y1: "12", x2: "19", y2: "12" }],
    ["polyline", { points: "13 6 19 12 13 18" }],
  ],
  "line-break": [
    ["polyline", { points: "9 10 4 15 9 20" }],
    ["path", { d: "M20 4v7a4 4 0 0 1-4 4H4" }],
  ],
  pilcrow: [
    ["path", { d: "M13 4v16M17 4v16" }],
    ["path", { d: "M19 4H9.5a4.5 4.5 0 0 0 0 9H13" }],
  ],
  x: [
    ["line", { x1: "6", y1: "6", x2: "18", y2: "18" }],
    ["line", { x1: "18", y1: "6", x2: "6", y2: "18" }],
  ],
  search: [
    ["circle", { cx: "11", cy: "11", r: "7" }],
    ["line", { x1: "20", y1: "20", x2: "16", y2: "16" }],
  ],
  external: [
    ["path", { d: "M14 4h6v6" }],
    ["line", { x1: "20", y1: "4", x2: "11", y2: "13" }],
    ["path", { d: "M18 14v5a1 1 0 0 1-1 1H5a1 1 0 0 1-1-1V7a1 1 0 0 1 1-1h5" }],
  ],
  "life-buoy": [
    ["circle", { cx: "12", cy: "12", r: "9" }],
    ["circle", { cx: "12", cy: "12", r: "4" }],
    ["line", { x1: "5.6", y1: "5.6", x2: "9.2", y2: "9.2" }],
    ["line", { x1: "14.8", y1: "14.8", x2: "18.4", y2: "18.4" }],
    ["line", { x1: "18.4", y1: "5.6", x2: "14.8", y2: "9.2" }],
    ["line", { x1: "9.2", y1: "14.8", x2: "5.6", y2: "18.4" }],
  ],
  message: [["path", { d: "M4 5h16v11H9l-5 4z" }]],
  replay: [
    ["path", { d: "M4 12a8 8 0 1 0 2.3-5.6" }],
    ["polyline", { points: "4 4 4 8 8 8" }],
  ],
  sparkles: [
    ["path", { d: "M12 3l1.8 5.2L19 10l-5.2 1.8L12 17l-1.8-5.2L5 10l5.2-1.8z" }],
    ["path", { d: "M19 16l.7 1.8 1.8.7-1.8.7L19 21l-.7-1.8-1.8-.7 1.8-.7z" }],
  ],
  keyboard: [
    ["rect", { x: "3", y: "6", width: "18", height: "12", rx: "2" }],
    ["line", { x1: "7", y1: "14", x2: "17", y2: "14" }],
    ["line", { x1: "7", y1: "10", x2: "7.01", y2: "10" }],
    ["line", { x1: "11", y1: "10", x2: "11.01", y2: "10" }],
    ["line", { x1: "15", y1: "10", x2: "15.01", y2: "10" }],
  ],
  eye: [
    ["path", { d: "M2 12s3.6-7 10-7 10 7 10 7-3.6 7-10 7S2 12 2 12z" }],
    ["circle", { cx: "12", cy: "12", r: "3" }],
  ],
  check: [["polyline", { points: "5 12 10 17 19 7" }]],
  pen: [
    ["path", { d: "M4 20h4L19 9l-4-4L4 16z" }],
    ["line", { x1: "13", y1: "7", x2: "17", y2: "11" }],
  ],
  reply: [
    ["polyline", { points: "9 14 4 9 9 4" }],
    ["path", { d: "M4 9h10a6 6 0 0 1 6 6v4" }],
  ],
  alert: [
    ["circle", { cx: "12", cy: "12", r: "9" }],
    ["line", { x1: "12", y1: "7", x2: "12", y2: "13" }],
    ["line", { x1: "12", y1: "16.5", x2: "12.01", y2: "16.5" }],
  ],
} as const satisfies Readonly<Record<string, readonly Shape[]>>;

export type IconName = keyof typeof ICONS;

function isIconName(name: string): name is IconName {
  return Object.hasOwn(ICONS, name);
}

/** The named icon as a fresh SVG element, hidden from assistive technology. */
export function icon(name: IconName, size = 16, stroke = 1.75): SVGSVGElement {
  const svg = document.createElementNS(SVG_NS, "svg");
  for (const [k, v] of Object.entries({
    width: String(size),
    height: String(size),
    viewBox: "0 0 24 24",
    fill: "none",
    stroke: "currentColor",
    "stroke-width": String(stroke),
    "stroke-linecap": "round",
    "stroke-linejoin": "round",
    "aria-hidden": "true",
    focusable: "false",
    class: "icon",
  })) {
    svg.setAttribute(k, v);
  }
  for (const [tag, attrs] of ICONS[name] as readonly Shape[]) {
    const node = document.createElementNS(SVG_NS, tag);
    for (const [k, v] of Object.entries(attrs)) node.setAttribute(k, v);
    svg.append(node);
  }
  return svg;
}

/** Draws the named icon into the element, replacing an icon drawn before. */
export function drawIcon(element: Element, name: string): void {
  if (!isIconName(name)) return;
  const size = Number(element.getAttribute("data-size") ?? "16") || 16;
  const stroke = Number(element.getAttribute("data-stroke") ?? "1.75") || 1.75;
  element.querySelector(":scope > svg.icon")?.remove();
  element.prepend(icon(name, size, stroke));
}

/** Draws every icon named in the subtree. */
export function drawIcons(root: ParentNode = document): void {
  for (const el of Array.from(root.querySelectorAll("[data-icon]"))) drawIcon(el, el.getAttribute("data-icon") ?? "");
}

/** A button that shows only an icon: the label is its accessible name and its tooltip. */
export function iconButton(name: IconName, label: string, attrs: Record<string, string> = {}, size = 16): HTMLButtonElement {
  return h("button", { type: "button", "aria-label": label, title: label, ...attrs }, icon(name, size));
}
