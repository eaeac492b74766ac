// The Help page (links, the user's own keys, the spoken-command cards, the
// diagnostics bundle) and the keyboard shortcuts sheet.
import { invoke } from "../../bridge/bridge.ts";
import { VoiceWave } from "../../wave/wave.ts";
import { closeModal, openModal } from "../dialogs.ts";
import { drawKeyCaps } from "../keys.ts";
import { isMacPlatform } from "../platform.ts";
import { byId, wireDialogClose } from "../shared.ts";

/** The maker's web site, its community invite and the support address. */
export const SITE_BASE = "https://orvane.app";
export const DISCORD_INVITE = "https://discord.gg/orvane";
export const SUPPORT_ADDRESS = "support@orvane.app";

/** The fields of a history take that the usage lines read. */
export interface TakeStamp {
  ts: number;
  aiMode: string | null;
}

function dayNumber(ms: number): number {
  const d = new Date(ms);
  return Date.UTC(d.getFullYear(), d.getMonth(), d.getDate()) / 86_400_000;
}

/** "Last used …" for the newest take of a spoken command; empty while local history is off. */
export function commandUsageLine(
  command: "rewrite" | "reply",
  takes: readonly TakeStamp[],
  historyDisabled: boolean,
  now: number,
  locale?: string,
): string {
  if (historyDisabled) return "";
  let newest: TakeStamp | null = null;
  for (const take of takes) {
    if (typeof take.aiMode !== "string" || take.aiMode.trim().toLowerCase() !== command) continue;
    if (typeof take.ts !== "number" || !Number.isFinite(take.ts)) continue;
    if (!newest || take.ts > newest.ts) newest = take;
  }
  if (!newest) return "Not tried yet";
  const days = dayNumber(now) - dayNumber(newest.ts);
  if (days === 0) return "Last used today";
  if (days === 1) return "Last used yesterday";
  const date = new Date(newest.ts).toLocaleDateString(locale, { month: "short", day: "numeric" });
  return `Last used ${date}`;
}

/** An "In this window" key text for this platform. */
export function windowShortcut(text: string, mac: boolean): string {
  return text.replace(/^Mod\+/, mac ? "Cmd+" : "Ctrl+");
}

/** The text a settings hotkey display shows, or null while it shows none. */
export function hotkeyDisplayText(display: HTMLElement | null): string | null {
  if (!display || display.classList.contains("is-empty")) return null;
  const text = (display.dataset.hotkeyText ?? display.textContent ?? "").trim();
  return text === "" ? null : text;
}

export interface HelpContext {
  takes(): readonly TakeStamp[];
  historyDisabled(): boolean;
  openExternalLink(url: string, errorText: string): void;
  showWhatsNew(): void;
  showError(text: string): void;
}

export class HelpPage {
  private readonly page = byId("helpPage");
  private readonly sheet = byId("shortcutsModal");
  private readonly bundleButton = byId<HTMLButtonElement>("createBundleButton");

  constructor(private readonly ctx: HelpContext) {}

  setup(): void {
    byId("helpShortcuts")?.addEventListener("click", () => this.showShortcutsModal());
    byId("helpWhatsNew")?.addEventListener("click", () => this.ctx.showWhatsNew());
    byId("helpSupportLink")?.addEventListener("click", () => this.openSupportPage());
    byId("helpDiscordLink")?.addEventListener("click", () => this.openDiscordInvite());
    byId("helpPrivacyLink")?.addEventListener("click", () => this.openLegalPage("privacy"));
    byId("helpTermsLink")?.addEventListener("click", () => this.openLegalPage("terms"));
    this.bundleButton?.addEventListener("click", () => void this.generateDiagnosticsBundle());
    wireDialogClose(this.sheet, () => this.hideShortcutsModal(), [byId("shortcutsClose")]);

    for (const card of Array.from(document.querySelectorAll<HTMLElement>(".command-card"))) {
      const canvas = card.querySelector<HTMLCanvasElement>(".command-card-wave");
      if (!canvas) continue;
      const wave = new VoiceWave(canvas, { signal: "synthetic", volume: 0.7 });
      wave.setMode("still");
      card.addEventListener("pointerenter", () => wave.setMode("listening"));
      card.addEventListener("pointerleave", () => wave.setMode("still"));
    }

    this.renderUsageLines();
    // The lines are computed again each time the page is shown.
    if (this.page) {
      new MutationObserver(() => {
        if (!this.page!.classList.contains("hidden")) this.renderUsageLines();
      }).observe(this.page, { attributes: true, attributeFilter: ["class"] });
    }
  }

