// The settings controls of the main window: each control's save route,
// failure text and revert, and how the controls follow the stored settings.
import { invoke } from "../../bridge/bridge.ts";
import type { Microphone, UserConfig, WaveformGradient } from "../../bridge/commands.ts";
import { DEFAULT_GRADIENT, drawStillStrip, gradientPair, normalizeGradient, syntheticStripLevels, VoiceWave, wakeAllWaves } from "../../wave/wave.ts";
import type { MainPageController } from "../controller.ts";
import { closeModal, openModal } from "../dialogs.ts";
import { languageName } from "../language-names.ts";
import { DeclaredLanguagesPicker } from "./languages.ts";
import { SettingsRail } from "./search.ts";
import { byId, createDebouncer, wireDialogClose } from "../shared.ts";

export const PAUSE_SENSITIVITY_LABELS: Readonly<Record<number, string>> = {
  1: "Silence only",
  2: "Quiet room",
  3: "Normal room",
  4: "Busy room",
  5: "Noisy room",
};

export const SPELLING_VARIANTS: Readonly<Record<string, readonly [string, string][]>> = {
  en: [["en-US", "American"], ["en-GB", "British"], ["en-AU", "Australian"], ["en-CA", "Canadian"]],
  zh: [["zh-Hans", "Simplified"], ["zh-Hant-TW", "Traditional (Taiwan)"], ["zh-Hant-HK", "Traditional (Hong Kong)"]],
  yue: [["yue-Hans", "Simplified"], ["yue-Hant", "Traditional"]],
  pt: [["pt-BR", "Brazilian"], ["pt-PT", "European"]],
  de: [["de-CH", "Swiss"]],
  sr: [["sr-Cyrl", "Cyrillic"], ["sr-Latn", "Latin"]],
};

export const INSTRUCTION_STARTERS: readonly [string, string][] = [
  ["Concise style", "Always use a concise style"],
  ["Professional style", "Always use a professional style"],
  ["British spelling", "Use British spelling"],
  ["No em dashes", "Never use em dashes"],
  ["camelCase SQL", "Format SQL identifiers in camelCase"],
];

export const INSTRUCTIONS_LIMIT = 200;
const TEXT_SAVE_DELAY_MS = 1000;

const RECORDING_MODE_TEXTS = {
  toggle: {
    description: "Press this combination to start and stop recording",
    tipTitle: "Start and stop",
    tip: "Press your hotkey to begin, and press it again when finished.",
  },
  hold: {
    description: "Hold to record, release to stop. Double-press to lock recording on.",
    tipTitle: "Press and hold",
    tip: "Hold your hotkey while you speak and release when finished. Double-press it quickly to lock recording on, and double-press again to stop.",
  },
} as const;

/** A number or numeric text, rounded and kept within 1..5; anything else 3. */
export function normalizePauseSensitivity(value: unknown): number {
  const n = typeof value === "number" ? value : typeof value === "string" && value.trim() !== "" ? Number(value) : NaN;
  if (!Number.isFinite(n)) return 3;
  return Math.min(5, Math.max(1, Math.round(n)));
}

/** Sentences of the instructions: split at "." and white space, trimmed, empty ones dropped. */
export function instructionSentences(text: string): string[] {
  return text
    .split(/\.\s+/)
    .map((s) => s.trim().replace(/\.$/, "").trim())
    .filter((s) => s !== "");
}

export function hasInstructionPhrase(text: string, phrase: string): boolean {
  const p = phrase.toLowerCase();
  return instructionSentences(text).some((s) => s.toLowerCase() === p);
}

/** Removes every sentence equal to the phrase, or appends it when none was there. */
export function toggleInstructionPhrase(text: string, phrase: string): string {
  const sentences = instructionSentences(text);
  const p = phrase.toLowerCase();
  const kept = sentences.filter((s) => s.toLowerCase() !== p);
  const next = kept.length === sentences.length ? [...sentences, phrase] : kept;
  return next.length === 0 ? "" : `${next.join(". ")}.`;
}

/**
 * The whole realtime-transcription object for a save: the stored object with
 * its keys kept, the five known fields normalised, then the change. Empty
 * instructions leave their key out.
 */
