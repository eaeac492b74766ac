// Controls too small to hit: every visible, enabled control a pointer can reach
// is at least 24 CSS pixels high (the usual minimum for a target).
import type { Page } from "playwright-core";

export const MIN_TARGET_PX = 24;

export interface SmallTarget {
  label: string;
  where: string;
  width: number;
  height: number;
}

/** Runs in the page. */
function collectSmallTargets(min: number): SmallTarget[] {
  const found: SmallTarget[] = [];
  const controls = document.querySelectorAll<HTMLElement>("button, a[href], [role=button], select, summary");
  for (const el of Array.from(controls)) {
    if (el.closest("[inert], .hidden") || (el as HTMLButtonElement).disabled || el.getAttribute("aria-disabled") === "true") continue;
    const style = getComputedStyle(el);
    if (style.visibility !== "visible" || style.pointerEvents === "none") continue;
    const r = el.getBoundingClientRect();
    if (r.width === 0 || r.height === 0 || r.bottom <= 0 || r.top >= innerHeight || r.right <= 0 || r.left >= innerWidth) continue;
    const hit = document.elementFromPoint(Math.min(innerWidth - 1, Math.max(0, r.left + r.width / 2)), Math.min(innerHeight - 1, Math.max(0, r.top + r.height / 2)));
    if (!hit || !(el.contains(hit) || hit.contains(el))) continue;
    if (r.height + 0.5 < min) {
      const label = (el.getAttribute("aria-label") ?? el.textContent ?? "").trim().replace(/\s+/g, " ").slice(0, 40);
      const where = el.id ? `#${el.id}` : `${el.parentElement?.id ? `#${el.parentElement.id} > ` : ""}${el.localName}.${Array.from(el.classList).join(".")}`;
      found.push({ label, where, width: Math.round(r.width), height: Math.round(r.height) });
    }
  }
  return found;
}

export function smallTargets(page: Page): Promise<SmallTarget[]> {
  return page.evaluate(collectSmallTargets, MIN_TARGET_PX);
}
