// Small in-place animations of the main page: only what changed moves,
// numbers roll like an odometer, content cross-fades while its box follows,
// and everything lands at once when the user asks for reduced motion.
// Per-element bookkeeping lives in weak maps so removed elements take it along.

export type Curve = readonly [number, number, number, number];

export interface Timing {
  duration: number;
  delay: number;
  curve: Curve;
}

export const EXIT: Timing = { duration: 160, delay: 0, curve: [0.4, 0, 0.2, 1] };
export const ENTER: Timing = { duration: 550, delay: 90, curve: [0.22, 1, 0.36, 1] };
const UNIT_STAGGER_MS = 45;
const MAX_STAGGERED_UNITS = 8;
const ROLL_SETTLE_EXTRA_MS = 600;
const DIGIT_ROLL_MS = 700;
const DIGIT_STAGGER_MS = 45;
const DIGIT_SETTLE_EXTRA_MS = 60;
const DIGIT_CURVE = "cubic-bezier(0.3, 0.75, 0.1, 1)";
const SWAP_SETTLE_MS = 900;
const MORPH_MS = 360;
const MORPH_CLEANUP_MS = 380;
const MORPH_CURVE = "cubic-bezier(0.45, 0, 0.1, 1)";
const WIDTH_EASING = "cubic-bezier(0.4, 0, 0.2, 1)";

export function prefersReducedMotion(): boolean {
  return typeof matchMedia === "function" && matchMedia("(prefers-reduced-motion: reduce)").matches;
}

/** A custom property holding a time, in milliseconds ("80ms", "0.2s"). */
export function cssTimeMs(element: Element, property: string): number {
  const raw = getComputedStyle(element).getPropertyValue(property).trim();
  const value = parseFloat(raw);
  if (!Number.isFinite(value)) return 0;
  return raw.endsWith("ms") ? value : value * 1000;
}

function bezier(p1: number, p2: number, t: number): number {
  return 3 * p1 * t * (1 - t) * (1 - t) + 3 * p2 * t * t * (1 - t) + t * t * t;
}

/** Eased progress of a curve at linear progress x. */
export function easedProgress(curve: Curve, x: number): number {
  let lo = 0;
  let hi = 1;
  for (let i = 0; i < 40; i++) {
    const mid = (lo + hi) / 2;
    if (bezier(curve[0], curve[2], mid) < x) lo = mid;
    else hi = mid;
  }
  return bezier(curve[1], curve[3], (lo + hi) / 2);
}

/** The time, delay included, at which a timing reaches eased progress p. */
export function timeToReach(timing: Timing, p: number): number {
  let lo = 0;
  let hi = timing.duration;
  for (let i = 0; i < 40; i++) {
    const mid = (lo + hi) / 2;
    if (easedProgress(timing.curve, mid / timing.duration) < p) lo = mid;
    else hi = mid;
  }
  return hi + timing.delay;
}

export interface WidthTiming {
  delay: number;
  duration: number;
  easing: string;
}

/** Growing boxes open early and shrinking ones close late, so text never clips. */
export function widthTransitionTiming(oldWidth: number, newWidth: number, spentInExit = 0): WidthTiming {
  const grows = newWidth > oldWidth;
  const start = Math.max(0, timeToReach(EXIT, grows ? 0.25 : 0.85) - spentInExit);
  const arrive = timeToReach(ENTER, grows ? 0.15 : 0.75);
  const delay = Math.ceil(start);
  return { delay, duration: Math.floor(arrive - delay), easing: WIDTH_EASING };
}

export interface TextEnds {
  head: number;
  tail: number;
  numeric: boolean;
}

const NUMERIC_CHANGE = /^[0-9.,:$€£%+\-−\s]*$/;

function isBoundary(text: string, pos: number): boolean {
  const before = text[pos - 1];
  const at = text[pos];
  return before === undefined || at === undefined || /\s/.test(before) || /\s/.test(at);
}

/** The unchanged head and tail of two texts; word changes widen to whole words. */
export function diffTextEnds(oldText: string, newText: string): TextEnds {
  const max = Math.min(oldText.length, newText.length);
  let head = 0;
  while (head < max && oldText[head] === newText[head]) head++;
  let tail = 0;
  while (tail < max - head && oldText[oldText.length - 1 - tail] === newText[newText.length - 1 - tail]) tail++;
  const changed = oldText.slice(head, oldText.length - tail) + newText.slice(head, newText.length - tail);
  const numeric = NUMERIC_CHANGE.test(changed);
  if (!numeric) {
    while (head > 0 && !(isBoundary(oldText, head) && isBoundary(newText, head))) head--;
    while (tail > 0 && !(isBoundary(oldText, oldText.length - tail) && isBoundary(newText, newText.length - tail))) tail--;
  }
  return { head, tail, numeric };
}

