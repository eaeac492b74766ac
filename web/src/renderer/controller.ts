// The main page's one controller: start-up, the shared state every screen
// reads, navigation, the sign-in state, dialogs, global keys and alerts.
import { errorText, invoke, listen, listenAll, type ListenerTable } from "../bridge/bridge.ts";
import type { AuthResult, DictionaryConfig, Microphone, PastePreferences, PlatformInfo, SettingsDocument, User, UserConfig } from "../bridge/commands.ts";
import type { AuthState } from "../bridge/events.ts";
import { switchPage } from "../motion/motion.ts";
import { ActivityStats } from "./activity/activity.ts";
import { DictionaryScreen } from "./dictionary.ts";
import { HelpPage, type TakeStamp } from "./help/help.ts";
import { HistoryScreen } from "./history/screen.ts";
import { SettingsScreens } from "./settings/settings.ts";
import { ShareSheet } from "./share/sheet.ts";
import { CompanionStrip, LatestTile, latestTileContent, type LatestTake } from "./strip.ts";
import { drawIcons } from "./icons.ts";
import { HooksSettings } from "./settings/hooks.ts";
import { HotkeySettings } from "./settings/hotkeys.ts";
import { drawKeyCaps } from "./keys.ts";
import { PasteSettings } from "./settings/paste.ts";
import { ToneSettings } from "./settings/tone.ts";
import { isMacPlatform, isWindowsPlatform, platformInfo } from "./platform.ts";
import { alertUser, byId } from "./shared.ts";
import { FirstRunScreens } from "./first-run/screens.ts";
import { SignInScreens } from "./signin/screens.ts";
import { STORAGE_KEYS, readStorage, removeStorage } from "./storage.ts";
import { TypingTest, normalizeTypingWpm } from "./activity/typing-test.ts";
import { WhatsNewDialog } from "./help/whats-new-dialog.ts";

export type PageName = "usage" | "transcription" | "dictionary" | "settings" | "help";

const PAGE_IDS: Readonly<Record<PageName, string>> = {
  usage: "usagePage",
  transcription: "transcriptionPage",
  dictionary: "dictionaryPage",
  settings: "settingsPage",
  help: "helpPage",
};

const SETTINGS_ALIASES = new Set(["settings", "paste", "hooks"]);

export interface HotkeyClashNotice {
  hotkey: string;
  clash: string | null;
  label: string;
}

/** The fields of a history take that the shell reads. */
export type HistoryTake = TakeStamp & LatestTake;

export interface ControllerOptions {
  /** The import of the previous version's storage failed: keep saved recordings this load. */
  skipRecordingCleanup?: boolean;
}

function isTextEntry(target: EventTarget | null): boolean {
  if (target instanceof HTMLTextAreaElement) return true;
  if (!(target instanceof HTMLInputElement)) return false;
  return !["checkbox", "radio", "range", "button", "submit", "reset", "color", "file", "image"].includes(target.type);
}

function asUser(value: unknown): User | null {
  if (!value || typeof value !== "object") return null;
  const u = value as Record<string, unknown>;
  if (typeof u.id !== "string") return null;
  return {
    id: u.id,
    email: typeof u.email === "string" ? u.email : "",
    created_at: typeof u.created_at === "string" ? u.created_at : "",
    updated_at: typeof u.updated_at === "string" ? u.updated_at : "",
  };
}

function defaultPastePreferences(): PastePreferences {
  return { defaultMode: isWindowsPlatform() ? "plainText" : "type", modeMap: {}, recentTargets: [] };
}

