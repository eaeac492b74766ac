// Text contrast measured as a reader sees it: each visible piece of text's
// colour (with the opacity of everything it sits in) against the pixels
// actually painted behind it, taken from a screenshot of the page with every
// text made transparent. Grain, images and translucent layers all count.
import type { Page } from "playwright-core";
import { decodePng } from "./png.ts";

/** One run of text as the page lays it out. */
interface TextItem {
  text: string;
  where: string;
  /** The text's colour as painted: RGB and the alpha left after every opacity it sits in. */
  color: [number, number, number, number];
  /** Large text (24 px, or 18.66 px bold) needs 3:1 rather than 4.5:1. */
  large: boolean;
  /** Its boxes in CSS pixels of the viewport, clipped to what shows. */
  rects: [number, number, number, number][];
}

export interface ContrastFailure {
  text: string;
  where: string;
  ratio: number;
  needed: number;
}

function channel(v: number): number {
  const s = v / 255;
  return s <= 0.03928 ? s / 12.92 : ((s + 0.055) / 1.055) ** 2.4;
}

export function luminance(r: number, g: number, b: number): number {
  return 0.2126 * channel(r) + 0.7152 * channel(g) + 0.0722 * channel(b);
}

export function contrastRatio(a: number, b: number): number {
  return (Math.max(a, b) + 0.05) / (Math.min(a, b) + 0.05);
}

/** Runs in the page: every piece of text a reader can see, with its colour and boxes. */
function collectTexts(): TextItem[] {
  const items: TextItem[] = [];
  const parse = (css: string): [number, number, number, number] | null => {
    const alphaOf = (v: string | undefined) => (v === undefined ? 1 : v.endsWith("%") ? parseFloat(v) / 100 : parseFloat(v));
    const rgb = /rgba?\(([\d.]+)[, ]+([\d.]+)[, ]+([\d.]+)(?:[,/ ]+([\d.]+%?))?\)/.exec(css);
    if (rgb) return [Number(rgb[1]), Number(rgb[2]), Number(rgb[3]), alphaOf(rgb[4])];
    // Mixed colours compute to the colour() form with channels from 0 to 1.
    const srgb = /color\(srgb ([\d.e-]+) ([\d.e-]+) ([\d.e-]+)(?: \/ ([\d.]+%?))?\)/.exec(css);
    if (srgb) return [Number(srgb[1]) * 255, Number(srgb[2]) * 255, Number(srgb[3]) * 255, alphaOf(srgb[4])];
    return null;
  };
  const describe = (el: Element): string => {
    const parts: string[] = [];
    for (let e: Element | null = el; e && parts.length < 3; e = e.parentElement) {
      parts.unshift(e.id ? `#${e.id}` : `${e.localName}${e.classList.length ? `.${Array.from(e.classList).slice(0, 2).join(".")}` : ""}`);
      if (e.id) break;
    }
    return parts.join(" > ");
  };
  const clip = (el: Element, rect: DOMRect): [number, number, number, number] | null => {
    let left = Math.max(0, rect.left);
    let top = Math.max(0, rect.top);
    let right = Math.min(innerWidth, rect.right);
    let bottom = Math.min(innerHeight, rect.bottom);
    for (let e = el.parentElement; e; e = e.parentElement) {
      const s = getComputedStyle(e);
      if (s.overflowX !== "visible" || s.overflowY !== "visible") {
        const r = e.getBoundingClientRect();
        left = Math.max(left, r.left);
        top = Math.max(top, r.top);
        right = Math.min(right, r.right);
        bottom = Math.min(bottom, r.bottom);
      }
    }
    return right - left >= 2 && bottom - top >= 4 ? [left, top, right - left, bottom - top] : null;
  };
  /** The element's text is what the reader sees at its place: not under a dialog or overlay. */
  const onTop = (el: Element, [x, y, w, h]: [number, number, number, number]): boolean => {
    const hit = document.elementFromPoint(x + w / 2, y + h / 2);
    return hit !== null && (el.contains(hit) || hit.contains(el));
  };
  const add = (el: Element, text: string, boxes: DOMRect[]) => {
    const style = getComputedStyle(el);
    if (style.visibility !== "visible" || parseFloat(style.fontSize) === 0) return;
    if (el.closest("[inert], [aria-disabled='true'], :disabled, .hidden")) return;
    const isSvg = el instanceof SVGElement;
    const color = parse(isSvg ? style.fill : style.webkitTextFillColor || style.color);
    if (!color) return;
    let alpha = color[3];
    for (let e: Element | null = el; e; e = e.parentElement) {
      const s = getComputedStyle(e);
      alpha *= parseFloat(s.opacity);
      // Blurred text is hidden on purpose; text drawn through a filter or blend cannot be judged by its colour.
      if (s.filter !== "none" || s.mixBlendMode !== "normal") return;
    }
    if (alpha < 0.05) return;
    const rects = boxes.map((r) => clip(el, r)).filter((r): r is [number, number, number, number] => r !== null && onTop(el, r));
    if (rects.length === 0) return;
    const size = parseFloat(style.fontSize);
    const bold = Number(style.fontWeight) >= 700;
    items.push({ text: text.trim().slice(0, 60), where: describe(el), color: [color[0], color[1], color[2], alpha], large: size >= 24 || (bold && size >= 18.66), rects });
  };
  const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
  for (let node = walker.nextNode(); node; node = walker.nextNode()) {
    const text = node.textContent ?? "";
    const parent = node.parentElement;
    if (!parent || text.trim() === "" || ["SCRIPT", "STYLE", "TEXTAREA", "OPTION", "TITLE"].includes(parent.tagName)) continue;
    const range = document.createRange();
    range.selectNodeContents(node);
    add(parent, text, Array.from(range.getClientRects()));
  }
  for (const field of Array.from(document.querySelectorAll<HTMLInputElement | HTMLTextAreaElement>("input:not([type=checkbox]):not([type=radio]):not([type=range]):not([type=color]), textarea"))) {
    if (field.value.trim() !== "") add(field, field.value, [field.getBoundingClientRect()]);
  }
  return items;
}

