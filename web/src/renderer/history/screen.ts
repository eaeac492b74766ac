// The History screen: takes kept on this device with search and day groups,
// the detail pane with its receipt line, word diff and recording player, the
// limit with its confirmation, and the take editor with dictionary suggestions.
import { errorText, invoke } from "../../bridge/bridge.ts";
import type { DictionaryConfig } from "../../bridge/commands.ts";
import { buildDiffParagraphs, changeRuns, drawParagraphs, editsLabel, splitParagraphs, summarizeChanges } from "../../diff/word-diff.ts";
import { cssTimeMs, morphHeight, prefersReducedMotion, watchScrollEdges } from "../../motion/motion.ts";
import {
  AUDIO_STOPS_KEPT,
  MAX_HISTORY_LIMIT,
  MODE_LABELS,
  applyHistoryEdit,
  applyHistoryLimit,
  clockTime,
  createHistoryEntry,
  diffPair,
  historyLimit,
  historyTakeView,
  isEdited,
  limitConfirmText,
  matchesSearch,
  mergeRepeatedTake,
  modeOf,
  parseHistoryText,
  readTakePayload,
  readWavInfo,
  takeDuration,
  takeWpm,
  wavBarLevels,
  type HistoryEntry,
} from "./data.ts";
import { diffWordsBounded } from "../../diff/word-diff.ts";
import { languageName } from "../language-names.ts";
import { drawStillStrip, readPalette } from "../../wave/wave.ts";
import { closeModal, openModal } from "../dialogs.ts";
import { drawIcon } from "../icons.ts";
import { drawKeyCaps } from "../keys.ts";
import { HistoryListNodes, type RowModel } from "./rows.ts";
import { attachListResizer } from "./resize.ts";
import { isMacPlatform } from "../platform.ts";
import { askToConfirm, byId, h } from "../shared.ts";
import { STORAGE_KEYS, readStorage, removeStorage, writeStorage } from "../storage.ts";
import { fixRemaining, suggestDictionaryWords, type SuggestionList } from "./suggest.ts";

const EDIT_COUNT_CAP = 160_000;
const SUGGEST_DELAY_MS = 200;
const COPIED_MS = 1500;
const HINT_MS = 2000;
/** The glide to a landed take starts this long after its band has opened. */
const GLIDE_AFTER_BAND_MS = 60;
/** The detail pane follows a glide once this share of it has run. */
const PANE_AT_GLIDE_SHARE = 5 / 7;
/** The doomed rows stay this far above the list's bottom (or the popover's top). */
const DOOMED_MARGIN = 8;

export interface HistoryContext {
  settings(): Record<string, unknown> | undefined;
  saveSettings(changes: Record<string, unknown>): Promise<boolean>;
  dictionary(): DictionaryConfig;
  applyDictionary(dictionary: unknown): void;
  usualWpm(): number | null;
  showError(text: string): void;
  /** The list changed: the shell's readers (latest tile, help) follow. */
  changed(list: readonly HistoryEntry[]): void;
  skipRecordingCleanup: boolean;
}

interface EditState {
  item: HistoryEntry;
  base: string;
  draft: string;
  tickOverrides: Map<string, boolean>;
}

function dayDiff(ts: number, now: Date): number {
  const a = new Date(ts);
  const start = (d: Date) => new Date(d.getFullYear(), d.getMonth(), d.getDate()).getTime();
  return Math.round((start(now) - start(a)) / 86_400_000);
}

export function dayHeader(ts: number, now: Date): string {
  const diff = dayDiff(ts, now);
  const d = new Date(ts);
  if (diff <= 0) return "Today";
  if (diff === 1) return "Yesterday";
  if (diff < 7) return d.toLocaleDateString(undefined, { weekday: "long" });
  const opts: Intl.DateTimeFormatOptions = { month: "long", day: "numeric" };
  if (d.getFullYear() !== now.getFullYear()) opts.year = "numeric";
  return d.toLocaleDateString(undefined, opts);
}

function dayKey(ts: number, now: Date): string {
  const diff = dayDiff(ts, now);
  if (diff <= 0) return "Today";
  if (diff === 1) return "Yesterday";
  const d = new Date(ts);
  return `${d.getFullYear()}-${d.getMonth()}-${d.getDate()}`;
}

/** Buttons showing "Copied": what they showed before, and when they show it again. */
const copyMarks = new WeakMap<HTMLElement, { original: { nodes: Node[]; label: string | null }; timer: number }>();

function cssSeconds(value: string): number {
  const v = value.trim();
  const n = parseFloat(v);
  if (!Number.isFinite(n)) return 0;
  return v.endsWith("ms") ? n / 1000 : n;
}

function clock(ts: number): string {
  return new Date(ts).toLocaleTimeString(undefined, { hour: "numeric", minute: "2-digit", hour12: true });
}

export class HistoryScreen {
  transcriptionHistory: HistoryEntry[] = [];
  selectedHistoryIndex: number | null = null;
  historyEdit: EditState | null = null;
  pendingHistoryLimit: number | null = null;
  historyAudioStops: number[] = [];
  historyWritable: Promise<boolean>;
  private settleWritable!: (writable: boolean) => void;
  private loaded = false;
  private historyWrites: Promise<void> = Promise.resolve();
  currentAudioObjectUrl: string | null = null;
  private editCounts = new WeakMap<HistoryEntry, { from: string; to: string; count: number }>();
  private suggestTimer: ReturnType<typeof setTimeout> | null = null;
  private playerToken = 0;
  private rows!: HistoryListNodes;
  /** A landed take the selection glides to, and the timers of that glide. */
  private glide: { landed: HistoryEntry; held: HistoryEntry; timers: number[] } | null = null;
  /** What the detail pane shows: the take, or whether it holds a reading tile. */
  private paneTake: HistoryEntry | null = null;
  private paneHasTile = false;
  private headerWatcher: IntersectionObserver | null = null;
  /** The shown recording's length from its header, for a take without its own. */
  private paneDuration: number | null = null;
  private revealTimer: number | null = null;

  private readonly page = byId("transcriptionPage");
  private readonly inner = document.querySelector<HTMLElement>("#transcriptionPage .page-inner");
  private search!: HTMLInputElement;
  private list!: HTMLElement;
  private emptyBlock!: HTMLElement;
  private detail!: HTMLElement;
  private pane!: HTMLElement;
  private footButton!: HTMLButtonElement;
  private popover!: HTMLElement;
  private limitInput!: HTMLInputElement;
  private limitHint!: HTMLElement;
  private confirm!: HTMLElement;
  private saveRecordingsToggle!: HTMLInputElement;
  private disableToggle!: HTMLInputElement;
  private clearAllButton!: HTMLButtonElement;
  private dialog!: HTMLElement;

  constructor(private readonly ctx: HistoryContext) {
    this.historyWritable = new Promise((resolve) => (this.settleWritable = resolve));
  }

  get historyLimit(): number {
    return historyLimit(this.ctx.settings()?.transcriptionHistoryLimit);
  }

  private get disabled(): boolean {
    return this.ctx.settings()?.disableLocalTranscriptionHistory === true;
  }

  initializeTranscriptionArea(): void {
    if (this.inner) this.build(this.inner);
    // The welcome shows the recording hotkey and whether it is pressed or held.
    const redrawWelcome = () => {
      if (this.pane && this.transcriptionHistory.length === 0 && !this.historyEdit) this.renderHistoryDetailPanel(null);
    };
    const display = byId("hotkeyDisplay");
    if (display) new MutationObserver(redrawWelcome).observe(display, { attributes: true, attributeFilter: ["class", "data-hotkey-text"], childList: true, characterData: true, subtree: true });
    document.addEventListener("change", (e) => {
      if (e.target instanceof HTMLInputElement && e.target.name === "recording-mode") redrawWelcome();
    });
    void this.loadTranscriptionHistory();
    this.renderTranscriptionHistory();
  }

