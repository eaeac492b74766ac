// The two sign-in surfaces of the main page, the dialog and the in-page gate
// form. Both walk the same steps: an address, a six-digit code from the
// e-mail, a short success. The page only ever learns the signed-in user; the
// code is sent to the core and never kept or logged.
import { invoke } from "../../bridge/bridge.ts";
import type { AuthResult } from "../../bridge/commands.ts";
import { closeModal, isModalOpen, openModal } from "../dialogs.ts";
import { suggestEmailDomain, validateEmail } from "./email-check.ts";

export type SignInStep = "email" | "verify" | "success";

export const RESEND_SECONDS = 60;
const CODE_LENGTH = 6;
const DIALOG_CLOSE_AFTER_SUCCESS_MS = 2000;

const TEXT = {
  send: "Send code",
  sending: "Sending…",
  verify: "Verify & sign in",
  verifying: "Signing in…",
  resend: "Resend code",
  sendRefused: "Failed to send code. Please try again.",
  callFailed: "An error occurred. Please try again.",
  resendFailed: "Failed to resend code",
  codeIncomplete: "Please enter the 6-digit code",
  codeRefused: "Invalid code. Please try again.",
  verifyCallFailed: "Verification failed. Please try again.",
} as const;

function part<T extends HTMLElement>(root: HTMLElement, name: string): T {
  const el = root.querySelector<T>(`[data-signin="${name}"]`);
  if (!el) throw new Error(`sign-in markup lacks ${name}`);
  return el;
}

function showText(el: HTMLElement, text: string): void {
  el.textContent = text;
  el.classList.remove("hidden");
}

function hideText(el: HTMLElement): void {
  el.textContent = "";
  el.classList.add("hidden");
}

/** The "Did you mean" line under an e-mail box. */
export class EmailHint {
  /** The address the hint was last shown for: sending it again goes ahead as typed. */
  hintedEmail: string | null = null;

  constructor(
    readonly emailBox: HTMLInputElement,
    readonly hint: HTMLElement,
    readonly suggestionBtn: HTMLButtonElement,
    signal: AbortSignal,
  ) {
    suggestionBtn.addEventListener(
      "click",
      () => {
        emailBox.value = suggestionBtn.textContent ?? "";
        this.hide();
        emailBox.focus();
      },
      { signal },
    );
    emailBox.addEventListener("input", () => this.hide(), { signal });
  }

  /** True when the send must wait: the address is a near miss shown for the first time. */
  interceptsSend(address: string): boolean {
    const suggestion = suggestEmailDomain(address);
    if (suggestion === null || address === this.hintedEmail) {
      this.hide();
      return false;
    }
    this.hintedEmail = address;
    this.suggestionBtn.textContent = suggestion;
    this.hint.classList.remove("hidden");
    return true;
  }

  hide(): void {
    this.hint.classList.add("hidden");
  }

  reset(): void {
    this.hintedEmail = null;
    this.hide();
  }
}

const CODE_KEYS = new Set(["Tab", "Enter", "Backspace", "ArrowLeft", "ArrowRight", "Home", "End"]);

/** The code as the boxes hold it: the first digit of each. */
export function codeOf(boxes: readonly HTMLInputElement[]): string {
  return boxes.map((b) => /[0-9]/.exec(b.value)?.[0] ?? "").join("");
}

export function codeComplete(boxes: readonly HTMLInputElement[]): boolean {
  return boxes.length === CODE_LENGTH && boxes.every((b) => /^[0-9]$/.test(b.value));
}

