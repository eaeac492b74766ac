// The first-run stage on the page: it feeds clicks, core events, command
// answers and ticks into the walk (first-run.ts), draws the view description
// after each one, and runs the effects the walk asks for.
import { invoke, listen, type Unlisten } from "../../bridge/bridge.ts";
import { VoiceWave, type WaveMode } from "../../wave/wave.ts";
import type { MainPageController } from "../controller.ts";
import {
  SOURCE_OPTIONS,
  TICK_MS,
  dispatchFirstRun,
  firstRunLeftovers,
  isFormatted,
  nextWake,
  startFirstRun,
  takeStats,
  countWords,
  type ClickId,
  type Effect,
  type FilmFormat,
  type FirstRunEnv,
  type FirstRunEvent,
  type FirstRunState,
  type Leftover,
} from "./walk.ts";
import { AX_TIPS, SAMPLE_SENTENCE, describeFirstRun, normalizeHotkey, paperWords, type FirstRunView, type ViewButton } from "./view.ts";
import { icon } from "../icons.ts";
import { drawKeyCaps } from "../keys.ts";
import { platformInfo } from "../platform.ts";
import { byId } from "../shared.ts";
import { stripTime } from "../strip.ts";
import { effectiveTypingWpm, passageFor } from "../activity/typing-test.ts";

const HOTKEY_PRESETS = ["Control+Space", "CommandOrControl+Control", "Alt+Space"] as const;
const HOTKEY_REFUSED = "That hotkey isn't available right now.";
const MIC_ACCESS = new Set(["granted", "denied", "microphone-access-off", "apps-off", "desktop-apps-off"]);
const WORD_STEP_MS = 35;
const PILL_CLOCK_MS = 250;

/** The first film format the web view can play, or null. */
export function playableFilm(video: HTMLVideoElement = document.createElement("video")): FilmFormat | null {
  if (video.canPlayType('video/webm; codecs="vp9"') !== "") return "webm";
  if (video.canPlayType('video/mp4; codecs="avc1.640032"') !== "") return "mp4";
  return null;
}

function q<T extends HTMLElement = HTMLElement>(root: ParentNode, name: string): T | null {
  return root.querySelector<T>(`[data-fr="${name}"]`);
}

function setShown(el: Element | null | undefined, shown: boolean): void {
  el?.classList.toggle("hidden", !shown);
}

function setText(el: HTMLElement | null, text: string | null): void {
  if (!el) return;
  el.textContent = text ?? "";
  setShown(el, text !== null);
}

export class FirstRunStage {
  state: FirstRunState;
  private destroyed = false;
  private exitLeftovers: Leftover[] | null = null;
  private ticker: ReturnType<typeof setInterval> | null = null;
  private wakeTimer: ReturnType<typeof setTimeout> | null = null;
  private pillClock: ReturnType<typeof setInterval> | null = null;
  private hotkeyBusy = false;
  private readonly keys = new Map<string, string>();
  private readonly subscriptions: Promise<Unlisten>[] = [];
  private readonly abort = new AbortController();
  private readonly pillWave: VoiceWave | null = null;
  private filmUrl: string | null = null;
  private readonly video = byId<HTMLVideoElement>("firstRunFilmVideo");

  constructor(
    private readonly c: MainPageController,
    private readonly root: HTMLElement,
    env: FirstRunEnv,
    leftovers: readonly Leftover[],
  ) {
    const start = startFirstRun(env, leftovers, Date.now());
    this.state = start.state;
    this.subscribe();
    this.wireButtons();
    this.chooseFilm();
    const pillCanvas = root.querySelector<HTMLCanvasElement>(".fr-pill-wave");
    if (pillCanvas) this.pillWave = new VoiceWave(pillCanvas, { signal: "take" });
    this.paint();
    for (const effect of start.effects) this.run(effect);
    this.scheduleWake();
    this.startTicker();
    document.addEventListener("visibilitychange", () => this.onVisibility(), { signal: this.abort.signal });
    this.setHotkey(env.hotkey);
    platformInfo().then(
      (info) => {
        if (info && typeof info.platform === "string") this.dispatch({ type: "platform", platform: info.platform });
      },
      () => undefined,
    );
  }

