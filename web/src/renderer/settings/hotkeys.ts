// The four hotkey rows of the settings: showing each hotkey, capturing a new
// one from the keyboard (the core listens, validates and saves; the page shows
// the state and the outcome), removing, resetting, and the notices of the
// hotkey service. One role captures at a time; an answer for a role that is
// no longer capturing is ignored.
import { errorText, invoke } from "../../bridge/bridge.ts";
import type { HotkeyCaptureOutcome, HotkeyRole, HotkeySetOutcome } from "../../bridge/commands.ts";
import type { MainPageController } from "../controller.ts";
import { drawHotkeyDisplay } from "../keys.ts";
import { isMacPlatform } from "../platform.ts";
import { byId } from "../shared.ts";
import { STORAGE_KEYS, readStorage, writeStorage } from "../storage.ts";

type CaptureFlag = "isCapturingHotkey" | "isCapturingSecondaryHotkey" | "isCapturingCancelHotkey" | "isCapturingRepasteHotkey";
type MessageType = "info" | "error" | "success";

interface RoleDescription {
  role: HotkeyRole;
  flag: CaptureFlag;
  display: string;
  message: string;
  remove: string | null;
  settingsKey: string;
  emptyText: string;
  capturingText: string;
  savedText: string;
  baseClass: string;
}

const ROLES: Readonly<Record<HotkeyRole, RoleDescription>> = {
  recording: {
    role: "recording",
    flag: "isCapturingHotkey",
    display: "hotkeyDisplay",
    message: "hotkeyMessage",
    remove: null,
    settingsKey: "hotkey",
    emptyText: "",
    capturingText: "Press a key or mouse button…",
    savedText: "Hotkey updated",
    baseClass: "hotkey-display",
  },
  secondary: {
    role: "secondary",
    flag: "isCapturingSecondaryHotkey",
    display: "secondaryHotkeyDisplay",
    message: "secondaryHotkeyMessage",
    remove: "removeSecondaryHotkey",
    settingsKey: "secondaryHotkey",
    emptyText: "Add second hotkey",
    capturingText: "Press your keys…",
    savedText: "Second hotkey updated",
    baseClass: "hotkey-display hotkey-display--secondary",
  },
  cancel: {
    role: "cancel",
    flag: "isCapturingCancelHotkey",
    display: "cancelHotkeyDisplay",
    message: "cancelHotkeyMessage",
    remove: "removeCancelHotkey",
    settingsKey: "cancelTranscriptionHotkey",
    emptyText: "Add hotkey",
    capturingText: "Press your keys…",
    savedText: "Cancel hotkey updated",
    baseClass: "hotkey-display",
  },
  repaste: {
    role: "repaste",
    flag: "isCapturingRepasteHotkey",
    display: "repasteHotkeyDisplay",
    message: "repasteHotkeyMessage",
    remove: "removeRepasteHotkey",
    settingsKey: "repasteTranscriptionHotkey",
    emptyText: "Add hotkey",
    capturingText: "Press your keys…",
    savedText: "Repaste hotkey updated",
    baseClass: "hotkey-display",
  },
};

const ROLE_ORDER: readonly HotkeyRole[] = ["recording", "secondary", "cancel", "repaste"];

/** Shown when the dictation hotkey has no text of its own. */
export const RECORDING_FALLBACK_TEXT = "Ctrl + Space";
const CAPTURE_FAILED = "Unable to capture hotkey. Please try again.";
const FN_NOTE = "On macOS, fn is available as a standalone hotkey only and works best on Apple built-in or Magic Keyboard hardware.";
const CANCEL_UNAVAILABLE_NOTE = "To cancel, hover over the recording indicator and click its X.";
const HOLD_HINT =
  "Hold your hotkey to keep Orvane listening, release to finish. Quick double-press locks it on until you double-press again.";
