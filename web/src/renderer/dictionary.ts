// The Dictionary screen: the personal dictionary's list with search and letter
// groups, and the sheet that adds, edits and removes entries. The core owns the
// data; every answer or event that carries the dictionary replaces it whole.
import { errorText, invoke } from "../bridge/bridge.ts";
import type { DictionaryConfig, DictionaryEntry } from "../bridge/commands.ts";
import { closeModal, openModal } from "./dialogs.ts";
import { icon, iconButton } from "./icons.ts";
import { askToConfirm, byId, h } from "./shared.ts";

export type MatchMode = "exact" | "word" | "smart";

export const MATCH_LABELS: Readonly<Record<MatchMode, string>> = { smart: "Smart", word: "Whole word", exact: "Exact phrase" };
export const MATCH_CAPTIONS: Readonly<Record<MatchMode, string>> = {
  smart: "Recommended. Also fixes words that sound or look very close to this phrase.",
  word: "Only fixes this phrase when it appears on its own.",
  exact: "Fixes these exact characters wherever they appear.",
};
/** With fewer entries than this the list is flat. */
export const GROUP_FROM = 12;

export function newDictionaryId(prefix: "dict" | "__new"): string {
  const random = Array.from(crypto.getRandomValues(new Uint8Array(4)), (b) => b.toString(16).padStart(2, "0")).join("");
  return `${prefix}-${Date.now()}-${random}`;
}

export function normalizeDictionary(raw: unknown): DictionaryConfig | null {
  if (!raw || typeof raw !== "object" || Array.isArray(raw)) return null;
  const r = raw as Record<string, unknown>;
  const list = Array.isArray(r.entries) ? r.entries : [];
  const entries: DictionaryEntry[] = list.map((item) => {
    const e = (item && typeof item === "object" ? item : {}) as Record<string, unknown>;
    const mode = e.matchMode === "word" || e.matchMode === "smart" || e.matchMode === "exact" ? e.matchMode : "exact";
    return {
      id: typeof e.id === "string" && e.id.trim() !== "" ? e.id : newDictionaryId("dict"),
      incorrect: typeof e.incorrect === "string" ? e.incorrect : "",
      correction: typeof e.correction === "string" ? e.correction : "",
      matchMode: mode,
      caseSensitive: e.caseSensitive === true,
    };
  });
  return { version: typeof r.version === "number" && Number.isFinite(r.version) ? r.version : 1, entries };
}

/** The letter group of a spoken phrase: A-Z after splitting off accents, anything else "#". */
export function groupLetter(incorrect: string): string {
  const first = incorrect.trim().normalize("NFD").codePointAt(0);
  if (first === undefined) return "#";
  const letter = String.fromCodePoint(first).toUpperCase();
  return /^[A-Z]$/.test(letter) ? letter : "#";
}

export function sortEntries(entries: readonly DictionaryEntry[]): DictionaryEntry[] {
  const collator = new Intl.Collator();
  return [...entries].sort((a, b) => collator.compare(a.incorrect, b.incorrect));
}

export function filterEntries(entries: readonly DictionaryEntry[], filter: string): DictionaryEntry[] {
  const q = filter.toLowerCase();
  if (q === "") return [...entries];
  return entries.filter((e) => e.incorrect.toLowerCase().includes(q) || e.correction.toLowerCase().includes(q));
}

/** Letter groups in the order of their first entries, "#" last; null for a flat list. */
export function groupEntries(shown: readonly DictionaryEntry[], filter: string): { letter: string; entries: DictionaryEntry[] }[] | null {
  if (filter !== "" || shown.length < GROUP_FROM) return null;
  const groups = new Map<string, DictionaryEntry[]>();
  for (const e of shown) {
    const letter = groupLetter(e.incorrect);
    if (!groups.has(letter)) groups.set(letter, []);
    groups.get(letter)!.push(e);
  }
  const out = [...groups].map(([letter, entries]) => ({ letter, entries }));
  return [...out.filter((g) => g.letter !== "#"), ...out.filter((g) => g.letter === "#")];
}