  private build(inner: HTMLElement): void {
    this.search = h("input", { type: "search", id: "historySearch", class: "text-input", placeholder: "Search what you said", "aria-label": "Search what you said", autocomplete: "off" });
    this.list = h("div", { class: "history-list", id: "historyList", role: "listbox", "aria-label": "Takes" });
    this.emptyBlock = h("p", { class: "history-empty hidden", id: "historyEmpty" }, "No takes yet.");
    this.pane = h("div", { class: "history-pane", id: "historyPane" });
    this.detail = h("div", { class: "history-detail", id: "historyDetail" }, this.pane);
    this.footButton = h("button", { type: "button", class: "history-foot", id: "historyFootButton" });
    this.limitInput = h("input", { type: "text", id: "historyLimitInput", class: "text-input", inputmode: "numeric", maxlength: "4", title: "How many takes to keep on this device. Past the limit the oldest takes and their recordings are removed." });
    this.limitHint = h("span", { class: "history-limit-hint", id: "historyLimitHint", "aria-live": "polite" });
    this.confirm = h("div", { class: "history-limit-confirm hidden", id: "historyLimitConfirm" });
    this.popover = h(
      "div",
      { class: "history-popover hidden", id: "historyPopover" },
      h("label", { class: "history-limit-row" }, "Keep ", this.limitInput, " takes"),
      this.limitHint,
      this.confirm,
      h("label", { class: "history-switch-row", title: "Keep each recording on this device so you can replay it when a result looks wrong. Off by default; requires transcript history." }, "Save recordings", (this.saveRecordingsToggle = h("input", { type: "checkbox", id: "historySaveRecordingsToggle" }))),
      h("label", { class: "history-switch-row" }, "Disable history", (this.disableToggle = h("input", { type: "checkbox", id: "historyDisableToggle" }))),
      h("hr", {}),
      (this.clearAllButton = h("button", { type: "button", class: "link-button", id: "historyClearAllButton" }, "Clear all…")),
    );
    this.dialog = h("div", { class: "modal-overlay hidden", id: "historyDialog", role: "dialog", "aria-modal": "true", "aria-labelledby": "historyDialogTitle" });
    document.body.append(this.dialog);
    this.dialog.addEventListener("click", (e) => {
      if (e.target === this.dialog) this.dialogCancel?.();
    });
    this.clearAllButton.addEventListener("click", () => this.showClearHistoryModal());
    this.disableToggle.addEventListener("change", () => this.handleDisableLocalHistoryToggle());
    this.saveRecordingsToggle.addEventListener("change", () => this.handleSaveRecordingsLocallyToggle());
    const side = h("aside", { class: "history-side" }, this.search, this.list, this.emptyBlock, h("div", { class: "history-foot-wrap" }, this.footButton, this.popover));
    const split = h("div", { class: "history-split", id: "historySplit" }, side, this.detail);
    split.insertBefore(attachListResizer(split), this.detail);
    inner.append(split);
    this.rows = new HistoryListNodes(this.list);
    watchScrollEdges(this.list);
    watchScrollEdges(this.detail);
    this.detail.addEventListener("scroll", () => this.closeTakeMenu(false), { passive: true });
    window.addEventListener("resize", () => this.closeTakeMenu(false));
    window.addEventListener("blur", () => {
      this.closeTakeMenu(false);
      this.closeHistorySettings(false);
    });
    this.search.addEventListener("input", () => this.renderTranscriptionHistory());
    this.list.addEventListener("click", (e) => {
      const row = e.target instanceof Element ? e.target.closest<HTMLElement>(".history-row") : null;
      if (row) void this.chooseHistoryTake(Number(row.dataset.index));
    });
    this.list.addEventListener("keydown", (e) => this.handleHistoryListKey(e));
    this.footButton.addEventListener("click", (e) => {
      if (this.popover.classList.contains("hidden")) this.openHistorySettings(e.detail === 0);
      else this.closeHistorySettings(false);
    });
    this.footButton.addEventListener("keydown", (e) => {
      if (e.key !== "Escape" || this.popover.classList.contains("hidden")) return;
      e.preventDefault();
      e.stopPropagation();
      this.closeHistorySettings(true);
    });
    this.popover.addEventListener("keydown", (e) => {
      if (e.key !== "Escape" || e.defaultPrevented) return;
      e.preventDefault();
      e.stopPropagation();
      this.closeHistorySettings(true);
    });
    this.popover.addEventListener("focusout", (e) => {
      const to = e.relatedTarget;
      if (to instanceof Node && !this.popover.contains(to) && !this.footButton.contains(to)) this.closeHistorySettings(false);
    });
    document.addEventListener(
      "pointerdown",
      (e) => {
        if (this.popover.classList.contains("hidden") || !(e.target instanceof Node)) return;
        if (!this.popover.contains(e.target) && !this.footButton.contains(e.target)) this.closeHistorySettings(false);
      },
      true,
    );
    this.limitInput.addEventListener("beforeinput", (e) => {
      if (e.data && /\D/.test(e.data)) {
        e.preventDefault();
        this.showHistoryLimitHint("Numbers only");
      }
    });
    this.limitInput.addEventListener("input", () => {
      const digits = this.limitInput.value.replace(/\D/g, "");
      if (digits !== this.limitInput.value) this.limitInput.value = digits;
    });
    this.limitInput.addEventListener("keydown", (e) => {
      if (e.key === "Enter") {
        // Kept from the button that takes focus next, which would take this Enter as a click.
        e.preventDefault();
        this.commitHistoryLimitInput();
        if (this.pendingHistoryLimit !== null) byId("historyLimitCancel")?.focus();
      } else if (e.key === "Escape" && (this.pendingHistoryLimit !== null || this.limitInput.value !== String(this.historyLimit))) {
        // The field's own Escape undoes the typing; the popover stays.
        e.preventDefault();
        e.stopPropagation();
        this.cancelHistoryLimitConfirm();
        this.limitInput.select();
      }
    });
    this.confirm.addEventListener("keydown", (e) => {
      if (e.key !== "Escape") return;
      e.preventDefault();
      e.stopPropagation();
      this.cancelHistoryLimitConfirm();
      this.limitInput.focus();
    });
    this.limitInput.addEventListener("blur", () => this.commitHistoryLimitInput());
  }

  // ----- Loading and saving ------------------------------------------------

  async loadTranscriptionHistory(): Promise<void> {
    let list: HistoryEntry[] = [];
    try {
      const text = await invoke("read_history");
      if (typeof text === "string") list = parseHistoryText(text, Date.now());
      else {
        const legacy = readStorage(STORAGE_KEYS.transcriptionHistory);
        if (legacy !== null) {
          list = parseHistoryText(legacy, Date.now());
          await invoke("write_history", { json: JSON.stringify(list) });
          removeStorage(STORAGE_KEYS.transcriptionHistory);
        }
      }
    } catch (err) {
      // A file that failed to load is never overwritten until the next successful load.
      console.warn("Could not load the transcription history", errorText(err));
      this.loaded = true;
      this.settleWritable(false);
      this.renderTranscriptionHistory();
      return;
    }
    if (!this.disabled) this.transcriptionHistory = [...list, ...this.transcriptionHistory];
    if (!this.ctx.skipRecordingCleanup) {
      const ids = this.transcriptionHistory.map((e) => e.audioFile).filter((id): id is string => id !== undefined);
      invoke("reconcile_recordings", { ids }).catch(() => undefined);
    }
    this.loaded = true;
    this.settleWritable(true);
    this.ctx.changed(this.transcriptionHistory);
    this.renderTranscriptionHistory();
  }