export class MainPageController {
  // Shared state (see the screens that read it).
  config: SettingsDocument | undefined = undefined;
  // Settings reads are answered out of order with the page's own saves: a copy
  // read before a save the page has applied would undo that save on screen.
  private configTicket = 0;
  private configAppliedTicket = 0;
  currentPage: PageName = "usage";
  isAuthenticated = false;
  authStateResolved = false;
  currentUser: User | null = null;
  authStateGeneration = 0;
  isRecording = false;
  isWayland = false;
  platformInfo: PlatformInfo | null = null;
  hotkeyUnavailable: string | null = null;
  hotkeyClash: HotkeyClashNotice | null = null;
  cancelHotkeyUnavailable = false;
  pastePreferences: PastePreferences = defaultPastePreferences();
  pasteShortcutLabels = {
    shortcuts: isMacPlatform()
      ? { default: null, paste: ["\u2318", "V"], plain: ["\u2325", "\u21e7", "\u2318", "V"], type: null }
      : { default: null, paste: ["Ctrl+V"], plain: ["Ctrl+Shift+V"], type: null },
  };
  hasShownHotkeyHoldHint = readStorage(STORAGE_KEYS.shownHoldHotkeyHint) === "1";
  dictionaryConfig: DictionaryConfig = { entries: [], version: 1 };
  tonePreset = "formal";
  displayedToneSelection = "formal";
  availableMicrophones: Microphone[] = [];
  selectedMicrophone = "";
  isCapturingHotkey = false;
  isCapturingSecondaryHotkey = false;
  isCapturingCancelHotkey = false;
  isCapturingRepasteHotkey = false;
  _stripState = "ready";
  /** The history's takes, newest first (filled by the history screen). */
  transcriptionHistory: HistoryTake[] = [];
  readonly skipRecordingCleanup: boolean;

  readonly whatsNew = new WhatsNewDialog();
  readonly help: HelpPage;
  readonly settings: SettingsScreens;
  readonly strip: CompanionStrip;
  readonly hotkeys = new HotkeySettings(this);
  readonly paste = new PasteSettings(this);
  readonly tone = new ToneSettings(this);
  readonly hooks = new HooksSettings(this);
  readonly latestTile = new LatestTile();
  readonly signIn = new SignInScreens(this);
  readonly firstRun = new FirstRunScreens(this);
  readonly activity: ActivityStats;
  readonly typingTest: TypingTest;
  readonly share: ShareSheet;
  readonly dictionary: DictionaryScreen;
  readonly history: HistoryScreen;
  private navIndicatorShown = false;

  // Elements.
  private readonly nav = byId("mainNav");
  private readonly tabs = Array.from(document.querySelectorAll<HTMLButtonElement>(".app-nav [data-page]"));
  private readonly pages = new Map<PageName, HTMLElement>();
  private readonly toolbar = document.querySelector<HTMLElement>(".app-toolbar");
  private readonly signInButton = byId<HTMLButtonElement>("signInButton");
  private readonly accountChip = byId<HTMLButtonElement>("accountChip");
  private readonly accountMenu = byId("accountMenu");
  private readonly signOutButton = byId<HTMLButtonElement>("signOutButton");

  constructor(options: ControllerOptions = {}) {
    this.skipRecordingCleanup = options.skipRecordingCleanup ?? false;
    this.help = new HelpPage({
      takes: () => this.transcriptionHistory,
      historyDisabled: () => this.config?.user?.disableLocalTranscriptionHistory === true,
      openExternalLink: (url, text) => this.openExternalLink(url, text),
      showWhatsNew: () => this.showWhatsNewModal(true),
      showError: (text) => this.showError(text),
    });
    this.settings = new SettingsScreens(this);
    this.strip = new CompanionStrip({
      authResolved: () => this.authStateResolved,
      signedOutResolved: () => this.authStateResolved && !this.isAuthenticated,
    });
    this.activity = new ActivityStats({
      isAuthenticated: () => this.isAuthenticated,
      currentUser: () => this.currentUser,
      authGeneration: () => this.authStateGeneration,
      activityShown: () => this.currentPage === "usage",
      statsShown: () => this.onUsageStatsShown(),
    });
    this.typingTest = new TypingTest({
      storedTypingWpm: () => normalizeTypingWpm(this.config?.user?.typingWpm),
      speakingWpm: () => this.activity._lastUsageStats?.avgWordsPerMinute,
      saveTypingWpm: (value) => this.saveUserSettings({ typingWpm: value }),
      showError: (text) => this.showError(text),
      typingWpmChanged: (wpm) => document.dispatchEvent(new CustomEvent("typing-wpm-changed", { detail: { wpm } })),
      dropStats: () => this.activity.dropCache(),
      reloadStats: () => void this.activity.loadUsageStats(),
    });
    this.dictionary = new DictionaryScreen({
      setDictionary: (dictionary) => {
        this.dictionaryConfig = dictionary;
        if (this.config) this.config.user.dictionary = { entries: dictionary.entries.map((e) => ({ ...e })), version: dictionary.version };
      },
      showError: (text) => this.showError(text),
      showWarning: (text) => this.showWarning(text),
    });
    this.history = new HistoryScreen({
      settings: () => this.config?.user,
      saveSettings: (changes) => this.saveUserSettings(changes),
      dictionary: () => this.dictionary.dictionaryConfig,
      applyDictionary: (dictionary) => this.dictionary.applyDictionaryConfig(dictionary),
      usualWpm: () => {
        const wpm = this.activity._lastUsageStats?.avgWordsPerMinute;
        return typeof wpm === "number" && Number.isFinite(wpm) && Math.round(wpm) > 0 ? Math.round(wpm) : null;
      },
      showError: (text) => this.showError(text),
      changed: (list) => {
        this.transcriptionHistory = [...list];
        this.updateActivityLatest();
      },
      skipRecordingCleanup: this.skipRecordingCleanup,
    });
    this.share = new ShareSheet({
      stats: () => this.activity._lastUsageStats,
      days: () => this.activity.currentUsageDays,
      streak: () => this.activity.calendar().streak,
      storedTypingWpm: () => this.config?.user?.typingWpm,
    });
    this.initializeElements();
    this.setupEventListeners();
    void this.loadConfiguration();
    this.initializeAnimations();
    this.setupKeyboardNavigation();
    drawIcons();
    void this.loadAppVersion();
    void this.loadWhatsNew();
    this.navigateToPage("usage");
    this.initializeCompanionShell();
    this.signIn.onSignInRequestedDuringFirstRun = () => this.firstRun.dispatchFirstRunEvent({ type: "otp-requested-by-main" });
    this.firstRun.maybeShowFirstRunStage();
    void this.checkAuthState().then(() => this.updateAuthOverlays());
  }

