// The settings rail, its scroll spy and the settings search.
import { byId } from "../shared.ts";

const SPY_LOCK_MS = 700;
const SPY_LINE_PX = 64;
const SECTION_GAP_PX = 24;

export class SettingsRail {
  private readonly pane = byId("settingsPane");
  private readonly search = byId<HTMLInputElement>("settingsSearch");
  private readonly note = byId("settingsNoMatch");
  private spyLockedUntil = 0;

  private get buttons(): HTMLElement[] {
    return Array.from(document.querySelectorAll<HTMLElement>(".settings-rail [data-rail]"));
  }

  private get sections(): HTMLElement[] {
    return Array.from(this.pane?.querySelectorAll<HTMLElement>(".settings-group-block[data-rail-target]") ?? []);
  }

  private section(id: string): HTMLElement | undefined {
    return this.sections.find((s) => s.dataset.railTarget === id);
  }

  wire(): void {
    for (const button of this.buttons) {
      button.addEventListener("click", () => {
        if (this.search && this.search.value !== "") this.clearSearch();
        const id = button.dataset.rail ?? "general";
        this.mark(id);
        this.lockSpy();
        const block = this.section(id);
        if (block && this.pane) this.pane.scrollTo({ top: this.sectionTop(block), behavior: "smooth" });
      });
    }
    this.pane?.addEventListener("scroll", () => this.spy(), { passive: true });
    this.search?.addEventListener("input", () => this.applySearch());
    this.search?.addEventListener("keydown", (e) => {
      if (e.key === "Escape" && this.search!.value !== "") {
        // Only the search ends; dialogs and pages stay as they are.
        e.stopPropagation();
        this.clearSearch();
      }
    });
  }

  /** The pane starts below the toolbar, so a section's top sits a small gap below the pane's top. */
  private sectionTop(block: HTMLElement): number {
    return Math.max(0, block.offsetTop - SECTION_GAP_PX);
  }

  private lockSpy(): void {
    this.spyLockedUntil = performance.now() + SPY_LOCK_MS;
  }

  private mark(id: string): void {
    for (const b of this.buttons) b.classList.toggle("active", b.dataset.rail === id);
  }

  /** From navigation: marks the section (general for none) and jumps to it, or to the top. */
  activate(id: string | null): void {
    const block = id ? this.section(id) : undefined;
    this.mark(block ? id! : "general");
    this.lockSpy();
    if (this.pane) this.pane.scrollTop = block ? this.sectionTop(block) : 0;
  }

  private spy(): void {
    if (!this.pane || performance.now() < this.spyLockedUntil || (this.search?.value.trim() ?? "") !== "") return;
    const visible = this.sections.filter((s) => !s.classList.contains("search-hidden"));
    let active = "general";
    const line = this.pane.scrollTop + SECTION_GAP_PX + SPY_LINE_PX;
    for (const s of visible) if (s.offsetTop <= line) active = s.dataset.railTarget ?? active;
    if (this.pane.scrollHeight - this.pane.clientHeight - this.pane.scrollTop <= 4 && visible.length > 0) {
      active = visible[visible.length - 1]!.dataset.railTarget ?? active;
    }
    this.mark(active);
  }

  clearSearch(): void {
    if (!this.search) return;
    this.search.value = "";
    this.applySearch();
  }

  applySearch(): void {
    const raw = this.search?.value ?? "";
    const query = raw.trim().toLowerCase();
    document.body.classList.toggle("settings-searching", query !== "");
    for (const el of Array.from(document.querySelectorAll(".settings-pane .search-hidden"))) el.classList.remove("search-hidden");
    const shown: string[] = [];
    if (query !== "") {
      for (const section of this.sections) {
        const byName = `${section.getAttribute("aria-label") ?? ""} ${section.dataset.search ?? ""}`.toLowerCase().includes(query);
        const rows = Array.from(section.querySelectorAll<HTMLElement>(".settings-row"));
        const contains = (row: HTMLElement) => (row.textContent ?? "").toLowerCase().includes(query);
        const hiddenByPage = (row: HTMLElement) => row.closest(".hidden") !== null;
        const matching = rows.filter((r) => contains(r) && !hiddenByPage(r));
        if (matching.length > 0) {
          for (const r of rows) if (!matching.includes(r)) r.classList.add("search-hidden");
          for (const extra of Array.from(section.querySelectorAll<HTMLElement>(":scope > :not(.settings-row):not(.settings-group-title)"))) {
            extra.classList.add("search-hidden");
          }
          shown.push(section.dataset.railTarget ?? "");
        } else if (byName && !rows.some((r) => contains(r) && hiddenByPage(r))) {
          shown.push(section.dataset.railTarget ?? "");
        } else {
          section.classList.add("search-hidden");
        }
      }
    }
    for (const b of this.buttons) b.classList.toggle("is-dim", query !== "" && !shown.includes(b.dataset.rail ?? ""));
    if (query !== "" && shown.length > 0) this.mark(shown[0]!);
    if (this.note) {
      const none = query !== "" && shown.length === 0;
      this.note.classList.toggle("hidden", !none);
      this.note.textContent = none ? `No settings match \u201c${raw.trim()}\u201d` : "";
    }
  }
}