  renderUsageLines(): void {
    const takes = this.ctx.takes();
    const disabled = this.ctx.historyDisabled();
    const now = Date.now();
    const rewrite = byId("rewriteUsage");
    const reply = byId("replyUsage");
    if (rewrite) rewrite.textContent = commandUsageLine("rewrite", takes, disabled, now);
    if (reply) reply.textContent = commandUsageLine("reply", takes, disabled, now);
  }

  openSupportPage(): void {
    this.ctx.openExternalLink(`${SITE_BASE}/support`, "Failed to open the support page. Please try again.");
  }

  openDiscordInvite(): void {
    this.ctx.openExternalLink(DISCORD_INVITE, "Failed to open Discord link. Please try again.");
  }

  openLegalPage(page: "privacy" | "terms"): void {
    const name = page === "privacy" ? "privacy policy" : "terms";
    this.ctx.openExternalLink(`${SITE_BASE}/${page}`, `Failed to open the ${name}. Please try again.`);
  }

  async generateDiagnosticsBundle(): Promise<void> {
    const button = this.bundleButton;
    if (!button || button.disabled) return;
    const before = Array.from(button.childNodes);
    button.disabled = true;
    button.textContent = "Creating…";
    const failure = "Failed to create diagnostics bundle. Please try again.";
    try {
      const result = await invoke("create_diagnostics_support_bundle");
      if (result && result.success === true) {
        console.info(`Diagnostics bundle ${result.archiveName} created; please e-mail it to ${SUPPORT_ADDRESS}.`);
      } else {
        const error = result && result.success === false && typeof result.error === "string" ? result.error : "";
        this.ctx.showError(error || failure);
      }
    } catch {
      this.ctx.showError(failure);
    } finally {
      button.replaceChildren(...before);
      button.disabled = false;
    }
  }

  get shortcutsOpen(): boolean {
    return this.sheet !== null && !this.sheet.classList.contains("hidden");
  }

  renderShortcutsSheet(): void {
    const mac = isMacPlatform();
    const caps = (el: HTMLElement | null, text: string) => {
      if (!el) return;
      drawKeyCaps(el, text, "kd", mac);
      // In the sheet a lone Fn cap reads the way the Mac keyboard prints it.
      if (mac) for (const cap of Array.from(el.children)) if (cap.textContent === "Fn") cap.textContent = "fn";
    };
    const row = (rowId: string, keysId: string, text: string | null) => {
      byId(rowId)?.classList.toggle("hidden", text === null);
      if (text !== null) caps(byId(keysId), text);
    };
    row("shortcutDictateRow", "shortcutDictateKeys", hotkeyDisplayText(byId("hotkeyDisplay")));
    const second = hotkeyDisplayText(byId("secondaryHotkeyDisplay"));
    byId("shortcutDictateOr")?.classList.toggle("hidden", second === null);
    byId("shortcutDictateSecondKeys")?.classList.toggle("hidden", second === null);
    if (second !== null) caps(byId("shortcutDictateSecondKeys"), second);
    row("shortcutCancelRow", "shortcutCancelKeys", hotkeyDisplayText(byId("cancelHotkeyDisplay")));
    row("shortcutRepasteRow", "shortcutRepasteKeys", hotkeyDisplayText(byId("repasteHotkeyDisplay")));
    for (const el of Array.from(this.sheet?.querySelectorAll<HTMLElement>("[data-shortcut]") ?? [])) {
      caps(el, windowShortcut(el.dataset.shortcut ?? "", mac));
    }
  }

  showShortcutsModal(): void {
    this.renderShortcutsSheet();
    openModal(this.sheet);
  }

  hideShortcutsModal(): void {
    closeModal(this.sheet);
  }
}
