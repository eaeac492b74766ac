// The typing test: copy a passage (or type a number) to set the typing speed
// that time saved is measured against.
import { errorText, invoke } from "../../bridge/bridge.ts";
import { byId } from "../shared.ts";

export const DEFAULT_TYPING_WPM = 40;
export const TYPING_WPM_MIN = 10;
export const TYPING_WPM_MAX = 200;
/** Space or Enter this soon after the result shows belongs to the passage, not the Use button. */
export const RESULT_KEY_GUARD_MS = 600;
const MIN_ELAPSED_MS = 1000;

export const PASSAGES = [
  "The quickest way to get an idea out of your head is to say it out loud. Typing makes you wait for your hands, but speech moves at the pace of thought, and most people never notice the difference until they measure it.",
  "Every morning the harbor fills with small boats heading out before sunrise. The water is calm, the air is cold, and the only sound is the slow knock of wood against wood as the crews load their gear for the day.",
  "A good tool should disappear while you use it. You stop thinking about the keys or the screen and simply work, the same way a well worn pair of shoes lets you walk for hours without once thinking about your feet.",
] as const;

export function normalizeTypingWpm(value: unknown): number | null {
  if (typeof value !== "number" || !Number.isFinite(value)) return null;
  return Math.min(TYPING_WPM_MAX, Math.max(TYPING_WPM_MIN, Math.round(value)));
}

/** The stored speed, or the average typist's when none is set. */
export function effectiveTypingWpm(value: unknown): number {
  return normalizeTypingWpm(value) ?? DEFAULT_TYPING_WPM;
}

export function passageFor(attempt: number): string {
  return PASSAGES[Math.abs(attempt) % PASSAGES.length]!;
}

export interface TypedComparison {
  isPrefix: boolean;
  done: boolean;
  matched: number;
}

export function compareTyped(passage: string, typed: string): TypedComparison {
  let matched = 0;
  const n = Math.min(passage.length, typed.length);
  while (matched < n && passage[matched] === typed[matched]) matched++;
  return { isPrefix: passage.startsWith(typed), done: passage === typed, matched };
}

export function typingStatus(passage: string, typed: string): string {
  const c = compareTyped(passage, typed);
  if (c.isPrefix) return "";
  if (c.matched === passage.length) return "Delete the extra characters at the end";
  return "Fix the highlighted mistake to keep going";
}

/** Words per minute of a copied passage (five characters a word); null when too short to tell. */
export function measuredWpm(passageLength: number, elapsedMs: number): number | null {
  if (passageLength <= 0 || elapsedMs < MIN_ELAPSED_MS) return null;
  return normalizeTypingWpm(passageLength / 5 / (elapsedMs / 60_000));
}

/** The line beside the Activity headline. */
export function typingBasisLine(stored: number | null, speakingWpm: unknown): string {
  const s = typeof speakingWpm === "number" && Number.isFinite(speakingWpm) && speakingWpm > 0 ? Math.round(speakingWpm) : null;
  if (s !== null) {
    return `${s} WPM speaking vs ${stored !== null ? `your ${stored} WPM typing` : `the ${DEFAULT_TYPING_WPM} WPM average typist`}`;
  }
  return stored !== null ? `vs your ${stored} WPM typing` : `vs typing at ${DEFAULT_TYPING_WPM} WPM`;
}

export interface TypingTestContext {
  storedTypingWpm(): number | null;
  speakingWpm(): unknown;
  /** update_config then get_config into the controller; false when not stored. */
  saveTypingWpm(value: number | null): Promise<boolean>;
  showError(text: string): void;
  /** After a stored change: the first-run stage hears of it. */
  typingWpmChanged(wpm: number | null): void;
  /** The Activity statistics are measured against the speed: drop them, and reload them. */
  dropStats(): void;
  reloadStats(): void;
}

interface TestState {
  attempt: number;
  passage: string;
  startedAt: number | null;
  measuredWpm: number | null;
  resultShownAt: number | null;
  saving: boolean;
}