  /** The first-run stage covers the page; the sign-in overlays wait for it. */
  get firstRunActive(): boolean {
    return this.firstRun.isFirstRunStageActive();
  }

  private initializeElements(): void {
    for (const [name, id] of Object.entries(PAGE_IDS) as [PageName, string][]) {
      const el = byId(id);
      if (el) this.pages.set(name, el);
    }
    this.settings.wire();
    this.hotkeys.wire();
    this.hooks.wire();
    this.tone.initializeToneControls();
    this.activity.wire();
    this.typingTest.setupTypingTest();
    this.share.setupShareStats();
    this.dictionary.setup();
    this.history.initializeTranscriptionArea();
    byId("activityLatestQuote")?.addEventListener("click", () => this.navigateToPage("transcription"));
  }

  private initializeCompanionShell(): void {
    this.strip.initialize();
    this.updateActivityLatest();
  }

  /** The Activity page's "Last transcription" tile from the settings and the newest take. */
  updateActivityLatest(): void {
    const disabled = this.config?.user?.disableLocalTranscriptionHistory === true;
    this.latestTile.render(latestTileContent(this.config !== undefined, disabled, this.transcriptionHistory[0]));
  }

  // ----- Events -----------------------------------------------------------

  private firstGroup(): ListenerTable {
    return {
      "recording-started": () => {
        this.isRecording = true;
        this.strip.onRecordingStarted();
      },
      "recording-stopped": () => {
        this.isRecording = false;
        this.strip.onTakeEnded();
      },
      "transcription-complete": (take) => {
        this.strip.onTakeEnded();
        void this.history.addTakeToHistory(take);
      },
      "transcription-final": (take) => void this.history.addTakeToHistory(take),
      "hotkey-fallback-used": (payload) => void this.hotkeys.onHotkeyFallbackUsed(payload),
      "hotkey-registration-failed": (payload) => this.hotkeys.onHotkeyRegistrationFailed(payload),
      "hotkey-unavailable": (message) => {
        this.hotkeys.onHotkeyUnavailable(message);
        this.firstRun.dispatchFirstRunEvent({ type: "hotkey-unavailable", message: this.hotkeyUnavailable });
      },
      "hotkey-clash": (payload) => {
        this.hotkeys.onHotkeyClash(payload);
        this.firstRun.dispatchFirstRunEvent({ type: "hotkey-clash", clash: this.hotkeyClash?.clash ?? null });
      },
      "cancel-hotkey-available": (available) => this.hotkeys.onCancelHotkeyAvailable(available),
      "auth-state-changed": (state) => this.onAuthStateChanged(state),
      "show-otp-modal": () => this.showOtpLoginModal(),
      "paste-preferences-updated": () => {
        if (this.currentPage === "settings") void this.loadPastePreferences();
      },
      "dictionary-updated": (dictionary) => this.dictionary.applyDictionaryConfig(dictionary),
      "language-changed": () => void this.onLanguageChanged(),
      "keyboard-language-changed": () => {
        void this.settings.languages.syncKeyboardLanguageMode();
        void this.tone.refreshTonePreviews();
      },
      "tone-changed": (tone) => void this.onToneChanged(tone),
      "input-device-changed": (device) => this.onInputDeviceChanged(device),
      "favorites-changed": (list) => this.onFavoritesChanged(list),
      "navigate-to-settings": () => this.navigateToPage("settings"),
      "config-synced": (doc) => void this.onConfigSynced(doc),
      "update-download-progress": (progress) => this.settings.applyBetaDownloadStatus(progress),
      "stop-audio-recording": () => {
        this.history.onAudioStopped();
        this.strip.onStopAudio();
      },
    };
  }

