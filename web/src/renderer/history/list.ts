// The History screen's list: the search, the takes grouped by day with their
// edit counts, the selection (by pointer or arrow keys) and the glide of the
// selection to a take that has just landed.
import { changeRuns, diffWordsBounded, editsLabel } from "../../diff/word-diff.ts";
import { cssTimeMs, prefersReducedMotion, watchScrollEdges } from "../../motion/motion.ts";
import { MODE_LABELS, dayHeader, dayKey, diffPair, isEdited, matchesSearch, modeOf, timeOfDay, type HistoryEntry } from "./data.ts";
import { HistoryListNodes, type RowModel } from "./rows.ts";
import { h } from "../shared.ts";
import type { HistoryScreen } from "./screen.ts";

const EDIT_COUNT_CAP = 160_000;
/** The glide to a landed take starts this long after its band has opened. */
const GLIDE_AFTER_BAND_MS = 60;
/** The detail pane follows a glide once this share of it has run. */
const PANE_AT_GLIDE_SHARE = 5 / 7;

/** Which take is shown, and a glide that should follow once the landed take's band is open. */
export interface ListOutcome {
  shown: HistoryEntry | null;
  glideFrom?: HistoryEntry;
}

export class HistoryList {
  readonly search = h("input", { type: "search", id: "historySearch", class: "text-input", placeholder: "Search what you said", "aria-label": "Search what you said", autocomplete: "off" });
  readonly element = h("div", { class: "history-list", id: "historyList", role: "listbox", "aria-label": "Takes" });
  readonly rows = new HistoryListNodes(this.element);
  private editCounts = new WeakMap<HistoryEntry, { from: string; to: string; count: number }>();
  /** A landed take the selection glides to, and the timers of that glide. */
  private glide: { landed: HistoryEntry; held: HistoryEntry; timers: number[] } | null = null;

  constructor(private readonly screen: HistoryScreen) {
    watchScrollEdges(this.element);
    this.search.addEventListener("input", () => screen.renderTranscriptionHistory());
    this.element.addEventListener("click", (e) => {
      const row = e.target instanceof Element ? e.target.closest<HTMLElement>(".history-row") : null;
      if (row) void this.chooseHistoryTake(Number(row.dataset.index));
    });
    this.element.addEventListener("keydown", (e) => this.handleHistoryListKey(e));
  }

  get query(): string {
    return this.search.value;
  }

  clearSearch(): void {
    this.search.value = "";
  }

  /** A take was replaced by its updated copy: its row and a glide to or from it follow. */
  carry(from: HistoryEntry, to: HistoryEntry): void {
    this.rows.carry(from, to);
    if (this.glide?.landed === from) this.glide.landed = to;
    if (this.glide?.held === from) this.glide.held = to;
  }

  private editCount(entry: HistoryEntry): number {
    const pair = diffPair(entry);
    if (!pair) return 0;
    const cached = this.editCounts.get(entry);
    if (cached && cached.from === pair.from && cached.to === pair.to) return cached.count;
    let count = 0;
    if ((pair.from.length / 3) * (pair.to.length / 3) <= EDIT_COUNT_CAP) {
      const diff = diffWordsBounded(pair.from, pair.to);
      count = diff ? changeRuns(diff).length : 0;
    }
    this.editCounts.set(entry, { ...pair, count });
    return count;
  }