const CAPTURE_FAILURE_CANCEL_MS = 1500;
const NOT_SAVED_CANCEL_MS = 3000;
const SUCCESS_HIDE_MS = 2000;
const HOLD_HINT_MS = 6000;
const REGISTRATION_PROMPT_MS = 2000;

export interface HotkeyClash {
  hotkey: string;
  clash: string | null;
  label: string;
}

export type ClashPlace = "settings" | "notice" | "firstRun";

/** What a clash means to the user, worded for where it is shown. */
export function clashText(clash: HotkeyClash, place: ClashPlace): string {
  const label = clash.label;
  if (clash.clash === "input-source") {
    if (place === "settings") return `${label} also switches your keyboard language on this Mac. Pick another hotkey.`;
    if (place === "notice") return `${label} also switches your keyboard language on this Mac. Pick another hotkey in Settings.`;
    return `${label} also switches your keyboard language. Pick another hotkey:`;
  }
  if (place === "settings") return `Another app also uses ${label}, so it may do two things at once. Pick another hotkey.`;
  if (place === "notice") return `Another app also uses ${label}, so it may do two things at once. Pick another hotkey in Settings.`;
  return `Another app also uses ${label}. Pick another hotkey:`;
}

/** The message for a change the core did not save. */
export function notSavedText(outcome: HotkeySetOutcome): string {
  const error = "error" in outcome && typeof outcome.error === "string" ? outcome.error : "";
  if (outcome.outcome === "invalid") return `Invalid hotkey: ${error}`;
  if (outcome.outcome === "unavailable") return `Hotkey unavailable: ${error}`;
  return error;
}

export class HotkeySettings {
  private readonly messageTimers = new Map<HotkeyRole, ReturnType<typeof setTimeout>>();
  private readonly drawGeneration = new Map<HotkeyRole, number>();
  private readonly captureGeneration = new Map<HotkeyRole, number>();
  private hotkeyHoldHintTimeout: ReturnType<typeof setTimeout> | null = null;

  constructor(private readonly host: MainPageController) {}

  wire(): void {
    for (const role of ROLE_ORDER) {
      const d = ROLES[role];
      byId(d.display)?.addEventListener("click", () => void this.startRoleHotkeyCapture(role));
      if (d.remove) byId(d.remove)?.addEventListener("click", () => void this.removeHotkey(role));
    }
  }

  // ----- Displays ---------------------------------------------------------

  /** The role's hotkey in the settings copy; an absent key takes the role's default. */
  getConfiguredHotkeyForRole(role: HotkeyRole): string {
    const value = this.host.config?.user?.[ROLES[role].settingsKey];
    if (role === "recording") {
      return typeof value === "string" && value !== "" ? value : isMacPlatform() ? "Control+Space" : "CommandOrControl+Space";
    }
    if (typeof value === "string") return value;
    return role === "cancel" ? "Escape" : role === "repaste" ? "F8" : "";
  }

  /** Every display from the settings copy. */
  async applyAll(): Promise<void> {
    await Promise.all(ROLE_ORDER.map((role) => this.updateRoleDisplay(role, this.getConfiguredHotkeyForRole(role))));
  }

  updateRoleDisplay(role: HotkeyRole, accelerator: string): Promise<void> {
    return role === "recording" ? this.updateHotkeyDisplay(accelerator) : this.updateUnbindableHotkeyDisplay(role, accelerator);
  }

  private nextDraw(role: HotkeyRole): () => boolean {
    const gen = (this.drawGeneration.get(role) ?? 0) + 1;
    this.drawGeneration.set(role, gen);
    return () => this.drawGeneration.get(role) === gen;
  }

  private async formatted(accelerator: string): Promise<string | null> {
    try {
      const shown = await invoke("format_hotkey", { hotkey: accelerator });
      return typeof shown === "string" && shown !== "" ? shown : null;
    } catch {
      return null;
    }
  }

