// The handle between the History list and its detail pane: dragging it, or
// its arrow keys, set the list's width, which is kept between runs.
import { h } from "../shared.ts";
import { STORAGE_KEYS, readStorage, writeStorage } from "../storage.ts";

export const LIST_MIN_WIDTH = 250;
export const LIST_MAX_WIDTH = 640;
export const LIST_DEFAULT_WIDTH = 318;
/** The detail pane keeps at least this much of the split. */
const DETAIL_RESERVE = 530;
const KEY_STEP = 16;
const KEY_STEP_LARGE = 48;

/** The widest the list may be in a split this wide. */
export function listMaxWidth(splitWidth: number): number {
  return Math.max(LIST_MIN_WIDTH, Math.min(LIST_MAX_WIDTH, splitWidth - DETAIL_RESERVE));
}

export function clampListWidth(wanted: number, splitWidth: number): number {
  return Math.min(listMaxWidth(splitWidth), Math.max(LIST_MIN_WIDTH, wanted));
}

/** The stored width; anything missing, non-numeric or not above 0 means the default. */
export function storedListWidth(raw: string | null): number {
  const n = raw === null || raw.trim() === "" ? NaN : Number(raw);
  return Number.isFinite(n) && n > 0 ? n : LIST_DEFAULT_WIDTH;
}

/**
 * Builds the separator and keeps the split's list column (the CSS variable
 * --history-list-width) in step with it.
 */
export function attachListResizer(split: HTMLElement): HTMLElement {
  let wanted = storedListWidth(readStorage(STORAGE_KEYS.historySidebarWidth));
  let shown = wanted;
  const handle = h("div", {
    class: "history-resizer",
    role: "separator",
    tabindex: "0",
    "aria-orientation": "vertical",
    "aria-label": "Resize history list",
    title: "Drag to resize history list",
    "aria-valuemin": String(LIST_MIN_WIDTH),
  });
  const splitWidth = () => split.getBoundingClientRect().width;
  const apply = () => {
    const width = splitWidth();
    // A hidden page has no width; it is placed again once it shows.
    if (width <= 0) return;
    shown = clampListWidth(wanted, width);
    split.style.setProperty("--history-list-width", `${shown}px`);
    handle.setAttribute("aria-valuenow", String(Math.round(shown)));
    handle.setAttribute("aria-valuemax", String(Math.round(listMaxWidth(width))));
  };
  const set = (width: number) => {
    wanted = clampListWidth(width, splitWidth());
    apply();
  };
  const store = () => writeStorage(STORAGE_KEYS.historySidebarWidth, String(Math.round(shown)));

  let drag: { pointer: number; startX: number; startWidth: number } | null = null;
  handle.addEventListener("pointerdown", (e) => {
    if (e.button !== 0) return;
    e.preventDefault();
    drag = { pointer: e.pointerId, startX: e.clientX, startWidth: shown };
    handle.setPointerCapture(e.pointerId);
    handle.classList.add("is-dragging");
  });
  handle.addEventListener("pointermove", (e) => {
    if (drag && e.pointerId === drag.pointer) set(drag.startWidth + (e.clientX - drag.startX));
  });
  const endDrag = (e: PointerEvent) => {
    if (!drag || e.pointerId !== drag.pointer) return;
    drag = null;
    handle.classList.remove("is-dragging");
    store();
  };
  handle.addEventListener("pointerup", endDrag);
  handle.addEventListener("pointercancel", endDrag);
  handle.addEventListener("dblclick", () => {
    set(LIST_DEFAULT_WIDTH);
    // The second click's drag end stored the old width; the reset is what stays.
    store();
  });
  handle.addEventListener("keydown", (e) => {
    const step = e.shiftKey ? KEY_STEP_LARGE : KEY_STEP;
    const next =
      e.key === "ArrowLeft" ? shown - step : e.key === "ArrowRight" ? shown + step : e.key === "Home" ? LIST_MIN_WIDTH : e.key === "End" ? listMaxWidth(splitWidth()) : null;
    if (next === null) return;
    e.preventDefault();
    set(next);
    store();
  });
  new ResizeObserver(apply).observe(split);
  split.style.setProperty("--history-list-width", `${wanted}px`);
  handle.setAttribute("aria-valuenow", String(Math.round(wanted)));
  handle.setAttribute("aria-valuemax", String(LIST_MAX_WIDTH));
  return handle;
}
