// The tone presets of the Formatting section: radio-like buttons with a sample
// sentence each, saved through the settings. A choice while a save runs is
// ignored, and choosing the saved preset sends nothing.
import { invoke } from "../../bridge/bridge.ts";
import type { MainPageController } from "../controller.ts";
import { setTextInsertionMember } from "../shared.ts";

export const TONE_PRESETS = ["formal", "casual", "veryCasual"] as const;
export type TonePreset = (typeof TONE_PRESETS)[number];

export const TONE_TITLES: Readonly<Record<TonePreset, string>> = {
  formal: "Normal",
  casual: "Casual",
  veryCasual: "Very Casual",
};

/** Any value that is not a preset counts as "formal". */
export function normalizeTonePreset(value: unknown): TonePreset {
  return typeof value === "string" && (TONE_PRESETS as readonly string[]).includes(value) ? (value as TonePreset) : "formal";
}

export class ToneSettings {
  pendingTonePreset: TonePreset | null = null;
  toneSaving = false;
  private toneOptionGroups = new Map<string, HTMLElement[]>();

  constructor(private readonly host: MainPageController) {}

  initializeToneControls(): void {
    this.toneOptionGroups = new Map();
    for (const group of Array.from(document.querySelectorAll<HTMLElement>("[data-tone-scope]"))) {
      const buttons = Array.from(group.querySelectorAll<HTMLElement>("[data-tone-preset]"));
      this.toneOptionGroups.set(group.dataset.toneScope ?? "settings", buttons);
      buttons.forEach((button, i) => {
        const choose = () => this.handleToneOptionClick(normalizeTonePreset(button.dataset.tonePreset));
        button.addEventListener("click", choose);
        button.addEventListener("keydown", (e) => {
          const step = e.key === "ArrowRight" || e.key === "ArrowDown" ? 1 : e.key === "ArrowLeft" || e.key === "ArrowUp" ? -1 : 0;
          if (step !== 0) {
            e.preventDefault();
            buttons[(i + step + buttons.length) % buttons.length]?.focus();
          } else if (e.key === " " || e.key === "Enter") {
            e.preventDefault();
            choose();
          }
        });
      });
    }
    void this.refreshTonePreviews();
    this.applyToneSelectionToGroups(this.host.displayedToneSelection);
  }

  applyToneSelectionToGroups(preset: string): void {
    const shown = normalizeTonePreset(preset);
    this.host.displayedToneSelection = shown;
    for (const buttons of this.toneOptionGroups.values()) {
      for (const button of buttons) {
        const on = normalizeTonePreset(button.dataset.tonePreset) === shown;
        button.setAttribute("aria-pressed", String(on));
        button.setAttribute("aria-checked", String(on));
        button.classList.toggle("selected", on);
        button.tabIndex = on ? 0 : -1;
      }
    }
  }

  async refreshTonePreviews(): Promise<void> {
    let previews: Record<string, unknown>;
    try {
      previews = ((await invoke("tone_previews")) ?? {}) as unknown as Record<string, unknown>;
    } catch {
      return;
    }
    for (const el of Array.from(document.querySelectorAll<HTMLElement>("[data-tone-preview]"))) {
      const sample = previews[el.dataset.tonePreview ?? ""];
      el.textContent = typeof sample === "string" ? sample : "";
    }
  }

  handleToneOptionClick(preset: TonePreset): void {
    if (this.toneSaving || preset === this.host.tonePreset) return;
    this.pendingTonePreset = preset;
    this.applyToneSelectionToGroups(preset);
    void this.saveTonePreset();
  }

  setToneSavingState(saving: boolean): void {
    this.toneSaving = saving;
    for (const buttons of this.toneOptionGroups.values()) {
      for (const button of buttons) (button as HTMLButtonElement).disabled = saving;
    }
  }

  revertToneSelection(): void {
    this.pendingTonePreset = null;
    this.applyToneSelectionToGroups(this.host.tonePreset);
  }

  async saveTonePreset(forced?: TonePreset): Promise<void> {
    if (this.toneSaving) return;
    const preset = forced ?? this.pendingTonePreset ?? normalizeTonePreset(this.host.tonePreset);
    if (preset === this.host.tonePreset) {
      this.pendingTonePreset = null;
      return;
    }
    this.setToneSavingState(true);
    try {
      const saved = await invoke("update_config", { partial: { user: { textInsertion: { tonePreset: preset } } } });
      if (saved === true) {
        this.host.patchSavedConfig((config) => setTextInsertionMember(config.user, "tonePreset", preset));
        this.showTonePreset(preset);
        console.info(`Tone set to ${TONE_TITLES[preset]}`);
      } else {
        this.failSave();
      }
    } catch {
      this.failSave();
    } finally {
      this.setToneSavingState(false);
    }
  }

  private failSave(): void {
    this.host.showError("Failed to save tone preset");
    this.revertToneSelection();
  }

  setTonePresetFromConfig(value: unknown): void {
    const preset = normalizeTonePreset(value);
    const user = this.host.config?.user;
    if (user) setTextInsertionMember(user, "tonePreset", preset);
    this.showTonePreset(preset);
  }

  private showTonePreset(preset: TonePreset): void {
    this.host.tonePreset = preset;
    this.pendingTonePreset = null;
    this.applyToneSelectionToGroups(preset);
    void this.refreshTonePreviews();
  }
}
