// The foot of the History list and its settings popover: how many takes are
// kept (with a confirmation before older takes are deleted), the switches for
// saving recordings and turning history off, and "Clear all…".
import { prefersReducedMotion } from "../../motion/motion.ts";
import { MAX_HISTORY_LIMIT, applyHistoryLimit, limitConfirmText } from "./data.ts";
import { byId, h } from "../shared.ts";
import { deviceName } from "./detail.ts";
import type { HistoryScreen } from "./screen.ts";

const HINT_MS = 2000;
/** The doomed rows stay this far above the list's bottom (or the popover's top). */
const DOOMED_MARGIN = 8;

function cssSeconds(value: string): number {
  const v = value.trim();
  const n = parseFloat(v);
  if (!Number.isFinite(n)) return 0;
  return v.endsWith("ms") ? n / 1000 : n;
}

export class HistoryFoot {
  /** A lower limit waiting for confirmation. */
  pendingHistoryLimit: number | null = null;
  private revealTimer: number | null = null;

  readonly button = h("button", { type: "button", class: "history-foot", id: "historyFootButton" });
  private readonly limitInput = h("input", { type: "text", id: "historyLimitInput", class: "text-input", inputmode: "numeric", maxlength: "4", title: "How many takes to keep on this device. Past the limit the oldest takes and their recordings are removed." });
  private readonly limitHint = h("span", { class: "history-limit-hint", id: "historyLimitHint", "aria-live": "polite" });
  private readonly confirm = h("div", { class: "history-limit-confirm hidden", id: "historyLimitConfirm" });
  readonly saveRecordingsToggle = h("input", { type: "checkbox", id: "historySaveRecordingsToggle" });
  readonly disableToggle = h("input", { type: "checkbox", id: "historyDisableToggle" });
  private readonly clearAllButton = h("button", { type: "button", class: "link-button", id: "historyClearAllButton" }, "Clear all…");
  private readonly popover = h(
    "div",
    { class: "history-popover hidden", id: "historyPopover" },
    h("label", { class: "history-limit-row" }, "Keep ", this.limitInput, " takes"),
    this.limitHint,
    this.confirm,
    h("label", { class: "history-switch-row", title: "Keep each recording on this device so you can replay it when a result looks wrong. Off by default; requires transcript history." }, "Save recordings", this.saveRecordingsToggle),
    h("label", { class: "history-switch-row" }, "Disable history", this.disableToggle),
    h("hr", {}),
    this.clearAllButton,
  );
  readonly element = h("div", { class: "history-foot-wrap" }, this.button, this.popover);