export function buildRealtimeTranscription(stored: unknown, change: Record<string, unknown>): Record<string, unknown> {
  const base = stored && typeof stored === "object" && !Array.isArray(stored) ? (stored as Record<string, unknown>) : {};
  const out: Record<string, unknown> = {
    ...base,
    enabled: base.enabled !== false,
    autoFormatterEnabled: base.autoFormatterEnabled !== false,
    magicFormatterSilent: base.magicFormatterSilent === true,
    magicFormatterEngine: base.magicFormatterEngine === "classic" ? "classic" : "standard",
    magicFormatterCustomInstructions: base.magicFormatterCustomInstructions,
    ...change,
  };
  const instructions = typeof out.magicFormatterCustomInstructions === "string" ? out.magicFormatterCustomInstructions.trim() : "";
  if (instructions) out.magicFormatterCustomInstructions = instructions;
  else delete out.magicFormatterCustomInstructions;
  return out;
}

/** The gradient to send: never both colours off. */
export function gradientToSave(g: WaveformGradient): WaveformGradient {
  return { ...g, color1Enabled: g.color1Enabled || !g.color2Enabled };
}

/** The stored spelling object: language code to a text tag, other values dropped. */
export function storedSpelling(value: unknown): Record<string, string> {
  if (!value || typeof value !== "object" || Array.isArray(value)) return {};
  return Object.fromEntries(Object.entries(value).filter(([, v]) => typeof v === "string")) as Record<string, string>;
}

/** Whether two microphone lists show the same devices (order aside). */
export function sameMicrophones(a: readonly Microphone[], b: readonly Microphone[]): boolean {
  if (a.length !== b.length) return false;
  const keys = (l: readonly Microphone[]) => l.map((m) => `${m.deviceId}::${m.label}`).sort().join("\n");
  return keys(a) === keys(b);
}

function checkbox(id: string): HTMLInputElement | null {
  return byId<HTMLInputElement>(id);
}

function radios(name: string): HTMLInputElement[] {
  return Array.from(document.querySelectorAll<HTMLInputElement>(`input[type="radio"][name="${name}"]`));
}

function checkRadio(name: string, value: string): void {
  for (const r of radios(name)) r.checked = r.value === value;
}

function checkedRadio(name: string): string | null {
  return radios(name).find((r) => r.checked)?.value ?? null;
}

export class SettingsScreens {
  readonly languages: DeclaredLanguagesPicker;
  readonly rail = new SettingsRail();
  private realtimeChain: Promise<unknown> = Promise.resolve();
  private readonly nameDebouncer = createDebouncer(TEXT_SAVE_DELAY_MS);
  private readonly instructionsDebouncer = createDebouncer(TEXT_SAVE_DELAY_MS);
  private spellingBuilt = false;
  private previewWave: VoiceWave | null = null;

  constructor(private readonly ctl: MainPageController) {
    this.languages = new DeclaredLanguagesPicker(ctl);
  }

  private get user(): UserConfig {
    return this.ctl.config?.user ?? {};
  }

  // ----- Wiring -----------------------------------------------------------

