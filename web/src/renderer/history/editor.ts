// The take editor: fixes a take's text in place, offers the fixed words to the
// Dictionary beside the text, and on finishing copies the text, stores the edit
// and adds the ticked words.
import { invoke } from "../../bridge/bridge.ts";
import { applyHistoryEdit, type HistoryEntry } from "./data.ts";
import { icon } from "../icons.ts";
import { askToConfirm, byId, h } from "../shared.ts";
import { fixRemaining, suggestDictionaryWords, type SuggestionList } from "./suggest.ts";
import type { HistoryScreen } from "./screen.ts";

const SUGGEST_DELAY_MS = 200;

export interface EditState {
  item: HistoryEntry;
  base: string;
  draft: string;
  tickOverrides: Map<string, boolean>;
}

export class TakeEditor {
  /** The open edit, at most one. */
  historyEdit: EditState | null = null;
  private suggestTimer: ReturnType<typeof setTimeout> | null = null;

  constructor(private readonly screen: HistoryScreen) {}

  /** The take being edited, if any. */
  get editing(): HistoryEntry | undefined {
    return this.historyEdit?.item;
  }

  /** Drops the edit without asking (history cleared or turned off, another take chosen). */
  drop(): void {
    this.historyEdit = null;
  }

  /** Whether the edit may be left: nothing changed, or the user agrees to discard it. */
  async mayLeave(): Promise<boolean> {
    const edit = this.historyEdit;
    if (!edit || edit.draft === edit.base) return true;
    return askToConfirm("Discard your changes to this take?");
  }

  /** A take was replaced by its updated copy: the edit follows it. */
  carry(from: HistoryEntry, to: HistoryEntry): void {
    if (this.historyEdit?.item === from) this.historyEdit.item = to;
  }

  startHistoryEdit(take: HistoryEntry): void {
    const screen = this.screen;
    if (this.historyEdit || !screen.transcriptionHistory.includes(take)) return;
    screen.list.cancelGlide();
    screen.detail.releaseAudio();
    this.historyEdit = { item: take, base: take.text, draft: take.text, tickOverrides: new Map() };
    this.renderHistoryEditor();
  }

  private suggestions(): SuggestionList {
    const edit = this.historyEdit!;
    return suggestDictionaryWords(edit.base, edit.draft, this.screen.ctx.dictionary().entries);
  }

  renderHistoryEditor(): void {
    const edit = this.historyEdit;
    if (!edit) return;
    const area = h("textarea", { class: "history-editor-input", id: "historyEditorInput", spellcheck: "true", "aria-labelledby": "historyEditChip", "aria-describedby": "historyEditHint" });
    area.value = edit.draft;
    const primary = h("button", { type: "button", class: "btn btn-primary", id: "historyEditFinish" });
    const cancel = h("button", { type: "button", class: "btn", id: "historyEditCancel" }, "Cancel");
    const side = h("section", { class: "history-suggestions", "aria-label": "Add to Dictionary", id: "historySuggestions" });
    // The area fits its content; a scroll bar coming or going changes the width and so the
    // wrapping, hence a few passes. The editor's height is held meanwhile so nothing jumps.
    let editorEl: HTMLElement | null = null;
    const grow = () => {
      for (let pass = 0; pass < 3; pass++) {
        const width = area.clientWidth;
        if (editorEl) editorEl.style.minHeight = `${editorEl.getBoundingClientRect().height}px`;
        area.style.height = "auto";
        area.style.height = `${area.scrollHeight}px`;
        if (area.clientWidth === width) break;
      }
      editorEl?.style.removeProperty("min-height");
    };
    const drawSuggestions = () => {
      const focusedKey = document.activeElement instanceof HTMLElement && side.contains(document.activeElement) ? document.activeElement.closest<HTMLElement>(".suggestion-row")?.dataset.key : undefined;
      const list = this.suggestions();
      const rows = list.suggestions.map((s) => {
        const on = edit.tickOverrides.get(s.key) ?? s.defaultOn;
        const box = h("input", { type: "checkbox", "aria-label": `Add ${s.to} to Dictionary`, "data-key": s.key });
        box.checked = on;
        box.addEventListener("change", () => {
          edit.tickOverrides.set(s.key, box.checked);
          row.classList.toggle("is-off", !box.checked);
          syncPrimary();
        });
        const note = s.everyday
          ? h("span", { class: "suggestion-note" }, "Looks like a wording change")
          : s.remaining > 0
            ? (() => {
                const fix = h("button", { type: "button", class: "link-button" }, `Fix ${s.remaining} more`);
                fix.addEventListener("click", () => {
                  edit.draft = fixRemaining(edit.draft, s.from, s.to);
                  area.value = edit.draft;
                  grow();
                  drawSuggestions();
                });
                return h("span", { class: "suggestion-note" }, fix, " in this take");
              })()
            : null;
        const row = h("label", { class: `suggestion-row${on ? "" : " is-off"}`, "data-key": s.key }, box, h("span", { class: "suggestion-pair" }, s.from, icon("arrow-right", 12), s.to, s.count > 1 ? h("span", { class: "suggestion-count" }, `× ${s.count}`) : null), note);
        return row;
      });
      const others = list.otherEditCount;
      side.replaceChildren(
        h("h3", { class: "suggestions-kicker" }, "Add to Dictionary"),
        rows.length > 0 ? h("p", {}, "Untick any that were just edits.") : h("p", { class: "suggestions-empty" }, "Fix a misheard word and it shows up here."),
        ...rows,
        ...(others > 0 ? [h("p", { class: "suggestions-foot" }, `${others} other ${others === 1 ? "edit" : "edits"} won't be suggested`)] : []),
      );
      if (focusedKey !== undefined) (rows.find((r) => r.dataset.key === focusedKey)?.querySelector("input") ?? area).focus();
      syncPrimary();
    };
    const ticked = () => this.suggestions().suggestions.filter((s) => edit.tickOverrides.get(s.key) ?? s.defaultOn);
    const syncPrimary = () => {
      const n = Array.from(side.querySelectorAll<HTMLInputElement>("input[type=checkbox]")).filter((b) => b.checked).length;
      primary.textContent = n > 0 ? `Copy & add ${n}` : "Copy & finish";
      primary.disabled = edit.draft.trim() === "";
    };
    area.addEventListener("input", () => {
      edit.draft = area.value;
      grow();
      syncPrimary();
      if (this.suggestTimer !== null) clearTimeout(this.suggestTimer);
      this.suggestTimer = setTimeout(() => {
        this.suggestTimer = null;
        if (this.historyEdit === edit) drawSuggestions();
      }, SUGGEST_DELAY_MS);
    });
    cancel.addEventListener("click", () => this.cancelHistoryEdit());
    primary.addEventListener("click", () => void this.finishHistoryEdit(ticked));
    const editor = h(
      "div",
      { class: "history-editor", id: "historyEditor" },
      this.screen.detail.takeHeader(edit.item, false),
      h("span", { class: "chip", id: "historyEditChip" }, "Editing"),
      h("p", { class: "history-edit-hint", id: "historyEditHint" }, "Fix anything it misheard. Esc to cancel."),
      area,
      h("div", { class: "modal-actions" }, cancel, primary),
      side,
    );
    editorEl = editor;
    let areaWidth = -1;
    new ResizeObserver(() => {
      if (area.clientWidth === areaWidth) return;
      areaWidth = area.clientWidth;
      grow();
    }).observe(area);
    editor.addEventListener("keydown", (e) => {
      if (e.key === "Escape" && !e.isComposing) {
        e.preventDefault();
        e.stopPropagation();
        this.cancelHistoryEdit();
      }
    });
    this.screen.detail.putPane([editor], edit.item, true);
    drawSuggestions();
    grow();
    area.focus();
  }