  /**
   * Draws the rows that match the search and picks the take to show: the one being
   * edited, else the landed, the held, the selected or the first match.
   */
  draw(landed: HistoryEntry | undefined, held: HistoryEntry | undefined, chosen: boolean): ListOutcome {
    const screen = this.screen;
    const all = screen.transcriptionHistory;
    const query = this.search.value.toLowerCase();
    const matches = all.map((e, i) => ({ e, i })).filter(({ e }) => matchesSearch(e, query));
    const listed = (e: HistoryEntry | undefined) => (e && matches.some((m) => m.e === e) ? e : undefined);
    const current = screen.selectedTake();
    // A redraw while the selection waits on the held take for a landed one keeps that glide.
    const glide = this.glide;
    if (glide && !(landed === undefined && current === glide.held && listed(glide.held) && listed(glide.landed))) this.cancelGlide();
    const editing = screen.editor.editing;
    const pick = editing ?? listed(landed) ?? listed(held) ?? listed(current) ?? matches[0]?.e;
    const now = new Date();
    const models: RowModel[] = matches.map(({ e, i }) => {
      const mode = modeOf(e);
      const facts = [timeOfDay(e.ts), mode === "rewrite" || mode === "reply" ? MODE_LABELS[mode] : "", isEdited(e) ? "Edited" : ""].filter((t) => t !== "");
      const edits = this.editCount(e);
      return { entry: e, index: i, dayKey: dayKey(e.ts, now), dayTitle: dayHeader(e.ts, now), facts: facts.join(" · "), edits: edits > 0 ? `${edits} ${editsLabel(edits)}` : "", snippet: e.text };
    });
    // A take that lands beside a held selection: the highlight stays, then glides to it.
    const animated = landed !== undefined && this.rows.rowCount > 0 && this.element.getClientRects().length > 0 && !prefersReducedMotion();
    const holdOn = animated && !editing && listed(landed) && held !== undefined && held !== landed && listed(held) ? held : undefined;
    const shown = holdOn ?? this.glide?.held ?? pick ?? null;
    screen.selectedHistoryIndex = shown ? all.indexOf(shown) : null;
    this.rows.draw(models, { selected: shown, doomedFrom: screen.pendingHistoryLimit, landed: animated ? (landed ?? null) : null, glide: chosen });
    this.element.classList.toggle("hidden", matches.length === 0);
    return holdOn ? { shown, glideFrom: holdOn } : { shown };
  }

  /** After the landed take's band has opened, the selection glides to it, then the pane follows. */
  startGlide(landed: HistoryEntry, held: HistoryEntry): void {
    const screen = this.screen;
    const timers: number[] = [];
    const glide = { landed, held, timers };
    this.glide = glide;
    const roomOpen = cssTimeMs(this.element, "--room-open");
    const paneAfter = PANE_AT_GLIDE_SHARE * cssTimeMs(this.element, "--select-glide");
    timers.push(
      window.setTimeout(() => {
        const index = screen.transcriptionHistory.indexOf(landed);
        if (this.glide !== glide || index < 0) return;
        screen.selectedHistoryIndex = index;
        this.rows.select(landed, true);
        timers.push(
          window.setTimeout(() => {
            if (this.glide !== glide) return;
            this.glide = null;
            if (!screen.editor.editing && screen.selectedTake() === landed) screen.detail.renderHistoryDetailPanel(landed);
          }, paneAfter),
        );
      }, roomOpen + GLIDE_AFTER_BAND_MS),
    );
  }

  cancelGlide(): void {
    if (!this.glide) return;
    for (const t of this.glide.timers) clearTimeout(t);
    this.glide = null;
  }

  handleHistoryListKey(e: KeyboardEvent): void {
    if (e.altKey || e.ctrlKey || e.metaKey) return;
    const rows = Array.from(this.element.querySelectorAll<HTMLElement>(".history-row"));
    const at = rows.findIndex((r) => r === e.target);
    if (at < 0) return;
    const next = e.key === "ArrowDown" ? at + 1 : e.key === "ArrowUp" ? at - 1 : e.key === "Home" ? 0 : e.key === "End" ? rows.length - 1 : null;
    if (next === null) return;
    e.preventDefault();
    const target = rows[Math.min(rows.length - 1, Math.max(0, next))]!;
    const index = Number(target.dataset.index);
    void this.chooseHistoryTake(index).then(() => {
      const take = this.screen.transcriptionHistory[index];
      const row = take ? this.rows.rowOf(take) : null;
      row?.focus({ preventScroll: true });
      row?.scrollIntoView({ block: "nearest" });
    });
  }

  async chooseHistoryTake(index: number): Promise<void> {
    const screen = this.screen;
    const take = screen.transcriptionHistory[index];
    if (!take || screen.editor.editing === take) return;
    if (!(await screen.editor.mayLeave())) return;
    screen.editor.drop();
    this.cancelGlide();
    screen.selectedHistoryIndex = index;
    screen.renderTranscriptionHistory(undefined, undefined, true);
  }
}