  async updateHotkeyDisplay(accelerator: string): Promise<void> {
    const current = this.nextDraw("recording");
    const display = byId(ROLES.recording.display);
    let shown: string | null = null;
    let failed = false;
    try {
      const answer = await invoke("format_hotkey", { hotkey: accelerator });
      shown = typeof answer === "string" && answer !== "" ? answer : null;
    } catch {
      failed = true;
    }
    if (!current() || !display) return;
    const text = shown ?? (accelerator || RECORDING_FALLBACK_TEXT);
    display.dataset.hotkeyText = text;
    drawHotkeyDisplay(display, text);
    this.host.mirrorHelpKeys();
    if (failed) return;
    display.className = "hotkey-display";
    if (this.host.hotkeyUnavailable) this.showRoleHotkeyMessage("recording", this.host.hotkeyUnavailable, "error");
    else if (this.host.hotkeyClash) this.showRoleHotkeyMessage("recording", clashText(this.host.hotkeyClash, "settings"), "error");
    else this.hideRoleHotkeyMessage("recording");
    this.clearHotkeySuggestions();
  }

  async updateUnbindableHotkeyDisplay(role: HotkeyRole, accelerator: string): Promise<void> {
    const d = ROLES[role];
    const current = this.nextDraw(role);
    const display = byId(d.display);
    const remove = d.remove ? byId(d.remove) : null;
    if (!display) return;
    if (role === "cancel" && this.host.cancelHotkeyUnavailable) {
      display.textContent = "Unavailable";
      delete display.dataset.hotkeyText;
      display.className = "hotkey-display is-empty is-unavailable";
      remove?.classList.add("hidden");
      this.showRoleHotkeyMessage(role, CANCEL_UNAVAILABLE_NOTE, "info");
      this.host.mirrorHelpKeys();
      return;
    }
    const trimmed = accelerator.trim();
    if (trimmed !== "") {
      const shown = (await this.formatted(trimmed)) ?? trimmed;
      if (!current()) return;
      display.dataset.hotkeyText = shown;
      drawHotkeyDisplay(display, shown);
      display.className = d.baseClass;
      remove?.classList.remove("hidden");
    } else {
      display.textContent = d.emptyText;
      delete display.dataset.hotkeyText;
      display.className = `${d.baseClass} is-empty`;
      remove?.classList.add("hidden");
    }
    if (role !== "recording") this.hideRoleHotkeyMessage(role);
    this.host.mirrorHelpKeys();
  }

  // ----- Messages ---------------------------------------------------------

  showRoleHotkeyMessage(role: HotkeyRole, text: string, type: MessageType): void {
    const line = byId(ROLES[role].message);
    if (!line) return;
    this.clearMessageTimer(role);
    line.textContent = text;
    line.className = `hotkey-message show ${type}`;
    if (role === "recording") this.clearHotkeySuggestions();
    if (type === "success") {
      this.messageTimers.set(
        role,
        setTimeout(() => this.hideRoleHotkeyMessage(role), SUCCESS_HIDE_MS),
      );
    }
  }

  hideRoleHotkeyMessage(role: HotkeyRole): void {
    const line = byId(ROLES[role].message);
    this.clearMessageTimer(role);
    if (line) {
      line.textContent = "";
      line.className = "hotkey-message";
    }
    if (role === "recording") {
      this.clearHotkeySuggestions();
      if (this.hotkeyHoldHintTimeout !== null) clearTimeout(this.hotkeyHoldHintTimeout);
      this.hotkeyHoldHintTimeout = null;
    }
  }

  private clearMessageTimer(role: HotkeyRole): void {
    const t = this.messageTimers.get(role);
    if (t !== undefined) clearTimeout(t);
    this.messageTimers.delete(role);
  }

  private messageText(role: HotkeyRole): string {
    return byId(ROLES[role].message)?.textContent ?? "";
  }