function isRendered(element: Element): boolean {
  return element.isConnected && element.getClientRects().length > 0;
}

/** Laid-out width of some nodes: text by its glyphs, elements by their boxes. */
function layoutWidth(nodes: readonly Node[]): number {
  let width = 0;
  for (const node of nodes) {
    if (node instanceof Element) {
      width += node.getBoundingClientRect().width;
    } else {
      const range = node.ownerDocument!.createRange();
      range.selectNode(node);
      width += range.getBoundingClientRect().width;
    }
  }
  return width;
}

interface RollState {
  text: string;
  container: HTMLElement | null;
  incoming: HTMLElement | null;
  settle: number | null;
}

const rolls = new WeakMap<Element, RollState>();

/** Rolls the changed part of a text out and the new part in. */
export function rollText(element: HTMLElement, newText: string, align: "start" | "end" = "start"): void {
  let state = rolls.get(element);
  const holdsRoll = !!state?.container && state.container.parentNode === element;
  const oldText = holdsRoll ? state!.text : (element.textContent ?? "");
  if (oldText === newText) return;
  if (!state) {
    state = { text: newText, container: null, incoming: null, settle: null };
    rolls.set(element, state);
  }
  if (state.settle !== null) clearTimeout(state.settle);
  state.settle = null;
  state.text = newText;
  if (prefersReducedMotion() || !isRendered(element)) {
    element.textContent = newText;
    state.container = null;
    state.incoming = null;
    return;
  }

  let runningWidth = 0;
  let spent = 0;
  if (holdsRoll && state.incoming) {
    // The roll container's animated box, not its overflowing items, is what the eye follows.
    runningWidth = layoutWidth(Array.from(element.childNodes));
    const unit = state.incoming.querySelector(".rl-unit") ?? state.incoming;
    const opacity = parseFloat(getComputedStyle(unit).opacity);
    spent = timeToReach(EXIT, 1 - (Number.isFinite(opacity) ? opacity : 1));
  }

  const { head, tail, numeric } = diffTextEnds(oldText, newText);
  const oldMiddle = oldText.slice(head, oldText.length - tail);
  const newMiddle = newText.slice(head, newText.length - tail);
  const units = numeric ? Array.from(newMiddle) : (newMiddle.match(/\s*\S+\s*|\s+/g) ?? []);

  const doc = element.ownerDocument;
  const container = doc.createElement("span");
  container.className = "rl";
  container.dataset.align = align;
  const outgoing = doc.createElement("span");
  outgoing.className = "rl-item";
  outgoing.dataset.out = "";
  outgoing.setAttribute("aria-hidden", "true");
  outgoing.textContent = oldMiddle;
  if (spent > 0) outgoing.style.animationDelay = `${-spent}ms`;
  const incoming = doc.createElement("span");
  incoming.className = "rl-item";
  units.forEach((text, i) => {
    const unit = doc.createElement("span");
    unit.className = "rl-unit";
    unit.style.animationDelay = `${ENTER.delay + Math.min(i, MAX_STAGGERED_UNITS) * UNIT_STAGGER_MS}ms`;
    unit.textContent = text;
    incoming.append(unit);
  });
  container.append(outgoing, incoming);
  const headNode = head > 0 ? doc.createTextNode(newText.slice(0, head)) : null;
  const tailNode = tail > 0 ? doc.createTextNode(newText.slice(newText.length - tail)) : null;
  element.replaceChildren(...[headNode, container, tailNode].filter((n): n is Text | HTMLSpanElement => n !== null));
  state.container = container;
  state.incoming = incoming;

  const oldWidth = holdsRoll
    ? Math.max(0, runningWidth - layoutWidth([headNode, tailNode].filter((n): n is Text => n !== null)))
    : outgoing.getBoundingClientRect().width;
  const newWidth = incoming.getBoundingClientRect().width;
  container.style.transition = "none";
  container.style.width = `${oldWidth}px`;
  void container.offsetWidth;
  const timing = widthTransitionTiming(oldWidth, newWidth, spent);
  container.style.transition = `width ${timing.duration}ms ${timing.easing} ${timing.delay}ms`;
  container.style.width = `${newWidth}px`;

  const settleAfter = ENTER.delay + Math.min(units.length, MAX_STAGGERED_UNITS) * UNIT_STAGGER_MS + ROLL_SETTLE_EXTRA_MS;
  const current = state;
  current.settle = window.setTimeout(() => {
    current.settle = null;
    if (container.parentNode === element) {
      element.textContent = newText;
      current.container = null;
      current.incoming = null;
    }
  }, settleAfter);
}

const STRIP_LENGTH = 30;

interface DigitColumn {
  target: number;
  shift: number;
}