export class TypingTest {
  private state: TestState | null = null;
  private returnFocus: HTMLElement | null = null;
  private readonly modal = byId("typingTestModal");
  private readonly input = byId<HTMLTextAreaElement>("typingTestInput");
  private readonly passageEl = byId("typingTestPassage");
  private readonly status = byId("typingTestStatus");
  private readonly result = byId("typingTestResult");
  private readonly useBtn = byId<HTMLButtonElement>("typingTestUseBtn");
  private readonly retryBtn = byId<HTMLButtonElement>("typingTestRetryBtn");
  private readonly manualInput = byId<HTMLInputElement>("typingTestManualInput");
  private readonly manualSave = byId<HTMLButtonElement>("typingTestManualSaveBtn");
  private readonly resetBtn = byId<HTMLButtonElement>("typingTestResetBtn");
  private readonly openButton = byId<HTMLButtonElement>("typingTestOpenButton");

  constructor(private readonly ctx: TypingTestContext) {}

  get isOpen(): boolean {
    return this.state !== null;
  }

  setupTypingTest(): void {
    this.openButton?.addEventListener("click", () => this.openTypingTestModal(this.openButton));
    byId("typingTestClose")?.addEventListener("click", () => this.closeTypingTestModal());
    byId("typingTestBackdrop")?.addEventListener("click", () => this.closeTypingTestModal());
    this.input?.addEventListener("input", () => this.handleTypingTestInput());
    const refuse = (e: Event) => e.preventDefault();
    this.input?.addEventListener("paste", refuse);
    this.input?.addEventListener("drop", refuse);
    this.input?.addEventListener("beforeinput", (e) => {
      if (e.inputType === "insertFromPaste" || e.inputType === "insertFromDrop" || e.inputType === "insertFromPasteAsQuotation") e.preventDefault();
    });
    this.useBtn?.addEventListener("click", () => void this.saveTypingTestResult());
    this.retryBtn?.addEventListener("click", () => this.retryTypingTest());
    this.manualSave?.addEventListener("click", () => void this.saveManualTypingWpm());
    this.manualInput?.addEventListener("keydown", (e) => {
      if (e.key === "Enter") {
        e.preventDefault();
        void this.saveManualTypingWpm();
      }
    });
    this.resetBtn?.addEventListener("click", () => void this.resetTypingSpeed());
    // Capture phase: the guard must act before the focused button sees the key.
    document.addEventListener(
      "keydown",
      (e) => {
        if (!this.state) return;
        if (e.key === "Escape") {
          e.preventDefault();
          e.stopPropagation();
          this.closeTypingTestModal();
          return;
        }
        const shown = this.state.resultShownAt;
        if ((e.key === " " || e.key === "Enter") && shown !== null && performance.now() - shown < RESULT_KEY_GUARD_MS) {
          e.preventDefault();
          e.stopPropagation();
        }
      },
      true,
    );
    this.refreshTypingBasis();
  }

  refreshTypingBasis(): void {
    const stored = this.ctx.storedTypingWpm();
    const line = byId("typingBasisText");
    if (line) line.textContent = typingBasisLine(stored, this.ctx.speakingWpm());
    if (this.openButton) this.openButton.textContent = stored !== null ? "retest" : "test your speed";
    this.resetBtn?.classList.toggle("hidden", stored === null);
  }

  openTypingTestModal(returnFocus: HTMLElement | null = null): void {
    this.returnFocus = returnFocus;
    this.state = { attempt: 0, passage: "", startedAt: null, measuredWpm: null, resultShownAt: null, saving: false };
    this.refreshTypingBasis();
    if (this.manualInput) this.manualInput.value = "";
    this.modal?.classList.add("open");
    this.modal?.removeAttribute("hidden");
    this.setBackgroundInert(true);
    this.beginTypingTestAttempt();
  }

  private setBackgroundInert(inert: boolean): void {
    for (const part of Array.from(document.querySelectorAll<HTMLElement>(".app-toolbar, .app-main, .ready-strip"))) part.inert = inert;
  }

  closeTypingTestModal(): void {
    if (!this.state || this.state.saving) return;
    this.state = null;
    this.modal?.classList.remove("open");
    this.setBackgroundInert(false);
    const target = this.returnFocus && this.returnFocus.isConnected ? this.returnFocus : this.openButton;
    target?.focus({ preventScroll: true });
  }