  wire(): void {
    this.rail.wire();
    this.languages.wire();
    for (const r of radios("recording-mode")) r.addEventListener("change", () => void this.saveRecordingModeConfig(r.value === "toggle"));
    for (const r of radios("appearance-mode")) r.addEventListener("change", () => void this.saveAppearanceConfig(r.value));
    for (const r of radios("magic-formatter-engine")) r.addEventListener("change", () => void this.saveMagicFormatterEngineConfig(r.value));
    const onToggle = (id: string, save: (on: boolean) => Promise<void>) =>
      checkbox(id)?.addEventListener("change", () => void save(checkbox(id)!.checked));
    onToggle("muteSystemAudioToggle", (on) => this.saveMuteSystemAudioConfig(on));
    onToggle("launchAtStartupToggle", (on) => this.saveLaunchAtStartupConfig(on));
    onToggle("automaticUpdatesToggle", (on) => this.saveAutomaticUpdatesConfig(on));
    onToggle("betaReleaseToggle", (on) => this.saveReleaseChannelConfig(on));
    onToggle("magicFormatterSilentToggle", (on) => this.saveMagicFormatterSilentConfig(on));
    onToggle("magicFormatterToggle", (on) => this.saveMagicFormatterConfig(on));
    onToggle("aiCommandModesToggle", (on) => this.saveAiCommandModesConfig(on));
    onToggle("correctionLearningToggle", (on) => this.saveCorrectionLearningConfig(on));
    onToggle("waveformColor1Toggle", () => this.saveWaveformGradientConfig());
    onToggle("waveformColor2Toggle", () => this.saveWaveformGradientConfig());
    for (const n of [1, 2]) {
      const input = byId<HTMLInputElement>(`waveformColor${n}Input`);
      byId(`waveformColor${n}Chip`)?.addEventListener("click", () => {
        if (!byId(`waveformColor${n}Chip`)!.classList.contains("is-disabled")) input?.click();
      });
      input?.addEventListener("change", () => void this.saveWaveformGradientConfig());
    }
    const pause = byId<HTMLInputElement>("pauseSensitivityInput");
    pause?.addEventListener("input", () => this.renderPauseSensitivity(Number(pause.value)));
    pause?.addEventListener("change", () => void this.savePauseSensitivityConfig(Number(pause.value)));

    const name = byId<HTMLInputElement>("userName");
    name?.addEventListener("input", () => this.nameDebouncer.schedule(() => void this.saveUserNameConfig(name.value)));
    const instructions = byId<HTMLTextAreaElement>("customInstructionsInput");
    instructions?.addEventListener("input", () => {
      this.renderInstructions();
      this.scheduleInstructionsSave();
    });
    instructions?.addEventListener("focus", () => byId("customInstructionsRow")?.classList.add("is-focused"));
    instructions?.addEventListener("blur", () => byId("customInstructionsRow")?.classList.remove("is-focused"));
    this.buildInstructionStarters();

    this.wireMicrophoneMenu();
    byId("activityLatestToggle")?.addEventListener("click", () => void this.toggleActivityTranscriptHidden());

    byId("accountPaneSignOut")?.addEventListener("click", () => void this.ctl.signOut());
    byId("deleteAccountButton")?.addEventListener("click", () => openModal(byId("deleteAccountModal")));
    wireDialogClose(byId("deleteAccountModal"), () => closeModal(byId("deleteAccountModal")), [
      byId("deleteAccountClose"),
      byId("cancelDeleteAccountButton"),
    ]);
    byId("confirmDeleteAccountButton")?.addEventListener("click", () => void this.confirmDeleteAccount());

    const preview = byId("waveformPreview");
    const canvas = preview?.querySelector<HTMLCanvasElement>("canvas");
    if (canvas) {
      this.previewWave = new VoiceWave(canvas, { signal: "synthetic", volume: 0.8 });
      this.previewWave.setMode("still");
      byId("waveformColorsRow")?.addEventListener("pointerenter", () => this.previewWave?.setMode("listening"));
      byId("waveformColorsRow")?.addEventListener("pointerleave", () => this.previewWave?.setMode("still"));
    }
    for (const card of Array.from(document.querySelectorAll<HTMLElement>(".mode-card"))) {
      new ResizeObserver(() => this.drawModeCards()).observe(card);
    }
    matchMedia("(prefers-color-scheme: dark)").addEventListener("change", () => this.drawModeCards());
  }

  // ----- Saves ------------------------------------------------------------

  /** A direct update_config without reading the settings again. */
  private async updateDirect(changes: UserConfig): Promise<boolean> {
    try {
      return Boolean(await invoke("update_config", { partial: { user: changes } }));
    } catch {
      return false;
    }
  }

  private async saveU(changes: UserConfig, failure: string, after: "ui" | "none" = "ui"): Promise<boolean> {
    const ok = await this.ctl.saveUserSettings(changes);
    if (!ok) {
      this.ctl.showError(failure);
      await this.ctl.updateUIFromConfig();
      return false;
    }
    if (after === "ui") await this.ctl.updateUIFromConfig();
    return true;
  }

  saveRecordingModeConfig(toggle: boolean): Promise<void> {
    return this.saveU({ toggleRecordingHotkey: toggle }, "Failed to update recording mode").then(() => undefined);
  }

  async saveMicrophoneConfig(deviceId: string): Promise<void> {
    if (await this.ctl.saveUserSettings({ inputDevice: deviceId })) {
      this.ctl.selectedMicrophone = deviceId;
    } else {
      this.ctl.showError("Failed to save microphone setting");
    }
    this.updateMicrophoneSelect();
  }