  // ----- Inputs -------------------------------------------------------------

  private subscribe(): void {
    const on = <T>(p: Promise<T>) => p;
    this.subscriptions.push(
      on(listen("recording-started", () => this.dispatch({ type: "take-started" }))),
      on(listen("stop-audio-recording", () => this.dispatch({ type: "audio-stopped" }))),
      on(
        listen("transcription-complete", (e) => {
          const text = e && typeof e.text === "string" ? e.text : "";
          if (text === "") return;
          const original = typeof e.originalTranscription === "string" && e.originalTranscription !== "" ? e.originalTranscription : text;
          this.dispatch({
            type: "take-complete",
            take: {
              text,
              original,
              aiMode: typeof e.aiMode === "string" ? e.aiMode : null,
              detectedLanguage: typeof e.detectedLanguage === "string" ? e.detectedLanguage : null,
            },
          });
        }),
      ),
      on(
        listen("recording-stopped", (payload) => {
          const outcome = (payload as { outcome?: unknown } | null)?.outcome;
          this.dispatch({ type: "take-stopped", outcome: typeof outcome === "string" ? outcome : "cancelled" });
        }),
      ),
      on(
        listen("hotkey-fallback-used", (p) => {
          if (p && typeof p.fallbackHotkey === "string") this.setHotkey(p.fallbackHotkey);
        }),
      ),
    );
    for (const s of this.subscriptions) s.catch(() => undefined);
    const signal = this.abort.signal;
    window.addEventListener("focus", () => this.dispatch({ type: "window-focused" }), { signal });
    // The typing test announces a new speed on the document.
    document.addEventListener(
      "typing-wpm-changed",
      (e) => {
        const wpm = (e as CustomEvent<{ wpm?: unknown }>).detail?.wpm;
        this.dispatch({ type: "typing-wpm-changed", wpm: typeof wpm === "number" ? wpm : null });
      },
      { signal },
    );
    matchMedia("(prefers-color-scheme: dark)").addEventListener("change", () => this.chooseFilm(), { signal });
  }

  private wireButtons(): void {
    const signal = this.abort.signal;
    const click = (el: Element | null, button: ClickId) =>
      el?.addEventListener("click", () => this.dispatch({ type: "click", button }), { signal });
    this.root.addEventListener(
      "click",
      (e) => {
        const target = e.target instanceof Element ? e.target.closest<HTMLElement>("[data-fr-click]") : null;
        if (target && this.root.contains(target)) this.dispatch({ type: "click", button: target.dataset.frClick as ClickId });
      },
      { signal },
    );
    click(byId("firstRunLaterBtn"), "later");
    click(byId("firstRunWatchBtn"), "watch-demo");
    click(q(this.root, "close-demo"), "close-demo");
    click(q(this.root, "mode-link"), "toggle-mode");
    click(q(this.root, "add-languages"), "add-languages");
    const caps = byId("firstRunHotkeyCaps");
    click(caps, "caps");
    caps?.addEventListener(
      "keydown",
      (e) => {
        if ((e.key === "Enter" || e.key === " ") && !e.ctrlKey && !e.metaKey && !e.altKey && !e.shiftKey) {
          e.preventDefault();
          this.dispatch({ type: "click", button: "caps" });
        }
      },
      { signal },
    );
    for (const section of Array.from(this.root.querySelectorAll<HTMLElement>("[data-fr-step]"))) {
      const sw = q<HTMLButtonElement>(section, "panel-switch");
      sw?.addEventListener(
        "click",
        () => {
          const s = this.state.screen;
          if (s.id === "dictate") this.dispatch({ type: "click", button: "open-mic-settings" });
          else if (s.id === "everywhere") this.dispatch({ type: "click", button: s.phase.kind === "waiting" ? "open-ax-settings" : "allow-ax" });
        },
        { signal },
      );
    }
    const detail = byId<HTMLInputElement>("firstRunSourceDetail");
    const submit = () => this.dispatch({ type: "submit-source", detail: detail?.value ?? "" });
    q(this.root, "source-continue")?.addEventListener("click", submit, { signal });
    detail?.addEventListener(
      "keydown",
      (e) => {
        if (e.key === "Enter") {
          e.preventDefault();
          submit();
        }
      },
      { signal },
    );
    this.wireFilm();
  }

