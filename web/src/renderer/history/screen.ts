// The History screen: takes kept on this device, loaded from and saved to the
// core's history file, takes arriving from dictation, deleting, clearing and
// turning history off. Its parts: the list (list.ts), the detail pane
// (detail.ts) with the recording player (player.ts), the take editor
// (editor.ts) and the foot with its settings popover (foot.ts).
import { errorText, invoke } from "../../bridge/bridge.ts";
import type { DictionaryConfig } from "../../bridge/commands.ts";
import { watchScrollEdges } from "../../motion/motion.ts";
import {
  AUDIO_STOPS_KEPT,
  applyHistoryLimit,
  createHistoryEntry,
  historyLimit,
  mergeRepeatedTake,
  parseHistoryText,
  readTakePayload,
  type HistoryEntry,
} from "./data.ts";
import { closeModal, openModal } from "../dialogs.ts";
import { attachListResizer } from "./resize.ts";
import { iconButton } from "../icons.ts";
import { byId, h } from "../shared.ts";
import { STORAGE_KEYS, readStorage, removeStorage } from "../storage.ts";
import { HistoryDetail } from "./detail.ts";
import { TakeEditor } from "./editor.ts";
import { HistoryFoot } from "./foot.ts";
import { HistoryList } from "./list.ts";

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

export class HistoryScreen {
  transcriptionHistory: HistoryEntry[] = [];
  selectedHistoryIndex: number | null = null;
  historyAudioStops: number[] = [];
  historyWritable: Promise<boolean>;
  private settleWritable!: (writable: boolean) => void;
  private historyWrites: Promise<void> = Promise.resolve();

  readonly editor = new TakeEditor(this);
  /** Built with the screen's markup (`initializeTranscriptionArea`). */
  list!: HistoryList;
  detail!: HistoryDetail;
  limit!: HistoryFoot;
  private emptyBlock!: HTMLElement;
  private dialog!: HTMLElement;
  private dialogCancel: (() => void) | null = null;

  constructor(readonly ctx: HistoryContext) {
    this.historyWritable = new Promise((resolve) => (this.settleWritable = resolve));
  }

  get historyLimit(): number {
    return historyLimit(this.ctx.settings()?.transcriptionHistoryLimit);
  }

  get disabled(): boolean {
    return this.ctx.settings()?.disableLocalTranscriptionHistory === true;
  }

  get historyEdit() {
    return this.editor.historyEdit;
  }

  get pendingHistoryLimit(): number | null {
    return this.limit?.pendingHistoryLimit ?? null;
  }

  selectedTake(): HistoryEntry | undefined {
    return this.selectedHistoryIndex !== null ? this.transcriptionHistory[this.selectedHistoryIndex] : undefined;
  }