  saveTranscriptionHistory(): void {
    if (this.disabled) return;
    const json = JSON.stringify(this.transcriptionHistory);
    this.ctx.changed(this.transcriptionHistory);
    this.historyWrites = this.historyWrites.then(async () => {
      if (!(await this.historyWritable)) return;
      try {
        await invoke("write_history", { json });
      } catch (err) {
        console.warn("Could not save the transcription history", errorText(err));
      }
    });
  }

  /** Drops everything kept locally (history turned off). */
  emptyForDisabled(): void {
    this.historyEdit = null;
    this.transcriptionHistory = [];
    this.selectedHistoryIndex = null;
    this.renderTranscriptionHistory();
  }

  // ----- Takes arriving -----------------------------------------------------

  onAudioStopped(): void {
    this.historyAudioStops.push(Date.now());
    if (this.historyAudioStops.length > AUDIO_STOPS_KEPT) this.historyAudioStops.splice(0, this.historyAudioStops.length - AUDIO_STOPS_KEPT);
  }

  async addTakeToHistory(payload: unknown): Promise<void> {
    const take = readTakePayload(payload, this.historyAudioStops);
    if (!take) return;
    await this.historyWritable;
    if (this.disabled) return;
    const entry = createHistoryEntry(take.text, take.extra, Date.now());
    if (!entry) return;
    if (entry.takeId !== undefined) {
      const i = this.transcriptionHistory.findIndex((e) => e.takeId === entry.takeId);
      if (i >= 0) {
        const listed = this.transcriptionHistory[i]!;
        const merged = mergeRepeatedTake(listed, entry, this.historyEdit?.item === listed);
        this.transcriptionHistory[i] = merged;
        this.rows.carry(listed, merged);
        if (this.glide?.landed === listed) this.glide.landed = merged;
        if (this.glide?.held === listed) this.glide.held = merged;
        if (this.paneTake === listed) this.paneTake = merged;
        if (this.historyEdit?.item === listed) this.historyEdit.item = merged;
        this.saveTranscriptionHistory();
        this.renderTranscriptionHistory();
        return;
      }
    }
    const held = this.selectedHistoryIndex !== null ? this.transcriptionHistory[this.selectedHistoryIndex] : undefined;
    const { kept, evicted } = applyHistoryLimit([entry, ...this.transcriptionHistory], this.historyLimit);
    this.transcriptionHistory = kept;
    for (const e of evicted) if (e.audioFile) invoke("delete_recording", { id: e.audioFile }).catch(() => undefined);
    this.saveTranscriptionHistory();
    this.renderTranscriptionHistory(entry, held);
  }

  // ----- List ----------------------------------------------------------------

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

  renderTranscriptionHistory(landed?: HistoryEntry, held?: HistoryEntry, chosen = false): void {
    if (!this.list) return;
    if (this.historyEdit && !this.transcriptionHistory.includes(this.historyEdit.item)) this.historyEdit = null;
    const query = this.search.value.toLowerCase();
    const matches = this.transcriptionHistory.map((e, i) => ({ e, i })).filter(({ e }) => matchesSearch(e, query));
    const listed = (e: HistoryEntry | undefined) => (e && matches.some((m) => m.e === e) ? e : undefined);
    const current = this.selectedHistoryIndex !== null ? this.transcriptionHistory[this.selectedHistoryIndex] : undefined;
    // A redraw while the selection waits on the held take for a landed one keeps that glide.
    const glide = this.glide;
    if (glide && !(landed === undefined && current === glide.held && listed(glide.held) && listed(glide.landed))) this.cancelGlide();
    const pick =
      this.historyEdit?.item ?? listed(landed) ?? listed(held) ?? listed(current) ?? matches[0]?.e;
    const now = new Date();
    const models: RowModel[] = matches.map(({ e, i }) => {
      const mode = modeOf(e);
      const facts = [clock(e.ts), mode === "rewrite" || mode === "reply" ? MODE_LABELS[mode] : "", isEdited(e) ? "Edited" : ""].filter((t) => t !== "");
      const edits = this.editCount(e);
      return { entry: e, index: i, dayKey: dayKey(e.ts, now), dayTitle: dayHeader(e.ts, now), facts: facts.join(" · "), edits: edits > 0 ? `${edits} ${editsLabel(edits)}` : "", snippet: e.text };
    });
    // A take that lands beside a held selection: the highlight stays, then glides to it.
    const animated = landed !== undefined && this.rows.rowCount > 0 && this.list.getClientRects().length > 0 && !prefersReducedMotion();
    const holdOn = animated && !this.historyEdit && listed(landed) && held !== undefined && held !== landed && listed(held) ? held : undefined;
    const shown = holdOn ?? this.glide?.held ?? pick ?? null;
    this.selectedHistoryIndex = shown ? this.transcriptionHistory.indexOf(shown) : null;
    this.rows.draw(models, { selected: shown, doomedFrom: this.pendingHistoryLimit, landed: animated ? (landed ?? null) : null, glide: chosen });
    this.list.classList.toggle("hidden", matches.length === 0);
    this.emptyBlock.classList.toggle("hidden", !(this.transcriptionHistory.length === 0 && !this.disabled));
    this.renderHistoryFoot();
    this.renderHistoryLimitConfirm();
    if (!this.historyEdit) this.renderHistoryDetailPanel(shown);
    if (holdOn && landed) this.startGlide(landed, holdOn);
  }

  /** After the landed take's band has opened, the selection glides to it, then the pane follows. */
  private startGlide(landed: HistoryEntry, held: HistoryEntry): void {
    const timers: number[] = [];
    const glide = { landed, held, timers };
    this.glide = glide;
    const roomOpen = cssTimeMs(this.list, "--room-open");
    const paneAfter = PANE_AT_GLIDE_SHARE * cssTimeMs(this.list, "--select-glide");
    timers.push(
      window.setTimeout(() => {
        const index = this.transcriptionHistory.indexOf(landed);
        if (this.glide !== glide || index < 0) return;
        this.selectedHistoryIndex = index;
        this.rows.select(landed, true);
        timers.push(
          window.setTimeout(() => {
            if (this.glide !== glide) return;
            this.glide = null;
            if (!this.historyEdit && this.transcriptionHistory[this.selectedHistoryIndex ?? -1] === landed) this.renderHistoryDetailPanel(landed);
          }, paneAfter),
        );
      }, roomOpen + GLIDE_AFTER_BAND_MS),
    );
  }

  private cancelGlide(): void {
    if (!this.glide) return;
    for (const t of this.glide.timers) clearTimeout(t);
    this.glide = null;
  }

  handleHistoryListKey(e: KeyboardEvent): void {
    if (e.altKey || e.ctrlKey || e.metaKey) return;
    const rows = Array.from(this.list.querySelectorAll<HTMLElement>(".history-row"));
    const at = rows.findIndex((r) => r === e.target);
    if (at < 0) return;
    const next = e.key === "ArrowDown" ? at + 1 : e.key === "ArrowUp" ? at - 1 : e.key === "Home" ? 0 : e.key === "End" ? rows.length - 1 : null;
    if (next === null) return;
    e.preventDefault();
    const target = rows[Math.min(rows.length - 1, Math.max(0, next))]!;
    const index = Number(target.dataset.index);
    void this.chooseHistoryTake(index).then(() => {
      const take = this.transcriptionHistory[index];
      const row = take ? this.rows.rowOf(take) : null;
      row?.focus({ preventScroll: true });
      row?.scrollIntoView({ block: "nearest" });
    });
  }