/** A written form cut into text and breaks ("\n\n" paragraph, "\n" line, as typed). */
export function writtenParts(correction: string): ({ text: string } | { brk: "line" | "paragraph" })[] {
  const parts: ({ text: string } | { brk: "line" | "paragraph" })[] = [];
  const re = /\\n\\n|\\n/g;
  let last = 0;
  for (const m of correction.matchAll(re)) {
    if (m.index! > last) parts.push({ text: correction.slice(last, m.index) });
    parts.push({ brk: m[0] === "\\n\\n" ? "paragraph" : "line" });
    last = m.index! + m[0].length;
  }
  if (last < correction.length) parts.push({ text: correction.slice(last) });
  return parts;
}

/** Text with the filter's hits (case-insensitive, taken literally) marked; built from text nodes. */
export function markHits(text: string, filter: string): Node[] {
  if (filter === "") return [document.createTextNode(text)];
  const lower = text.toLowerCase();
  const q = filter.toLowerCase();
  const nodes: Node[] = [];
  let at = 0;
  for (let i = lower.indexOf(q); i >= 0 && q !== ""; i = lower.indexOf(q, i + q.length)) {
    if (i > at) nodes.push(document.createTextNode(text.slice(at, i)));
    nodes.push(h("mark", {}, text.slice(i, i + q.length)));
    at = i + q.length;
  }
  if (at < text.length) nodes.push(document.createTextNode(text.slice(at)));
  return nodes;
}

function hasEscape(text: string): boolean {
  return /\\[nrt\\]/.test(text);
}

export interface DictionaryContext {
  setDictionary(dictionary: DictionaryConfig): void;
  showError(text: string): void;
  showWarning(text: string): void;
}

export class DictionaryScreen {
  dictionaryConfig: DictionaryConfig = { version: 1, entries: [] };
  dictionaryFilter = "";
  activeDictionaryEditor: { id: string; isNew: boolean; caseSensitive: boolean } | null = null;
  private readonly inner = document.querySelector<HTMLElement>("#dictionaryPage .page-inner");
  private search!: HTMLInputElement;
  private count!: HTMLElement;
  private addButton!: HTMLButtonElement;
  private table!: HTMLElement;
  private list!: HTMLElement;
  private empty!: HTMLElement;
  private sheet!: HTMLElement;
  private spoken!: HTMLInputElement;
  private written!: HTMLTextAreaElement;
  private saving = false;

  constructor(private readonly ctx: DictionaryContext) {}

  setup(): void {
    if (!this.inner) return;
    this.search = h("input", { type: "search", id: "dictionarySearch", class: "text-input", placeholder: "Search entries", "aria-label": "Search entries", autocomplete: "off" });
    this.count = h("span", { class: "dictionary-count", id: "dictionaryCount" });
    this.addButton = h("button", { type: "button", class: "btn btn-primary", id: "dictionaryAddButton" }, "Add");
    this.list = h("div", { class: "dictionary-list", id: "dictionaryList" });
    this.table = h(
      "div",
      { class: "dictionary-table", id: "dictionaryTable" },
      h("div", { class: "dictionary-heads" }, h("span", {}, "Spoken"), h("span", {}), h("span", {}, "Written as"), h("span", {}, "Match")),
      this.list,
    );
    this.empty = h("div", { class: "dictionary-empty hidden", id: "dictionaryEmpty" });
    this.inner.append(h("div", { class: "dictionary-head" }, this.count, this.search, this.addButton), this.table, this.empty);
    this.buildSheet();
    this.search.addEventListener("input", () => this.renderDictionaryList(this.search.value));
    this.addButton.addEventListener("click", () => this.openDictionaryEditor(null));
    this.list.addEventListener("click", (e) => this.handleDictionaryListClick(e));
    this.list.addEventListener("keydown", (e) => {
      const row = e.target instanceof HTMLElement ? e.target.closest<HTMLElement>(".dictionary-row") : null;
      if (row && e.target === row && (e.key === "Enter" || e.key === " ")) {
        e.preventDefault();
        this.openDictionaryEditor(row.dataset.id ?? null);
      }
    });
    this.renderDictionaryList("");
  }

