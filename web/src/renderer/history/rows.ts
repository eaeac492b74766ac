// The History list's nodes: rows and day headers reused across redraws (and
// rebuilt only when what they show changes), the one highlight that slides to
// the selected row, and the band that opens room for a take that just landed.
import { cssTimeMs, prefersReducedMotion, rollText } from "../../motion/motion.ts";
import type { HistoryEntry } from "./data.ts";
import { h } from "../shared.ts";

/** One row as the list shows it. */
export interface RowModel {
  entry: HistoryEntry;
  /** Index in the full list. */
  index: number;
  dayKey: string;
  dayTitle: string;
  facts: string;
  edits: string;
  snippet: string;
}

export interface DrawOptions {
  selected: HistoryEntry | null;
  /** Rows from this index of the full list on are marked for deletion. */
  doomedFrom: number | null;
  /** A take that just landed: its new rows open a band. */
  landed: HistoryEntry | null;
  /** The user chose the selected row: the highlight glides to it. */
  glide: boolean;
}

interface Row {
  el: HTMLElement;
  shown: string;
}

interface Day {
  el: HTMLElement;
  title: HTMLElement;
  count: HTMLElement;
}

const BAND_UNWRAP_AFTER_MS = 200;

export class HistoryListNodes {
  private rows = new Map<HistoryEntry, Row>();
  private days = new Map<string, Day>();
  private readonly highlight = h("div", { class: "history-highlight", "aria-hidden": "true" });
  private band: { el: HTMLElement; timer: number } | null = null;
  private glideTimer: number | null = null;
  private selected: HistoryEntry | null = null;
  private observedRow: HTMLElement | null = null;
  private readonly sizes: ResizeObserver;

  constructor(private readonly list: HTMLElement) {
    list.append(this.highlight);
    // The highlight follows rows that grow, shrink or move (an opening band).
    this.sizes = new ResizeObserver(() => this.placeHighlight(false));
    this.sizes.observe(list);
  }

  get rowCount(): number {
    return this.rows.size;
  }

  /** The entry changed into a new object (merged, edited): it keeps its row. */
  carry(from: HistoryEntry, to: HistoryEntry): void {
    const row = this.rows.get(from);
    if (!row || from === to) return;
    this.rows.delete(from);
    this.rows.set(to, row);
  }

  rowOf(entry: HistoryEntry): HTMLElement | null {
    return this.rows.get(entry)?.el ?? null;
  }

  draw(models: readonly RowModel[], options: DrawOptions): void {
    const rows = new Map<HistoryEntry, Row>();
    const days = new Map<string, Day>();
    const nodes: HTMLElement[] = [];
    const fresh = new Set<HTMLElement>();
    const perDay = new Map<string, number>();
    for (const m of models) perDay.set(m.dayKey, (perDay.get(m.dayKey) ?? 0) + 1);
    for (const m of models) {
      if (!days.has(m.dayKey)) {
        let day = this.days.get(m.dayKey);
        if (!day) {
          const title = h("span", { class: "history-day-title" });
          const count = h("span", { class: "history-day-count" });
          day = { el: h("div", { class: "history-day" }, title, count), title, count };
          fresh.add(day.el);
        }
        if (day.title.textContent !== m.dayTitle) day.title.textContent = m.dayTitle;
        const n = perDay.get(m.dayKey) ?? 0;
        rollText(day.count, `${n} ${n === 1 ? "take" : "takes"}`, "end");
        days.set(m.dayKey, day);
        nodes.push(day.el);
      }
      let row = this.rows.get(m.entry);
      if (!row) {
        row = { el: h("div", { class: "history-row", role: "option" }), shown: "" };
        fresh.add(row.el);
      }
      const shown = JSON.stringify([m.facts, m.edits, m.snippet]);
      if (row.shown !== shown) {
        row.shown = shown;
        row.el.replaceChildren(
          h("span", { class: "history-facts" }, m.facts),
          ...(m.edits !== "" ? [h("span", { class: "history-edits" }, m.edits)] : []),
          h("span", { class: "history-snippet" }, m.snippet),
        );
      }
      row.el.dataset.index = String(m.index);
      row.el.classList.toggle("is-doomed", options.doomedFrom !== null && m.index >= options.doomedFrom);
      rows.set(m.entry, row);
      nodes.push(row.el);
    }
    const hadRows = this.rows.size > 0;
    this.rows = rows;
    this.days = days;

    let bandNodes: HTMLElement[] = [];
    const landedRow = options.landed ? rows.get(options.landed)?.el : undefined;
    if (landedRow && fresh.has(landedRow) && hadRows && !prefersReducedMotion() && this.list.getClientRects().length > 0) {
      // The run of new nodes around the landed row (its new day header with it).
      let start = nodes.indexOf(landedRow);
      let end = start + 1;
      while (start > 0 && fresh.has(nodes[start - 1]!)) start--;
      while (end < nodes.length && fresh.has(nodes[end]!)) end++;
      // New rows at the very end push nothing down: no room to open.
      if (end < nodes.length) bandNodes = nodes.slice(start, end);
    }
    this.place(nodes, bandNodes);
    this.select(options.selected, options.glide);
  }