  async chooseHistoryTake(index: number): Promise<void> {
    const take = this.transcriptionHistory[index];
    if (!take || this.historyEdit?.item === take) return;
    if (this.historyEdit && this.historyEdit.draft !== this.historyEdit.base) {
      if (!(await askToConfirm("Discard your changes to this take?"))) return;
    }
    this.historyEdit = null;
    this.cancelGlide();
    this.selectedHistoryIndex = index;
    this.renderTranscriptionHistory(undefined, undefined, true);
  }

  deleteHistoryItem(index: number): void {
    const take = this.transcriptionHistory[index];
    if (!take) return;
    if (take.audioFile) invoke("delete_recording", { id: take.audioFile }).catch(() => undefined);
    this.transcriptionHistory.splice(index, 1);
    if (this.selectedHistoryIndex === index) this.selectedHistoryIndex = null;
    else if (this.selectedHistoryIndex !== null && this.selectedHistoryIndex > index) this.selectedHistoryIndex--;
    this.saveTranscriptionHistory();
    this.renderTranscriptionHistory();
  }

  // ----- Foot, limit and its confirmation --------------------------------------

  renderHistoryFoot(): void {
    const settings = this.ctx.settings();
    this.disableToggle.checked = this.disabled;
    this.saveRecordingsToggle.checked = !this.disabled && settings?.saveRecordingsLocally === true;
    this.saveRecordingsToggle.disabled = this.disabled;
    this.limitInput.disabled = this.disabled;
    this.clearAllButton.classList.toggle("hidden", this.transcriptionHistory.length === 0);
    const device = this.deviceName();
    if (this.disabled) {
      this.footButton.replaceChildren("History is off");
      this.footButton.setAttribute("aria-label", "History settings. History is off");
      return;
    }
    const lead = `Last ${this.historyLimit.toLocaleString("en-US")} takes`;
    const tail = ` kept on this ${device}`;
    this.footButton.replaceChildren(lead, h("span", {}, tail));
    this.footButton.setAttribute("aria-label", `History settings. ${lead}${tail}`);
  }

  /** The settings changed: the foot, the switches and the limit field follow. */
  applySettings(): void {
    if (!this.footButton) return;
    this.renderHistoryFoot();
    this.syncHistoryLimitInput();
  }

  syncHistoryLimitInput(): void {
    if (this.pendingHistoryLimit === null && document.activeElement !== this.limitInput) this.limitInput.value = String(this.historyLimit);
    // The welcome names the limit.
    if (this.transcriptionHistory.length === 0 && !this.historyEdit) this.renderHistoryDetailPanel(null);
  }

  openHistorySettings(byKeyboard: boolean): void {
    this.closeTakeMenu(false);
    this.syncHistoryLimitInput();
    this.popover.classList.remove("hidden");
    this.footButton.setAttribute("aria-expanded", "true");
    if (byKeyboard) {
      const first = Array.from(this.popover.querySelectorAll<HTMLInputElement | HTMLButtonElement>("input, button")).find((c) => !c.disabled && c.getClientRects().length > 0);
      first?.focus();
    }
  }

  /** Closes the settings popover; a limit waiting for confirmation is dropped with it. */
  closeHistorySettings(refocusFoot: boolean): void {
    if (this.popover.classList.contains("hidden")) return;
    this.popover.classList.add("hidden");
    this.footButton.setAttribute("aria-expanded", "false");
    this.list.style.removeProperty("padding-bottom");
    if (this.pendingHistoryLimit !== null) this.cancelHistoryLimitConfirm();
    if (refocusFoot) this.footButton.focus();
  }

  /** Scrolls the list so the rows a lower limit would delete are in sight above the popover. */
  revealDoomedHistoryRows(): void {
    const doomed = Array.from(this.list.querySelectorAll<HTMLElement>(".history-row.is-doomed"));
    if (doomed.length === 0) return;
    const area = this.list.getBoundingClientRect();
    const bandTop = area.top + (parseFloat(getComputedStyle(this.list).scrollPaddingTop) || 0);
    let bandBottom = area.bottom - DOOMED_MARGIN;
    if (!this.popover.classList.contains("hidden")) {
      const popoverTop = this.popover.getBoundingClientRect().top;
      bandBottom = Math.min(bandBottom, popoverTop - DOOMED_MARGIN);
      // The popover covers the list's end: room below the last row lets the oldest rows rise above it.
      this.list.style.paddingBottom = `${Math.max(0, area.bottom - popoverTop + DOOMED_MARGIN)}px`;
    }
    const firstTop = doomed[0]!.getBoundingClientRect().top;
    const lastBottom = doomed[doomed.length - 1]!.getBoundingClientRect().bottom;
    let by = 0;
    if (firstTop < bandTop) by = firstTop - bandTop;
    else if (lastBottom > bandBottom) by = Math.min(lastBottom - bandBottom, firstTop - bandTop);
    if (by !== 0) this.list.scrollBy({ top: by, behavior: prefersReducedMotion() ? "auto" : "smooth" });
  }

  /** Once the confirmation has opened (its rows grown to full height), the doomed rows are shown. */
  private revealWhenConfirmOpen(): void {
    if (this.revealTimer !== null) clearTimeout(this.revealTimer);
    const style = getComputedStyle(this.confirm);
    const wait = Math.max(...style.transitionDuration.split(",").map((d, i) => cssSeconds(d) + cssSeconds(style.transitionDelay.split(",")[i] ?? "0s"))) * 1000;
    const reveal = () => {
      this.confirm.removeEventListener("transitionend", onEnd);
      if (this.revealTimer !== null) clearTimeout(this.revealTimer);
      this.revealTimer = null;
      if (this.pendingHistoryLimit !== null) this.revealDoomedHistoryRows();
    };
    const onEnd = (e: TransitionEvent) => {
      if (e.target === this.confirm) reveal();
    };
    if (!(wait > 0)) return reveal();
    this.confirm.addEventListener("transitionend", onEnd);
    // A transition that never ends (the popover hidden meanwhile) still lets the rows show.
    this.revealTimer = window.setTimeout(reveal, wait + 100);
  }

  showHistoryLimitHint(text: string): void {
    this.limitHint.textContent = text;
    setTimeout(() => {
      if (this.limitHint.textContent === text) this.limitHint.textContent = "";
    }, HINT_MS);
  }

  commitHistoryLimitInput(): void {
    const raw = this.limitInput.value.trim();
    if (raw === "" || !/^\d+$/.test(raw)) {
      this.limitInput.value = String(this.pendingHistoryLimit ?? this.historyLimit);
      return;
    }
    let n = Number(raw);
    if (n < 1) {
      n = 1;
      this.showHistoryLimitHint("At least 1");
    } else if (n > MAX_HISTORY_LIMIT) {
      n = MAX_HISTORY_LIMIT;
      this.showHistoryLimitHint("Up to 5,000");
    } else if (n !== this.pendingHistoryLimit) this.limitHint.textContent = "";
    this.limitInput.value = String(n);
    if (n === this.pendingHistoryLimit) return;
    if (this.transcriptionHistory.length > n) {
      const wasOpen = this.pendingHistoryLimit !== null;
      this.pendingHistoryLimit = n;
      this.renderTranscriptionHistory();
      if (wasOpen) this.revealDoomedHistoryRows();
      else this.revealWhenConfirmOpen();
      return;
    }
    this.closeHistoryLimitConfirm();
    if (n !== this.historyLimit) void this.saveLimit(n);
  }