  private buildSheet(): void {
    const radios = (["smart", "word", "exact"] as const).map((mode) =>
      h("label", { class: "match-choice" }, h("input", { type: "radio", name: "dictionary-match", value: mode }), MATCH_LABELS[mode]),
    );
    this.spoken = h("input", { type: "text", id: "dictionarySpoken", class: "text-input", placeholder: "E.g. orvane", autocomplete: "off" });
    this.written = h("textarea", { id: "dictionaryWritten", class: "text-input", rows: "2", placeholder: "E.g. Orvane" });
    const hint = h("p", { class: "dictionary-hint" }, "Use ", h("code", {}, "\\n"), " for a new line or ", h("code", {}, "\\n\\n"), " for a paragraph break.");
    this.sheet = h(
      "div",
      { class: "modal-overlay hidden", id: "dictionarySheet", role: "dialog", "aria-modal": "true", "aria-labelledby": "dictionarySheetTitle" },
      h(
        "div",
        { class: "modal-box dictionary-sheet", tabindex: "-1" },
        iconButton("x", "Close", { class: "modal-close", id: "dictionarySheetClose" }),
        h("h2", { class: "modal-title", id: "dictionarySheetTitle" }),
        h("label", { for: "dictionarySpoken" }, "When Orvane hears"),
        this.spoken,
        h("label", { for: "dictionaryWritten" }, "Replace with"),
        this.written,
        h("div", { class: "dictionary-quick" }, h("button", { type: "button", class: "chip", "data-insert": "\\n" }, "New line"), h("button", { type: "button", class: "chip", "data-insert": "\\n\\n" }, "Paragraph break")),
        hint,
        h("fieldset", { class: "dictionary-match" }, h("legend", {}, "Match"), ...radios),
        h("p", { class: "dictionary-caption", id: "dictionaryMatchCaption" }),
        h(
          "div",
          { class: "modal-actions" },
          h("button", { type: "button", class: "btn btn-danger", id: "dictionaryDeleteButton" }, "Delete"),
          h("button", { type: "button", class: "btn", id: "dictionaryCancelButton" }, "Cancel"),
          h("button", { type: "button", class: "btn btn-primary", id: "dictionarySaveButton" }, "Save"),
        ),
      ),
    );
    document.body.append(this.sheet);
    this.sheet.addEventListener("click", (e) => {
      if (e.target === this.sheet) this.closeActiveDictionaryEditor();
    });
    byId("dictionarySheetClose")?.addEventListener("click", () => this.closeActiveDictionaryEditor());
    byId("dictionaryCancelButton")?.addEventListener("click", () => this.closeActiveDictionaryEditor());
    byId("dictionarySaveButton")?.addEventListener("click", () => void this.saveDictionaryEntry());
    byId("dictionaryDeleteButton")?.addEventListener("click", () => {
      if (this.activeDictionaryEditor && !this.activeDictionaryEditor.isNew) void this.removeDictionaryEntry(this.activeDictionaryEditor.id);
    });
    for (const chip of Array.from(this.sheet.querySelectorAll<HTMLButtonElement>("[data-insert]"))) {
      chip.addEventListener("click", () => {
        const text = chip.dataset.insert ?? "";
        const start = this.written.selectionStart ?? this.written.value.length;
        const end = this.written.selectionEnd ?? start;
        this.written.value = this.written.value.slice(0, start) + text + this.written.value.slice(end);
        this.written.setSelectionRange(start + text.length, start + text.length);
        this.written.focus();
        this.updateDictionaryQuickActions();
      });
    }
    this.written.addEventListener("input", () => this.updateDictionaryQuickActions());
    for (const radio of Array.from(this.sheet.querySelectorAll<HTMLInputElement>('input[name="dictionary-match"]'))) {
      radio.addEventListener("change", () => this.updateDictionaryMatchCaption());
    }
  }

  get isSheetOpen(): boolean {
    return !this.sheet.classList.contains("hidden");
  }