/** Digit-only boxes that advance on typing, step back on Backspace and take a pasted code whole. */
export function wireOtpInputs(
  boxes: readonly HTMLInputElement[],
  group: HTMLElement,
  onChange: () => void,
  onSubmit: () => void,
  signal: AbortSignal,
): void {
  boxes.forEach((box, i) => {
    box.addEventListener(
      "input",
      () => {
        box.value = /[0-9]/.exec(box.value)?.[0] ?? "";
        if (box.value !== "") boxes[i + 1]?.focus();
        onChange();
      },
      { signal },
    );
    box.addEventListener(
      "keydown",
      (e) => {
        if (e.key === "Backspace") {
          e.preventDefault();
          if (box.value !== "") box.value = "";
          else boxes[i - 1]?.focus();
          onChange();
        } else if (e.key === "ArrowLeft" || e.key === "ArrowRight") {
          e.preventDefault();
          boxes[e.key === "ArrowLeft" ? i - 1 : i + 1]?.focus();
        } else if ((e.ctrlKey || e.metaKey) && e.key.toLowerCase() === "v") {
          // The paste handler below takes it.
        } else if (e.key === "Enter") {
          e.preventDefault();
          onSubmit();
        } else if (!/^[0-9]$/.test(e.key) && !CODE_KEYS.has(e.key)) {
          e.preventDefault();
        }
      },
      { signal },
    );
  });
  group.addEventListener(
    "paste",
    (e) => {
      const digits = (e.clipboardData?.getData("text") ?? "").replace(/[^0-9]/g, "").slice(0, CODE_LENGTH);
      if (digits === "") return;
      e.preventDefault();
      e.stopPropagation();
      boxes.forEach((box, i) => (box.value = digits[i] ?? ""));
      boxes[digits.length - 1]?.focus();
      onChange();
    },
    { signal, capture: true },
  );
}

/** The elements of one surface's steps, found by their markers. */
interface StepParts {
  steps: Record<SignInStep, HTMLElement>;
  emailBox: HTMLInputElement;
  emailError: HTMLElement;
  sendBtn: HTMLButtonElement;
  sentTo: HTMLElement;
  codeGroup: HTMLElement;
  codeBoxes: HTMLInputElement[];
  codeError: HTMLElement;
  verifyBtn: HTMLButtonElement;
  resendBtn: HTMLButtonElement;
  changeEmailBtn: HTMLButtonElement;
  successText: HTMLElement;
}

function findParts(root: HTMLElement): StepParts {
  const step = (name: SignInStep) => {
    const el = root.querySelector<HTMLElement>(`[data-signin-step="${name}"]`);
    if (!el) throw new Error(`sign-in markup lacks the ${name} step`);
    return el;
  };
  const codeGroup = part(root, "code-group");
  return {
    steps: { email: step("email"), verify: step("verify"), success: step("success") },
    emailBox: part<HTMLInputElement>(root, "email"),
    emailError: part(root, "email-error"),
    sendBtn: part<HTMLButtonElement>(root, "send"),
    sentTo: part(root, "sent-to"),
    codeGroup,
    codeBoxes: Array.from(codeGroup.querySelectorAll<HTMLInputElement>(".otp-code-input")),
    codeError: part(root, "code-error"),
    verifyBtn: part<HTMLButtonElement>(root, "verify"),
    resendBtn: part<HTMLButtonElement>(root, "resend"),
    changeEmailBtn: part<HTMLButtonElement>(root, "change-email"),
    successText: part(root, "success-text"),
  };
}

/** The prefill address: the last address that signed in here, empty when unknown. */
async function lastSignInEmail(): Promise<string> {
  try {
    const doc = await invoke("get_config");
    const value = doc?.user?.lastSignInEmail;
    return typeof value === "string" ? value : "";
  } catch {
    return "";
  }
}

/** Remembers the address for the next prefill; a failure only costs the prefill. */
export function rememberSignInEmail(email: string): Promise<void> {
  return invoke("update_config", { partial: { user: { lastSignInEmail: email } } }).then(
    () => undefined,
    () => undefined,
  );
}

/** What the two surfaces share: the steps, the e-mail hint, the code boxes and the resend countdown. */
abstract class SignInSurface {
  readonly parts: StepParts;
  readonly emailHint: EmailHint;
  currentEmail = "";
  resendCountdown: ReturnType<typeof setInterval> | null = null;
  protected readonly abort = new AbortController();