  dispatch(event: FirstRunEvent): void {
    if (this.destroyed) return;
    const { state, effects } = dispatchFirstRun(this.state, event, Date.now());
    this.state = state;
    this.paint();
    for (const effect of effects) this.run(effect);
    this.scheduleWake();
  }

  private startTicker(): void {
    if (this.ticker === null && !document.hidden) {
      this.ticker = setInterval(() => this.dispatch({ type: "tick", now: Date.now() }), TICK_MS);
    }
  }

  /**
   * Unlike a ticker that runs for the stage's whole life and a film that stays
   * loaded, while the window is hidden (closed to the tray) the walk's clock
   * stops and the film's player is let go: both kept the page process waking
   * many times a second for nothing on screen. Shown again, the walk ticks at
   * once, so what fell due meanwhile (a hint, a re-check of a permission)
   * happens then, and the film is back before it can be opened.
   */
  private onVisibility(): void {
    if (this.destroyed) return;
    if (document.hidden) {
      if (this.ticker !== null) clearInterval(this.ticker);
      this.ticker = null;
    } else {
      this.dispatch({ type: "tick", now: Date.now() });
      this.startTicker();
    }
    this.placeFilm();
  }

  /** The film's source on its player, but none while the window is hidden with the film closed. */
  private placeFilm(): void {
    const video = this.video;
    if (!video || this.filmUrl === null) return;
    if (document.hidden && !this.state.demoOpen && video.paused) {
      if (video.hasAttribute("src")) {
        video.removeAttribute("src");
        video.load();
      }
    } else if (video.getAttribute("src") !== this.filmUrl) {
      video.src = this.filmUrl;
    }
  }

  /** Reveals and the thanks pause wake the stage at their instant, not at the next tick. */
  private scheduleWake(): void {
    if (this.wakeTimer !== null) clearTimeout(this.wakeTimer);
    this.wakeTimer = null;
    if (this.destroyed) return;
    const at = nextWake(this.state);
    if (at === null) return;
    this.wakeTimer = setTimeout(() => {
      this.wakeTimer = null;
      this.dispatch({ type: "tick", now: Math.max(at, Date.now()) });
    }, Math.max(0, at - Date.now()));
  }

  leftovers(): Leftover[] {
    return this.exitLeftovers ?? firstRunLeftovers(this.state);
  }

  setHotkey(hotkey: string): void {
    this.dispatch({ type: "hotkey-changed", hotkey, label: hotkey });
    invoke("format_hotkey", { hotkey }).then(
      (label) => {
        if (typeof label === "string" && label.trim() !== "") this.dispatch({ type: "hotkey-changed", hotkey, label });
      },
      () => undefined,
    );
  }

  destroy(): void {
    if (this.destroyed) return;
    this.destroyed = true;
    if (this.ticker !== null) clearInterval(this.ticker);
    if (this.wakeTimer !== null) clearTimeout(this.wakeTimer);
    this.stopPillClock();
    this.video?.pause();
    this.pillWave?.setMode("rest");
    this.pillWave?.destroy();
    if (this.filmUrl) URL.revokeObjectURL(this.filmUrl);
    this.filmUrl = null;
    for (const s of this.subscriptions) s.then((unlisten) => unlisten(), () => undefined);
    this.abort.abort();
    this.c.strip.setMicBlocked(false);
    if (byId("firstRunAuthHost")?.contains(this.c.signIn._authGateFormNode)) this.c.signIn.sendAuthGateFormHome();
  }

  // ----- Effects ------------------------------------------------------------

