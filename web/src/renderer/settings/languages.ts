// "Languages you speak", the keyboard-language switch and the status line
// that explains which language a dictation will use.
import { invoke } from "../../bridge/bridge.ts";
import type { MainPageController } from "../controller.ts";
import { MAX_DECLARED_LANGUAGES, SUGGESTED_LANGUAGES, languageName, languageNames } from "../language-names.ts";
import { byId } from "../shared.ts";

/** Declared languages: distinct non-empty codes without "auto", in stored order. */
export function declaredLanguages(user: Record<string, unknown> | undefined): string[] {
  const list = user?.favoriteLanguages;
  if (!Array.isArray(list)) return [];
  const out: string[] = [];
  for (const code of list) {
    if (typeof code === "string" && code !== "" && code !== "auto" && !out.includes(code)) out.push(code);
  }
  return out;
}

/** "A", "A & B", "A, B & C". */
export function joinNames(names: readonly string[]): string {
  if (names.length <= 1) return names[0] ?? "";
  return `${names.slice(0, -1).join(", ")} & ${names[names.length - 1]}`;
}

export interface LanguageStatus {
  lead: string;
  rest: string;
  empty: boolean;
}

/** The status line under the declared languages. */
export function describeLanguageStatus(
  declared: readonly string[],
  setting: string,
  keyboardLanguage: string | null,
): LanguageStatus {
  if (setting === "keyboard") {
    return keyboardLanguage
      ? {
          lead: `Following your keyboard, currently ${languageName(keyboardLanguage)}.`,
          rest: " Switches automatically as you change layouts.",
          empty: false,
        }
      : {
          lead: "Following your keyboard layout.",
          rest: " No supported layout language detected right now. The languages above are used until you switch.",
          empty: false,
        };
  }
  if (declared.length === 0) {
    return {
      lead: "Detecting every language automatically.",
      rest: " Add the languages you speak to sharpen accuracy and avoid wrong-language transcripts.",
      empty: true,
    };
  }
  const full = declared.length >= MAX_DECLARED_LANGUAGES ? " Remove one to add another." : "";
  if (declared.length === 1) {
    return {
      lead: `Locked to ${languageName(declared[0]!)} for the most accurate transcripts.`,
      rest: " Add another and Orvane switches between them automatically." + full,
      empty: false,
    };
  }
  const list = joinNames(declared.map(languageName));
  if (declared.includes(setting)) {
    return {
      lead: `Locked to ${languageName(setting)} from the menu bar.`,
      rest: ` Pick Automatic there to auto-detect between ${list} again.` + full,
      empty: false,
    };
  }
  return { lead: `Auto-detecting between ${list}.`, rest: " Anything else is double-checked before it's typed." + full, empty: false };
}

/** Codes the picker offers for a query. */
export function pickerChoices(query: string, declared: readonly string[]): string[] {
  const q = query.trim().toLowerCase();
  if (q === "") return SUGGESTED_LANGUAGES.filter((c) => !declared.includes(c)).slice(0, 12);
  return Object.keys(languageNames)
    .filter((c) => c !== "auto" && !declared.includes(c))
    .filter((c) => languageNames[c]!.toLowerCase().includes(q) || c.includes(q))
    .slice(0, 60);
}

export class DeclaredLanguagesPicker {
  private readonly chips = byId("declaredLanguageChips");
  private readonly picker = byId("languagePicker");
  private readonly search = byId<HTMLInputElement>("languagePickerSearch");
  private readonly list = byId("languagePickerList");
  private readonly empty = byId("languagePickerEmpty");
  private readonly toggle = byId<HTMLInputElement>("matchKeyboardToggle");
  keyboardLanguage: string | null = null;

  constructor(private readonly ctl: MainPageController) {}

  wire(): void {
    this.search?.addEventListener("input", () => this.renderPicker());
    this.toggle?.addEventListener("change", () => void this.setFollowKeyboard(this.toggle!.checked));
    document.addEventListener("click", (e) => {
      if (this.isOpen && e.target instanceof Node && !byId("declaredLanguages")?.contains(e.target)) this.close();
    });
  }

  private get setting(): string {
    const lang = this.ctl.config?.user?.language;
    return typeof lang === "string" ? lang : "auto";
  }

  private get declared(): string[] {
    return declaredLanguages(this.ctl.config?.user);
  }

  get isOpen(): boolean {
    return this.picker !== null && !this.picker.classList.contains("hidden");
  }

  close(): void {
    this.picker?.classList.add("hidden");
  }