  constructor(
    readonly root: HTMLElement,
    enterEvent: "keydown" | "keypress",
  ) {
    this.parts = findParts(root);
    const p = this.parts;
    const signal = this.abort.signal;
    const hint = part(root, "hint");
    this.emailHint = new EmailHint(p.emailBox, hint, part<HTMLButtonElement>(hint, "suggestion"), signal);
    p.sendBtn.addEventListener("click", () => void this.sendCode(), { signal });
    p.emailBox.addEventListener(
      enterEvent,
      (e) => {
        if ((e as KeyboardEvent).key !== "Enter") return;
        e.preventDefault();
        void this.sendCode();
      },
      { signal },
    );
    wireOtpInputs(p.codeBoxes, p.codeGroup, () => this.updateVerifyState(), () => void this.verifyCode(), signal);
    p.verifyBtn.addEventListener("click", () => void this.verifyCode(), { signal });
    p.resendBtn.addEventListener("click", () => void this.resendCode(), { signal });
    p.changeEmailBtn.addEventListener("click", () => this.changeEmail(), { signal });
  }

  get code(): string {
    return codeOf(this.parts.codeBoxes);
  }

  updateVerifyState(): void {
    this.parts.verifyBtn.disabled = !codeComplete(this.parts.codeBoxes);
  }

  protected setStep(step: SignInStep): void {
    for (const [name, el] of Object.entries(this.parts.steps)) el.classList.toggle("hidden", name !== step);
    if (step === "email") hideText(this.parts.emailError);
    if (step === "verify") {
      hideText(this.parts.codeError);
      this.parts.sentTo.textContent = this.currentEmail;
      this.startResendCountdown();
      this.updateVerifyState();
    }
  }

  /** Counts the Resend button down from `seconds`; it is enabled again when the count ends. */
  startResendCountdown(seconds = RESEND_SECONDS): void {
    this.stopResendCountdown();
    const button = this.parts.resendBtn;
    let left = seconds;
    button.disabled = true;
    button.textContent = `${TEXT.resend} (${left}s)`;
    this.resendCountdown = setInterval(() => {
      left -= 1;
      if (left > 0) {
        button.textContent = `${TEXT.resend} (${left}s)`;
        return;
      }
      this.stopResendCountdown();
      button.disabled = false;
      button.textContent = TEXT.resend;
    }, 1000);
  }

  stopResendCountdown(): void {
    if (this.resendCountdown !== null) clearInterval(this.resendCountdown);
    this.resendCountdown = null;
  }

  /** Empties both steps' inputs and errors; the caller picks the step shown next. */
  protected clearForm(): void {
    const p = this.parts;
    p.emailBox.value = "";
    for (const box of p.codeBoxes) box.value = "";
    hideText(p.emailError);
    hideText(p.codeError);
    this.emailHint.reset();
    this.stopResendCountdown();
    this.updateVerifyState();
  }

  /** Ignores a second send or check while one runs (the gate); the dialog only disables its button. */
  protected sendBusy(): boolean {
    return false;
  }

  protected verifyBusy(): boolean {
    return false;
  }

  protected setSending(_on: boolean): void {}

  protected setVerifying(_on: boolean): void {}

  protected announce(_text: string): void {}

  protected abstract onCodeSent(): void;

  protected abstract onVerified(answer: AuthResult): void;

  protected abstract changeEmail(): void;