interface DigitsState {
  text: string;
  number: number;
  columns: Map<number, DigitColumn>;
  strips: Map<number, HTMLElement>;
  settle: number | null;
}

const digitStates = new WeakMap<Element, DigitsState>();

function stripPosition(strip: HTMLElement): number | null {
  const transform = getComputedStyle(strip).transform;
  const lineHeight = strip.firstElementChild?.getBoundingClientRect().height ?? 0;
  if (!transform || transform === "none" || lineHeight <= 0) return 0;
  const matrix = new DOMMatrixReadOnly(transform);
  return -matrix.m42 / lineHeight;
}

function placeStrip(strip: HTMLElement, position: number): void {
  strip.style.transform = `translateY(${-position}em)`;
}

/** Shows a number with one rolling strip per digit, each turning the short way. */
export function rollDigits(element: HTMLElement, value: number, format: (n: number) => string): void {
  const text = format(value);
  const previous = digitStates.get(element);
  const holdsStrips = !!previous && element.querySelector(".count") !== null;
  if (previous && holdsStrips && previous.text === text) return;
  if (previous?.settle != null) clearTimeout(previous.settle);
  const reduced = prefersReducedMotion();
  const prior = reduced || !holdsStrips ? undefined : previous;

  const chars = Array.from(text);
  const digitCount = chars.filter((c) => c >= "0" && c <= "9").length;
  const rose = prior === undefined || value > prior.number;
  const columns = new Map<number, DigitColumn>();
  const starts = new Map<number, number>();
  let column = digitCount;
  for (const c of chars) {
    if (!(c >= "0" && c <= "9")) continue;
    column--;
    const d = c.charCodeAt(0) - 48;
    const before = prior?.columns.get(column);
    if (!before) {
      columns.set(column, { target: 10 + d, shift: 0 });
      continue;
    }
    const base = 10 + (before.target % 10);
    const old = base - 10;
    const target = rose ? base + ((d - old + 10) % 10) : base - ((old - d + 10) % 10);
    const shift = base - before.target;
    columns.set(column, { target, shift });
    const strip = prior?.strips.get(column);
    const shown = strip && strip.isConnected ? stripPosition(strip) : null;
    if (shown !== null) starts.set(column, Math.min(STRIP_LENGTH - 1, Math.max(0, shown + shift)));
  }

  const doc = element.ownerDocument;
  const count = doc.createElement("span");
  count.className = "count";
  count.setAttribute("aria-hidden", "true");
  const strips = new Map<number, HTMLElement>();
  column = digitCount;
  for (const c of chars) {
    if (!(c >= "0" && c <= "9")) {
      const cc = doc.createElement("span");
      cc.className = "cc";
      cc.textContent = c;
      count.append(cc);
      continue;
    }
    column--;
    const win = doc.createElement("span");
    win.className = "cd";
    const strip = doc.createElement("span");
    strip.className = "cd-strip";
    for (let i = 0; i < STRIP_LENGTH; i++) {
      const digit = doc.createElement("span");
      digit.textContent = String(i % 10);
      strip.append(digit);
    }
    placeStrip(strip, starts.get(column) ?? columns.get(column)!.target);
    win.append(strip);
    count.append(win);
    strips.set(column, strip);
  }
  const plain = doc.createElement("span");
  plain.className = "sr-only";
  plain.textContent = text;
  element.replaceChildren(count, plain);

  const state: DigitsState = { text, number: value, columns, strips, settle: null };
  digitStates.set(element, state);
  if (!prior) return;

  void element.offsetWidth;
  for (const [col, strip] of strips) {
    const target = columns.get(col)!.target;
    const start = starts.get(col) ?? target;
    if (start === target) continue;
    strip.style.transition = `transform ${DIGIT_ROLL_MS}ms ${DIGIT_CURVE} ${col * DIGIT_STAGGER_MS}ms`;
    placeStrip(strip, target);
  }
  state.settle = window.setTimeout(
    () => {
      state.settle = null;
      for (const [col, strip] of strips) {
        const entry = columns.get(col)!;
        entry.target = 10 + (entry.target % 10);
        strip.style.transition = "none";
        placeStrip(strip, entry.target);
      }
    },
    DIGIT_ROLL_MS + digitCount * DIGIT_STAGGER_MS + DIGIT_SETTLE_EXTRA_MS,
  );
}

interface MorphState {
  cleanup: number | null;
}

const morphs = new WeakMap<Element, MorphState>();