  run(effect: Effect): void {
    const c = this.c;
    switch (effect.type) {
      case "probe-mic":
        invoke("request_microphone_access").then(
          (access) => this.dispatch({ type: "mic-probed", access: typeof access === "string" && MIC_ACCESS.has(access) ? access : "denied" }),
          () => this.dispatch({ type: "mic-probed", access: "denied" }),
        );
        return;
      case "allow-hotkey-prompt":
        invoke("allow_hotkey_prompt").catch(() => undefined);
        return;
      case "check-ax":
        invoke("get_mac_accessibility_status").then(
          (s) => this.dispatch({ type: "ax-status", trusted: s?.trusted === true }),
          () => undefined,
        );
        return;
      case "request-ax":
        invoke("request_mac_accessibility").then(
          (s) => {
            if (s?.trusted === true) this.dispatch({ type: "ax-status", trusted: true });
            else invoke("open_mac_accessibility_settings").catch(() => undefined);
          },
          () => undefined,
        );
        return;
      case "open":
        if (effect.target === "typing-test") {
          const focused = document.activeElement instanceof HTMLElement ? document.activeElement : null;
          c.typingTest.openTypingTestModal(focused);
        } else if (effect.target === "mic-settings") invoke("open_microphone_privacy_settings").catch(() => undefined);
        else if (effect.target === "ax-settings") invoke("open_mac_accessibility_settings").catch(() => undefined);
        else {
          c.navigateToPage("settings");
          c.activateSettingsRailSection("languages");
        }
        return;
      case "apply-hotkey":
        void this.applyHotkey(effect.hotkey);
        return;
      case "set-mode": {
        const toggle = !effect.holdToTalk;
        invoke("update_config", { partial: { user: { toggleRecordingHotkey: toggle } } }).then(
          (saved) => {
            if (saved) {
              c.patchSavedConfig((config) => {
                config.user.toggleRecordingHotkey = toggle;
              });
            }
          },
          () => undefined,
        );
        return;
      }
      case "set-language":
        invoke("update_config", { partial: { user: { language: effect.code } } }).catch(() => undefined);
        return;
      case "keep-capture":
        invoke("set_first_run_capture_state", { active: true }).catch(() => undefined);
        return;
      case "toggle-recording":
        invoke(c.isRecording ? "stop_recording" : "start_recording").catch(() => undefined);
        return;
      case "focus-signin":
        c.signIn._authGatePanel?.focusEmail();
        return;
      case "fetch-source-ask":
        invoke("get_heard_from_ask").then(
          (ask) => this.dispatch({ type: "source-status", ask: ask === true }),
          () => this.dispatch({ type: "source-status", ask: false }),
        );
        return;
      case "save-source":
        invoke("save_heard_from", effect.detail === undefined ? { source: effect.source } : { source: effect.source, detail: effect.detail }).catch(
          () => undefined,
        );
        return;
      case "exit":
        this.exitLeftovers = [...effect.leftovers];
        c.firstRun.hideFirstRunStage(true);
        c.navigateToPage("usage");
        return;
    }
  }

  private async applyHotkey(hotkey: string): Promise<void> {
    if (this.hotkeyBusy) return;
    this.hotkeyBusy = true;
    const msg = byId("firstRunHotkeyPresetMsg");
    setText(msg, null);
    try {
      const outcome = await invoke("set_hotkey", { role: "recording", hotkey });
      if (outcome?.outcome === "saved") {
        this.c.patchSavedConfig((config) => {
          config.user.hotkey = hotkey;
        });
        void this.c.updateUIFromConfig();
        this.setHotkey(hotkey);
      } else {
        setText(msg, (outcome && "error" in outcome && outcome.error) || HOTKEY_REFUSED);
      }
    } catch (e) {
      setText(msg, typeof e === "string" && e !== "" ? e : HOTKEY_REFUSED);
    } finally {
      this.hotkeyBusy = false;
    }
  }

  // ----- Film -----------------------------------------------------------------

  private chooseFilm(): void {
    const format = this.state?.env.film ?? null;
    if (!format || !this.video) return;
    const scheme = matchMedia("(prefers-color-scheme: dark)").matches ? "dark" : "light";
    fetch(`onboarding/film-${scheme}.${format}`)
      .then((r) => (r.ok ? r.blob() : Promise.reject(new Error(String(r.status)))))
      .then((blob) => {
        if (this.destroyed) return;
        if (this.filmUrl) URL.revokeObjectURL(this.filmUrl);
        this.filmUrl = URL.createObjectURL(blob);
        this.placeFilm();
      })
      .catch(() => console.warn("The onboarding film could not be loaded"));
  }