  /** Puts the nodes in order, moving only those out of place (a focused row keeps its focus). */
  private place(nodes: HTMLElement[], bandNodes: HTMLElement[]): void {
    let order = nodes;
    const band = this.band;
    if (band) {
      const inside = Array.from(band.el.children) as HTMLElement[];
      const at = inside.length > 0 ? nodes.indexOf(inside[0]!) : -1;
      if (bandNodes.length === 0 && at >= 0 && inside.every((n, k) => nodes[at + k] === n)) {
        order = [...nodes.slice(0, at), band.el, ...nodes.slice(at + inside.length)];
      } else this.unwrapBand();
    }
    if (bandNodes.length > 0) {
      const at = nodes.indexOf(bandNodes[0]!);
      const el = h("div", { class: "history-band" });
      order = [...nodes.slice(0, at), el, ...nodes.slice(at + bandNodes.length)];
      this.placeInOrder(order);
      el.append(...bandNodes);
      this.openBand(el);
      return;
    }
    this.placeInOrder(order);
  }

  private placeInOrder(order: HTMLElement[]): void {
    const list = this.list;
    if (list.firstChild !== this.highlight) list.prepend(this.highlight);
    let cursor = this.highlight.nextSibling;
    for (const node of order) {
      if (cursor === node) cursor = node.nextSibling;
      else list.insertBefore(node, cursor);
    }
    while (cursor) {
      const next = cursor.nextSibling;
      cursor.remove();
      cursor = next;
    }
  }

  private openBand(el: HTMLElement): void {
    const duration = cssTimeMs(el, "--room-open");
    const full = el.scrollHeight;
    el.style.height = "0px";
    void el.offsetHeight;
    el.style.transition = `height ${duration}ms var(--ease-out)`;
    el.style.height = `${full}px`;
    this.sizes.observe(el);
    this.band = { el, timer: window.setTimeout(() => this.unwrapBand(), duration + BAND_UNWRAP_AFTER_MS) };
  }

  private unwrapBand(): void {
    const band = this.band;
    if (!band) return;
    this.band = null;
    clearTimeout(band.timer);
    this.sizes.unobserve(band.el);
    if (band.el.parentNode) band.el.replaceWith(...Array.from(band.el.childNodes));
    this.placeHighlight(false);
  }

  /** Marks the selected row; the highlight glides there when asked to. */
  select(entry: HistoryEntry | null, glide: boolean): void {
    this.selected = entry;
    // The selected row's own size counts too (a font arriving late, a narrower list).
    const row = entry ? (this.rows.get(entry)?.el ?? null) : null;
    if (row !== this.observedRow) {
      if (this.observedRow) this.sizes.unobserve(this.observedRow);
      if (row) this.sizes.observe(row);
      this.observedRow = row;
    }
    for (const [e, row] of this.rows) {
      const on = e === entry;
      row.el.setAttribute("aria-selected", String(on));
      row.el.tabIndex = on ? 0 : -1;
    }
    this.placeHighlight(glide);
  }

  private placeHighlight(glide: boolean): void {
    const row = this.selected ? this.rows.get(this.selected)?.el : undefined;
    const hl = this.highlight;
    if (!row || !row.isConnected || row.getClientRects().length === 0) {
      hl.classList.add("hidden");
      return;
    }
    const listRect = this.list.getBoundingClientRect();
    const rect = row.getBoundingClientRect();
    const top = rect.top - listRect.top + this.list.scrollTop;
    const wasHidden = hl.classList.contains("hidden");
    hl.classList.remove("hidden");
    if (glide && !wasHidden && !prefersReducedMotion()) {
      hl.classList.add("is-gliding");
      if (this.glideTimer !== null) clearTimeout(this.glideTimer);
      this.glideTimer = window.setTimeout(() => {
        this.glideTimer = null;
        hl.classList.remove("is-gliding");
      }, cssTimeMs(hl, "--select-glide"));
    } else if (this.glideTimer === null) {
      hl.classList.remove("is-gliding");
    }
    hl.style.transform = `translateY(${top}px)`;
    hl.style.height = `${rect.height}px`;
  }
}