  private setupEventListeners(): void {
    this.signIn.setupAuthGate();
    this.tabs.forEach((tab) => tab.addEventListener("click", () => this.navigateToPage(tab.dataset.page ?? "")));
    this.signInButton?.addEventListener("click", () => this.showOtpLoginModal());
    this.accountChip?.addEventListener("click", (e) => {
      e.stopPropagation();
      this.setAccountMenuOpen(this.accountMenu?.classList.contains("hidden") ?? false);
    });
    document.addEventListener("click", (e) => {
      const inside = e.target instanceof Node && byId("toolbarAccount")?.contains(e.target);
      if (!inside) this.setAccountMenuOpen(false);
    });
    this.signOutButton?.addEventListener("click", () => void this.signOut());
    const quit = byId("quitAppButton");
    if (document.documentElement.classList.contains("platform-linux")) quit?.classList.remove("hidden");
    quit?.addEventListener("click", () => void invoke("quit_app").catch(() => undefined));
    this.help.setup();

    // The core holds this window's events until every listener below is confirmed.
    listenAll(this.firstGroup()).then(
      () => void invoke("renderer_ready").catch((e) => console.warn(`renderer_ready failed: ${errorText(e)}`)),
      (e) => console.warn(`An event listener was refused; events stay held: ${errorText(e)}`),
    );

    document.addEventListener("keydown", (e) => this.onGlobalKeydown(e));
    listen("microphones-changed", () => void this.enumerateMicrophones({ silent: true })).catch(() => undefined);
    listen("wayland-setup-progress", () => undefined).catch(() => undefined);
    for (const page of this.pages.values()) {
      page.addEventListener("scroll", () => this.updateToolbarState(), { passive: true });
    }
    new ResizeObserver(() => this.updateToolbarState()).observe(document.body);
    const syncKeyboard = () => void this.settings.languages.syncKeyboardLanguageMode();
    window.addEventListener("focus", syncKeyboard);
    document.addEventListener("visibilitychange", () => {
      if (document.visibilityState === "visible") syncKeyboard();
    });
  }

  // ----- Alerts and links -------------------------------------------------

  showError(text: string): void {
    alertUser(text, "error");
  }

  showWarning(text: string): void {
    alertUser(text, "warning");
  }

  showInfo(text: string): void {
    alertUser(text, "info");
  }

  showSuccess(text: string): void {
    if (text) console.info(text);
  }

  alertUser(text: string): void {
    alertUser(text, "info");
  }

  /** Opens a link in the browser; the caller's text is shown when it could not be opened. */
  openExternalLink(url: string, errorText: string): void {
    invoke("open_external_url", { url }).then(
      (result) => {
        if (!result || result.success !== true) this.showError(errorText);
      },
      () => this.showError(errorText),
    );
  }

  // ----- Settings ---------------------------------------------------------

  /** Reads the settings into `config`, unless a later read or a save reached the copy first. */
  async readConfig(): Promise<void> {
    const ticket = ++this.configTicket;
    const doc = await invoke("get_config");
    if (ticket < this.configAppliedTicket) return;
    this.configAppliedTicket = ticket;
    this.config = doc;
  }