  async saveMuteSystemAudioConfig(on: boolean): Promise<void> {
    if (!(await this.ctl.saveUserSettings({ muteSystemAudioDuringRecording: on }))) {
      this.ctl.showError("Failed to save audio muting setting");
      this.applyToggles();
    }
  }

  async saveAppearanceConfig(appearance: string): Promise<void> {
    let ok = false;
    try {
      ok = (await invoke("set_appearance", { appearance })) === true;
    } catch {
      ok = false;
    }
    if (ok) {
      this.ctl.patchSavedConfig((config) => {
        config.user.appearance = appearance;
      });
    }
    if (!ok) this.ctl.showError("Failed to update appearance setting");
    this.applyToggles();
  }

  async saveLaunchAtStartupConfig(enabled: boolean): Promise<void> {
    try {
      if ((await invoke("set_launch_at_startup", { enabled })) === true) {
        this.ctl.patchSavedConfig((config) => {
          config.user.launchAtStartup = enabled;
        });
      } else {
        this.ctl.showError("Failed to update launch at startup setting");
      }
    } catch {
      this.ctl.showError("Error saving launch at startup setting");
    }
    this.applyToggles();
  }

  async saveAutomaticUpdatesConfig(on: boolean): Promise<void> {
    if (await this.updateDirect({ automaticUpdatesEnabled: on })) {
      this.ctl.patchSavedConfig((config) => {
        config.user.automaticUpdatesEnabled = on;
      });
    } else {
      this.ctl.showError("Failed to update automatic updates setting");
    }
    this.applyToggles();
  }

  saveReleaseChannelConfig(beta: boolean): Promise<void> {
    return this.saveU({ releaseChannel: beta ? "beta" : "stable" }, "Failed to update beta releases setting").then(() => undefined);
  }

  async savePauseSensitivityConfig(value: number): Promise<void> {
    if (!(await this.ctl.saveUserSettings({ pauseSensitivity: normalizePauseSensitivity(value) }))) {
      this.ctl.showError("Failed to save pause sensitivity");
    }
    this.applyPauseSensitivity();
  }

  private readGradient(): WaveformGradient {
    const colour = (n: number, fallback: string) => byId<HTMLInputElement>(`waveformColor${n}Input`)?.value || fallback;
    return normalizeGradient({
      color1Enabled: checkbox("waveformColor1Toggle")?.checked ?? true,
      color1: colour(1, DEFAULT_GRADIENT.color1),
      color2Enabled: checkbox("waveformColor2Toggle")?.checked ?? true,
      color2: colour(2, DEFAULT_GRADIENT.color2),
    });
  }

  async saveWaveformGradientConfig(): Promise<void> {
    const gradient = gradientToSave(this.readGradient());
    let saved = false;
    try {
      saved = Boolean(await invoke("update_config", { partial: { user: { indicator: { waveformGradient: gradient } } } }));
    } catch {
      saved = false;
    }
    if (!saved) this.ctl.showError("Failed to save waveform colors");
    try {
      await this.ctl.readConfig();
    } catch {
      // The controls go back to the colours last read.
    }
    await this.ctl.updateUIFromConfig();
    this.applyWaveformColors();
  }

  /** Realtime-transcription saves run one after the other, each built from the settings as they are then. */
  private saveRealtimeTranscription(change: Record<string, unknown>, failure: string, revert?: () => void): Promise<void> {
    const run = async () => {
      const object = buildRealtimeTranscription(this.user.realtimeTranscription, change);
      if (!(await this.saveU({ realtimeTranscription: object }, failure))) revert?.();
    };
    const next = this.realtimeChain.then(run, run);
    this.realtimeChain = next;
    return next;
  }

  saveMagicFormatterSilentConfig(on: boolean): Promise<void> {
    return this.saveRealtimeTranscription({ magicFormatterSilent: on }, "Failed to save Silent mode setting");
  }

  saveMagicFormatterConfig(on: boolean): Promise<void> {
    return this.saveRealtimeTranscription({ autoFormatterEnabled: on }, "Failed to save Raziv Ozazizadu setting");
  }

  saveMagicFormatterEngineConfig(engine: string): Promise<void> {
    return this.saveRealtimeTranscription(
      { magicFormatterEngine: engine === "classic" ? "classic" : "standard" },
      "Failed to save Raziv Ozazizadu version",
    );
  }

