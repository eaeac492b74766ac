// The History screen's detail pane: a take's header (title, meta line, receipt
// line, Copy and the take menu), the Show control with the reading, the tools,
// the recording player; or the welcome, "No matches" and "History is off".
import { invoke } from "../../bridge/bridge.ts";
import { buildDiffParagraphs, changeRuns, diffWordsBounded, drawParagraphs, editsLabel, splitParagraphs, summarizeChanges } from "../../diff/word-diff.ts";
import { morphHeight } from "../../motion/motion.ts";
import { MODE_LABELS, dayHeader, historyTakeView, isEdited, modeOf, takeWpm, timeOfDay, type HistoryEntry } from "./data.ts";
import { formatDuration } from "../duration.ts";
import { languageName } from "../language-names.ts";
import { icon, iconButton, type IconName } from "../icons.ts";
import { drawKeyCaps } from "../keys.ts";
import { isMacPlatform, isWindowsPlatform } from "../platform.ts";
import { byId, h } from "../shared.ts";
import { STORAGE_KEYS, readStorage, writeStorage } from "../storage.ts";
import { buildAudioPlayer } from "./player.ts";
import type { HistoryScreen } from "./screen.ts";

const COPIED_MS = 1500;

/** Buttons showing "Copied": what they showed before, and when they show it again. */
const copyMarks = new WeakMap<HTMLElement, { original: { nodes: Node[]; label: string | null }; timer: number }>();

/** The mark at the start of a receipt line: a tick, or the spoken command's mode. */
function receiptMark(name: IconName): HTMLElement {
  return h("span", { class: "history-receipt-icon" }, icon(name, 13));
}

/** The receipt line of a diff with changes: a tick, the edit count, and each kind's count. */
function changesReceipt(receipt: HTMLElement, diff: Parameters<typeof summarizeChanges>[0]): void {
  const summary = summarizeChanges(diff);
  receipt.append(receiptMark("check"), `${summary.total} ${editsLabel(summary.total)}`, ...summary.kinds.map((k) => ` · ${k.count} ${k.label}`));
}

export function deviceName(): string {
  return isMacPlatform() ? "Mac" : isWindowsPlatform() ? "PC" : "computer";
}

export class HistoryDetail {
  /** The object URL of the recording in the player, released when the pane changes. */
  currentAudioObjectUrl: string | null = null;
  /** What the pane shows: the take, or whether it holds a reading tile. */
  private paneTake: HistoryEntry | null = null;
  private paneHasTile = false;
  private headerWatcher: IntersectionObserver | null = null;
  /** The shown recording's length from its header, for a take without its own. */
  private paneDuration: number | null = null;
  private playerToken = 0;
  private menu: HTMLElement | null = null;

  readonly pane = h("div", { class: "history-pane", id: "historyPane" });
  readonly element = h("div", { class: "history-detail", id: "historyDetail" }, this.pane);

  constructor(private readonly screen: HistoryScreen) {
    this.element.addEventListener("scroll", () => this.closeTakeMenu(false), { passive: true });
    window.addEventListener("resize", () => this.closeTakeMenu(false));
    window.addEventListener("blur", () => this.closeTakeMenu(false));
  }

  /** A take was replaced by its updated copy (a second event of the same take). */
  carry(from: HistoryEntry, to: HistoryEntry): void {
    if (this.paneTake === from) this.paneTake = to;
  }

  /** Stops what belongs to the shown take: menu, header watch, player and its recording. */
  releaseAudio(): void {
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
    button.replaceChildren(icon("check", 14), "Copied");
    button.setAttribute("aria-label", "Copied");
    copyMarks.set(button, { original, timer: window.setTimeout(restore, COPIED_MS) });
    navigator.clipboard.writeText(text).catch(() => {
      const current = copyMarks.get(button);
      if (current) clearTimeout(current.timer);
      restore();
      this.screen.ctx.showError("Failed to copy to clipboard");
    });
  }