  renderHistoryLimitConfirm(): void {
    const n = this.pendingHistoryLimit;
    if (n === null) {
      this.confirm.classList.add("hidden");
      return;
    }
    if (this.disabled) {
      this.cancelHistoryLimitConfirm();
      return;
    }
    const { evicted } = applyHistoryLimit(this.transcriptionHistory, n);
    if (evicted.length === 0) {
      this.pendingHistoryLimit = null;
      this.confirm.classList.add("hidden");
      void this.saveLimit(n);
      return;
    }
    const cancel = h("button", { type: "button", class: "btn", id: "historyLimitCancel" }, "Cancel");
    const lower = h("button", { type: "button", class: "btn btn-danger", id: "historyLimitLower" }, "Lower limit");
    cancel.addEventListener("click", () => {
      this.cancelHistoryLimitConfirm();
      this.limitInput.focus();
    });
    lower.addEventListener("click", () => this.confirmHistoryLimit());
    const focusedCancel = document.activeElement?.id === "historyLimitCancel";
    this.confirm.replaceChildren(
      h("div", { class: "history-limit-confirm-body" }, h("strong", {}, "Delete older takes?"), h("p", { id: "historyLimitConfirmText" }, limitConfirmText(evicted)), h("div", { class: "modal-actions" }, cancel, lower)),
    );
    if (focusedCancel) cancel.focus();
    if (this.confirm.classList.contains("hidden")) {
      // Opens from no height, so the rows grow into place.
      this.confirm.classList.remove("hidden", "is-open");
      void this.confirm.offsetHeight;
      this.confirm.classList.add("is-open");
    }
    this.limitInput.classList.add("is-pending");
  }

  confirmHistoryLimit(): void {
    const n = this.pendingHistoryLimit;
    if (n === null) return;
    this.closeHistoryLimitConfirm();
    const { kept, evicted } = applyHistoryLimit(this.transcriptionHistory, n);
    this.transcriptionHistory = kept;
    for (const e of evicted) if (e.audioFile) invoke("delete_recording", { id: e.audioFile }).catch(() => undefined);
    this.saveTranscriptionHistory();
    this.limitInput.value = String(n);
    void this.saveLimit(n);
    this.renderTranscriptionHistory();
  }

  cancelHistoryLimitConfirm(): void {
    this.limitHint.textContent = "";
    this.closeHistoryLimitConfirm();
    this.limitInput.value = String(this.historyLimit);
    this.renderTranscriptionHistory();
  }

  closeHistoryLimitConfirm(): void {
    this.pendingHistoryLimit = null;
    this.confirm.classList.add("hidden");
    this.confirm.classList.remove("is-open");
    this.limitInput.classList.remove("is-pending");
  }

  private async saveLimit(n: number): Promise<void> {
    if (!(await this.ctx.saveSettings({ transcriptionHistoryLimit: n }))) this.ctx.showError("Failed to save history limit");
    this.syncHistoryLimitInput();
    this.renderHistoryFoot();
  }

  // ----- Clearing, turning history off, dropping recordings -----------------------

  private dialogCancel: (() => void) | null = null;

  private facts(): HTMLElement {
    const takes = this.transcriptionHistory.length;
    const recordings = this.transcriptionHistory.filter((e) => e.audioFile !== undefined).length;
    const fact = (label: string, n: number) => h("div", { class: "history-fact" }, h("span", {}, label), h("strong", {}, n === 0 ? "None" : n.toLocaleString("en-US")));
    return h("div", { class: "history-facts-box" }, fact("Takes cleared", takes), fact("Recordings deleted", recordings));
  }

  private openDialog(title: string, text: string, facts: HTMLElement | null, confirmLabel: string, onConfirm: () => void, onCancel: () => void): void {
    this.closeHistorySettings(false);
    const cancel = h("button", { type: "button", class: "btn", id: "historyDialogCancel" }, "Cancel");
    const ok = h("button", { type: "button", class: "btn btn-danger", id: "historyDialogConfirm" }, confirmLabel);
    const close = h("button", { type: "button", class: "modal-close", "aria-label": "Close" }, "×");
    const done = (run: () => void) => {
      this.dialogCancel = null;
      closeModal(this.dialog);
      run();
    };
    this.dialogCancel = () => done(onCancel);
    cancel.addEventListener("click", () => done(onCancel));
    close.addEventListener("click", () => done(onCancel));
    ok.addEventListener("click", () => done(onConfirm));
    this.dialog.replaceChildren(h("div", { class: "modal-box", tabindex: "-1" }, close, h("h2", { class: "modal-title", id: "historyDialogTitle" }, title), h("p", {}, text), facts, h("div", { class: "modal-actions" }, cancel, ok)));
    openModal(this.dialog, cancel);
  }

  /** Escape and the page's closing of dialogs cancel an open confirmation. */
  closeDialog(): void {
    this.dialogCancel?.();
  }

  showClearHistoryModal(): void {
    if (this.transcriptionHistory.length === 0) return;
    this.openDialog(
      "Clear all history?",
      "This deletes every take and saved recording on this device for good. History keeps saving your new takes.",
      this.facts(),
      "Clear all",
      () => this.confirmClearHistory(),
      () => this.footButton.focus(),
    );
  }

  confirmClearHistory(): void {
    this.historyEdit = null;
    this.transcriptionHistory = [];
    this.selectedHistoryIndex = null;
    this.saveTranscriptionHistory();
    invoke("clear_recordings").catch(() => undefined);
    this.search.value = "";
    this.renderTranscriptionHistory();
    this.footButton.focus();
  }

  handleDisableLocalHistoryToggle(): void {
    if (!this.disableToggle.checked) {
      void this.ctx.saveSettings({ disableLocalTranscriptionHistory: false }).then((ok) => {
        if (!ok) this.ctx.showError("Failed to update local history setting");
        this.renderTranscriptionHistory();
      });
      return;
    }
    this.openDialog(
      "Disable transcript history?",
      "This clears your history and saved recordings on this device and stops saving new takes. Your text still lands where you dictate.",
      this.facts(),
      "Clear & disable",
      () => void this.confirmDisableLocalHistory(),
      () => {
        this.disableToggle.checked = false;
        this.footButton.focus();
      },
    );
  }

  async confirmDisableLocalHistory(): Promise<void> {
    if (!(await this.ctx.saveSettings({ disableLocalTranscriptionHistory: true }))) {
      this.ctx.showError("Failed to update local history setting");
      this.disableToggle.checked = this.disabled;
      return;
    }
    this.historyEdit = null;
    this.transcriptionHistory = [];
    this.selectedHistoryIndex = null;
    removeStorage(STORAGE_KEYS.transcriptionHistory);
    invoke("clear_history").catch(() => console.warn("Could not clear the transcription history"));
    this.search.value = "";
    this.ctx.changed(this.transcriptionHistory);
    this.renderTranscriptionHistory();
  }

  handleSaveRecordingsLocallyToggle(): void {
    const on = this.saveRecordingsToggle.checked;
    if (!on && this.transcriptionHistory.some((e) => e.audioFile !== undefined)) {
      this.openDialog(
        "Delete saved recordings?",
        "Turning this off will permanently delete every recording already saved on this device. Your transcription history stays, but you won't be able to replay those recordings. Future transcriptions won't save audio.",
        null,
        "Delete recordings",
        () => void this.confirmDeleteRecordings(false),
        () => {
          this.saveRecordingsToggle.checked = true;
          this.footButton.focus();
        },
      );
      return;
    }
    void this.confirmDeleteRecordings(on);
  }