  private scheduleInstructionsSave(): void {
    this.instructionsDebouncer.schedule(() => {
      const text = byId<HTMLTextAreaElement>("customInstructionsInput")?.value ?? "";
      void this.saveMagicFormatterInstructionsConfig(text);
    });
  }

  saveMagicFormatterInstructionsConfig(text: string): Promise<void> {
    return this.saveRealtimeTranscription({ magicFormatterCustomInstructions: text }, "Failed to save custom instructions", () => {
      const area = byId<HTMLTextAreaElement>("customInstructionsInput");
      const stored = this.realtime.magicFormatterCustomInstructions;
      if (area) area.value = typeof stored === "string" ? stored : "";
      this.renderInstructions();
    });
  }

  async saveSpellingConfig(language: string, tag: string): Promise<void> {
    const spelling = storedSpelling(this.user.spelling);
    if (tag) spelling[language] = tag;
    else delete spelling[language];
    if (!(await this.ctl.saveUserSettings({ spelling }))) this.ctl.showError("Failed to save spelling setting");
    this.applySpelling();
  }

  async saveUserNameConfig(name: string): Promise<void> {
    if (!(await this.ctl.saveUserSettings({ userName: name.trim() }))) this.ctl.showError("Failed to save name");
  }

  saveAiCommandModesConfig(on: boolean): Promise<void> {
    return this.saveU({ aiCommandModesEnabled: on }, "Failed to update AI command modes").then(() => undefined);
  }

  saveCorrectionLearningConfig(on: boolean): Promise<void> {
    return this.saveU({ correctionLearningEnabled: on }, "Failed to update correction learning").then(() => undefined);
  }

  async toggleActivityTranscriptHidden(): Promise<void> {
    const hidden = !this.ctl.latestTile.hidden;
    this.ctl.latestTile.applyHidden(hidden);
    const saved = await this.updateDirect({ hideLastTranscription: hidden });
    try {
      await this.ctl.readConfig();
    } catch {
      // The stored state is read again on the next change.
    }
    if (!saved) {
      this.ctl.latestTile.applyHidden(!hidden);
      this.ctl.showError("Failed to update transcript visibility");
    }
  }

  // ----- Following the stored settings ------------------------------------

  /** Every control of this screen from `config` (the caller has checked it exists). */
  async apply(): Promise<void> {
    await this.languages.migrateForcedLanguage();
    this.languages.render();
    this.languages.applySwitch();
    await this.languages.syncKeyboardLanguageMode();
    const device = this.user.inputDevice;
    this.ctl.selectedMicrophone = typeof device === "string" ? device : "";
    this.updateMicrophoneSelect();
    this.applyPauseSensitivity();
    this.applyFormatting();
    this.applySpelling();
    this.applyWaveformColors();
    this.applyToggles();
    this.applyRecordingMode();
    this.ctl.latestTile.applyHidden(this.user.hideLastTranscription === true);
  }

  private applyToggles(): void {
    const u = this.user;
    const set = (id: string, on: boolean) => {
      const box = checkbox(id);
      if (box) box.checked = on;
    };
    set("muteSystemAudioToggle", u.muteSystemAudioDuringRecording === true);
    set("launchAtStartupToggle", u.launchAtStartup !== false);
    set("betaReleaseToggle", u.releaseChannel === "beta");
    set("automaticUpdatesToggle", u.automaticUpdatesEnabled !== false);
    set("aiCommandModesToggle", u.aiCommandModesEnabled !== false);
    set("correctionLearningToggle", u.correctionLearningEnabled !== false);
    checkRadio("appearance-mode", u.appearance === "light" || u.appearance === "dark" ? u.appearance : "system");
    const name = byId<HTMLInputElement>("userName");
    if (name && document.activeElement !== name && !this.nameDebouncer.pending) {
      name.value = typeof u.userName === "string" ? u.userName : "";
    }
  }

  private applyPauseSensitivity(): void {
    const value = normalizePauseSensitivity(this.user.pauseSensitivity);
    const input = byId<HTMLInputElement>("pauseSensitivityInput");
    if (input) input.value = String(value);
    this.renderPauseSensitivity(value);
  }

  renderPauseSensitivity(value: number): void {
    const label = byId("pauseSensitivityLabel");
    if (label) label.textContent = PAUSE_SENSITIVITY_LABELS[normalizePauseSensitivity(value)] ?? "";
  }