  async sendCode(): Promise<void> {
    if (this.sendBusy()) return;
    const p = this.parts;
    const email = p.emailBox.value.trim();
    const check = validateEmail(email);
    if (!check.valid) {
      showText(p.emailError, check.message ?? "");
      return;
    }
    hideText(p.emailError);
    if (this.emailHint.interceptsSend(email)) return;
    this.setSending(true);
    p.sendBtn.disabled = true;
    p.sendBtn.textContent = TEXT.sending;
    try {
      const answer = await invoke("request_otp", { email });
      if (answer?.success === true) {
        this.currentEmail = email;
        this.onCodeSent();
      } else {
        showText(p.emailError, answer?.error || TEXT.sendRefused);
      }
    } catch {
      showText(p.emailError, TEXT.callFailed);
    } finally {
      p.sendBtn.disabled = false;
      p.sendBtn.textContent = TEXT.send;
      this.setSending(false);
    }
  }

  async verifyCode(): Promise<void> {
    if (this.verifyBusy()) return;
    const p = this.parts;
    const token = this.code;
    if (!/^[0-9]{6}$/.test(token)) {
      showText(p.codeError, TEXT.codeIncomplete);
      return;
    }
    hideText(p.codeError);
    this.setVerifying(true);
    p.verifyBtn.disabled = true;
    p.verifyBtn.textContent = TEXT.verifying;
    try {
      const answer = await invoke("verify_otp", { email: this.currentEmail, token });
      if (answer?.success === true) {
        this.onVerified(answer);
      } else {
        const text = answer?.error || TEXT.codeRefused;
        showText(p.codeError, text);
        this.announce(text);
      }
    } catch {
      showText(p.codeError, TEXT.callFailed);
      this.announce(TEXT.verifyCallFailed);
    } finally {
      p.verifyBtn.disabled = false;
      p.verifyBtn.textContent = TEXT.verify;
      this.setVerifying(false);
    }
  }

  async resendCode(): Promise<void> {
    const p = this.parts;
    if (p.resendBtn.disabled) return;
    hideText(p.codeError);
    p.resendBtn.disabled = true;
    try {
      const answer = await invoke("request_otp", { email: this.currentEmail });
      if (answer?.success === true) {
        this.startResendCountdown();
        return;
      }
      showText(p.codeError, answer?.error || TEXT.resendFailed);
    } catch {
      showText(p.codeError, TEXT.resendFailed);
    }
    p.resendBtn.disabled = false;
  }
}

/** The in-page form that the sign-in overlays and the first-run stage host. */
export class AuthGatePanel extends SignInSurface {
  sending = false;
  verifying = false;

  constructor(
    root: HTMLElement,
    private readonly onSuccess: (answer: AuthResult, email: string) => void,
  ) {
    super(root, "keydown");
    this.parts.successText.textContent = "Unlocking your workspace…";
  }

  protected override sendBusy(): boolean {
    return this.sending;
  }

  protected override verifyBusy(): boolean {
    return this.verifying;
  }

  protected override setSending(on: boolean): void {
    this.sending = on;
  }

  protected override setVerifying(on: boolean): void {
    this.verifying = on;
  }

  showStep(step: SignInStep, focus = true): void {
    this.setStep(step);
    if (!focus) return;
    if (step === "email") this.focusEmail();
    else if (step === "verify") {
      const boxes = this.parts.codeBoxes;
      (boxes.find((b) => b.value === "") ?? boxes[0])?.focus();
    }
  }

  focusEmail(): void {
    this.parts.emailBox.focus();
  }

  reset(): void {
    this.currentEmail = "";
    this.sending = false;
    this.verifying = false;
    this.clearForm();
    this.showStep("email", false);
    void this.prefillEmail();
  }

  async prefillEmail(): Promise<void> {
    const email = await lastSignInEmail();
    if (email !== "" && this.parts.emailBox.value === "") this.parts.emailBox.value = email;
  }

  protected onCodeSent(): void {
    this.showStep("verify");
  }

  protected onVerified(answer: AuthResult): void {
    this.stopResendCountdown();
    this.showStep("success", false);
    this.onSuccess(answer, this.currentEmail);
  }

  protected changeEmail(): void {
    this.showStep("email");
  }
}