  applyDictionaryConfig(raw: unknown): void {
    const dictionary = normalizeDictionary(raw);
    if (!dictionary) return;
    this.dictionaryConfig = dictionary;
    this.ctx.setDictionary({ version: dictionary.version, entries: dictionary.entries.map((e) => ({ ...e })) });
    if (this.addButton) this.addButton.disabled = false;
    // A dictionary that arrives while the sheet is open keeps the sheet (and what
    // was typed) as long as its entry still exists.
    const editor = this.activeDictionaryEditor;
    if (editor && !editor.isNew && !dictionary.entries.some((e) => e.id === editor.id)) this.hideSheet();
    if (this.list) this.renderDictionaryList(this.search.value);
  }

  async loadDictionaryConfig(): Promise<void> {
    try {
      const dictionary = await invoke("dictionary_get");
      if (dictionary) this.applyDictionaryConfig(dictionary);
    } catch (err) {
      console.warn("Failed to load dictionary config", errorText(err));
    }
  }

  renderDictionaryList(filter: string): void {
    if (!this.list) return;
    this.dictionaryFilter = filter;
    if (this.search.value !== filter) this.search.value = filter;
    const all = this.dictionaryConfig.entries;
    const shown = filterEntries(sortEntries(all), filter);
    const total = all.length;
    this.count.textContent =
      total === 0 ? "" : filter !== "" ? `${shown.length.toLocaleString()} of ${total.toLocaleString()}` : total === 1 ? "1 correction" : `${total.toLocaleString()} corrections`;
    this.table.classList.toggle("hidden", total === 0 || shown.length === 0);
    this.search.classList.toggle("hidden", total === 0);
    if (shown.length === 0) {
      this.list.replaceChildren();
      this.renderDictionaryEmptyState(total === 0);
      return;
    }
    this.empty.classList.add("hidden");
    const groups = groupEntries(shown, filter);
    if (!groups) {
      this.list.replaceChildren(h("ul", { class: "dictionary-rows" }, ...shown.map((e) => this.createDictionaryRow(e, filter))));
      return;
    }
    this.list.replaceChildren(
      ...groups.map((g) =>
        h(
          "section",
          { class: "dictionary-group", "aria-label": g.letter, "data-letter": g.letter },
          h("h3", { class: "dictionary-letter", "aria-hidden": "true" }, g.letter),
          h("ul", { class: "dictionary-rows" }, ...g.entries.map((e) => this.createDictionaryRow(e, filter))),
        ),
      ),
    );
  }

  renderDictionaryEmptyState(dictionaryEmpty: boolean): void {
    this.empty.classList.remove("hidden");
    if (dictionaryEmpty) {
      const example = (spoken: string, written: string) =>
        h("div", { class: "dictionary-row is-example" }, h("span", { class: "dictionary-spoken" }, spoken), h("span", { class: "dictionary-arrow" }, icon("arrow-right", 14)), this.writtenCell(written), h("span", { class: "dictionary-mode" }, "Smart"));
      this.empty.replaceChildren(
        h("h2", { class: "dictionary-empty-title" }, "Teach Orvane your words."),
        h("p", {}, "Add names, jargon, or spellings the transcriber gets wrong, and they'll be fixed automatically."),
        h("div", { class: "dictionary-examples", "aria-hidden": "true" }, example("tamsin brannock", "Tamsin Brannock"), example("super base", "Supabase"), example("new paragraph", "\\n\\n")),
      );
      return;
    }
    const filter = this.dictionaryFilter.trim();
    const nodes: Node[] = [h("p", {}, "No corrections match your search.")];
    if (filter !== "") {
      const add = h("button", { type: "button", class: "btn", id: "dictionaryAddFiltered" }, icon("plus", 14), `Add “${filter}”`);
      add.addEventListener("click", () => this.openDictionaryEditor(null, filter));
      nodes.push(add);
    }
    this.empty.replaceChildren(...nodes);
  }

  private writtenCell(correction: string, filter = ""): HTMLElement {
    const cell = h("span", { class: "dictionary-written" });
    if (correction === "") {
      cell.textContent = "(empty)";
      return cell;
    }
    const parts = writtenParts(correction);
    const onlyBreaks = parts.every((p) => "brk" in p);
    parts.forEach((p, i) => {
      if ("text" in p) {
        cell.append(...markHits(p.text, filter));
        return;
      }
      const words = p.brk === "line" ? "New line" : "Paragraph break";
      const mark = h("span", { class: `dictionary-break${i === 0 ? " is-leading" : ""}`, title: words }, h("span", { class: "break-icon" }, icon(p.brk === "line" ? "line-break" : "pilcrow", 13)), h("span", { class: onlyBreaks ? "break-words" : "visually-hidden" }, words));
      cell.append(mark);
    });
    return cell;
  }