  private get realtime(): Record<string, unknown> {
    return buildRealtimeTranscription(this.user.realtimeTranscription, {});
  }

  private applyFormatting(): void {
    const rt = this.realtime;
    const formatterOn = rt.autoFormatterEnabled === true;
    const classic = rt.magicFormatterEngine === "classic";
    const set = (id: string, on: boolean) => {
      const box = checkbox(id);
      if (box) box.checked = on;
    };
    set("magicFormatterToggle", formatterOn);
    set("magicFormatterSilentToggle", rt.magicFormatterSilent === true);
    byId("magicFormatterEngineRow")?.classList.toggle("hidden", !formatterOn);
    checkRadio("magic-formatter-engine", classic ? "classic" : "standard");
    const row = byId("customInstructionsRow");
    row?.classList.toggle("hidden", !(formatterOn && classic));
    const area = byId<HTMLTextAreaElement>("customInstructionsInput");
    if (area) {
      area.disabled = !(formatterOn && classic);
      if (document.activeElement !== area && !this.instructionsDebouncer.pending) {
        area.value = typeof rt.magicFormatterCustomInstructions === "string" ? rt.magicFormatterCustomInstructions : "";
      }
    }
    this.renderInstructions();
  }

  private buildInstructionStarters(): void {
    const holder = byId("instructionStarters");
    if (!holder) return;
    holder.replaceChildren(
      ...INSTRUCTION_STARTERS.map(([label, phrase]) => {
        const b = document.createElement("button");
        b.type = "button";
        b.className = "instruction-starter";
        b.dataset.phrase = phrase;
        b.textContent = label;
        b.setAttribute("aria-pressed", "false");
        b.addEventListener("click", () => {
          const area = byId<HTMLTextAreaElement>("customInstructionsInput");
          if (!area) return;
          const next = toggleInstructionPhrase(area.value, phrase);
          if (next.length > INSTRUCTIONS_LIMIT) return;
          area.value = next;
          area.focus();
          this.renderInstructions();
          this.scheduleInstructionsSave();
        });
        return b;
      }),
    );
  }

  renderInstructions(): void {
    const area = byId<HTMLTextAreaElement>("customInstructionsInput");
    const text = area?.value ?? "";
    const n = text.length;
    const count = byId("customInstructionsCount");
    if (count) {
      count.textContent = `${n} / ${INSTRUCTIONS_LIMIT}`;
      count.classList.toggle("instructions-count--near", n > 150 && n < INSTRUCTIONS_LIMIT);
      count.classList.toggle("instructions-count--full", n >= INSTRUCTIONS_LIMIT);
    }
    byId("customInstructionsRow")?.classList.toggle("has-text", text !== "");
    for (const b of Array.from(document.querySelectorAll<HTMLElement>(".instruction-starter"))) {
      b.setAttribute("aria-pressed", String(hasInstructionPhrase(text, b.dataset.phrase ?? "")));
    }
  }

  private applySpelling(): void {
    const holder = byId("spellingSelects");
    if (!holder) return;
    if (!this.spellingBuilt) {
      this.spellingBuilt = true;
      holder.replaceChildren(
        ...Object.entries(SPELLING_VARIANTS).map(([code, variants]) => {
          const label = document.createElement("label");
          label.className = "spelling-select";
          const name = document.createElement("span");
          name.textContent = languageName(code);
          const select = document.createElement("select");
          select.dataset.language = code;
          select.setAttribute("aria-label", languageName(code));
          select.append(new Option("No preference", ""), ...variants.map(([tag, text]) => new Option(text, tag)));
          select.addEventListener("change", () => void this.saveSpellingConfig(code, select.value));
          label.append(name, select);
          return label;
        }),
      );
    }
    const stored = storedSpelling(this.user.spelling);
    for (const select of Array.from(holder.querySelectorAll<HTMLSelectElement>("select"))) {
      const code = select.dataset.language ?? "";
      const tag = stored[code];
      select.value = tag && SPELLING_VARIANTS[code]?.some(([t]) => t === tag) ? tag : "";
    }
  }

  private storedGradient(): WaveformGradient {
    const indicator = this.user.indicator as { waveformGradient?: unknown } | undefined;
    return normalizeGradient(indicator?.waveformGradient);
  }