/** The sign-in dialog: the same steps in a modal, with a welcome before it closes. */
export class OtpLoginModal extends SignInSurface {
  focusTrapHandler: ((e: KeyboardEvent) => void) | null = null;
  private closeTimer: ReturnType<typeof setTimeout> | null = null;
  private readonly live: HTMLElement;

  constructor(
    readonly overlay: HTMLElement,
    private readonly onSuccess: (answer: AuthResult) => void,
  ) {
    super(overlay, "keypress");
    this.live = part(overlay, "live");
    this.parts.successText.textContent = "Welcome back!";
    const signal = this.abort.signal;
    part(overlay, "close").addEventListener("click", () => this.hide(), { signal });
    overlay.addEventListener(
      "click",
      (e) => {
        if (e.target === overlay) this.hide();
      },
      { signal },
    );
  }

  get isOpen(): boolean {
    return isModalOpen(this.overlay);
  }

  /** On its welcome the dialog closes itself when its pause ends. */
  get welcoming(): boolean {
    return this.isOpen && !this.parts.steps.success.classList.contains("hidden");
  }

  show(): void {
    this.showEmailStep(true);
    openModal(this.overlay, this.parts.emailBox);
    this.installFocusTrap();
  }

  hide(): void {
    if (this.closeTimer !== null) clearTimeout(this.closeTimer);
    this.closeTimer = null;
    closeModal(this.overlay);
    this.clearForm();
    this.showEmailStep(false);
    if (this.focusTrapHandler) this.overlay.removeEventListener("keydown", this.focusTrapHandler);
    this.focusTrapHandler = null;
  }

  private showEmailStep(prefill: boolean): void {
    this.setStep("email");
    if (prefill) void this.prefillEmail();
  }

  async prefillEmail(): Promise<void> {
    let email = await lastSignInEmail();
    if (email === "") {
      try {
        const user = await invoke("auth_get_current_user");
        if (user && typeof user.email === "string") email = user.email;
      } catch {
        // No address to offer.
      }
    }
    if (email === "" || this.parts.emailBox.value !== "") return;
    this.parts.emailBox.value = email;
    this.parts.sendBtn.focus();
  }

  protected override announce(text: string): void {
    this.live.textContent = text;
  }

  protected onCodeSent(): void {
    this.setStep("verify");
    this.parts.codeBoxes[0]?.focus();
    this.announce(`Code sent to ${this.currentEmail}.`);
  }

  protected onVerified(answer: AuthResult): void {
    this.setStep("success");
    if (this.closeTimer !== null) clearTimeout(this.closeTimer);
    this.closeTimer = setTimeout(() => {
      this.closeTimer = null;
      this.hide();
    }, DIALOG_CLOSE_AFTER_SUCCESS_MS);
    void rememberSignInEmail(this.currentEmail).then(() => this.onSuccess(answer));
  }

  protected changeEmail(): void {
    this.showEmailStep(true);
  }

  /** Tab and Shift+Tab wrap around the dialog's visible controls. */
  private installFocusTrap(): void {
    if (this.focusTrapHandler) return;
    this.focusTrapHandler = (e: KeyboardEvent) => {
      if (e.key !== "Tab") return;
      const focusable = Array.from(
        this.overlay.querySelectorAll<HTMLElement>(
          'a[href], button:not([disabled]), textarea:not([disabled]), input:not([disabled]), select:not([disabled]), [tabindex]:not([tabindex="-1"])',
        ),
      ).filter((el) => el.getClientRects().length > 0);
      const first = focusable[0];
      const last = focusable[focusable.length - 1];
      if (!first || !last) return;
      if (e.shiftKey && document.activeElement === first) {
        e.preventDefault();
        last.focus();
      } else if (!e.shiftKey && document.activeElement === last) {
        e.preventDefault();
        first.focus();
      }
    };
    this.overlay.addEventListener("keydown", this.focusTrapHandler);
  }
}