  beginTypingTestAttempt(): void {
    const state = this.state;
    if (!state) return;
    state.passage = passageFor(state.attempt);
    state.startedAt = null;
    state.measuredWpm = null;
    state.resultShownAt = null;
    if (this.input) {
      this.input.value = "";
      this.input.readOnly = false;
      this.input.classList.remove("has-error");
    }
    if (this.status) this.status.textContent = "";
    this.result?.classList.add("hidden");
    this.drawPassage("");
    this.input?.focus({ preventScroll: true });
  }

  retryTypingTest(): void {
    if (!this.state || this.state.saving) return;
    this.state.attempt += 1;
    this.beginTypingTestAttempt();
  }

  private drawPassage(typed: string): void {
    const state = this.state;
    if (!state || !this.passageEl) return;
    const { passage } = state;
    const c = compareTyped(passage, typed);
    const nodes: Node[] = [];
    const typedSpan = document.createElement("span");
    typedSpan.className = "typed";
    typedSpan.textContent = passage.slice(0, c.matched);
    nodes.push(typedSpan);
    let restFrom = c.matched;
    if (!c.isPrefix) {
      const end = Math.min(passage.length, typed.length);
      const error = document.createElement("span");
      error.className = "error";
      error.textContent = passage.slice(c.matched, end);
      nodes.push(error);
      restFrom = Math.max(restFrom, end);
    }
    nodes.push(document.createTextNode(passage.slice(restFrom)));
    this.passageEl.replaceChildren(...nodes);
  }

  handleTypingTestInput(): void {
    const state = this.state;
    if (!state || !this.input || state.measuredWpm !== null) return;
    const typed = this.input.value;
    if (state.startedAt === null && typed !== "") state.startedAt = performance.now();
    const c = compareTyped(state.passage, typed);
    this.drawPassage(typed);
    if (this.status) this.status.textContent = typingStatus(state.passage, typed);
    this.input.classList.toggle("has-error", !c.isPrefix);
    if (!c.done || state.startedAt === null) return;
    const wpm = measuredWpm(state.passage.length, performance.now() - state.startedAt);
    if (wpm !== null) this.showTypingTestResult(wpm);
  }

  showTypingTestResult(wpm: number): void {
    const state = this.state;
    if (!state) return;
    state.measuredWpm = wpm;
    state.resultShownAt = performance.now();
    if (this.input) this.input.readOnly = true;
    const figure = byId("typingTestWpmValue");
    if (figure) figure.textContent = String(wpm);
    if (this.useBtn) this.useBtn.textContent = `Use ${wpm} WPM`;
    this.result?.classList.remove("hidden");
    this.useBtn?.focus({ preventScroll: true });
  }

  async persistTypingWpm(value: number | null): Promise<boolean> {
    let saved = false;
    try {
      saved = await this.ctx.saveTypingWpm(value);
    } catch {
      saved = false;
    }
    if (!saved) {
      this.ctx.showError("Failed to save your typing speed");
      return false;
    }
    this.ctx.typingWpmChanged(value);
    invoke("sync_preferences_now").catch((e) =>
      console.warn("Typing speed saved locally; the preferences push failed and will retry", errorText(e)),
    );
    this.ctx.dropStats();
    return true;
  }

  async applyTypingWpm(value: number | null): Promise<boolean> {
    const state = this.state;
    if (state?.saving) return false;
    if (state) state.saving = true;
    const buttons = [this.useBtn, this.retryBtn, this.resetBtn, this.manualSave];
    for (const b of buttons) if (b) b.disabled = true;
    let ok = false;
    try {
      ok = await this.persistTypingWpm(value);
    } finally {
      if (state) state.saving = false;
      for (const b of buttons) if (b) b.disabled = false;
    }
    if (ok) {
      this.refreshTypingBasis();
      this.closeTypingTestModal();
      this.ctx.reloadStats();
    }
    return ok;
  }

  saveTypingTestResult(): Promise<boolean> {
    const wpm = this.state?.measuredWpm;
    if (wpm === null || wpm === undefined) return Promise.resolve(false);
    return this.applyTypingWpm(wpm);
  }

  saveManualTypingWpm(): Promise<boolean> {
    const text = (this.manualInput?.value ?? "").trim();
    if (text === "") return Promise.resolve(false);
    const value = normalizeTypingWpm(Number(text));
    if (value === null) return Promise.resolve(false);
    return this.applyTypingWpm(value);
  }

  resetTypingSpeed(): Promise<boolean> {
    return this.applyTypingWpm(null);
  }
}