  /** Redraws the chips, the counter, the status line and the open picker. */
  render(): void {
    const declared = this.declared;
    const setting = this.setting;
    const forced = declared.length >= 2 && declared.includes(setting) ? setting : null;
    const nodes: HTMLElement[] = declared.map((code) => {
      const name = languageName(code);
      const chip = document.createElement("span");
      chip.className = "language-chip";
      chip.dataset.code = code;
      chip.append(Object.assign(document.createElement("span"), { textContent: name }));
      if (code === forced) {
        chip.classList.add("is-forced");
        chip.title = `Locked to ${name} from the menu bar. Pick Automatic there to auto-detect again.`;
        chip.append(Object.assign(document.createElement("span"), { className: "language-chip-tag", textContent: "Forced" }));
      }
      const remove = document.createElement("button");
      remove.type = "button";
      remove.className = "language-chip-remove";
      remove.setAttribute("aria-label", `Remove ${name}`);
      remove.textContent = "\u00d7";
      remove.addEventListener("click", () => void this.save(this.declared.filter((c) => c !== code)));
      chip.append(remove);
      return chip;
    });
    if (declared.length < MAX_DECLARED_LANGUAGES) {
      const add = document.createElement("button");
      add.type = "button";
      add.className = "language-add";
      add.id = "addLanguageButton";
      add.textContent = "Add language";
      add.addEventListener("click", (e) => {
        e.stopPropagation();
        if (this.isOpen) this.close();
        else this.open();
      });
      nodes.push(add);
    } else if (this.isOpen) {
      const hadFocus = this.picker!.contains(document.activeElement);
      this.close();
      if (hadFocus) nodes[declared.length - 1]?.querySelector("button")?.focus();
    }
    this.chips?.replaceChildren(...nodes);
    const count = byId("declaredLanguagesCount");
    if (count) count.textContent = `${declared.length} of ${MAX_DECLARED_LANGUAGES} languages`;
    this.renderStatus();
    if (this.isOpen) this.renderPicker();
  }

  renderStatus(): void {
    const status = describeLanguageStatus(this.declared, this.setting, this.keyboardLanguage);
    byId("languageStatusLead")!.textContent = status.lead;
    byId("languageStatusRest")!.textContent = status.rest;
    byId("languageStatus")?.classList.toggle("is-empty", status.empty);
  }

  private open(): void {
    if (!this.search) return;
    this.search.value = "";
    this.picker?.classList.remove("hidden");
    this.renderPicker();
    this.search.focus();
  }

  private renderPicker(): void {
    const query = this.search?.value ?? "";
    const declared = this.declared;
    const choices = pickerChoices(query, declared);
    byId("languagePickerLabel")?.classList.toggle("hidden", query.trim() !== "");
    this.list?.replaceChildren(
      ...choices.map((code) => {
        const option = document.createElement("button");
        option.type = "button";
        option.className = "language-option";
        option.dataset.code = code;
        option.setAttribute("role", "option");
        option.textContent = languageName(code);
        option.addEventListener("click", (e) => {
          e.stopPropagation();
          this.choose(code);
        });
        return option;
      }),
    );
    if (this.empty) {
      this.empty.classList.toggle("hidden", choices.length > 0);
      this.empty.textContent =
        query.trim() !== "" ? "No languages match. Try the English name or the two-letter code." : "Every suggestion is already added.";
    }
  }

  private choose(code: string): void {
    const declared = this.declared;
    if (this.search) {
      this.search.value = "";
      this.search.focus();
    }
    if (declared.includes(code) || declared.length >= MAX_DECLARED_LANGUAGES) {
      this.renderPicker();
      return;
    }
    void this.save([...declared, code]);
  }

  /** saveDictationLanguages: at most five distinct codes, then the settings again. */
  async save(list: readonly string[]): Promise<void> {
    const languages = declaredLanguages({ favoriteLanguages: [...list] }).slice(0, MAX_DECLARED_LANGUAGES);
    let saved = false;
    try {
      saved = (await invoke("set_favorite_languages", { languages })) === true;
      if (saved) await this.ctl.readConfig();
    } catch {
      saved = false;
    }
    if (!saved) this.ctl.showError("Failed to save your languages");
    this.render();
  }

  /** A language forced from the menu bar joins the declared list once. */
  async migrateForcedLanguage(): Promise<void> {
    const setting = this.setting;
    const declared = this.declared;
    if (setting === "auto" || setting === "keyboard" || declared.includes(setting)) return;
    if (declared.length >= MAX_DECLARED_LANGUAGES) return;
    try {
      if ((await invoke("set_favorite_languages", { languages: [...declared, setting] })) === true) {
        await this.ctl.readConfig();
      }
    } catch {
      console.warn("Failed to migrate the forced language into favorites");
    }
  }

  private async setFollowKeyboard(on: boolean): Promise<void> {
    if (!this.toggle) return;
    this.toggle.disabled = true;
    try {
      const saved = (await invoke("set_language_mode", { mode: on ? "keyboard" : "auto" })) === true;
      if (saved) {
        await this.ctl.readConfig();
      } else {
        this.ctl.showError("Failed to update language mode");
      }
    } catch {
      this.ctl.showError("Failed to update language mode");
    }
    this.toggle.disabled = false;
    this.applySwitch();
    this.render();
    await this.syncKeyboardLanguageMode();
  }

  applySwitch(): void {
    if (this.toggle) this.toggle.checked = this.setting === "keyboard";
  }

  /** Reads the keyboard's language while the setting follows it. */
  async syncKeyboardLanguageMode(): Promise<void> {
    if (this.setting !== "keyboard") {
      this.keyboardLanguage = null;
      this.renderStatus();
      return;
    }
    try {
      const answer = await invoke("get_keyboard_language");
      if (this.setting !== "keyboard") return;
      this.keyboardLanguage = typeof answer?.language === "string" ? answer.language : null;
    } catch {
      return;
    }
    this.renderStatus();
  }
}