  private measureHistoryTake(take: HistoryEntry, fallback: number | null): string {
    const length = take.seconds ?? fallback;
    const parts: string[] = [];
    if (length !== null && length !== undefined) parts.push(`${formatDuration(length)} spoken`);
    const wpm = takeWpm(take, length ?? null);
    if (wpm !== null) {
      const usual = this.screen.ctx.usualWpm();
      parts.push(`${wpm.toLocaleString("en-US")} WPM${usual ? `, usually ${usual.toLocaleString("en-US")}` : ""}`);
    }
    const words = take.words || take.text.trim().split(/\s+/).filter(Boolean).length;
    if (words > 0) parts.push(`${words.toLocaleString("en-US")} ${words === 1 ? "word" : "words"}`);
    if (take.language && take.language !== "auto") parts.push(languageName(take.language));
    if (isEdited(take)) parts.push("Edited by you");
    return parts.join(" · ");
  }

  /** The take's title, meta line and receipt line, with Copy and the take menu when asked. */
  takeHeader(take: HistoryEntry, withActions: boolean): HTMLElement {
    const view = historyTakeView(take);
    const meta = h("p", { class: "history-meta", id: "historyMeta" }, this.measureHistoryTake(take, null));
    meta.classList.toggle("hidden", meta.textContent === "");
    const receipt = h("p", { class: "history-receipt", id: "historyReceipt" });
    const mode = modeOf(take);
    if (view.diff && changeRuns(view.diff).length > 0) changesReceipt(receipt, view.diff);
    else if (mode === "rewrite" || mode === "reply") {
      receipt.append(receiptMark(mode === "rewrite" ? "pen" : "reply"), MODE_LABELS[mode], view.spokenCommand ? ` “${view.spokenCommand}”` : "");
    } else receipt.append(mode === "autoformat" ? "Clean take. Nothing to fix" : "Typed as you said it");
    const header = h("header", { class: "history-take-head" }, h("h2", { class: "history-take-title" }, `${dayHeader(take.ts, new Date())} at ${timeOfDay(take.ts)}`), meta, receipt);
    if (withActions && view.finalText !== "") header.append(this.copyButton("Copy", () => view.finalText, true));
    if (withActions) {
      const more = iconButton("more", "More for this take", { class: "icon-button", id: "historyMoreButton", "aria-haspopup": "menu" });
      more.addEventListener("click", (e) => {
        if (this.menu) this.closeTakeMenu(false);
        else this.openHistoryTakeMenu(more, take, e.detail === 0);
      });
      header.append(more);
    }
    return header;
  }

  closeTakeMenu(refocus: boolean): void {
    const menu = this.menu;
    if (!menu) return;
    this.menu = null;
    menu.remove();
    if (refocus) byId("historyMoreButton")?.focus();
  }