const HIDE_TEXT_STYLE =
  "*, *::before, *::after, *::placeholder { color: transparent !important; -webkit-text-fill-color: transparent !important; " +
  "text-shadow: none !important; caret-color: transparent !important; transition: none !important; } svg text { fill: transparent !important; }";

/**
 * The texts of the page as it is now whose contrast with their painted
 * background falls short: 4.5:1, or 3:1 for large text, for nearly all of the
 * pixels behind each (a grain's odd bright pixel does not count).
 */
export async function contrastFailures(page: Page): Promise<ContrastFailure[]> {
  const items = await page.evaluate(collectTexts);
  const hide = await page.addStyleTag({ content: HIDE_TEXT_STYLE });
  let shot: Buffer;
  try {
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    shot = await page.screenshot({ animations: "disabled", caret: "hide" });
  } finally {
    await hide.evaluate((el) => (el as HTMLStyleElement).remove());
  }
  const image = decodePng(shot);
  const scale = image.width / (page.viewportSize()?.width ?? image.width);
  const failures: ContrastFailure[] = [];
  for (const item of items) {
    const [r, g, b, a] = item.color;
    const ratios: number[] = [];
    for (const [x, y, w, h] of item.rects) {
      // A line's box reaches past its glyphs (the font's ascent and descent): sample its middle.
      const x0 = Math.max(0, Math.floor((x + 1) * scale));
      const y0 = Math.max(0, Math.floor((y + h * 0.2) * scale));
      const x1 = Math.min(image.width, Math.ceil((x + w - 1) * scale));
      const y1 = Math.min(image.height, Math.ceil((y + h * 0.8) * scale));
      for (let py = y0; py < y1; py++) {
        for (let px = x0; px < x1; px++) {
          const o = (py * image.width + px) * 4;
          const br = image.data[o]!;
          const bg = image.data[o + 1]!;
          const bb = image.data[o + 2]!;
          // Translucent text shows the background through it.
          const text = luminance(r * a + br * (1 - a), g * a + bg * (1 - a), b * a + bb * (1 - a));
          ratios.push(contrastRatio(text, luminance(br, bg, bb)));
        }
      }
    }
    if (ratios.length === 0) continue;
    ratios.sort((p, q) => p - q);
    const ratio = ratios[Math.floor(ratios.length * 0.05)]!;
    const needed = item.large ? 3 : 4.5;
    if (ratio < needed) failures.push({ text: item.text, where: item.where, ratio: Math.round(ratio * 100) / 100, needed });
  }
  return failures;
}