  async confirmDeleteRecordings(on: boolean): Promise<void> {
    if (!(await this.ctx.saveSettings({ saveRecordingsLocally: on }))) {
      this.ctx.showError("Failed to save recording setting");
      this.saveRecordingsToggle.checked = !on;
      return;
    }
    if (on) return;
    invoke("clear_recordings").catch(() => undefined);
    let removed = false;
    this.transcriptionHistory = this.transcriptionHistory.map((e) => {
      if (e.audioFile === undefined) return e;
      removed = true;
      const copy = { ...e };
      this.rows.carry(e, copy);
      delete copy.audioFile;
      delete copy.audioLowVolume;
      delete copy.audioClipping;
      return copy;
    });
    if (removed) {
      this.saveTranscriptionHistory();
      this.renderTranscriptionHistory();
    }
  }

  // ----- Detail pane --------------------------------------------------------------

  private releaseAudio(): void {
    this.closeTakeMenu(false);
    this.headerWatcher?.disconnect();
    this.headerWatcher = null;
    this.paneDuration = null;
    this.playerToken++;
    if (this.currentAudioObjectUrl) URL.revokeObjectURL(this.currentAudioObjectUrl);
    this.currentAudioObjectUrl = null;
  }

  private copyButton(label: string, text: () => string, primary = false): HTMLButtonElement {
    const button = h("button", { type: "button", class: primary ? "btn btn-primary" : "btn" }, label);
    button.addEventListener("click", () => this.copyAndMark(button, text()));
    return button;
  }

  /**
   * Copies a text; the button shows a check and "Copied" for a moment (again from the
   * start on a repeated copy), and returns at once when the copy fails.
   */
  private copyAndMark(button: HTMLElement, text: string): void {
    const marked = copyMarks.get(button);
    if (marked) clearTimeout(marked.timer);
    const original = marked?.original ?? { nodes: Array.from(button.childNodes), label: button.getAttribute("aria-label") };
    const restore = () => {
      copyMarks.delete(button);
      button.replaceChildren(...original.nodes);
      if (original.label === null) button.removeAttribute("aria-label");
      else button.setAttribute("aria-label", original.label);
    };
    button.replaceChildren("✓ Copied");
    button.setAttribute("aria-label", "Copied");
    copyMarks.set(button, { original, timer: window.setTimeout(restore, COPIED_MS) });
    navigator.clipboard.writeText(text).catch(() => {
      const current = copyMarks.get(button);
      if (current) clearTimeout(current.timer);
      restore();
      this.ctx.showError("Failed to copy to clipboard");
    });
  }

  private measureHistoryTake(take: HistoryEntry, fallback: number | null): string {
    const length = take.seconds ?? fallback;
    const parts: string[] = [];
    if (length !== null && length !== undefined) parts.push(`${takeDuration(length)} spoken`);
    const wpm = takeWpm(take, length ?? null);
    if (wpm !== null) {
      const usual = this.ctx.usualWpm();
      parts.push(`${wpm.toLocaleString("en-US")} WPM${usual ? `, usually ${usual.toLocaleString("en-US")}` : ""}`);
    }
    const words = take.words || take.text.trim().split(/\s+/).filter(Boolean).length;
    if (words > 0) parts.push(`${words.toLocaleString("en-US")} ${words === 1 ? "word" : "words"}`);
    if (take.language && take.language !== "auto") parts.push(languageName(take.language));
    if (isEdited(take)) parts.push("Edited by you");
    return parts.join(" · ");
  }

  private takeHeader(take: HistoryEntry, withActions: boolean): HTMLElement {
    const view = historyTakeView(take);
    const meta = h("p", { class: "history-meta", id: "historyMeta" }, this.measureHistoryTake(take, null));
    meta.classList.toggle("hidden", meta.textContent === "");
    const receipt = h("p", { class: "history-receipt", id: "historyReceipt" });
    const mode = modeOf(take);
    if (view.diff && changeRuns(view.diff).length > 0) {
      const summary = summarizeChanges(view.diff);
      receipt.append(`✓ ${summary.total} ${editsLabel(summary.total)}`, ...summary.kinds.map((k) => ` · ${k.count} ${k.label}`));
    } else if (mode === "rewrite" || mode === "reply") {
      const icon = h("span", { class: "history-receipt-icon", "data-size": "13", "aria-hidden": "true" });
      drawIcon(icon, mode === "rewrite" ? "pen" : "reply");
      receipt.append(icon, MODE_LABELS[mode], view.spokenCommand ? ` “${view.spokenCommand}”` : "");
    } else receipt.append(mode === "autoformat" ? "Clean take. Nothing to fix" : "Typed as you said it");
    const header = h("header", { class: "history-take-head" }, h("h2", { class: "history-take-title" }, `${dayHeader(take.ts, new Date())} at ${clock(take.ts)}`), meta, receipt);
    if (withActions && view.finalText !== "") header.append(this.copyButton("Copy", () => view.finalText, true));
    if (withActions) {
      const more = h("button", { type: "button", class: "icon-button", id: "historyMoreButton", "aria-label": "More for this take", title: "More for this take", "aria-haspopup": "menu" }, "⋯");
      more.addEventListener("click", (e) => {
        if (this.menu) this.closeTakeMenu(false);
        else this.openHistoryTakeMenu(more, take, e.detail === 0);
      });
      header.append(more);
    }
    return header;
  }

  private menu: HTMLElement | null = null;

  private closeTakeMenu(refocus: boolean): void {
    const menu = this.menu;
    if (!menu) return;
    this.menu = null;
    menu.remove();
    if (refocus) byId("historyMoreButton")?.focus();
  }

  /** The take's menu under its button: Edit, Copy original, Show recording in folder, Delete. */
  openHistoryTakeMenu(button: HTMLElement, take: HistoryEntry, byKeyboard: boolean): void {
    this.closeTakeMenu(false);
    this.closeHistorySettings(false);
    const view = historyTakeView(take);
    const items: [string, () => void, boolean][] = [];
    if (view.finalText !== "") items.push(["Edit", () => this.startHistoryEdit(take), false]);
    if (view.copyOriginal) {
      const original = view.copyOriginal;
      items.push(["Copy original", () => this.copyAndMark(button, original), false]);
    }
    if (take.audioFile) {
      const id = take.audioFile;
      items.push(["Show recording in folder", () => void invoke("show_recording_in_folder", { id }).catch(() => undefined), false]);
    }
    items.push(["Delete", () => this.deleteHistoryItem(this.transcriptionHistory.indexOf(take)), true]);
    const buttons = items.map(([label, run, danger]) => {
      const item = h("button", { type: "button", role: "menuitem", class: danger ? "history-menu-item is-danger" : "history-menu-item" }, label);
      item.addEventListener("click", () => {
        this.closeTakeMenu(!danger);
        run();
      });
      return item;
    });
    const menu = h("div", { class: "history-menu", role: "menu", id: "historyTakeMenu" }, ...buttons.slice(0, -1), h("hr", {}), buttons[buttons.length - 1]!);
    const rect = button.getBoundingClientRect();
    menu.style.top = `${rect.bottom + 6}px`;
    menu.style.right = `${Math.max(0, window.innerWidth - rect.right)}px`;
    menu.addEventListener("keydown", (e) => {
      const at = buttons.indexOf(document.activeElement as HTMLButtonElement);
      const next = e.key === "ArrowDown" ? at + 1 : e.key === "ArrowUp" ? at - 1 : e.key === "Home" ? 0 : e.key === "End" ? buttons.length - 1 : null;
      if (e.key === "Escape") {
        e.preventDefault();
        e.stopPropagation();
        this.closeTakeMenu(true);
      } else if (e.key === "Tab") this.closeTakeMenu(false);
      else if (next !== null) {
        e.preventDefault();
        buttons[(next + buttons.length) % buttons.length]?.focus();
      }
    });
    document.body.append(menu);
    this.menu = menu;
    const outside = (e: PointerEvent) => {
      if (!this.menu || this.menu !== menu) return document.removeEventListener("pointerdown", outside, true);
      if (e.target instanceof Node && (menu.contains(e.target) || button.contains(e.target))) return;
      document.removeEventListener("pointerdown", outside, true);
      this.closeTakeMenu(false);
    };
    document.addEventListener("pointerdown", outside, true);
    if (byKeyboard) buttons[0]?.focus();
  }