  applyWaveformColors(): void {
    const g = this.storedGradient();
    for (const n of [1, 2] as const) {
      const colour = n === 1 ? g.color1 : g.color2;
      const enabled = n === 1 ? g.color1Enabled : g.color2Enabled;
      const chip = byId(`waveformColor${n}Chip`);
      chip?.classList.toggle("is-disabled", !enabled);
      (chip?.querySelector(".color-swatch") as HTMLElement | null)?.style.setProperty("background", colour);
      const value = chip?.querySelector(".color-value");
      if (value) value.textContent = colour.toUpperCase();
      const box = checkbox(`waveformColor${n}Toggle`);
      if (box) box.checked = enabled;
      const input = byId<HTMLInputElement>(`waveformColor${n}Input`);
      if (input) input.value = colour;
    }
    const [c1, c2] = g.color1Enabled || g.color2Enabled ? gradientPair(g) : [DEFAULT_GRADIENT.color1, DEFAULT_GRADIENT.color1];
    const preview = byId("waveformPreview");
    preview?.style.setProperty("--wave-1", c1);
    preview?.style.setProperty("--wave-2", c2);
    wakeAllWaves();
    this.drawModeCards();
  }

  private applyRecordingMode(): void {
    const toggle = this.user.toggleRecordingHotkey !== false;
    checkRadio("recording-mode", toggle ? "toggle" : "hold");
    const texts = RECORDING_MODE_TEXTS[toggle ? "toggle" : "hold"];
    const description = byId("recordingModeDescription");
    if (description) description.textContent = texts.description;
    const title = byId("helpRecordingTipTitle");
    if (title) title.textContent = texts.tipTitle;
    const tip = byId("helpRecordingTipText");
    if (tip) tip.textContent = texts.tip;
    this.drawModeCards();
  }

  /** Small still bar strips on the two recording-mode cards. */
  drawModeCards(): void {
    const preview = byId("waveformPreview");
    const styles = preview ? getComputedStyle(preview) : null;
    const root = getComputedStyle(document.documentElement);
    const c1 = styles?.getPropertyValue("--wave-1").trim() || root.getPropertyValue("--waveform-violet").trim();
    const c2 = styles?.getPropertyValue("--wave-2").trim() || root.getPropertyValue("--waveform-lilac").trim();
    for (const card of Array.from(document.querySelectorAll<HTMLElement>(".mode-card"))) {
      const canvas = card.querySelector<HTMLCanvasElement>("canvas");
      const checked = card.querySelector<HTMLInputElement>("input")?.checked === true;
      if (!canvas) continue;
      const text = getComputedStyle(card).color;
      drawStillStrip(canvas, syntheticStripLevels, checked ? [c1, c2] : [text, text]);
    }
  }

  // ----- Microphones ------------------------------------------------------

  private wireMicrophoneMenu(): void {
    const chip = byId("microphoneChip");
    const menu = byId("microphoneMenu");
    const toggle = () => this.setMicrophoneMenuOpen(menu?.classList.contains("hidden") ?? false);
    chip?.addEventListener("click", (e) => {
      e.stopPropagation();
      toggle();
    });
    chip?.addEventListener("keydown", (e) => {
      if (e.key === "Enter" || e.key === " ") {
        e.preventDefault();
        toggle();
      }
    });
    menu?.addEventListener(
      "wheel",
      (e) => {
        if (menu.scrollHeight > menu.clientHeight) {
          e.preventDefault();
          menu.scrollTop += e.deltaY;
        }
      },
      { passive: false },
    );
    document.addEventListener("click", (e) => {
      if (e.target instanceof Node && !menu?.contains(e.target)) this.setMicrophoneMenuOpen(false);
    });
  }

  private setMicrophoneMenuOpen(open: boolean): void {
    byId("microphoneMenu")?.classList.toggle("hidden", !open);
    byId("microphoneChip")?.setAttribute("aria-expanded", String(open));
  }

  /** Replaces the held list (and the menu) only when the devices changed. */
  setMicrophones(list: readonly Microphone[]): void {
    if (sameMicrophones(list, this.ctl.availableMicrophones)) return;
    this.ctl.availableMicrophones = [...list];
    this.updateMicrophoneSelect();
  }

