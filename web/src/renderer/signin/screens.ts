// Where the sign-in surfaces appear: the dialog, and the one gate form that
// moves between its hidden holder, the overlay of the current screen that
// needs an account, and the first-run stage.
import type { AuthResult } from "../../bridge/commands.ts";
import { VoiceWave } from "../../wave/wave.ts";
import type { MainPageController } from "../controller.ts";
import { byId } from "../shared.ts";
import { AuthGatePanel, OtpLoginModal, rememberSignInEmail } from "./forms.ts";

const GATE_SUCCESS_PAUSE_MS = 900;
const WAVE_LISTEN_MS = 3000;
const FORM_CARD_CLASS = "overlay-auth--form";

/** Every sign-in hero's wave: still, listening for a moment when the user comes near. */
export function initSignInWaves(): void {
  for (const canvas of Array.from(document.querySelectorAll<HTMLCanvasElement>("canvas.signin-wave"))) {
    const wave = new VoiceWave(canvas, { signal: "synthetic", volume: 0.65 });
    wave.setMode("still");
    const surface = canvas.closest<HTMLElement>(".signin-surface") ?? canvas.parentElement;
    let timer: ReturnType<typeof setTimeout> | null = null;
    const listen = (): void => {
      wave.setMode("listening");
      if (timer !== null) clearTimeout(timer);
      timer = setTimeout(() => {
        timer = null;
        wave.setMode("still");
      }, WAVE_LISTEN_MS);
    };
    surface?.addEventListener("pointerenter", listen);
    surface?.addEventListener("focusin", (e) => {
      if (e.target instanceof HTMLInputElement && e.target.type === "email") listen();
    });
    new IntersectionObserver((entries) => {
      if (entries.some((entry) => entry.isIntersecting)) listen();
    }).observe(canvas);
  }
}

function fillFromTemplate(templateId: string, slotSelector: string): void {
  const template = byId<HTMLTemplateElement>(templateId);
  if (!template) return;
  for (const slot of Array.from(document.querySelectorAll(slotSelector))) {
    if (slot.childElementCount === 0) slot.append(template.content.cloneNode(true));
  }
}

/** Both surfaces and every overlay card share one hero and one set of steps, copied from the page's templates. */
function fillSignInMarkup(): void {
  fillFromTemplate("signinHeroTemplate", "[data-signin-hero]");
  fillFromTemplate("signinStepsTemplate", "[data-signin-steps]");
  for (const [rootId, emailId] of [
    ["otpLoginModal", "otpLoginEmail"],
    ["authGateForm", "authGateEmail"],
  ] as const) {
    const root = byId(rootId);
    const box = root?.querySelector<HTMLInputElement>('[data-signin="email"]');
    const label = root?.querySelector<HTMLLabelElement>(".signin-label");
    if (box) box.id = emailId;
    if (label) label.htmlFor = emailId;
  }
}

export class SignInScreens {
  _authGateFormNode: HTMLElement | null = null;
  _authGateFormHome: HTMLElement | null = null;
  /** The page overlay now holding the form, or null. */
  _authGateActiveOverlay: HTMLElement | null = null;
  /** True during the pause after a successful code, so overlay updates leave the form alone. */
  _authGateSigningIn = false;
  _authGatePanel: AuthGatePanel | null = null;
  otpModal: OtpLoginModal | null = null;
  /** Set by the first-run stage: a sign-in request from the core goes to it while it shows. */
  onSignInRequestedDuringFirstRun: (() => void) | null = null;

  constructor(private readonly c: MainPageController) {}

  private get overlays(): HTMLElement[] {
    return Array.from(document.querySelectorAll<HTMLElement>(".page-blur-overlay[data-page]"));
  }

  /** Builds both surfaces once, when the page wires its listeners. */
  setupAuthGate(): void {
    fillSignInMarkup();
    initSignInWaves();
    const modal = byId("otpLoginModal");
    if (modal) this.otpModal = new OtpLoginModal(modal, (answer) => this.handleOtpModalSuccess(answer));
    this._authGateFormNode = byId("authGateForm");
    this._authGateFormHome = byId("authGateFormHome");
    this._authGateActiveOverlay = null;
    this._authGateSigningIn = false;
    if (this._authGateFormNode) {
      this._authGatePanel = new AuthGatePanel(this._authGateFormNode, (answer, email) => this.handleAuthGateSuccess(answer, email));
    }
  }