  private wireFilm(): void {
    const video = this.video;
    if (!video) return;
    const signal = this.abort.signal;
    const toggle = byId<HTMLButtonElement>("firstRunFilmToggle");
    const track = byId("firstRunFilmTrack");
    const fill = byId("firstRunFilmFill");
    const time = byId("firstRunFilmTime");
    const show = () => {
      const duration = Number.isFinite(video.duration) ? video.duration : 0;
      if (fill) fill.style.width = `${duration > 0 ? (video.currentTime / duration) * 100 : 0}%`;
      if (time) time.textContent = `${stripTime(video.currentTime * 1000)} / ${stripTime(duration * 1000)}`;
      const mode = video.paused ? "play" : "pause";
      if (toggle && toggle.dataset.shows !== mode) {
        toggle.dataset.shows = mode;
        toggle.setAttribute("aria-label", video.paused ? "Play" : "Pause");
        toggle.replaceChildren(icon(mode, 14));
      }
    };
    for (const name of ["timeupdate", "durationchange", "play", "pause"]) video.addEventListener(name, show, { signal });
    video.addEventListener("ended", () => this.dispatch({ type: "click", button: "close-demo" }), { signal });
    toggle?.addEventListener("click", () => (video.paused ? void video.play().catch(() => undefined) : video.pause()), { signal });
    track?.addEventListener(
      "click",
      (e) => {
        const rect = track.getBoundingClientRect();
        if (rect.width > 0 && Number.isFinite(video.duration)) video.currentTime = ((e.clientX - rect.left) / rect.width) * video.duration;
      },
      { signal },
    );
    show();
  }

  // ----- Painting -------------------------------------------------------------

  /** Rebuilds only what changed: each dynamic part keeps a key of what it shows. */
  private changed(part: string, key: string): boolean {
    if (this.keys.get(part) === key) return false;
    this.keys.set(part, key);
    return true;
  }

  private paint(): void {
    if (this.destroyed) return;
    const view = describeFirstRun(this.state);
    const demo = byId("firstRunDemo");
    const wasDemo = demo !== null && !demo.classList.contains("hidden");
    setShown(demo, view.demo);
    if (view.demo && !wasDemo && this.video) {
      this.video.currentTime = 0;
      void this.video.play().catch(() => undefined);
    } else if (!view.demo && wasDemo) this.video?.pause();

    for (const section of Array.from(this.root.querySelectorAll<HTMLElement>("[data-fr-step]"))) {
      setShown(section, section.dataset.frStep === view.screen && !view.demo);
    }
    this.paintToolbar(view);
    const section = this.root.querySelector<HTMLElement>(`[data-fr-step="${view.screen}"]`);
    if (section) this.paintSlots(section, view);
    if (view.screen === "dictate" && section) this.paintDictate(section, view);
    if (view.screen === "everywhere" && section) this.paintEverywhere(section, view);
    if (view.screen === "speed" && section) this.paintSpeed(section, view);
    if (view.screen === "source" && section) this.paintSource(section, view);
    this.paintSignInHost(view);
    this.paintStrip();
    this.paintPill(view);
  }

  private paintToolbar(view: FirstRunView): void {
    const text = byId("firstRunSetupText");
    if (text) text.textContent = view.progress;
    const dots = byId("firstRunSetupDots");
    if (dots && this.changed("dots", view.dots.join(","))) {
      dots.replaceChildren(
        ...view.dots.map((d) => Object.assign(document.createElement("span"), { className: `first-run-dot${d ? ` is-${d}` : ""}` })),
      );
    }
    setShown(byId("firstRunSetupLabel"), true);
    setShown(byId("firstRunLaterBtn"), view.showLater);
  }

  private button(b: ViewButton, className: string): HTMLButtonElement {
    const el = document.createElement("button");
    el.type = "button";
    el.className = className;
    el.dataset.frClick = b.id;
    el.textContent = b.label;
    return el;
  }