  renderHotkeySuggestions(role: HotkeyRole, accelerator: string, formatted: string): void {
    const area = byId("hotkeySuggestions");
    if (!area) return;
    const button = document.createElement("button");
    button.type = "button";
    button.className = "hotkey-suggestion-button";
    button.dataset.hotkey = accelerator;
    button.textContent = `Use ${formatted} on its own`;
    button.addEventListener("click", () => {
      this.clearHotkeySuggestions();
      void this.commitRoleHotkey(role, accelerator);
    });
    area.replaceChildren(button);
    area.classList.remove("hidden");
  }

  clearHotkeySuggestions(): void {
    const area = byId("hotkeySuggestions");
    if (!area) return;
    area.replaceChildren();
    area.classList.add("hidden");
  }

  // ----- Capture ------------------------------------------------------------

  private capturing(role: HotkeyRole): boolean {
    return this.host[ROLES[role].flag];
  }

  private setCapturing(role: HotkeyRole, on: boolean): void {
    this.host[ROLES[role].flag] = on;
    this.captureGeneration.set(role, (this.captureGeneration.get(role) ?? 0) + 1);
  }

  /** Cancels the role's capture after a pause, unless another capture of it began meanwhile. */
  private cancelCaptureLater(role: HotkeyRole, ms: number): void {
    const gen = this.captureGeneration.get(role);
    setTimeout(() => {
      if (this.captureGeneration.get(role) === gen) this.cancelCapture(role);
    }, ms);
  }

  private finishCapture(role: HotkeyRole): void {
    if (this.capturing(role)) this.setCapturing(role, false);
    const display = byId(ROLES[role].display);
    if (display?.classList.contains("capturing")) display.className = "hotkey-display";
  }

  cancelCapture(role: HotkeyRole): void {
    this.finishCapture(role);
    void this.updateRoleDisplay(role, this.getConfiguredHotkeyForRole(role));
  }

  stopHotkeyCapturesExcept(role: HotkeyRole): void {
    for (const other of ROLE_ORDER) if (other !== role && this.capturing(other)) this.cancelCapture(other);
  }

  async startRoleHotkeyCapture(role: HotkeyRole): Promise<void> {
    if (role === "cancel" && this.host.cancelHotkeyUnavailable) return;
    if (this.capturing(role)) return;
    this.stopHotkeyCapturesExcept(role);
    const d = ROLES[role];
    this.setCapturing(role, true);
    this.nextDraw(role);
    const display = byId(d.display);
    if (display) {
      display.textContent = d.capturingText;
      display.className = "hotkey-display capturing";
    }
    this.hideRoleHotkeyMessage(role);
    if (role === "recording" && isMacPlatform()) this.showRoleHotkeyMessage(role, FN_NOTE, "info");
    let outcome: HotkeyCaptureOutcome;
    try {
      outcome = await invoke("capture_hotkey", { role });
    } catch (err) {
      if (!this.capturing(role)) return;
      this.showRoleHotkeyMessage(role, errorText(err) || CAPTURE_FAILED, "error");
      this.cancelCaptureLater(role, CAPTURE_FAILURE_CANCEL_MS);
      return;
    }
    if (!this.capturing(role)) return;
    const kind = outcome && typeof outcome === "object" ? outcome.outcome : undefined;
    if (kind === "cancelled") {
      this.cancelCapture(role);
    } else if (kind === "timedOut") {
      this.finishCapture(role);
      await this.updateRoleDisplay(role, this.getConfiguredHotkeyForRole(role));
      const hint = "hint" in outcome && typeof outcome.hint === "string" && outcome.hint !== "" ? outcome.hint : "Timed out. Click to try again.";
      this.showRoleHotkeyMessage(role, hint, "error");
    } else if (kind === "failed") {
      const error = "error" in outcome && typeof outcome.error === "string" && outcome.error !== "" ? outcome.error : CAPTURE_FAILED;
      this.showRoleHotkeyMessage(role, error, "error");
      this.cancelCaptureLater(role, CAPTURE_FAILURE_CANCEL_MS);
    } else {
      const captured = outcome as { hotkey?: unknown; needsConfirmation?: unknown };
      const hotkey = typeof captured.hotkey === "string" ? captured.hotkey : "";
      if (captured.needsConfirmation === true) await this.confirmModifierOnlyHotkey(role, hotkey);
      else await this.commitRoleHotkey(role, hotkey);
    }
  }