  /**
   * A save went into the page's copy of the settings: `patch` changes the
   * copy, and reads begun before the save, which hold the older settings, can
   * no longer put them back. Nothing while the page holds no copy yet.
   */
  patchSavedConfig(patch: (config: SettingsDocument) => void): void {
    if (!this.config) return;
    this.noteConfigSaved();
    patch(this.config);
  }

  /** A save reached the copy: reads begun before it hold the older settings. */
  private noteConfigSaved(): void {
    this.configAppliedTicket = ++this.configTicket;
  }

  /** update_config with the changes, then the document again; false when not saved. */
  async saveUserSettings(changes: UserConfig): Promise<boolean> {
    try {
      const saved = await invoke("update_config", { partial: { user: changes } });
      if (!saved) return false;
      await this.readConfig();
      return true;
    } catch {
      return false;
    }
  }

  async loadConfiguration(): Promise<void> {
    try {
      this.platformInfo = await platformInfo();
      this.isWayland = this.platformInfo?.isWayland === true;
      this.settings.showPlatformSettings();
      await this.readConfig();
      await this.updateUIFromConfig();
      await this.loadPastePreferences();
      await this.loadDictionary();
      await this.enumerateMicrophones();
    } catch {
      this.showError("Failed to load configuration");
    }
  }

  /** Loads the paste preferences quietly: a failure leaves the section as it was. */
  async loadPastePreferences(): Promise<void> {
    await this.paste.refreshPastePreferences();
  }

  async loadDictionary(): Promise<void> {
    const dictionary = await invoke("dictionary_get");
    if (dictionary) this.dictionary.applyDictionaryConfig(dictionary);
  }

  /** Lists the microphones; a quiet listing (device changes) only logs its failure. */
  async enumerateMicrophones(options: { silent?: boolean } = {}): Promise<Microphone[]> {
    try {
      const list = await invoke("list_microphones");
      this.settings.setMicrophones(Array.isArray(list) ? list : []);
      return this.availableMicrophones;
    } catch {
      if (options.silent) console.warn("Failed to enumerate microphones");
      else this.showError("Failed to get microphone list");
      return [];
    }
  }

  async updateUIFromConfig(): Promise<void> {
    if (!this.config) return;
    // Tone and paste modes are drawn first, not after the steps that wait for
    // the core (languages, hotkeys): until they are drawn the page shows the
    // default tone beside the stored hotkeys, and a tone chosen in that time
    // is compared with the default (choosing "formal" over a stored "casual"
    // would send nothing).
    this.applyToneFromConfig();
    const paste = (this.config.user.textInsertion as { paste?: unknown } | undefined)?.paste;
    if (paste && typeof paste === "object") this.paste.applyPasteResult(paste as PastePreferences);
    await this.settings.apply();
    await this.hotkeys.applyAll();
    void this.hooks.applyHooksUI();
    if (this.config.user.toggleRecordingHotkey === false && !this.hasShownHotkeyHoldHint) this.hotkeys.showHotkeyHoldHint();
    const dictionary = this.config.user.dictionary as DictionaryConfig | undefined;
    if (dictionary && typeof dictionary === "object") this.dictionary.applyDictionaryConfig(dictionary);
    if (this.config.user.disableLocalTranscriptionHistory === true) this.emptyLocalHistory();
    this.history.applySettings();
    this.updateActivityLatest();
    this.typingTest.refreshTypingBasis();
  }

  /** While local history is off, nothing of it stays on this computer. */
  private emptyLocalHistory(): void {
    this.transcriptionHistory = [];
    this.history.emptyForDisabled();
    removeStorage(STORAGE_KEYS.transcriptionHistory);
    invoke("clear_history").catch(() => console.warn("Could not clear the transcription history"));
  }