  private deviceName(): string {
    return isMacPlatform() ? "Mac" : /Win/i.test(navigator.platform) || /Windows/i.test(navigator.userAgent) ? "PC" : "computer";
  }

  /** The first-use pane: how to dictate, and an example take's receipt and changes. */
  private welcomeNodes(device: string): HTMLElement[] {
    const checked = document.querySelector<HTMLInputElement>('input[name="recording-mode"]:checked');
    const press = checked ? checked.value !== "hold" : this.ctx.settings()?.toggleRecordingHotkey !== false;
    const display = byId("hotkeyDisplay");
    const keysText = display && !display.classList.contains("is-empty") && !display.classList.contains("capturing") ? (display.dataset.hotkeyText ?? "") : "";
    const keys = h("span", { class: "history-welcome-keys" });
    if (keysText) drawKeyCaps(keys, keysText, "kd", isMacPlatform());
    else keys.textContent = "your hotkey";
    const diff = diffWordsBounded("um hey tamsin running uh ten minutes late start without me", "Hey Tamsin, running 10 minutes late. Start without me.") ?? [];
    const summary = summarizeChanges(diff);
    const receipt = h("p", { class: "history-receipt" }, `✓ ${summary.total} ${editsLabel(summary.total)}`, ...summary.kinds.map((k) => ` · ${k.count} ${k.label}`));
    const reading = h("div", { class: "history-reading" });
    drawParagraphs(reading, buildDiffParagraphs(diff));
    return [
      h("h2", { class: "history-welcome-title" }, press ? "Press " : "Hold ", keys, " in any app and talk"),
      h("p", { class: "history-welcome" }, `Your last ${this.historyLimit.toLocaleString("en-US")} takes, their edits and audio, stay on this ${device}, ready to copy again.`),
      h("section", { class: "history-example", "aria-label": "An example" }, receipt, reading),
    ];
  }

  /** Puts new content in the pane; a reading tile that was there morphs its height to the new one. */
  private putPane(nodes: readonly HTMLElement[], take: HistoryEntry | null, tile: boolean): void {
    const hadTile = this.paneHasTile;
    this.paneTake = take;
    this.paneHasTile = tile;
    const put = () => this.pane.replaceChildren(...nodes);
    if (hadTile) morphHeight(this.pane, put);
    else put();
  }

  /** Fills the meta line now and each time the take's header scrolls back into view. */
  private watchHeader(header: HTMLElement, take: HistoryEntry): void {
    const meta = header.querySelector<HTMLElement>(".history-meta");
    if (!meta) return;
    let inView = false;
    // Against the window, so any scroller that hides the header counts.
    this.headerWatcher = new IntersectionObserver((entries) => {
      const now = entries.some((e) => e.isIntersecting);
      if (now && !inView) this.fillMeta(meta, take);
      inView = now;
    });
    this.headerWatcher.observe(header);
  }

  private fillMeta(meta: HTMLElement, take: HistoryEntry): void {
    const text = this.measureHistoryTake(take, this.paneDuration);
    if (meta.textContent !== text) meta.textContent = text;
    meta.classList.toggle("hidden", text === "");
  }

  renderHistoryDetailPanel(take: HistoryEntry | null): void {
    this.releaseAudio();
    if (!take) {
      const device = this.deviceName();
      if (this.disabled) {
        const turnOn = h("button", { type: "button", class: "btn", id: "historyTurnOn" }, "Turn on history");
        turnOn.addEventListener("click", () => {
          this.disableToggle.checked = false;
          this.handleDisableLocalHistoryToggle();
        });
        this.putPane([h("h2", {}, "History is off"), h("p", {}, `New takes aren't kept on this ${device}. Your text still lands where you dictate.`), turnOn], null, false);
      } else if (this.transcriptionHistory.length > 0 && this.search.value.trim() !== "") {
        this.putPane([h("h2", {}, "No matches"), h("p", {}, `Nothing matches “${this.search.value.trim()}”.`)], null, false);
      } else this.putPane(this.welcomeNodes(device), null, true);
      return;
    }
    const view = historyTakeView(take);
    const reading = h("div", { class: "history-reading", id: "historyReading" });
    const tools = h("div", { class: "history-tools" });
    const stored = readStorage(STORAGE_KEYS.historyShowChanges);
    let choice = stored === "0" ? "final" : stored === "final" || stored === "said" ? stored : "changes";
    const draw = () => {
      if (view.diff && choice === "changes") drawParagraphs(reading, buildDiffParagraphs(view.diff));
      else if (view.diff && choice === "said") drawParagraphs(reading, splitParagraphs(take.originalTranscription.trim() || view.finalText));
      else drawParagraphs(reading, splitParagraphs(view.finalText));
    };
    if (view.diff) {
      const segmented = h("div", { class: "segmented", role: "radiogroup", "aria-label": "Show" });
      for (const [value, label] of [["changes", "Changes"], ["final", "Final"], ["said", "What you said"]] as const) {
        const b = h("button", { type: "button", role: "radio", "aria-checked": String(choice === value), "data-show": value }, label);
        b.addEventListener("click", () => {
          if (choice === value) return;
          choice = value;
          writeStorage(STORAGE_KEYS.historyShowChanges, value);
          for (const o of Array.from(segmented.children)) o.setAttribute("aria-checked", String(o === b));
          morphHeight(reading, () => {
            draw();
            reading.classList.remove("is-swapping");
            void reading.offsetWidth;
            reading.classList.add("is-swapping");
          });
        });
        segmented.append(b);
      }
      tools.append(segmented);
    }
    if (view.finalText !== "") {
      const edit = h("button", { type: "button", class: "btn", id: "historyEditButton" }, "Edit");
      edit.addEventListener("click", () => this.startHistoryEdit(take));
      tools.append(edit);
    }
    if (view.copyOriginal) tools.append(this.copyButton("Copy original", () => view.copyOriginal ?? ""));
    const del = h("button", { type: "button", class: "btn", id: "historyDeleteButton" }, "Delete");
    del.addEventListener("click", () => this.deleteHistoryItem(this.transcriptionHistory.indexOf(take)));
    tools.append(del);
    draw();
    const header = this.takeHeader(take, true);
    const content = h("div", { class: "history-take" }, header, tools, reading);
    if (take.audioFile) content.append(this.buildAudioPlayer(take));
    // A take after another take fades in; the same take redrawn stays still.
    const before = this.paneTake;
    if (before && before !== take && !(before.ts === take.ts && before.takeId === take.takeId)) content.classList.add("is-swapping");
    this.putPane([content], take, true);
    this.watchHeader(header, take);
  }