  createDictionaryRow(entry: DictionaryEntry, filter: string): HTMLElement {
    const mode = (entry.matchMode as MatchMode) in MATCH_LABELS ? (entry.matchMode as MatchMode) : "exact";
    const exactSpelling = mode === "smart" && !/[A-Za-z0-9]/.test(entry.incorrect);
    const label = h("span", { class: "dictionary-mode" }, exactSpelling ? "Exact spelling" : MATCH_LABELS[mode]);
    if (exactSpelling) label.title = "Smart matching needs letters or numbers in this phrase, so this one only fixes the exact wording.";
    const spoken = h("span", { class: "dictionary-spoken" });
    if (entry.incorrect === "") spoken.textContent = "(empty)";
    else spoken.append(...markHits(entry.incorrect, filter));
    const remove = h("button", { type: "button", class: "icon-button dictionary-delete", "aria-label": "Delete dictionary correction", title: "Delete correction", "data-delete": entry.id }, icon("trash", 15));
    const row = h("li", { class: "dictionary-row", "data-id": entry.id, tabindex: "0" }, spoken, h("span", { class: "dictionary-arrow" }, icon("arrow-right", 14)), this.writtenCell(entry.correction, filter), label, remove);
    if (this.activeDictionaryEditor?.id === entry.id) row.classList.add("is-selected");
    return row;
  }

  handleDictionaryListClick(e: MouseEvent): void {
    const target = e.target instanceof Element ? e.target : null;
    const del = target?.closest<HTMLElement>("[data-delete]");
    if (del) {
      e.stopPropagation();
      void this.removeDictionaryEntry(del.dataset.delete ?? "");
      return;
    }
    const row = target?.closest<HTMLElement>(".dictionary-row");
    if (row?.dataset.id) this.openDictionaryEditor(row.dataset.id);
  }

  openDictionaryEditor(id: string | null, phrase = ""): void {
    let entry: DictionaryEntry | undefined;
    if (id === null) {
      entry = { id: newDictionaryId("__new"), incorrect: phrase, correction: "", matchMode: "smart", caseSensitive: false };
      this.dictionaryFilter = "";
      this.search.value = "";
    } else {
      entry = this.dictionaryConfig.entries.find((e) => e.id === id);
      if (!entry) return;
    }
    this.activeDictionaryEditor = { id: entry.id, isNew: id === null, caseSensitive: entry.caseSensitive };
    this.renderDictionaryList(this.dictionaryFilter);
    byId("dictionarySheetTitle")!.textContent = id === null ? "New correction" : "Edit correction";
    this.spoken.value = entry.incorrect;
    this.written.value = entry.correction;
    for (const radio of Array.from(this.sheet.querySelectorAll<HTMLInputElement>('input[name="dictionary-match"]'))) radio.checked = radio.value === entry.matchMode;
    byId("dictionaryDeleteButton")?.classList.toggle("hidden", id === null);
    this.setSheetBusy(false);
    this.updateDictionaryQuickActions();
    this.updateDictionaryMatchCaption();
    openModal(this.sheet, this.spoken);
    this.spoken.setSelectionRange(this.spoken.value.length, this.spoken.value.length);
  }

  updateDictionaryQuickActions(): void {
    for (const chip of Array.from(this.sheet.querySelectorAll<HTMLElement>("[data-insert]"))) {
      chip.classList.toggle("active", this.written.value === chip.dataset.insert);
    }
  }

  private checkedMode(): MatchMode | null {
    const checked = this.sheet.querySelector<HTMLInputElement>('input[name="dictionary-match"]:checked');
    return (checked?.value as MatchMode | undefined) ?? null;
  }