  /** The Help page's own keys follow the settings displays. */
  mirrorHelpKeys(): void {
    const mac = isMacPlatform();
    const pairs: [string, string[], string | null][] = [
      ["hotkeyDisplay", ["helpHotkeyKeys", "stripHotkeyKeys", "stripSignedOutKeys"], null],
      ["cancelHotkeyDisplay", ["helpCancelKeys", "stripCancelKeys"], "[data-cancel-hint]"],
      ["repasteHotkeyDisplay", ["helpRepasteKeys"], "[data-repaste-hint]"],
    ];
    for (const [displayId, keysIds, hint] of pairs) {
      const display = byId(displayId);
      const empty = !display || display.classList.contains("is-empty");
      if (hint) for (const el of Array.from(document.querySelectorAll(hint))) el.classList.toggle("hidden", empty);
      if (empty) continue;
      for (const id of keysIds) {
        const keys = byId(id);
        if (!keys) continue;
        drawKeyCaps(keys, display.dataset.hotkeyText ?? "", "kd", mac);
        // A strip part of key caps shows once it has its keys.
        keys.closest(".strip-part")?.classList.toggle("strip-no-keys", keys.childElementCount === 0);
      }
    }
  }

  async onLanguageChanged(): Promise<void> {
    try {
      await this.readConfig();
    } catch {
      return;
    }
    await this.settings.languages.migrateForcedLanguage();
    this.settings.languages.render();
    this.settings.languages.applySwitch();
    await this.settings.languages.syncKeyboardLanguageMode();
    this.applyToneFromConfig();
  }

  private applyToneFromConfig(): void {
    const insertion = this.config?.user?.textInsertion as { tonePreset?: unknown } | undefined;
    this.tone.setTonePresetFromConfig(insertion?.tonePreset);
  }

  /** The settings are read again; the event's own preset stands in when they cannot be. */
  async onToneChanged(tone: unknown): Promise<void> {
    try {
      await this.readConfig();
      this.applyToneFromConfig();
    } catch {
      this.tone.setTonePresetFromConfig(tone);
    }
  }

  onInputDeviceChanged(device: unknown): void {
    this.selectedMicrophone = typeof device === "string" ? device : "";
    if (!this.config) return;
    if (this.selectedMicrophone) this.config.user.inputDevice = this.selectedMicrophone;
    else delete this.config.user.inputDevice;
    this.settings.updateMicrophoneSelect();
  }

  onFavoritesChanged(list: unknown): void {
    if (!this.config) return;
    this.config.user.favoriteLanguages = Array.isArray(list) ? list.filter((c) => typeof c === "string") : [];
    this.settings.languages.render();
  }

  async onConfigSynced(doc: unknown): Promise<void> {
    try {
      if (doc && typeof doc === "object" && "user" in doc) {
        this.noteConfigSaved();
        this.config = doc as SettingsDocument;
      } else {
        await this.readConfig();
      }
      await this.updateUIFromConfig();
      await this.loadPastePreferences();
    } catch {
      // The page keeps what it showed.
    }
  }

  async loadAppVersion(): Promise<void> {
    let shown = "Unavailable";
    try {
      const version = (await invoke("get_app_version"))?.trim();
      if (version) shown = /^v/i.test(version) ? version : `v${version}`;
    } catch {
      // Shown as unavailable.
    }
    for (const el of Array.from(document.querySelectorAll("[data-app-version]"))) el.textContent = shown;
  }

  // ----- What's new and shortcuts ----------------------------------------

  loadWhatsNew(): Promise<void> {
    return this.whatsNew.load();
  }

  showWhatsNewModal(requested: boolean): void {
    this.whatsNew.show(requested);
  }

  hideWhatsNewModal(): void {
    this.whatsNew.hide();
  }

  showShortcutsModal(): void {
    this.help.showShortcutsModal();
  }

  hideShortcutsModal(): void {
    this.help.hideShortcutsModal();
  }

  /** Escape closes the dialogs that close on it; the others have their own buttons. */
  closeAllModals(): void {
    this.help.hideShortcutsModal();
    this.dictionary.closeActiveDictionaryEditor();
    this.history.closeDialog();
  }

  // ----- Navigation -------------------------------------------------------

  navigateToPage(page: string): void {
    if (page !== this.currentPage) this.showPage(page);
    this.placeNavIndicator(true);
  }