  buildAudioPlayer(take: HistoryEntry): HTMLElement {
    const audio = h("audio", { preload: "metadata" });
    const play = h("button", { type: "button", class: "history-play", "aria-label": "Play recording" }, "▶");
    const below = h("canvas", { class: "history-wave-base" });
    const above = h("canvas", { class: "history-wave-played" });
    const track = h("div", { class: "history-track", role: "slider", tabindex: "0", "aria-valuemin": "0", "aria-valuemax": "100", "aria-valuenow": "0" }, below, above);
    const now = h("span", { class: "history-time-now" }, "0:00");
    const total = h("span", { class: "history-time-total" }, "0:00");
    const player = h("div", { class: "history-player", id: "historyPlayer" }, audio, play, track, h("span", { class: "history-times" }, now, " / ", total));
    const badge = take.audioClipping
      ? h("span", { class: "history-badge" }, "Possible clipping, the signal may be distorted")
      : take.audioLowVolume
        ? h("span", { class: "history-badge" }, "Very low signal, check your microphone")
        : null;
    const wrap = h("div", { class: "history-player-wrap" }, player, badge);
    const update = () => {
      const d = Number.isFinite(audio.duration) ? audio.duration : 0;
      now.textContent = clockTime(audio.currentTime);
      total.textContent = clockTime(d);
      const share = d > 0 ? (audio.currentTime / d) * 100 : 0;
      track.style.setProperty("--played", `${share}%`);
      track.setAttribute("aria-valuenow", String(Math.round(share)));
      track.setAttribute("aria-valuetext", `${clockTime(audio.currentTime)} of ${clockTime(d)}`);
    };
    const toggle = () => {
      if (audio.paused) audio.play().catch(() => undefined);
      else audio.pause();
    };
    play.addEventListener("click", toggle);
    audio.addEventListener("play", () => play.setAttribute("aria-label", "Pause recording"));
    audio.addEventListener("pause", () => play.setAttribute("aria-label", "Play recording"));
    audio.addEventListener("timeupdate", update);
    // While playing, the position follows every frame.
    const follow = () => {
      update();
      if (!audio.paused && wrap.isConnected) requestAnimationFrame(follow);
    };
    audio.addEventListener("playing", () => requestAnimationFrame(follow));
    audio.addEventListener("loadedmetadata", update);
    // Pressing seeks, and so does dragging while pressed.
    let seeking: number | null = null;
    const seekTo = (clientX: number) => {
      const rect = track.getBoundingClientRect();
      if (rect.width > 0 && Number.isFinite(audio.duration)) audio.currentTime = Math.min(1, Math.max(0, (clientX - rect.left) / rect.width)) * audio.duration;
      update();
    };
    track.addEventListener("pointerdown", (e) => {
      if (e.button !== 0) return;
      seeking = e.pointerId;
      track.setPointerCapture(e.pointerId);
      seekTo(e.clientX);
    });
    track.addEventListener("pointermove", (e) => {
      if (seeking === e.pointerId) seekTo(e.clientX);
    });
    const endSeek = (e: PointerEvent) => {
      if (seeking === e.pointerId) seeking = null;
    };
    track.addEventListener("pointerup", endSeek);
    track.addEventListener("pointercancel", endSeek);
    track.addEventListener("keydown", (e) => {
      if (e.key === "ArrowRight" || e.key === "ArrowLeft") {
        e.preventDefault();
        const d = Number.isFinite(audio.duration) ? audio.duration : 0;
        audio.currentTime = Math.min(d, Math.max(0, audio.currentTime + (e.key === "ArrowRight" ? 5 : -5)));
      } else if (e.key === " " || e.key === "Enter") {
        e.preventDefault();
        toggle();
      }
    });
    const token = this.playerToken;
    const id = take.audioFile!;
    invoke("get_recording_audio", { id })
      .catch(() => new ArrayBuffer(0))
      .then((bytes) => {
        const selected = this.selectedHistoryIndex !== null ? this.transcriptionHistory[this.selectedHistoryIndex] : undefined;
        if (token !== this.playerToken || selected?.audioFile !== id || !wrap.isConnected) return;
        if (!(bytes instanceof ArrayBuffer) || bytes.byteLength === 0) {
          wrap.remove();
          return;
        }
        this.currentAudioObjectUrl = URL.createObjectURL(new Blob([bytes], { type: "audio/wav" }));
        audio.src = this.currentAudioObjectUrl;
        const info = readWavInfo(bytes);
        if (!info) return;
        total.textContent = clockTime(info.duration);
        this.paneDuration = info.duration;
        if (take.seconds === undefined) {
          const meta = wrap.parentElement?.querySelector<HTMLElement>(".history-meta");
          if (meta) this.fillMeta(meta, take);
        }
        // The levels read the whole recording: once per bar count.
        let read: { bars: number; levels: number[] } | null = null;
        const levels = (bars: number) => (read?.bars === bars ? read : (read = { bars, levels: wavBarLevels(bytes, info, bars) })).levels;
        const draw = () => {
          const text = getComputedStyle(below).color;
          drawStillStrip(below, levels, [text, text]);
          drawStillStrip(above, levels, readPalette(above).pair);
        };
        draw();
        player.classList.add("has-wave");
        // Redrawn for a new size of the track, and for the other colour scheme.
        new ResizeObserver(draw).observe(track);
        const scheme = matchMedia("(prefers-color-scheme: dark)");
        const onScheme = () => (track.isConnected ? draw() : scheme.removeEventListener("change", onScheme));
        scheme.addEventListener("change", onScheme);
      });
    return wrap;
  }

  // ----- Editor --------------------------------------------------------------------

  startHistoryEdit(take: HistoryEntry): void {
    if (this.historyEdit || !this.transcriptionHistory.includes(take)) return;
    this.cancelGlide();
    this.releaseAudio();
    this.historyEdit = { item: take, base: take.text, draft: take.text, tickOverrides: new Map() };
    this.renderHistoryEditor();
  }

  private suggestions(): SuggestionList {
    const edit = this.historyEdit!;
    return suggestDictionaryWords(edit.base, edit.draft, this.ctx.dictionary().entries);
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
        const row = h("label", { class: `suggestion-row${on ? "" : " is-off"}`, "data-key": s.key }, box, h("span", { class: "suggestion-pair" }, s.from, " → ", s.to, s.count > 1 ? ` × ${s.count}` : ""), note);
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
      this.takeHeader(edit.item, false),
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
    this.putPane([editor], edit.item, true);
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
    this.renderTranscriptionHistory();
    this.focusAfterEdit();
  }

  async finishHistoryEdit(ticked: () => { from: string; to: string }[]): Promise<void> {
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
      const i = this.transcriptionHistory.indexOf(edit.item);
      take = applyHistoryEdit(edit.item, text);
      if (i >= 0) this.transcriptionHistory[i] = take;
      this.rows.carry(edit.item, take);
      this.saveTranscriptionHistory();
    }
    this.historyEdit = null;
    this.renderTranscriptionHistory();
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
    if (lastDictionary) this.ctx.applyDictionary(lastDictionary);
    const selected = this.selectedHistoryIndex !== null ? this.transcriptionHistory[this.selectedHistoryIndex] : undefined;
    if (this.historyEdit || selected !== take) return;
    const copy = didCopy ? "Copied." : changed ? "Saved, but couldn't copy to the clipboard." : "Couldn't copy to the clipboard.";
    const words = (n: number) => `${n} ${n === 1 ? "word" : "words"}`;
    const dict = added > 0 ? `${words(added)} added to your Dictionary${failed > 0 ? `, ${failed} couldn't be added` : ""}.` : failed > 0 ? `Couldn't add ${words(failed)} to your Dictionary.` : "";
    this.pane.append(h("p", { class: "history-edit-note", id: "historyEditNote" }, "✓ ", dict ? `${copy} ${dict}` : copy));
  }
}