  openAuthGateForm(overlay: HTMLElement): void {
    const card = overlay.querySelector<HTMLElement>(".overlay-auth");
    const form = this._authGateFormNode;
    if (!card || !form) return;
    if (this._authGateActiveOverlay && this._authGateActiveOverlay !== overlay) this.closeAuthGateForm();
    card.classList.add(FORM_CARD_CLASS);
    card.append(form);
    form.classList.remove("hidden");
    this._authGateActiveOverlay = overlay;
    this._authGatePanel?.reset();
    const active = document.activeElement;
    if (active === null || active === document.body) this._authGatePanel?.focusEmail();
  }

  closeAuthGateForm(): void {
    this._authGateActiveOverlay?.querySelector(".overlay-auth")?.classList.remove(FORM_CARD_CLASS);
    this.sendAuthGateFormHome();
    this._authGateActiveOverlay = null;
  }

  /** Moves the form into a host of the first-run stage (once), ready for an address. */
  hostAuthGateForm(host: HTMLElement): void {
    const form = this._authGateFormNode;
    if (!form || form.parentElement === host) return;
    if (this._authGateActiveOverlay) this.closeAuthGateForm();
    host.append(form);
    form.classList.remove("hidden");
    this._authGatePanel?.reset();
    this._authGatePanel?.focusEmail();
  }

  /** The form hidden in its holder, emptied. */
  sendAuthGateFormHome(): void {
    const form = this._authGateFormNode;
    if (!form) return;
    form.classList.add("hidden");
    this._authGateFormHome?.append(form);
    this._authGatePanel?.reset();
  }

  handleAuthGateSuccess(answer: AuthResult, email: string): void {
    this._authGateSigningIn = true;
    void rememberSignInEmail(email);
    const generation = this.c.authStateGeneration;
    setTimeout(() => {
      this._authGateSigningIn = false;
      this.closeAuthGateForm();
      // A sign-in change reported during the pause (the core's own, or a sign-out) is newer than this answer.
      if (generation === this.c.authStateGeneration) this.handleOtpModalSuccess(answer);
      this.updateAuthOverlays();
    }, GATE_SUCCESS_PAUSE_MS);
  }

  handleOtpModalSuccess(answer: AuthResult): void {
    const user = answer?.data?.user;
    if (user) this.c.onAuthStateChanged({ authenticated: true, user });
    else void this.c.checkAuthState();
  }

  /** Shows the current screen's overlay, with the form, while nobody is signed in. */
  updateAuthOverlays(): void {
    if (this.c.firstRunActive) return;
    const signedOut = this.c.authStateResolved && !this.c.isAuthenticated;
    const holder = this._authGateActiveOverlay;
    if (holder && !this._authGateSigningIn && !(signedOut && holder.dataset.page === this.c.currentPage)) {
      this.closeAuthGateForm();
    }
    for (const overlay of this.overlays) {
      if (signedOut && overlay.dataset.page === this.c.currentPage) {
        overlay.classList.remove("hidden");
        overlay.setAttribute("aria-hidden", "false");
        if (this._authGateActiveOverlay !== overlay) this.openAuthGateForm(overlay);
      } else if (!(this._authGateSigningIn && overlay === this._authGateActiveOverlay)) {
        overlay.classList.add("hidden");
        overlay.setAttribute("aria-hidden", "true");
      }
    }
  }

  showOtpLoginModal(): void {
    if (this.c.firstRunActive) {
      this.onSignInRequestedDuringFirstRun?.();
      return;
    }
    if (this._authGateActiveOverlay) this._authGatePanel?.focusEmail();
    else this.otpModal?.show();
  }

  /** A signed-in user closes the dialog, unless it is showing its welcome (its own pause closes it). */
  closeDialogForSignedInUser(): void {
    if (this.otpModal?.isOpen && !this.otpModal.welcoming) this.otpModal.hide();
  }
}