  private paintSlots(section: HTMLElement, view: FirstRunView): void {
    const step = view.screen;
    const title = q(section, "title");
    if (title && this.changed(`${step}:title`, view.title)) {
      const lines = view.title.split("\n");
      title.replaceChildren(...lines.flatMap((line, i) => (i === 0 ? [line] : [document.createElement("br"), line])));
    }
    setShown(q(section, "subrow"), view.sub !== null);
    const sub = q(section, "sub");
    if (sub) sub.textContent = view.sub ?? "";
    setText(q(section, "hint"), view.hint);
    const actions = q(section, "actions");
    if (actions && this.changed(`${step}:actions`, JSON.stringify(view.actions))) {
      actions.replaceChildren(...view.actions.map((b, i) => this.button(b, i === 0 ? "btn btn-primary" : "btn")));
    }
    const foot = q(section, "foot");
    if (foot && this.changed(`${step}:foot`, JSON.stringify(view.foot))) {
      foot.replaceChildren(...(view.foot ? [this.button(view.foot, "link-button")] : []));
    }
  }

  private paintDictate(section: HTMLElement, view: FirstRunView): void {
    const s = this.state.screen;
    if (s.id !== "dictate") return;
    const env = this.state.env;
    const phase = s.phase;
    section.dataset.phase = phase.kind;
    section.dataset.reveal = view.reveal ?? "";
    const caps = byId("firstRunHotkeyCaps");
    if (caps) {
      if (this.changed("caps", `${env.platform} ${env.hotkeyLabel}`)) drawKeyCaps(caps, env.hotkeyLabel, "kd", this.macKeys());
      caps.classList.toggle("is-pressed", phase.kind === "listening" && env.holdToTalk);
      caps.setAttribute("aria-label", phase.kind === "listening" ? "Stop dictating" : "Start dictating");
    }
    setText(q(section, "nudge"), view.nudge);
    const presets = byId("firstRunHotkeyPresets");
    setShown(presets, view.nudge !== null);
    if (presets && this.changed("presets", env.hotkey)) this.buildPresets(presets, env.hotkey);
    const watch = byId<HTMLButtonElement>("firstRunWatchBtn");
    setShown(watch, view.watch);
    if (watch) watch.disabled = view.waiting;
    const mode = q(section, "mode");
    setShown(mode, view.mode !== null);
    if (view.mode) {
      const label = q(section, "mode-label");
      if (label) label.textContent = view.mode.label;
      const link = q<HTMLButtonElement>(section, "mode-link");
      if (link) {
        link.textContent = view.mode.action.label;
        link.disabled = view.waiting;
      }
    }
    this.paintPaper(section, view);
    const landedLine = q(section, "landed-line");
    setShown(landedLine, view.reveal === "numbers");
    if (view.reveal === "numbers") {
      const stats = q(section, "stats");
      if (stats) stats.textContent = view.stats ? `${view.stats.wpm}${view.stats.multiplier ? `, ${view.stats.multiplier} faster than typing` : ""}` : "";
      const language = q(section, "language-label");
      if (language) language.textContent = view.language?.label ?? "";
    }
    const panel = q(section, "panel");
    setShown(panel, phase.kind === "blocked");
    if (panel) panel.dataset.status = "off";
  }

  /** Keys are drawn as the walk's platform prints them. */
  private macKeys(): boolean {
    return this.state.env.platform === "darwin";
  }

  private buildPresets(presets: HTMLElement, current: string): void {
    const active = normalizeHotkey(current);
    presets.replaceChildren(
      ...HOTKEY_PRESETS.map((hotkey) => {
        const chip = document.createElement("button");
        chip.type = "button";
        chip.className = "fr-preset";
        chip.setAttribute("aria-pressed", String(normalizeHotkey(hotkey) === active));
        drawKeyCaps(chip, hotkey, "kd", this.macKeys());
        chip.addEventListener("click", () => this.dispatch({ type: "pick-hotkey", hotkey }));
        invoke("format_hotkey", { hotkey }).then(
          (label) => {
            if (typeof label === "string" && label.trim() !== "") drawKeyCaps(chip, label, "kd", this.macKeys());
          },
          () => undefined,
        );
        return chip;
      }),
    );
  }