/** Runs a change and lets the element's height follow it smoothly. */
export function morphHeight(element: HTMLElement, change: () => void): void {
  const before = element.getBoundingClientRect().height;
  let state = morphs.get(element);
  if (!state) {
    state = { cleanup: null };
    morphs.set(element, state);
  }
  if (state.cleanup !== null) {
    clearTimeout(state.cleanup);
    state.cleanup = null;
    element.style.removeProperty("height");
    element.style.removeProperty("overflow");
    element.style.removeProperty("transition");
  }
  change();
  if (prefersReducedMotion()) return;
  const after = element.getBoundingClientRect().height;
  if (Math.abs(after - before) < 1) return;
  element.style.overflow = "hidden";
  element.style.transition = "none";
  element.style.height = `${before}px`;
  void element.offsetHeight;
  element.style.transition = `height ${MORPH_MS}ms ${MORPH_CURVE}`;
  element.style.height = `${after}px`;
  const current = state;
  current.cleanup = window.setTimeout(() => {
    current.cleanup = null;
    element.style.removeProperty("height");
    element.style.removeProperty("overflow");
    element.style.removeProperty("transition");
  }, MORPH_CLEANUP_MS);
}

interface SwapState {
  live: HTMLElement | null;
  settle: number | null;
}

const swaps = new WeakMap<Element, SwapState>();

function swapState(element: Element): SwapState {
  let state = swaps.get(element);
  if (!state) {
    state = { live: null, settle: null };
    swaps.set(element, state);
  }
  return state;
}

/** Cross-fades the element's content to new nodes while its height follows. */
export function swapContent(element: HTMLElement, nodes: readonly Node[]): void {
  const state = swapState(element);
  if (state.settle !== null) clearTimeout(state.settle);
  state.settle = null;
  if (prefersReducedMotion()) {
    morphHeight(element, () => {
      element.replaceChildren(...nodes);
      delete element.dataset.swapping;
    });
    state.live = null;
    return;
  }
  const doc = element.ownerDocument;
  const incoming = doc.createElement("div");
  incoming.className = "sb-item";
  incoming.dataset.live = "";
  morphHeight(element, () => {
    const outgoing = doc.createElement("div");
    outgoing.className = "sb-item";
    outgoing.dataset.out = "";
    outgoing.setAttribute("aria-hidden", "true");
    const live = state.live && state.live.parentElement?.parentElement === element ? state.live : null;
    outgoing.append(...Array.from((live ?? element).childNodes));
    incoming.append(...nodes);
    const box = doc.createElement("div");
    box.className = "sb";
    box.append(outgoing, incoming);
    element.replaceChildren(box);
    element.dataset.swapping = "";
  });
  state.live = incoming;
  state.settle = window.setTimeout(() => {
    state.settle = null;
    if (state.live === incoming && incoming.parentElement?.parentElement === element) {
      morphHeight(element, () => {
        element.replaceChildren(...Array.from(incoming.childNodes));
        delete element.dataset.swapping;
      });
      state.live = null;
    } else {
      delete element.dataset.swapping;
    }
  }, SWAP_SETTLE_MS);
}

/** Sets a text at once, ending any swap in progress. */
export function setTextNow(element: HTMLElement, text: string): void {
  const state = swapState(element);
  if (state.settle !== null) clearTimeout(state.settle);
  state.settle = null;
  state.live = null;
  delete element.dataset.swapping;
  element.textContent = text;
}

const watched = new WeakSet<Element>();

/** Marks whether a scroller has content hidden above or below its edges. */
export function watchScrollEdges(element: HTMLElement): void {
  if (watched.has(element)) return;
  watched.add(element);
  element.dataset.scrollEdges = "";
  const update = () => {
    element.toggleAttribute("data-edge-top", element.scrollTop > 2);
    element.toggleAttribute("data-edge-bottom", element.scrollHeight - element.clientHeight - element.scrollTop > 2);
  };
  element.addEventListener("scroll", update, { passive: true });
  const observer = new ResizeObserver(update);
  observer.observe(element);
  for (const child of Array.from(element.children)) observer.observe(child);
  update();
}

const leaving = new WeakMap<Element, number>();

function cancelLeave(page: Element): void {
  const timer = leaving.get(page);
  if (timer !== undefined) clearTimeout(timer);
  leaving.delete(page);
}

/** Shows one page; the others fade out for --page-exit and are then hidden. */
export function switchPage(show: HTMLElement, pages: readonly HTMLElement[]): void {
  const reduced = prefersReducedMotion();
  for (const page of pages) {
    if (page === show || page.classList.contains("hidden")) continue;
    if (reduced) {
      cancelLeave(page);
      page.classList.remove("page-leaving");
      page.classList.add("hidden");
      continue;
    }
    if (page.classList.contains("page-leaving") && leaving.has(page)) continue;
    page.classList.add("page-leaving");
    leaving.set(
      page,
      window.setTimeout(() => {
        leaving.delete(page);
        page.classList.remove("page-leaving");
        page.classList.add("hidden");
      }, cssTimeMs(page, "--page-exit")),
    );
  }
  cancelLeave(show);
  show.classList.remove("page-leaving", "hidden");
}