  constructor(private readonly screen: HistoryScreen) {
    this.clearAllButton.addEventListener("click", () => screen.showClearHistoryModal());
    this.disableToggle.addEventListener("change", () => screen.handleDisableLocalHistoryToggle());
    this.saveRecordingsToggle.addEventListener("change", () => screen.handleSaveRecordingsLocallyToggle());
    window.addEventListener("blur", () => this.closeHistorySettings(false));
    this.button.addEventListener("click", (e) => {
      if (this.popover.classList.contains("hidden")) this.openHistorySettings(e.detail === 0);
      else this.closeHistorySettings(false);
    });
    this.button.addEventListener("keydown", (e) => {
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
      if (to instanceof Node && !this.popover.contains(to) && !this.button.contains(to)) this.closeHistorySettings(false);
    });
    document.addEventListener(
      "pointerdown",
      (e) => {
        if (this.popover.classList.contains("hidden") || !(e.target instanceof Node)) return;
        if (!this.popover.contains(e.target) && !this.button.contains(e.target)) this.closeHistorySettings(false);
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
      } else if (e.key === "Escape" && (this.pendingHistoryLimit !== null || this.limitInput.value !== String(screen.historyLimit))) {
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

  renderHistoryFoot(): void {
    const screen = this.screen;
    const settings = screen.ctx.settings();
    const disabled = screen.disabled;
    this.disableToggle.checked = disabled;
    this.saveRecordingsToggle.checked = !disabled && settings?.saveRecordingsLocally === true;
    this.saveRecordingsToggle.disabled = disabled;
    this.limitInput.disabled = disabled;
    this.clearAllButton.classList.toggle("hidden", screen.transcriptionHistory.length === 0);
    if (disabled) {
      this.button.replaceChildren("History is off");
      this.button.setAttribute("aria-label", "History settings. History is off");
      return;
    }
    const lead = `Last ${screen.historyLimit.toLocaleString("en-US")} takes`;
    const tail = ` kept on this ${deviceName()}`;
    this.button.replaceChildren(lead, h("span", {}, tail));
    this.button.setAttribute("aria-label", `History settings. ${lead}${tail}`);
  }

  syncHistoryLimitInput(): void {
    const screen = this.screen;
    if (this.pendingHistoryLimit === null && document.activeElement !== this.limitInput) this.limitInput.value = String(screen.historyLimit);
    // The welcome names the limit.
    if (screen.transcriptionHistory.length === 0 && !screen.editor.editing) screen.detail.renderHistoryDetailPanel(null);
  }

  openHistorySettings(byKeyboard: boolean): void {
    this.screen.detail.closeTakeMenu(false);
    this.syncHistoryLimitInput();
    this.popover.classList.remove("hidden");
    this.button.setAttribute("aria-expanded", "true");
    if (byKeyboard) {
      const first = Array.from(this.popover.querySelectorAll<HTMLInputElement | HTMLButtonElement>("input, button")).find((c) => !c.disabled && c.getClientRects().length > 0);
      first?.focus();
    }
  }

  /** Closes the settings popover; a limit waiting for confirmation is dropped with it. */
  closeHistorySettings(refocusFoot: boolean): void {
    if (this.popover.classList.contains("hidden")) return;
    this.popover.classList.add("hidden");
    this.button.setAttribute("aria-expanded", "false");
    this.screen.list.element.style.removeProperty("padding-bottom");
    if (this.pendingHistoryLimit !== null) this.cancelHistoryLimitConfirm();
    if (refocusFoot) this.button.focus();
  }

  /** Scrolls the list so the rows a lower limit would delete are in sight above the popover. */
  revealDoomedHistoryRows(): void {
    const list = this.screen.list.element;
    const doomed = Array.from(list.querySelectorAll<HTMLElement>(".history-row.is-doomed"));
    if (doomed.length === 0) return;
    const area = list.getBoundingClientRect();
    const bandTop = area.top + (parseFloat(getComputedStyle(list).scrollPaddingTop) || 0);
    let bandBottom = area.bottom - DOOMED_MARGIN;
    if (!this.popover.classList.contains("hidden")) {
      const popoverTop = this.popover.getBoundingClientRect().top;
      bandBottom = Math.min(bandBottom, popoverTop - DOOMED_MARGIN);
      // The popover covers the list's end: room below the last row lets the oldest rows rise above it.
      list.style.paddingBottom = `${Math.max(0, area.bottom - popoverTop + DOOMED_MARGIN)}px`;
    }
    const firstTop = doomed[0]!.getBoundingClientRect().top;
    const lastBottom = doomed[doomed.length - 1]!.getBoundingClientRect().bottom;
    let by = 0;
    if (firstTop < bandTop) by = firstTop - bandTop;
    else if (lastBottom > bandBottom) by = Math.min(lastBottom - bandBottom, firstTop - bandTop);
    if (by !== 0) list.scrollBy({ top: by, behavior: prefersReducedMotion() ? "auto" : "smooth" });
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
    const screen = this.screen;
    const raw = this.limitInput.value.trim();
    if (raw === "" || !/^\d+$/.test(raw)) {
      this.limitInput.value = String(this.pendingHistoryLimit ?? screen.historyLimit);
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
    if (screen.transcriptionHistory.length > n) {
      const wasOpen = this.pendingHistoryLimit !== null;
      this.pendingHistoryLimit = n;
      screen.renderTranscriptionHistory();
      if (wasOpen) this.revealDoomedHistoryRows();
      else this.revealWhenConfirmOpen();
      return;
    }
    this.closeHistoryLimitConfirm();
    if (n !== screen.historyLimit) void this.saveLimit(n);
  }

  renderHistoryLimitConfirm(): void {
    const n = this.pendingHistoryLimit;
    if (n === null) {
      this.confirm.classList.add("hidden");
      return;
    }
    if (this.screen.disabled) {
      this.cancelHistoryLimitConfirm();
      return;
    }
    const { evicted } = applyHistoryLimit(this.screen.transcriptionHistory, n);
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
    this.screen.keepNewest(n);
    this.limitInput.value = String(n);
    void this.saveLimit(n);
    this.screen.renderTranscriptionHistory();
  }

  cancelHistoryLimitConfirm(): void {
    this.limitHint.textContent = "";
    this.closeHistoryLimitConfirm();
    this.limitInput.value = String(this.screen.historyLimit);
    this.screen.renderTranscriptionHistory();
  }

  closeHistoryLimitConfirm(): void {
    this.pendingHistoryLimit = null;
    this.confirm.classList.add("hidden");
    this.confirm.classList.remove("is-open");
    this.limitInput.classList.remove("is-pending");
  }

  private async saveLimit(n: number): Promise<void> {
    if (!(await this.screen.ctx.saveSettings({ transcriptionHistoryLimit: n }))) this.screen.ctx.showError("Failed to save history limit");
    this.syncHistoryLimitInput();
    this.renderHistoryFoot();
  }
}