  /** set_hotkey; a saved hotkey also goes into the settings copy. */
  async setHotkey(role: HotkeyRole, accelerator: string): Promise<HotkeySetOutcome> {
    const outcome = await invoke("set_hotkey", { role, hotkey: accelerator });
    if (outcome?.outcome === "saved") {
      this.host.patchSavedConfig((config) => {
        config.user[ROLES[role].settingsKey] = accelerator;
      });
    }
    return outcome;
  }

  async commitRoleHotkey(role: HotkeyRole, accelerator: string): Promise<void> {
    const wasCapturing = this.capturing(role);
    let outcome: HotkeySetOutcome;
    try {
      outcome = await this.setHotkey(role, accelerator);
    } catch (err) {
      if (wasCapturing && !this.capturing(role)) return;
      this.showRoleHotkeyMessage(role, errorText(err) || CAPTURE_FAILED, "error");
      if (wasCapturing) this.cancelCaptureLater(role, CAPTURE_FAILURE_CANCEL_MS);
      return;
    }
    if (outcome?.outcome !== "saved") {
      this.showRoleHotkeyMessage(role, notSavedText(outcome ?? { outcome: "invalid", error: "" }), "error");
      if (wasCapturing) this.cancelCaptureLater(role, NOT_SAVED_CANCEL_MS);
      return;
    }
    this.finishCapture(role);
    await this.updateRoleDisplay(role, accelerator);
    this.showRoleHotkeyMessage(role, ROLES[role].savedText, "success");
  }

  async confirmModifierOnlyHotkey(role: HotkeyRole, accelerator: string): Promise<void> {
    this.finishCapture(role);
    await this.updateRoleDisplay(role, this.getConfiguredHotkeyForRole(role));
    const formatted = (await this.formatted(accelerator)) ?? accelerator;
    this.showRoleHotkeyMessage(role, `Only ${formatted} came through, so nothing was saved. Click the hotkey to try again.`, "info");
    this.renderHotkeySuggestions(role, accelerator, formatted);
  }

  // ----- Removing and resetting ---------------------------------------------

  async removeHotkey(role: HotkeyRole): Promise<void> {
    if (role === "recording") return;
    this.finishCapture(role);
    let error: string | null = null;
    try {
      const outcome = await this.setHotkey(role, "");
      if (outcome?.outcome !== "saved" && role !== "secondary") error = notSavedText(outcome);
    } catch (err) {
      if (role === "secondary") console.warn("Failed to remove second hotkey");
      else error = errorText(err) || "Unable to remove hotkey. Please try again.";
    }
    this.hideRoleHotkeyMessage(role);
    await this.updateRoleDisplay(role, this.getConfiguredHotkeyForRole(role));
    if (error) this.showRoleHotkeyMessage(role, error, "error");
  }

  async resetHotkeyToDefault(): Promise<void> {
    let outcome: HotkeySetOutcome;
    try {
      outcome = await invoke("reset_hotkey_to_default");
    } catch {
      this.showRoleHotkeyMessage("recording", "Failed to reset hotkey", "error");
      return;
    }
    if (outcome?.outcome !== "saved") {
      const error = outcome && "error" in outcome && outcome.error ? outcome.error : "Failed to reset hotkey";
      this.showRoleHotkeyMessage("recording", error, "error");
      return;
    }
    try {
      await this.host.readConfig();
    } catch {
      // The display shows what the settings copy holds.
    }
    await this.updateHotkeyDisplay(this.getConfiguredHotkeyForRole("recording"));
    this.showRoleHotkeyMessage("recording", "Hotkey reset to default", "success");
    console.info("Hotkey reset to default");
  }