  private paintPaper(section: HTMLElement, view: FirstRunView): void {
    const s = this.state.screen;
    const take = s.id === "dictate" && s.phase.kind === "landed" && view.reveal !== "polish" && view.reveal !== null ? s.phase.take : null;
    const words = byId("firstRunCanvas");
    // With the microphone blocked there is nothing to say yet: an empty
    // "Try saying" card would only ask for what cannot be done.
    setShown(q(section, "paper"), take !== null || view.placeholder !== null);
    setShown(q(section, "paper-label"), take === null);
    const said = q(section, "said");
    if (said) said.textContent = take && isFormatted(take) ? take.original.trim() : "";
    if (!words || !this.changed("paper", take ? JSON.stringify(take) : `sample:${view.placeholder ?? ""}`)) return;
    if (!take) {
      const sample = document.createElement("span");
      sample.className = "fr-placeholder";
      sample.textContent = view.placeholder ? `“${SAMPLE_SENTENCE}”` : "";
      words.replaceChildren(sample);
      return;
    }
    // Words stand apart by real spaces, not only by their margins: the text
    // read aloud, copied or searched is the sentence as said.
    words.replaceChildren(
      ...paperWords(take).flatMap((runs, i) => {
        const word = document.createElement("span");
        word.className = "fr-word";
        word.style.animationDelay = `${i * WORD_STEP_MS}ms`;
        for (const run of runs) {
          if (run.inserted) word.append(Object.assign(document.createElement("ins"), { textContent: run.text }));
          else word.append(run.text);
        }
        return i === 0 ? [word] : [" ", word];
      }),
    );
  }

  private paintEverywhere(section: HTMLElement, view: FirstRunView): void {
    const panel = q(section, "panel");
    if (panel) panel.dataset.status = view.perm?.status === "granted" ? "on" : view.perm?.status === "pending" ? "waiting" : "off";
    const tips = q(section, "tips");
    setShown(tips, view.tips !== null);
    const list = byId("firstRunAxList");
    if (list && view.tips && this.changed("tips", "built")) {
      list.replaceChildren(
        ...AX_TIPS.map((tip, i) => {
          const row = document.createElement("div");
          row.className = "fr-tip";
          const demo = document.createElement("span");
          demo.className = "fr-tip-demo";
          if (i === 2) {
            const caps = document.createElement("span");
            drawKeyCaps(caps, this.state.env.hotkeyLabel, "kd", this.macKeys());
            demo.append(caps, " “Rewrite…”");
          } else {
            const [struck, inserted] = i === 0 ? ["um, so", "So"] : ["cube control", "kubectl"];
            demo.append(
              Object.assign(document.createElement("del"), { textContent: struck }),
              " ",
              Object.assign(document.createElement("ins"), { textContent: inserted }),
            );
          }
          row.append(
            Object.assign(document.createElement("strong"), { textContent: tip.title }),
            Object.assign(document.createElement("span"), { textContent: tip.description }),
            demo,
          );
          return row;
        }),
      );
    }
    const caps = q(section, "tips-caps");
    if (caps && view.tips && this.changed("tips-caps", `${this.state.env.platform} ${this.state.env.hotkeyLabel}`)) drawKeyCaps(caps, this.state.env.hotkeyLabel, "kd", this.macKeys());
  }

  private paintSpeed(section: HTMLElement, view: FirstRunView): void {
    const typing = effectiveTypingWpm(this.state.env.typingWpm);
    const landed = this.state.landed;
    const spoken = landed ? takeStats(countWords(landed.text), landed.durationMs, this.state.env.typingWpm) : null;
    const bars = q(section, "bars");
    setShown(bars, spoken !== null);
    const figure = q(section, "figure");
    const unit = q(section, "unit");
    if (spoken) {
      const top = Math.max(spoken.wpm, typing, 1);
      q(section, "bar-speaking")?.style.setProperty("--bar", (spoken.wpm / top).toFixed(3));
      q(section, "bar-typing")?.style.setProperty("--bar", (typing / top).toFixed(3));
      const sv = q(section, "bar-speaking-value");
      if (sv) sv.textContent = `${spoken.wpm} WPM`;
      const tv = q(section, "bar-typing-value");
      if (tv) tv.textContent = `${typing} WPM`;
    }
    if (figure) figure.textContent = spoken?.multiplier ?? String(typing);
    if (unit) unit.textContent = spoken?.multiplier ? "faster than typing" : "WPM";
    const caption = q(section, "caption");
    if (caption) caption.textContent = view.speed?.caption ?? "";
    const passage = q(section, "passage");
    setShown(passage, spoken === null);
    if (passage && this.changed("passage", "set")) passage.textContent = passageFor(0);
  }