  /** After an edit: the pane's Edit button, or the take's menu button when there is no Edit. */
  private focusAfterEdit(): void {
    (byId("historyEditButton") ?? byId("historyMoreButton"))?.focus();
  }

  cancelHistoryEdit(): void {
    this.historyEdit = null;
    this.screen.renderTranscriptionHistory();
    this.focusAfterEdit();
  }

  async finishHistoryEdit(ticked: () => { from: string; to: string }[]): Promise<void> {
    const screen = this.screen;
    const edit = this.historyEdit;
    if (!edit) return;
    const text = edit.draft.trim();
    if (text === "") return;
    const copied = navigator.clipboard ? navigator.clipboard.writeText(text).then(() => true, () => false) : Promise.resolve(false);
    edit.draft = text;
    const entries = ticked().map((s) => ({ incorrect: s.from, correction: s.to, matchMode: "word", caseSensitive: false }));
    const changed = text !== edit.base;
    let take = edit.item;
    if (changed) {
      take = applyHistoryEdit(edit.item, text);
      screen.replaceTake(edit.item, take);
      screen.saveTranscriptionHistory();
    }
    this.historyEdit = null;
    screen.renderTranscriptionHistory();
    this.focusAfterEdit();
    const didCopy = await copied;
    let added = 0;
    let failed = 0;
    let lastDictionary: unknown = null;
    for (const entry of entries) {
      try {
        const answer = await invoke("dictionary_upsert", { entry });
        if (answer && answer.success === true) {
          added++;
          if (answer.dictionary) lastDictionary = answer.dictionary;
        } else failed++;
      } catch {
        console.warn("Could not add a word from a History edit to the Dictionary");
        failed++;
      }
    }
    if (lastDictionary) screen.ctx.applyDictionary(lastDictionary);
    if (this.historyEdit || screen.selectedTake() !== take) return;
    const copy = didCopy ? "Copied." : changed ? "Saved, but couldn't copy to the clipboard." : "Couldn't copy to the clipboard.";
    const words = (n: number) => `${n} ${n === 1 ? "word" : "words"}`;
    const dict = added > 0 ? `${words(added)} added to your Dictionary${failed > 0 ? `, ${failed} couldn't be added` : ""}.` : failed > 0 ? `Couldn't add ${words(failed)} to your Dictionary.` : "";
    screen.detail.note(h("p", { class: "history-edit-note", id: "historyEditNote" }, icon("check", 14), dict ? `${copy} ${dict}` : copy));
  }
}