  initializeTranscriptionArea(): void {
    const inner = document.querySelector<HTMLElement>("#transcriptionPage .page-inner");
    if (inner) this.build(inner);
    // The welcome shows the recording hotkey and whether it is pressed or held.
    const redrawWelcome = () => {
      if (this.detail && this.transcriptionHistory.length === 0 && !this.editor.editing) this.detail.renderHistoryDetailPanel(null);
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
    this.list = new HistoryList(this);
    this.detail = new HistoryDetail(this);
    this.limit = new HistoryFoot(this);
    this.emptyBlock = h("p", { class: "history-empty hidden", id: "historyEmpty" }, "No takes yet.");
    this.dialog = h("div", { class: "modal-overlay hidden", id: "historyDialog", role: "dialog", "aria-modal": "true", "aria-labelledby": "historyDialogTitle" });
    document.body.append(this.dialog);
    this.dialog.addEventListener("click", (e) => {
      if (e.target === this.dialog) this.dialogCancel?.();
    });
    const side = h("aside", { class: "history-side" }, this.list.search, this.list.element, this.emptyBlock, this.limit.element);
    const split = h("div", { class: "history-split", id: "historySplit" }, side, this.detail.element);
    split.insertBefore(attachListResizer(split), this.detail.element);
    inner.append(split);
    watchScrollEdges(this.detail.element);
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
      this.settleWritable(false);
      this.renderTranscriptionHistory();
      return;
    }
    if (!this.disabled) this.transcriptionHistory = [...list, ...this.transcriptionHistory];
    if (!this.ctx.skipRecordingCleanup) {
      const ids = this.transcriptionHistory.map((e) => e.audioFile).filter((id): id is string => id !== undefined);
      invoke("reconcile_recordings", { ids }).catch(() => undefined);
    }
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
    this.editor.drop();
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
      const listed = this.transcriptionHistory.find((e) => e.takeId === entry.takeId);
      if (listed) {
        this.replaceTake(listed, mergeRepeatedTake(listed, entry, this.editor.editing === listed));
        this.saveTranscriptionHistory();
        this.renderTranscriptionHistory();
        return;
      }
    }
    const held = this.selectedTake();
    const { kept, evicted } = applyHistoryLimit([entry, ...this.transcriptionHistory], this.historyLimit);
    this.transcriptionHistory = kept;
    this.deleteRecordingsOf(evicted);
    this.saveTranscriptionHistory();
    this.renderTranscriptionHistory(entry, held);
  }

  /** Puts an updated copy of a take in its place; its row, pane and edit follow it. */
  replaceTake(from: HistoryEntry, to: HistoryEntry): void {
    const i = this.transcriptionHistory.indexOf(from);
    if (i >= 0) this.transcriptionHistory[i] = to;
    this.list?.carry(from, to);
    this.detail?.carry(from, to);
    this.editor.carry(from, to);
  }

  private deleteRecordingsOf(takes: readonly HistoryEntry[]): void {
    for (const e of takes) if (e.audioFile) invoke("delete_recording", { id: e.audioFile }).catch(() => undefined);
  }

  /** Keeps the newest takes up to a limit; the others go with their recordings. */
  keepNewest(limit: number): void {
    const { kept, evicted } = applyHistoryLimit(this.transcriptionHistory, limit);
    this.transcriptionHistory = kept;
    this.deleteRecordingsOf(evicted);
    this.saveTranscriptionHistory();
  }

  // ----- Drawing ---------------------------------------------------------------

  renderTranscriptionHistory(landed?: HistoryEntry, held?: HistoryEntry, chosen = false): void {
    if (!this.list) return;
    const edited = this.editor.editing;
    if (edited && !this.transcriptionHistory.includes(edited)) this.editor.drop();
    const { shown, glideFrom } = this.list.draw(landed, held, chosen);
    this.emptyBlock.classList.toggle("hidden", !(this.transcriptionHistory.length === 0 && !this.disabled));
    this.limit.renderHistoryFoot();
    this.limit.renderHistoryLimitConfirm();
    if (!this.editor.editing) this.detail.renderHistoryDetailPanel(shown);
    if (glideFrom && landed) this.list.startGlide(landed, glideFrom);
  }

  deleteHistoryItem(index: number): void {
    const take = this.transcriptionHistory[index];
    if (!take) return;
    this.deleteRecordingsOf([take]);
    this.transcriptionHistory.splice(index, 1);
    if (this.selectedHistoryIndex === index) this.selectedHistoryIndex = null;
    else if (this.selectedHistoryIndex !== null && this.selectedHistoryIndex > index) this.selectedHistoryIndex--;
    this.saveTranscriptionHistory();
    this.renderTranscriptionHistory();
  }

  /** The settings changed: the foot, the switches and the limit field follow. */
  applySettings(): void {
    if (!this.limit) return;
    this.limit.renderHistoryFoot();
    this.limit.syncHistoryLimitInput();
  }

  // ----- Clearing, turning history off, dropping recordings -----------------------

  private facts(): HTMLElement {
    const takes = this.transcriptionHistory.length;
    const recordings = this.transcriptionHistory.filter((e) => e.audioFile !== undefined).length;
    const fact = (label: string, n: number) => h("div", { class: "history-fact" }, h("span", {}, label), h("strong", {}, n === 0 ? "None" : n.toLocaleString("en-US")));
    return h("div", { class: "history-facts-box" }, fact("Takes cleared", takes), fact("Recordings deleted", recordings));
  }

  private openDialog(title: string, text: string, facts: HTMLElement | null, confirmLabel: string, onConfirm: () => void, onCancel: () => void): void {
    this.limit.closeHistorySettings(false);
    const cancel = h("button", { type: "button", class: "btn", id: "historyDialogCancel" }, "Cancel");
    const ok = h("button", { type: "button", class: "btn btn-danger", id: "historyDialogConfirm" }, confirmLabel);
    const close = iconButton("x", "Close", { class: "modal-close" });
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
      () => this.limit.button.focus(),
    );
  }

  confirmClearHistory(): void {
    this.editor.drop();
    this.transcriptionHistory = [];
    this.selectedHistoryIndex = null;
    this.saveTranscriptionHistory();
    invoke("clear_recordings").catch(() => undefined);
    this.list.clearSearch();
    this.renderTranscriptionHistory();
    this.limit.button.focus();
  }

  /** "Turn on history" in the pane: as if the switch were turned off. */
  turnHistoryOn(): void {
    this.limit.disableToggle.checked = false;
    this.handleDisableLocalHistoryToggle();
  }

  handleDisableLocalHistoryToggle(): void {
    const toggle = this.limit.disableToggle;
    if (!toggle.checked) {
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
        toggle.checked = false;
        this.limit.button.focus();
      },
    );
  }

  async confirmDisableLocalHistory(): Promise<void> {
    if (!(await this.ctx.saveSettings({ disableLocalTranscriptionHistory: true }))) {
      this.ctx.showError("Failed to update local history setting");
      this.limit.disableToggle.checked = this.disabled;
      return;
    }
    this.editor.drop();
    this.transcriptionHistory = [];
    this.selectedHistoryIndex = null;
    removeStorage(STORAGE_KEYS.transcriptionHistory);
    invoke("clear_history").catch(() => console.warn("Could not clear the transcription history"));
    this.list.clearSearch();
    this.ctx.changed(this.transcriptionHistory);
    this.renderTranscriptionHistory();
  }

  handleSaveRecordingsLocallyToggle(): void {
    const toggle = this.limit.saveRecordingsToggle;
    const on = toggle.checked;
    if (!on && this.transcriptionHistory.some((e) => e.audioFile !== undefined)) {
      this.openDialog(
        "Delete saved recordings?",
        "Turning this off will permanently delete every recording already saved on this device. Your transcription history stays, but you won't be able to replay those recordings. Future transcriptions won't save audio.",
        null,
        "Delete recordings",
        () => void this.confirmDeleteRecordings(false),
        () => {
          toggle.checked = true;
          this.limit.button.focus();
        },
      );
      return;
    }
    void this.confirmDeleteRecordings(on);
  }

  async confirmDeleteRecordings(on: boolean): Promise<void> {
    if (!(await this.ctx.saveSettings({ saveRecordingsLocally: on }))) {
      this.ctx.showError("Failed to save recording setting");
      this.limit.saveRecordingsToggle.checked = !on;
      return;
    }
    if (on) return;
    invoke("clear_recordings").catch(() => undefined);
    let removed = false;
    for (const e of [...this.transcriptionHistory]) {
      if (e.audioFile === undefined) continue;
      removed = true;
      const copy = { ...e };
      delete copy.audioFile;
      delete copy.audioLowVolume;
      delete copy.audioClipping;
      this.replaceTake(e, copy);
    }
    if (removed) {
      this.saveTranscriptionHistory();
      this.renderTranscriptionHistory();
    }
  }
}