  updateMicrophoneSelect(): void {
    const mics = this.ctl.availableMicrophones;
    const value = mics.some((m) => m.deviceId === this.ctl.selectedMicrophone) ? this.ctl.selectedMicrophone : "";
    const entries: [string, string][] = [["", "Default System Microphone"], ...mics.map((m): [string, string] => [m.deviceId, m.label])];
    const select = byId<HTMLSelectElement>("microphoneSelect");
    if (select) {
      select.replaceChildren(...entries.map(([id, label]) => new Option(label, id)));
      select.value = value;
    }
    const menu = byId("microphoneMenu");
    menu?.replaceChildren(
      ...entries.map(([id, label]) => {
        const option = document.createElement("button");
        option.type = "button";
        option.className = "mic-option";
        option.setAttribute("role", "option");
        option.setAttribute("aria-selected", String(id === value));
        option.dataset.deviceId = id;
        option.textContent = label;
        option.addEventListener("click", (e) => {
          e.stopPropagation();
          this.setMicrophoneMenuOpen(false);
          if (select) select.value = id;
          void this.saveMicrophoneConfig(id);
        });
        return option;
      }),
    );
    const shown = entries.find(([id]) => id === value)?.[1] ?? "Default System Microphone";
    const label = byId("microphoneChipLabel");
    if (label) label.textContent = shown;
    const strip = byId("stripMicrophone");
    if (strip) strip.textContent = shown;
  }

  // ----- Platform rows, update progress, account --------------------------

  showPlatformSettings(): void {
    const store = this.ctl.platformInfo?.store === true;
    byId("automaticUpdatesRow")?.classList.toggle("hidden", store);
    byId("betaReleaseRow")?.classList.toggle("hidden", store);
    byId("waylandSettingsBlock")?.classList.toggle("hidden", !(this.ctl.isWayland && !store));
  }

  applyBetaDownloadStatus(status: unknown): void {
    const sw = byId("betaReleaseToggle")?.closest<HTMLElement>(".toggle-switch");
    if (!sw || !status || typeof status !== "object") return;
    const { status: kind, percent } = status as { status?: unknown; percent?: unknown };
    const show = (p: number) => {
      sw.classList.add("toggle-switch--downloading");
      sw.style.setProperty("--dl-progress", String(p / 100));
      sw.dataset.dlPercent = `${p}%`;
    };
    if (kind === "checking") show(0);
    else if (kind === "downloading") {
      const n = typeof percent === "number" && Number.isFinite(percent) ? percent : 0;
      show(Math.min(100, Math.max(0, Math.round(n))));
    } else if (kind === "done" || kind === "idle" || kind === "error") {
      sw.classList.remove("toggle-switch--downloading");
      sw.style.removeProperty("--dl-progress");
      delete sw.dataset.dlPercent;
    }
  }

  syncCompanionAccountPane(): void {
    const user = this.ctl.isAuthenticated ? this.ctl.currentUser : null;
    const email = user?.email ?? "";
    byId("accountPaneAvatar")!.textContent = user ? (email ? email[0]!.toUpperCase() : "?") : "·";
    byId("accountPaneEmail")!.textContent = user ? email : "Not signed in";
    byId("accountPaneNote")!.textContent = user ? "Your words and dictionary sync to this account" : "Sign in to sync your words and dictionary";
    byId("accountPaneSignOut")?.classList.toggle("hidden", !user);
    byId("deleteAccountRow")?.classList.toggle("hidden", !user);
  }

  async confirmDeleteAccount(): Promise<void> {
    const button = byId<HTMLButtonElement>("confirmDeleteAccountButton");
    if (!button || button.disabled) return;
    const before = button.textContent;
    button.disabled = true;
    button.textContent = "Deleting…";
    let result: { success: boolean; error?: string };
    try {
      result = (await invoke("auth_delete_account")) ?? { success: false };
    } catch (e) {
      result = { success: false, error: typeof e === "string" ? e : e instanceof Error ? e.message : "" };
    }
    button.disabled = false;
    button.textContent = before;
    closeModal(byId("deleteAccountModal"));
    if (result.success !== true) {
      this.ctl.showError(result.error || "Failed to delete account. Please try again.");
      return;
    }
    this.ctl.transcriptionHistory = [];
    await this.ctl.onConfigSynced(null);
  }
}