  updateDictionaryMatchCaption(): void {
    const caption = byId("dictionaryMatchCaption");
    if (caption) caption.textContent = MATCH_CAPTIONS[this.checkedMode() ?? "smart"];
  }

  private hideSheet(): void {
    this.activeDictionaryEditor = null;
    closeModal(this.sheet);
  }

  closeActiveDictionaryEditor(): void {
    if (!this.activeDictionaryEditor && !this.isSheetOpen) return;
    this.hideSheet();
    this.addButton.disabled = false;
    this.renderDictionaryList(this.dictionaryFilter);
  }

  collectDictionaryForm(): Omit<DictionaryEntry, "id"> | null {
    const incorrect = this.spoken.value.trim();
    const correction = this.written.value;
    if (incorrect === "") {
      this.ctx.showError("Enter the phrase you want to correct");
      this.spoken.focus();
      return null;
    }
    if (correction.trim() === "" && !hasEscape(correction)) {
      this.ctx.showError("Enter the replacement text");
      this.written.focus();
      return null;
    }
    // An existing entry keeps its stored case sensitivity; new ones are not case-sensitive.
    const caseSensitive = this.activeDictionaryEditor?.isNew === false && this.activeDictionaryEditor.caseSensitive;
    return { incorrect, correction, matchMode: this.checkedMode() ?? "exact", caseSensitive };
  }

  private setSheetBusy(busy: boolean): void {
    for (const id of ["dictionarySaveButton", "dictionaryCancelButton"]) {
      const b = byId<HTMLButtonElement>(id);
      if (b) b.disabled = busy;
    }
  }

  async saveDictionaryEntry(): Promise<void> {
    const editor = this.activeDictionaryEditor;
    const form = this.collectDictionaryForm();
    if (!editor || !form || this.saving) return;
    const entry = editor.isNew ? form : { id: editor.id, ...form };
    this.saving = true;
    this.setSheetBusy(true);
    try {
      await this.persistDictionaryEntry(entry);
    } finally {
      this.saving = false;
      this.setSheetBusy(false);
    }
  }

  async persistDictionaryEntry(entry: Omit<DictionaryEntry, "id"> & { id?: string }): Promise<void> {
    let answer;
    try {
      answer = await invoke("dictionary_upsert", { entry });
    } catch (err) {
      console.warn("Failed to save dictionary entry", errorText(err));
      this.ctx.showError("Failed to save entry");
      return;
    }
    if (!answer || answer.success !== true) {
      this.ctx.showError(answer?.error || "Failed to save entry");
      return;
    }
    const savedId = typeof answer.entry?.id === "string" ? answer.entry.id : (entry.id ?? "");
    this.hideSheet();
    if (answer.dictionary) this.applyDictionaryConfig(answer.dictionary);
    this.closeActiveDictionaryEditor();
    const row = this.list.querySelector<HTMLElement>(`.dictionary-row[data-id="${CSS.escape(savedId)}"]`);
    if (row) {
      row.scrollIntoView({ block: "nearest" });
      row.classList.add("is-fresh");
      row.addEventListener("animationend", () => row.classList.remove("is-fresh"), { once: true });
    }
    try {
      const test = await invoke("dictionary_test", { entry: { ...entry, id: savedId } });
      if (test && test.willTrigger === false) this.ctx.showWarning("This phrase won't be replaced as written. Check for a conflicting entry.");
    } catch (err) {
      console.warn("Failed to test dictionary entry", errorText(err));
    }
  }

  async removeDictionaryEntry(id: string): Promise<void> {
    if (!(await askToConfirm("Remove this dictionary entry?"))) return;
    try {
      const answer = await invoke("dictionary_remove", { entryId: id });
      if (!answer || answer.success !== true) {
        this.ctx.showError(answer?.error || "Failed to remove entry");
        return;
      }
      const wasOpen = this.activeDictionaryEditor?.id === id;
      if (answer.dictionary) this.applyDictionaryConfig(answer.dictionary);
      if (wasOpen) this.closeActiveDictionaryEditor();
    } catch (err) {
      console.warn("Failed to remove dictionary entry", errorText(err));
      this.ctx.showError("Failed to remove entry");
    }
  }
}