  showHotkeyHoldHint(): void {
    this.showRoleHotkeyMessage("recording", HOLD_HINT, "info");
    this.host.hasShownHotkeyHoldHint = true;
    writeStorage(STORAGE_KEYS.shownHoldHotkeyHint, "1");
    if (this.hotkeyHoldHintTimeout !== null) clearTimeout(this.hotkeyHoldHintTimeout);
    this.hotkeyHoldHintTimeout = setTimeout(() => {
      this.hotkeyHoldHintTimeout = null;
      if (this.messageText("recording") === HOLD_HINT) this.hideRoleHotkeyMessage("recording");
    }, HOLD_HINT_MS);
  }

  // ----- Notices of the hotkey service ----------------------------------------

  async onHotkeyFallbackUsed(payload: unknown): Promise<void> {
    const p = (payload && typeof payload === "object" ? payload : {}) as Record<string, unknown>;
    const message = typeof p.message === "string" ? p.message : "";
    this.showRoleHotkeyMessage("recording", message, "error");
    this.host.showError(`Hotkey changed: ${message}`);
    if (typeof p.fallbackHotkey === "string" && p.fallbackHotkey !== "") {
      const fallback = p.fallbackHotkey;
      this.host.patchSavedConfig((config) => {
        config.user.hotkey = fallback;
      });
      await this.updateHotkeyDisplay(p.fallbackHotkey);
    }
  }

  onHotkeyRegistrationFailed(payload: unknown): void {
    const p = (payload && typeof payload === "object" ? payload : {}) as Record<string, unknown>;
    const message = typeof p.message === "string" ? p.message : "";
    this.showRoleHotkeyMessage("recording", message, "error");
    this.host.showError(`Hotkey error: ${message}`);
    setTimeout(() => {
      invoke("confirm_dialog", { message: `Would you like to reset the hotkey to the default (${RECORDING_FALLBACK_TEXT})?` }).then(
        (ok) => {
          if (ok === true) void this.resetHotkeyToDefault();
        },
        () => undefined,
      );
    }, REGISTRATION_PROMPT_MS);
  }

  onHotkeyUnavailable(message: unknown): void {
    this.host.hotkeyUnavailable = typeof message === "string" ? message : null;
    if (this.host.hotkeyUnavailable) this.showRoleHotkeyMessage("recording", this.host.hotkeyUnavailable, "error");
  }

  onHotkeyClash(payload: unknown): void {
    const before = this.host.hotkeyClash ? clashText(this.host.hotkeyClash, "settings") : null;
    const p = (payload && typeof payload === "object" ? payload : {}) as Record<string, unknown>;
    const clash = typeof p.clash === "string" && p.clash !== "" ? p.clash : null;
    this.host.hotkeyClash = clash
      ? { hotkey: typeof p.hotkey === "string" ? p.hotkey : "", clash, label: typeof p.label === "string" ? p.label : "" }
      : null;
    if (this.host.hotkeyClash) {
      this.showRoleHotkeyMessage("recording", clashText(this.host.hotkeyClash, "settings"), "error");
      this.showHotkeyClashNotice();
    } else if (before !== null && this.messageText("recording") === before) {
      this.hideRoleHotkeyMessage("recording");
    }
  }

  onCancelHotkeyAvailable(available: unknown): void {
    this.host.cancelHotkeyUnavailable = !available;
    void this.updateUnbindableHotkeyDisplay("cancel", this.getConfiguredHotkeyForRole("cancel"));
  }

  /** Each distinct clash is announced once, to a signed-in user past the first run. */
  showHotkeyClashNotice(): void {
    const clash = this.host.hotkeyClash;
    if (!clash || !this.host.isAuthenticated || this.host.firstRunActive) return;
    const key = `${clash.hotkey}|${clash.clash}`;
    if (readStorage(STORAGE_KEYS.shownHotkeyClash) === key) return;
    writeStorage(STORAGE_KEYS.shownHotkeyClash, key);
    this.host.showError(clashText(clash, "notice"));
  }
}