  /** The take's menu under its button: Edit, Copy original, Show recording in folder, Delete. */
  openHistoryTakeMenu(button: HTMLElement, take: HistoryEntry, byKeyboard: boolean): void {
    this.closeTakeMenu(false);
    this.screen.limit.closeHistorySettings(false);
    const view = historyTakeView(take);
    const items: [string, () => void, boolean][] = [];
    if (view.finalText !== "") items.push(["Edit", () => this.screen.editor.startHistoryEdit(take), false]);
    if (view.copyOriginal) {
      const original = view.copyOriginal;
      items.push(["Copy original", () => this.copyAndMark(button, original), false]);
    }
    if (take.audioFile) {
      const id = take.audioFile;
      items.push(["Show recording in folder", () => void invoke("show_recording_in_folder", { id }).catch(() => undefined), false]);
    }
    items.push(["Delete", () => this.screen.deleteHistoryItem(this.screen.transcriptionHistory.indexOf(take)), true]);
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

  /** The first-use pane: how to dictate, and an example take's receipt and changes. */
  private welcomeNodes(device: string): HTMLElement[] {
    const checked = document.querySelector<HTMLInputElement>('input[name="recording-mode"]:checked');
    const press = checked ? checked.value !== "hold" : this.screen.ctx.settings()?.toggleRecordingHotkey !== false;
    const display = byId("hotkeyDisplay");
    const keysText = display && !display.classList.contains("is-empty") && !display.classList.contains("capturing") ? (display.dataset.hotkeyText ?? "") : "";
    const keys = h("span", { class: "history-welcome-keys" });
    if (keysText) drawKeyCaps(keys, keysText, "kd", isMacPlatform());
    else keys.textContent = "your hotkey";
    const diff = diffWordsBounded("um hey tamsin running uh ten minutes late start without me", "Hey Tamsin, running 10 minutes late. Start without me.") ?? [];
    const receipt = h("p", { class: "history-receipt" });
    changesReceipt(receipt, diff);
    const reading = h("div", { class: "history-reading" });
    drawParagraphs(reading, buildDiffParagraphs(diff));
    return [
      h("h2", { class: "history-welcome-title" }, press ? "Press " : "Hold ", keys, " in any app and talk"),
      h("p", { class: "history-welcome" }, `Your last ${this.screen.historyLimit.toLocaleString("en-US")} takes, their edits and audio, stay on this ${device}, ready to copy again.`),
      h("section", { class: "history-example", "aria-label": "An example" }, receipt, reading),
    ];
  }

  /** Puts new content in the pane; a reading tile that was there morphs its height to the new one. */
  putPane(nodes: readonly HTMLElement[], take: HistoryEntry | null, tile: boolean): void {
    const hadTile = this.paneHasTile;
    this.paneTake = take;
    this.paneHasTile = tile;
    const put = () => this.pane.replaceChildren(...nodes);
    if (hadTile) morphHeight(this.pane, put);
    else put();
  }

  /** Adds a line below the shown take (the outcome of an edit). */
  note(node: HTMLElement): void {
    this.pane.append(node);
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
    const screen = this.screen;
    if (!take) {
      const device = deviceName();
      if (screen.disabled) {
        const turnOn = h("button", { type: "button", class: "btn", id: "historyTurnOn" }, "Turn on history");
        turnOn.addEventListener("click", () => screen.turnHistoryOn());
        this.putPane([h("h2", {}, "History is off"), h("p", {}, `New takes aren't kept on this ${device}. Your text still lands where you dictate.`), turnOn], null, false);
      } else if (screen.transcriptionHistory.length > 0 && screen.list.query.trim() !== "") {
        this.putPane([h("h2", {}, "No matches"), h("p", {}, `Nothing matches “${screen.list.query.trim()}”.`)], null, false);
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
      edit.addEventListener("click", () => screen.editor.startHistoryEdit(take));
      tools.append(edit);
    }
    if (view.copyOriginal) tools.append(this.copyButton("Copy original", () => view.copyOriginal ?? ""));
    const del = h("button", { type: "button", class: "btn", id: "historyDeleteButton" }, "Delete");
    del.addEventListener("click", () => screen.deleteHistoryItem(screen.transcriptionHistory.indexOf(take)));
    tools.append(del);
    draw();
    const header = this.takeHeader(take, true);
    const content = h("div", { class: "history-take" }, header, tools, reading);
    if (take.audioFile) content.append(this.player(take, header));
    // A take after another take fades in; the same take redrawn stays still.
    const before = this.paneTake;
    if (before && before !== take && !(before.ts === take.ts && before.takeId === take.takeId)) content.classList.add("is-swapping");
    this.putPane([content], take, true);
    this.watchHeader(header, take);
  }

  private player(take: HistoryEntry, header: HTMLElement): HTMLElement {
    const token = this.playerToken;
    return buildAudioPlayer(take, {
      stillWanted: (id) => token === this.playerToken && this.screen.selectedTake()?.audioFile === id,
      adoptUrl: (url) => (this.currentAudioObjectUrl = url),
      durationKnown: (seconds) => {
        this.paneDuration = seconds;
        const meta = header.querySelector<HTMLElement>(".history-meta");
        if (take.seconds === undefined && meta) this.fillMeta(meta, take);
      },
    });
  }
}
