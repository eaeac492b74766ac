// The Paste section: the default insertion mode and the per-application
// overrides, with a dialog that manages every application. The core owns the
// preferences; every answer replaces the page's copy whole.
import { invoke } from "../../bridge/bridge.ts";
import type { PasteMode, PastePreferences, PastePreferencesResult } from "../../bridge/commands.ts";
import type { MainPageController } from "../controller.ts";
import { closeModal, isModalOpen, openModal } from "../dialogs.ts";
import { drawIcon } from "../icons.ts";
import { isMacPlatform } from "../platform.ts";
import { byId, createDebouncer, setTextInsertionMember, wireDialogClose } from "../shared.ts";

export const PASTE_MODES: readonly PasteMode[] = ["default", "paste", "plainText", "type"];

const MODE_LABELS: Readonly<Record<PasteMode, string>> = {
  default: "Automatic",
  paste: "Paste",
  plainText: "Plain text",
  type: "Type",
};

const LIST_LIMIT = 5;
const SEARCH_DELAY_MS = 150;
const EMPTY_TEXT = "We'll remember apps you use with Orvane so you can customize paste behavior here.";

export function pasteModeDescription(mode: string, mac = isMacPlatform()): string {
  const paste = mac ? " (\u2318V)" : " (Ctrl+V)";
  const plain = mac ? " (\u2325\u21e7\u2318V)" : " (Ctrl+Shift+V)";
  if (mode === "paste") return `Always uses the standard paste shortcut${paste}, in every app, even terminals.`;
  if (mode === "plainText") return `Always pastes without formatting${plain}, in every app.`;
  if (mode === "type") return "Simulates typing instead of pasting. Slower, but works almost everywhere, so it is better set per-app below.";
  return "Pastes the right way for each app; terminals automatically get their paste shortcut.";
}

export interface PasteRow {
  id: string;
  name: string;
  mode: string;
  lastUsed: number;
}

/** "text-edit" reads "Text Edit". */
export function nameFromId(id: string): string {
  return id
    .split("-")
    .map((part) => (part ? part[0]!.toUpperCase() + part.slice(1) : part))
    .join(" ");
}

/** Recent applications, then those known only from the mode map; most recently used first. */
export function combinedPasteItems(prefs: PastePreferences, effectiveDefault: string): PasteRow[] {
  const byApp = new Map<string, { name: string; lastUsed: number }>();
  for (const t of Array.isArray(prefs.recentTargets) ? prefs.recentTargets : []) {
    if (!t || typeof t.id !== "string") continue;
    if (byApp.has(t.id)) byApp.delete(t.id);
    byApp.set(t.id, { name: typeof t.name === "string" ? t.name : "", lastUsed: typeof t.lastUsed === "number" ? t.lastUsed : 0 });
  }
  const modeMap = prefs.modeMap && typeof prefs.modeMap === "object" ? prefs.modeMap : {};
  for (const id of Object.keys(modeMap)) if (!byApp.has(id)) byApp.set(id, { name: "", lastUsed: 0 });
  const rows = [...byApp].map(([id, v]) => ({
    id,
    name: v.name.trim() || nameFromId(id),
    mode: typeof modeMap[id] === "string" ? modeMap[id]! : effectiveDefault,
    lastUsed: v.lastUsed,
  }));
  // Array sort is stable: ties keep the order above.
  return rows.sort((a, b) => b.lastUsed - a.lastUsed);
}

export class PasteSettings {
  private wired = false;
  private readonly search = createDebouncer(SEARCH_DELAY_MS);

  constructor(private readonly host: MainPageController) {}

  getEffectivePasteDefault(): string {
    return this.host.pastePreferences?.defaultMode || "default";
  }

  /** Loads the preferences; every caller loads quietly, so a failure changes nothing. */
  async refreshPastePreferences(quiet = true): Promise<void> {
    let prefs: PastePreferences | null;
    try {
      prefs = await invoke("paste_preferences_get");
    } catch {
      if (!quiet) this.host.showError("Failed to sync paste preferences");
      return;
    }
    if (!prefs || typeof prefs !== "object") return;
    this.wireManageDialog();
    this.applyPasteResult(prefs);
  }

  /** Redraws the section from the preferences held by the page. */
  applyPasteResult(prefs: PastePreferences): void {
    const user = this.host.config?.user;
    if (user) setTextInsertionMember(user, "paste", prefs);
    this.showPastePreferences(prefs);
  }

  private showPastePreferences(prefs: PastePreferences): void {
    this.host.pastePreferences = prefs;
    this.redraw();
  }

  /** The section, and the manage dialog with its search while it is open. */
  private redraw(): void {
    this.renderPastePreferences();
    const modal = byId("managePasteModal");
    if (isModalOpen(modal)) this.renderManagePasteList(byId<HTMLInputElement>("managePasteSearch")?.value ?? "");
  }

  private wireManageDialog(): void {
    if (this.wired) return;
    this.wired = true;
    byId("pasteManageAll")?.addEventListener("click", () => this.openManagePasteModal());
    wireDialogClose(byId("managePasteModal"), () => this.closeManagePasteModal(), [byId("managePasteClose"), byId("managePasteDone")]);
    byId<HTMLInputElement>("managePasteSearch")?.addEventListener("input", (e) => {
      const text = (e.target as HTMLInputElement).value;
      this.search.schedule(() => this.renderManagePasteList(text));
    });
  }