  private showPage(page: string): void {
    const isSettings = SETTINGS_ALIASES.has(page);
    const name = (isSettings ? "settings" : page) as PageName;
    const target = Object.hasOwn(PAGE_IDS, name) ? this.pages.get(name) : undefined;
    if (!target) return;
    if (isSettings) {
      void this.tone.refreshTonePreviews();
      void this.loadPastePreferences();
      this.hooks.renderHooksList();
    }
    switchPage(target, [...this.pages.values()]);
    for (const tab of this.tabs) {
      const current = tab.dataset.page === name;
      tab.classList.toggle("active", current);
      // The bar is the page's navigation: the shown page's tab says so to assistive technology.
      if (current) tab.setAttribute("aria-current", "page");
      else tab.removeAttribute("aria-current");
    }
    this.currentPage = name;
    if (isSettings) this.activateSettingsRailSection(page === "settings" ? null : page);
    this.updateAuthOverlays();
    if (name === "usage") this.loadActivityIfShown();
  }

  /** Marks a settings section and jumps to it; the top for none. */
  activateSettingsRailSection(section: string | null): void {
    this.settings.rail.activate(section);
  }

  private placeNavIndicator(glide: boolean): void {
    const active = this.tabs.find((t) => t.classList.contains("active"));
    if (!this.nav || !active) return;
    const tabRect = active.getBoundingClientRect();
    if (tabRect.width <= 0) return;
    const navRect = this.nav.getBoundingClientRect();
    const border = parseFloat(getComputedStyle(this.nav).borderLeftWidth) || 0;
    this.nav.style.setProperty("--nav-x", `${tabRect.left - navRect.left - border}px`);
    this.nav.style.setProperty("--nav-w", `${tabRect.width}px`);
    this.nav.classList.toggle("is-gliding", glide && this.navIndicatorShown);
    this.nav.classList.add("has-indicator");
    this.navIndicatorShown = true;
  }

  /** The toolbar's look follows the visible page's scroll position. */
  private updateToolbarState(): void {
    if (!this.toolbar) return;
    const visible = [...this.pages.values()].find(
      (p) => !p.classList.contains("hidden") && !p.classList.contains("page-leaving"),
    );
    let overArt = false;
    let scrolled = false;
    if (visible) {
      const art = visible.querySelector<HTMLElement>(".activity-art");
      scrolled = visible.scrollTop > 0;
      overArt = art !== null && visible.scrollTop < art.offsetHeight / 2;
    }
    this.toolbar.classList.toggle("is-over-art", overArt);
    this.toolbar.classList.toggle("is-scrolled", !overArt && scrolled);
  }

  // ----- Sign-in state ----------------------------------------------------

  async checkAuthState(): Promise<void> {
    const generation = this.authStateGeneration;
    let user: User | null = null;
    try {
      user = asUser(await invoke("auth_get_current_user"));
    } catch {
      user = null;
    }
    // A sign-in change that landed meanwhile is newer than this answer.
    if (generation !== this.authStateGeneration) return;
    if (user) {
      this.authStateResolved = true;
      this.currentUser = user;
      this.isAuthenticated = true;
      this.updateAuthUI();
    } else {
      this.resetSignedOut();
    }
  }

  /** The period the Activity page shows, in days. */
  get currentUsageDays(): number {
    return this.activity.currentUsageDays;
  }

  private dropUsageStats(): void {
    this.activity.resetForUser();
  }

  /** Each display of statistics refreshes what is measured against them. */
  private onUsageStatsShown(): void {
    this.typingTest.refreshTypingBasis();
    this.share.refreshShareButtonState();
  }

  /** The Activity page loads its statistics whenever it is shown to a signed-in user. */
  private loadActivityIfShown(): void {
    if (this.isAuthenticated && this.currentPage === "usage") void this.activity.loadUsageStats();
  }

  private resetSignedOut(): void {
    this.dropUsageStats();
    this.authStateResolved = true;
    this.currentUser = null;
    this.isAuthenticated = false;
    this.updateAuthUI();
  }

  onAuthStateChanged(state: AuthState | null): void {
    this.authStateGeneration += 1;
    this.authStateResolved = true;
    const previousId = this.currentUser?.id ?? null;
    this.isAuthenticated = state?.authenticated === true;
    this.currentUser = asUser(state?.user);
    if ((this.currentUser?.id ?? null) !== previousId) this.dropUsageStats();
    this.updateAuthUI();
    this.firstRun.updateFirstRunResumeBanner();
    if (this.isAuthenticated) this.firstRun.dispatchFirstRunEvent({ type: "signed-in" });
    if (this.isAuthenticated && this.currentUser) this.hotkeys.showHotkeyClashNotice();
  }