  private paintSource(section: HTMLElement, view: FirstRunView): void {
    const group = q(section, "sources");
    if (group && this.changed("sources", "built")) {
      group.replaceChildren(
        ...SOURCE_OPTIONS.map(([id, label]) => {
          const b = document.createElement("button");
          b.type = "button";
          b.className = "fr-source";
          b.dataset.source = id;
          const tick = document.createElement("span");
          tick.className = "fr-source-tick";
          tick.append(icon("check", 12));
          b.append(tick, label);
          b.addEventListener("click", () => this.dispatch({ type: "pick-source", source: id }));
          return b;
        }),
      );
    }
    const picked = view.source?.picked ?? null;
    for (const b of Array.from(group?.querySelectorAll<HTMLElement>("[data-source]") ?? [])) {
      b.setAttribute("aria-pressed", String(b.dataset.source === picked));
    }
    group?.classList.toggle("is-picked", view.source?.saved === true);
    const asking = view.source && !view.source.saved ? view.source.placeholder : null;
    setShown(q(section, "source-detail"), asking !== null);
    const box = byId<HTMLInputElement>("firstRunSourceDetail");
    if (box && this.changed("source-asking", picked ?? "") && asking !== null) {
      box.value = "";
      box.placeholder = asking;
      box.focus();
    }
  }

  private paintSignInHost(view: FirstRunView): void {
    const host = byId("firstRunAuthHost");
    if (!host) return;
    if (view.screen === "signin") this.c.signIn.hostAuthGateForm(host);
    else if (host.contains(this.c.signIn._authGateFormNode)) this.c.signIn.sendAuthGateFormHome();
  }

  private paintStrip(): void {
    const s = this.state.screen;
    const blocked = s.id === "dictate" && s.phase.kind === "blocked";
    if (blocked) {
      const line = document.querySelector<HTMLElement>('#readyStrip [data-strip-only="mic-blocked"]');
      if (line) line.textContent = "System Settings › Privacy & Security";
    }
    this.c.strip.setMicBlocked(blocked);
  }

  private paintPill(view: FirstRunView): void {
    const pill = q(this.root, "pill");
    const s = this.state.screen;
    if (!pill || s.id !== "dictate") {
      this.stopPillClock();
      return;
    }
    const p = s.phase;
    // No take can start while the microphone is blocked: no pill to show.
    setShown(pill, p.kind !== "blocked");
    const state =
      p.kind === "listening"
        ? "listening"
        : p.kind === "polishing" || view.reveal === "polish"
          ? "polishing"
          : p.kind === "landed" && isFormatted(p.take)
            ? "formatted"
            : "rest";
    pill.dataset.state = state;
    const mode: WaveMode = state === "formatted" ? "formatted" : state;
    this.pillWave?.setMode(mode);
    const timer = q(pill, "pill-timer");
    if (p.kind === "listening") {
      const tick = () => {
        const strip = this.c.strip;
        const started = strip.state === "recording" && strip.recordingStartedAt !== null ? strip.recordingStartedAt : p.startedAt;
        if (timer) timer.textContent = stripTime(Date.now() - started);
      };
      tick();
      if (this.pillClock === null) this.pillClock = setInterval(tick, PILL_CLOCK_MS);
    } else {
      this.stopPillClock();
      if (timer) timer.textContent = "0:00";
    }
  }

  private stopPillClock(): void {
    if (this.pillClock !== null) clearInterval(this.pillClock);
    this.pillClock = null;
  }
}