  renderPasteDefaultMode(): void {
    const section = byId("pasteDefaultSection");
    section?.classList.remove("hidden");
    const effective = this.getEffectivePasteDefault();
    const description = byId("pasteDefaultDescription");
    if (description) description.textContent = pasteModeDescription(effective);
    const group = byId("pasteDefaultModes");
    if (!group) return;
    const hadFocus = group.contains(document.activeElement);
    const options = PASTE_MODES.map((mode) => {
      const label = document.createElement("label");
      const input = document.createElement("input");
      input.type = "radio";
      input.name = "paste-default-mode";
      input.value = mode;
      input.checked = mode === effective;
      input.addEventListener("change", () => void this.setPasteDefaultMode(mode));
      input.addEventListener("keydown", (e) => {
        if (e.key === "Enter") void this.setPasteDefaultMode(mode);
      });
      const span = document.createElement("span");
      span.textContent = MODE_LABELS[mode];
      label.append(input, span);
      return label;
    });
    group.replaceChildren(...options);
    if (hadFocus) group.querySelector<HTMLInputElement>("input:checked")?.focus();
  }

  renderPastePreferences(): void {
    this.renderPasteDefaultMode();
    const rows = combinedPasteItems(this.host.pastePreferences, this.getEffectivePasteDefault());
    this.populatePastePreferenceList(byId("pastePreferenceList"), rows.slice(0, LIST_LIMIT), byId("pastePreferenceEmpty"));
    byId("pasteManageAll")?.classList.toggle("hidden", rows.length <= LIST_LIMIT);
  }

  populatePastePreferenceList(list: HTMLElement | null, rows: readonly PasteRow[], empty: HTMLElement | null): void {
    if (!list) return;
    const effective = this.getEffectivePasteDefault();
    list.replaceChildren(...rows.map((row) => this.createRow(row, effective)));
    empty?.classList.toggle("hidden", rows.length > 0);
  }

  private createRow(row: PasteRow, effective: string): HTMLElement {
    const item = document.createElement("div");
    item.className = "paste-app-row";
    item.dataset.appId = row.id;
    const usesDefault = row.mode === effective;
    item.classList.toggle("uses-default", usesDefault);
    const mark = document.createElement("span");
    mark.className = "paste-app-mark";
    mark.textContent = row.name.charAt(0).toUpperCase();
    const name = document.createElement("span");
    name.className = "paste-app-name";
    name.title = row.id;
    name.textContent = row.name;
    item.append(mark, name);
    if (usesDefault) {
      const tag = document.createElement("span");
      tag.className = "paste-default-tag";
      tag.textContent = "default";
      item.append(tag);
    }
    const select = document.createElement("select");
    select.className = "paste-app-mode";
    select.setAttribute("aria-label", `Paste mode for ${row.name}`);
    for (const mode of PASTE_MODES) {
      const option = document.createElement("option");
      option.value = mode;
      option.textContent = MODE_LABELS[mode];
      option.selected = mode === row.mode;
      select.append(option);
    }
    select.addEventListener("change", () => void this.setPastePreference(row.id, select.value));
    const remove = document.createElement("button");
    remove.type = "button";
    remove.className = "paste-app-remove";
    remove.title = "Remove from list";
    remove.setAttribute("aria-label", `Remove ${row.name} from list`);
    drawIcon(remove, "trash");
    remove.addEventListener("click", () => void this.removePastePreference(row.id));
    item.append(select, remove);
    return item;
  }

  openManagePasteModal(): void {
    const search = byId<HTMLInputElement>("managePasteSearch");
    if (search) search.value = "";
    this.renderManagePasteList("");
    openModal(byId("managePasteModal"), search);
  }

  closeManagePasteModal(): void {
    this.search.cancel();
    closeModal(byId("managePasteModal"));
  }

  renderManagePasteList(searchText: string): void {
    const needle = searchText.toLowerCase();
    const rows = combinedPasteItems(this.host.pastePreferences, this.getEffectivePasteDefault()).filter(
      (r) => r.name.toLowerCase().includes(needle) || r.id.toLowerCase().includes(needle),
    );
    this.populatePastePreferenceList(byId("managePasteList"), rows, byId("managePasteEmpty"));
  }

  private async change(call: Promise<PastePreferencesResult>, failure: string): Promise<void> {
    try {
      const result = await call;
      if (result && result.success === true && "preferences" in result && result.preferences) {
        const prefs = result.preferences;
        this.host.patchSavedConfig((config) => setTextInsertionMember(config.user, "paste", prefs));
        this.showPastePreferences(prefs);
        return;
      }
    } catch {
      // Reported below.
    }
    this.redraw();
    this.host.showError(failure);
  }

  setPastePreference(appId: string, mode: string): Promise<void> {
    return this.change(invoke("paste_preferences_set", { appId, mode }), "Failed to update paste preference");
  }

  setPasteDefaultMode(mode: string): Promise<void> {
    return this.change(invoke("paste_preferences_default_set", { mode }), "Failed to update default paste preference");
  }

  removePastePreference(appId: string): Promise<void> {
    return this.change(invoke("paste_preferences_remove", { appId }), "Failed to remove paste preference");
  }
}