  async signOut(): Promise<void> {
    this.authStateGeneration += 1;
    const button = this.signOutButton;
    if (button) {
      button.disabled = true;
      button.textContent = "Signing out…";
    }
    try {
      const result = await invoke("auth_sign_out");
      if (!result || result.success !== true) {
        console.warn("Sign out had issues but local state cleared:", result?.error ?? "");
      }
    } catch {
      this.authStateGeneration += 1;
    }
    this.resetSignedOut();
    if (button) {
      button.disabled = false;
      button.textContent = "Sign out";
    }
  }

  private setAccountMenuOpen(open: boolean): void {
    const show = open && this.isAuthenticated && this.currentUser !== null;
    this.accountMenu?.classList.toggle("hidden", !show);
    this.accountChip?.classList.toggle("open", show);
    this.accountChip?.setAttribute("aria-expanded", String(show));
  }

  updateAuthUI(): void {
    const user = this.isAuthenticated ? this.currentUser : null;
    if (user) {
      this.signIn.closeDialogForSignedInUser();
      this.signInButton?.classList.add("hidden");
      this.accountChip?.classList.remove("hidden");
      const email = user.email;
      byId("accountEmail")!.textContent = email;
      byId("accountAvatar")!.textContent = email ? email[0]!.toUpperCase() : "?";
    } else {
      this.accountChip?.classList.add("hidden");
      this.signInButton?.classList.remove("hidden");
    }
    this.setAccountMenuOpen(false);
    this.updateAuthOverlays();
    this.settings.syncCompanionAccountPane();
    this.strip.update();
    this.loadActivityIfShown();
  }

  /** The sign-in overlay of the current page while signed out (the screens: signin-screens.ts). */
  updateAuthOverlays(): void {
    this.signIn.updateAuthOverlays();
  }

  showOtpLoginModal(): void {
    this.signIn.showOtpLoginModal();
  }

  handleOtpModalSuccess(answer: AuthResult): void {
    this.signIn.handleOtpModalSuccess(answer);
  }

  // ----- Keys and pointer -------------------------------------------------

  private get capturingHotkey(): boolean {
    return (
      this.isCapturingHotkey || this.isCapturingSecondaryHotkey || this.isCapturingCancelHotkey || this.isCapturingRepasteHotkey
    );
  }

  private onGlobalKeydown(e: KeyboardEvent): void {
    const mod = e.ctrlKey || e.metaKey;
    if (mod && !e.altKey && e.key.toLowerCase() === "k") {
      e.preventDefault();
      this.openSettingsSearch();
      return;
    }
    if (e.key === "Escape") {
      this.closeAllModals();
      return;
    }
    if (this.capturingHotkey || isTextEntry(e.target)) return;
    if (e.key === "?" && !e.ctrlKey && !e.metaKey && !e.altKey) {
      e.preventDefault();
      this.showShortcutsModal();
    } else if (mod && !e.shiftKey && e.key === ",") {
      e.preventDefault();
      this.navigateToPage("settings");
    }
  }

  /** Opens the settings page when it is not shown and puts the cursor in its search box. */
  openSettingsSearch(): void {
    if (this.currentPage !== "settings") this.navigateToPage("settings");
    const box = byId<HTMLInputElement>("settingsSearch");
    box?.focus();
    box?.select();
  }

  private setupKeyboardNavigation(): void {
    document.addEventListener("keydown", (e) => {
      if (e.key === "Tab") document.body.classList.add("keyboard-nav");
    });
    document.addEventListener("mousedown", () => document.body.classList.remove("keyboard-nav"));
    if (this.nav) new ResizeObserver(() => this.placeNavIndicator(false)).observe(this.nav);
  }

  private initializeAnimations(): void {
    document.addEventListener("pointerdown", (e) => {
      const button = e.target instanceof Element ? e.target.closest<HTMLElement>(".btn") : null;
      if (!button) return;
      const rect = button.getBoundingClientRect();
      const ripple = document.createElement("span");
      ripple.className = "ripple";
      ripple.style.left = `${e.clientX - rect.left}px`;
      ripple.style.top = `${e.clientY - rect.top}px`;
      button.append(ripple);
      window.setTimeout(() => ripple.remove(), 600);
    });
  }
}
