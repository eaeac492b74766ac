// The controller's first-run operations: whether the stage shows at start,
// opening and closing it, what it leaves behind, and the resume banner.
import { invoke } from "../../bridge/bridge.ts";
import type { MainPageController } from "../controller.ts";
import {
  FIRST_RUN_SEEN,
  START_DELAY_MS,
  WIZARD_DONE,
  leftoversToStore,
  parseLeftovers,
  type FirstRunEnv,
  type FirstRunEvent,
  type Leftover,
} from "./walk.ts";
import { FirstRunStage, playableFilm } from "./stage.ts";
import { currentPlatform } from "../platform.ts";
import { byId } from "../shared.ts";
import { STORAGE_KEYS, readStorage, removeStorage, writeStorage } from "../storage.ts";

function setShown(el: Element | null | undefined, shown: boolean): void {
  el?.classList.toggle("hidden", !shown);
}

/** The controller's first-run operations: when the stage shows, what it leaves behind, the resume banner. */
export class FirstRunScreens {
  _firstRun: FirstRunStage | null = null;
  private bannerWired = false;

  constructor(private readonly c: MainPageController) {}

  isFirstRunStageActive(): boolean {
    return this._firstRun !== null;
  }

  hasSeenFirstRunStage(): boolean {
    return readStorage(STORAGE_KEYS.firstRunVersion) === FIRST_RUN_SEEN;
  }

  markFirstRunStageSeen(): void {
    writeStorage(STORAGE_KEYS.firstRunVersion, FIRST_RUN_SEEN);
    writeStorage(STORAGE_KEYS.onboardingWizardVersion, WIZARD_DONE);
  }

  private olderOnboardingDone(): boolean {
    return readStorage(STORAGE_KEYS.onboardingWizardVersion) !== null;
  }

  isPastFirstRun(): boolean {
    return this._firstRun === null && (this.hasSeenFirstRunStage() || this.olderOnboardingDone());
  }

  private storedLeftovers(): Leftover[] {
    return parseLeftovers(readStorage(STORAGE_KEYS.firstRunLeftovers));
  }

  maybeShowFirstRunStage(): void {
    if (!this.bannerWired) {
      this.bannerWired = true;
      byId("firstRunResumeButton")?.addEventListener("click", () => this.showFirstRunStage({ force: true }));
      byId("helpReplayOnboarding")?.addEventListener("click", () => this.showFirstRunStage({ force: true }));
    }
    if (this.hasSeenFirstRunStage() || this.olderOnboardingDone()) {
      this.updateFirstRunResumeBanner();
      invoke("allow_shortcut_prompt").catch(() => undefined);
      return;
    }
    setTimeout(() => {
      this.showFirstRunStage();
      invoke(this._firstRun ? "reveal_first_run_window" : "allow_shortcut_prompt").catch(() => undefined);
    }, START_DELAY_MS);
  }

  showFirstRunStage(options: { force?: boolean } = {}): void {
    const root = byId("firstRunStage");
    if (this._firstRun || (!options.force && this.hasSeenFirstRunStage()) || !root) return;
    const leftovers = this.hasSeenFirstRunStage() ? this.storedLeftovers() : [];
    document.body.classList.add("first-run-active");
    root.classList.remove("hidden");
    invoke("set_first_run_capture_state", { active: true }).catch(() => undefined);
    this._firstRun = new FirstRunStage(this.c, root, this.environment(), leftovers);
    this.updateFirstRunResumeBanner();
  }

  hideFirstRunStage(markSeen = true): void {
    const seenBefore = this.hasSeenFirstRunStage();
    const stored = seenBefore ? this.storedLeftovers() : [];
    const stage = this._firstRun;
    this._firstRun = null;
    stage?.destroy();
    invoke("set_first_run_capture_state", { active: false }).catch(() => undefined);
    document.body.classList.remove("first-run-active");
    setShown(byId("firstRunStage"), false);
    setShown(byId("firstRunSetupLabel"), false);
    setShown(byId("firstRunLaterBtn"), false);
    if (markSeen) this.markFirstRunStageSeen();
    if (stage) {
      const keep = leftoversToStore(stage.leftovers(), stored, seenBefore);
      if (keep.length === 0) removeStorage(STORAGE_KEYS.firstRunLeftovers);
      else writeStorage(STORAGE_KEYS.firstRunLeftovers, JSON.stringify(keep));
    }
    this.updateFirstRunResumeBanner();
    this.c.updateAuthOverlays();
    this.c.strip.update();
  }

  dispatchFirstRunEvent(event: FirstRunEvent): void {
    this._firstRun?.dispatch(event);
  }

  updateFirstRunResumeBanner(): void {
    const banner = byId("firstRunResumeBanner");
    const text = byId("firstRunResumeText");
    const leftovers = this.storedLeftovers();
    const shown = this._firstRun === null && leftovers.length > 0;
    setShown(banner, shown);
    if (!shown || !text) return;
    text.textContent = !this.c.isAuthenticated
      ? "Sign in to finish setting up"
      : leftovers.includes("mic")
        ? "Finish setting up: Orvane can't hear you yet"
        : leftovers.includes("dictate")
          ? "Finish setting up: say your first sentence"
          : "Finish setting up: dictation works only in this window so far";
  }

  /** The walk's environment from the controller's settings and state now. */
  private environment(): FirstRunEnv {
    const c = this.c;
    const user = c.config?.user ?? {};
    const hotkey = typeof user.hotkey === "string" && user.hotkey !== "" ? user.hotkey : "Control+Space";
    const mic = byId("microphoneChipLabel")?.textContent?.trim() ?? "";
    return {
      platform: currentPlatform(),
      hotkey,
      hotkeyLabel: hotkey,
      holdToTalk: user.toggleRecordingHotkey === false,
      typingWpm: typeof user.typingWpm === "number" ? user.typingWpm : null,
      configLanguage: typeof user.language === "string" ? user.language : "auto",
      micName: mic === "" ? null : mic,
      authenticated: c.isAuthenticated && c.currentUser !== null,
      askSource: null,
      hotkeyUnavailable: c.hotkeyUnavailable,
      hotkeyClash: c.hotkeyClash?.clash ?? null,
      film: playableFilm(),
    };
  }
}
