// The first-run walk as a pure transition function: every input (a click, a
// core event, a command answer, a tick) yields a new state and the effects the
// stage runs next. Nothing here touches the page, so the walk is tested in node.
import { languageNames } from "../language-names.ts";
import { DEFAULT_TYPING_WPM, effectiveTypingWpm } from "../activity/typing-test.ts";

export { DEFAULT_TYPING_WPM };

export type StepId = "signin" | "dictate" | "everywhere" | "speed" | "source";
export type Leftover = "mic" | "dictate" | "everywhere";
export type FilmFormat = "webm" | "mp4";
export type RetryReason = "too-quick" | "silent" | "unreachable" | "failed";
export type Reveal = "polish" | "diff" | "clean" | "numbers";

export const TICK_MS = 500;
export const START_DELAY_MS = 150;
export const HINTS_AFTER_MS = 15_000;
export const STILL_LISTENING_AFTER_MS = 25_000;
export const REVEAL_FIRST_MS = 700;
export const REVEAL_SECOND_MS = 1400;
export const RECHECK_MS = 1500;
export const TOO_QUICK_MS = 600;
export const POLISH_GIVE_UP_MS = 20_000;
export const THANKS_MS = 700;

export const FIRST_RUN_SEEN = "stage-v1";
export const WIZARD_DONE = "wizard-v1";

export interface FirstRunEnv {
  platform: string;
  hotkey: string;
  hotkeyLabel: string;
  holdToTalk: boolean;
  typingWpm: number | null;
  configLanguage: string;
  micName: string | null;
  authenticated: boolean;
  /** Whether the service asks where the user heard of the application; null until it has answered. */
  askSource: boolean | null;
  hotkeyUnavailable: string | null;
  hotkeyClash: string | null;
  film: FilmFormat | null;
}

export interface Take {
  text: string;
  original: string;
  aiMode: string | null;
  detectedLanguage: string | null;
  durationMs: number;
}

export interface TakeStats {
  wpm: number;
  multiplier: string | null;
}

export type DictatePhase =
  | { kind: "arming"; since: number }
  | { kind: "ready"; since: number; chipsOpen: boolean }
  | { kind: "blocked"; access: string; lastProbeAt: number }
  | { kind: "listening"; startedAt: number }
  | { kind: "polishing"; startedAt: number; stoppedAt: number }
  | { kind: "landed"; take: Take; stats: TakeStats | null; stoppedAt: number; landedAt: number }
  | { kind: "retry"; reason: RetryReason };

export type EverywherePhase = { kind: "ask" } | { kind: "waiting"; lastCheckAt: number } | { kind: "granted" };

export type SourcePhase = { kind: "choosing"; asking: string | null } | { kind: "thanks"; picked: string; since: number };

export type Screen =
  | { id: "signin"; hotkeyPressedEarly: boolean }
  | { id: "dictate"; phase: DictatePhase }
  | { id: "everywhere"; phase: EverywherePhase }
  | { id: "speed" }
  | { id: "source"; phase: SourcePhase };

export interface FirstRunState {
  env: FirstRunEnv;
  screen: Screen;
  landed: Take | null;
  everywhereGranted: boolean;
  demoOpen: boolean;
  now: number;
}

export type ClickId =
  | "later"
  | "close-demo"
  | "caps"
  | "watch-demo"
  | "toggle-mode"
  | "check-mic"
  | "open-mic-settings"
  | "skip"
  | "continue"
  | "finish"
  | "add-languages"
  | "test-speed"
  | "allow-ax"
  | "open-ax-settings";

export type FirstRunEvent =
  | { type: "signed-in" }
  | { type: "otp-requested-by-main" }
  | { type: "mic-probed"; access: string }
  | { type: "take-started" }
  | { type: "audio-stopped" }
  | { type: "take-complete"; take: Omit<Take, "durationMs"> }
  | { type: "take-stopped"; outcome: string }
  | { type: "hotkey-changed"; hotkey: string; label: string }
  | { type: "typing-wpm-changed"; wpm: number | null }
  | { type: "platform"; platform: string }
  | { type: "pick-hotkey"; hotkey: string }
  | { type: "ax-status"; trusted: boolean }
  | { type: "source-status"; ask: boolean }
  | { type: "pick-source"; source: string }
  | { type: "submit-source"; detail: string }
  | { type: "window-focused" }
  | { type: "hotkey-unavailable"; message: string | null }
  | { type: "hotkey-clash"; clash: string | null }
  | { type: "tick"; now: number }
  | { type: "click"; button: ClickId };

export type OpenTarget = "typing-test" | "mic-settings" | "ax-settings" | "settings-languages";

export type Effect =
  | { type: "probe-mic" }
  | { type: "allow-hotkey-prompt" }
  | { type: "check-ax" }
  | { type: "request-ax" }
  | { type: "open"; target: OpenTarget }
  | { type: "apply-hotkey"; hotkey: string }
  | { type: "set-mode"; holdToTalk: boolean }
  | { type: "set-language"; code: string }
  | { type: "toggle-recording" }
  | { type: "keep-capture" }
  | { type: "focus-signin" }
  | { type: "fetch-source-ask" }
  | { type: "save-source"; source: string; detail?: string }
  | { type: "exit"; leftovers: Leftover[] };

export interface Transition {
  state: FirstRunState;
  effects: Effect[];
}

/** Source options with a follow-up question, and the question. */
export const SOURCE_QUESTIONS: Readonly<Record<string, string>> = {
  other_ai: "Which one? (optional)",
  other: "Where? (optional)",
};

export const SOURCE_OPTIONS: readonly [string, string][] = [
  ["google", "Google"],
  ["bing", "Bing"],
  ["reddit", "Reddit"],
  ["youtube", "YouTube"],
  ["chatgpt", "ChatGPT"],
  ["claude", "Claude"],
  ["gemini", "Gemini"],
  ["other_ai", "Another AI"],
  ["x", "X / Twitter"],
  ["friend", "Someone I know"],
  ["article", "Article or blog"],
  ["other", "Other"],
];

// ----- Stored leftovers -----------------------------------------------------

/** The stored list of unfinished steps; anything unreadable is the empty list. */
export function parseLeftovers(raw: string | null): Leftover[] {
  let value: unknown;
  try {
    value = raw === null ? null : JSON.parse(raw);
  } catch {
    return [];
  }
  if (!Array.isArray(value)) return [];
  const out: Leftover[] = [];
  for (const entry of value) {
    if (typeof entry !== "string") continue;
    const step = entry === "words" ? "dictate" : entry;
    if ((step === "mic" || step === "dictate" || step === "everywhere") && !out.includes(step)) out.push(step);
  }
  return out;
}

/** What a closing stage stores: all after a first showing; a replay can only shrink the stored list. */
export function leftoversToStore(fromStage: readonly Leftover[], stored: readonly Leftover[], replay: boolean): Leftover[] {
  return replay ? fromStage.filter((l) => stored.includes(l)) : [...fromStage];
}

// ----- Helpers ----------------------------------------------------------------

export function countWords(text: string): number {
  const trimmed = text.trim();
  return trimmed === "" ? 0 : trimmed.split(/\s+/).length;
}

export function takeStats(words: number, durationMs: number, typingWpm: number | null): TakeStats | null {
  if (!(durationMs > 480)) return null;
  const wpm = Math.round(words / (durationMs / 60_000));
  if (!Number.isFinite(wpm) || wpm <= 0) return null;
  const ratio = Math.round((wpm / effectiveTypingWpm(typingWpm)) * 10) / 10;
  return { wpm, multiplier: ratio > 1 ? `${String(ratio)}×` : null };
}

export function isFormatted(take: Take): boolean {
  const original = take.original.trim();
  return take.aiMode === "autoformat" && original !== "" && original !== take.text;
}

export function revealTimes(landedAt: number, stoppedAt: number): [number, number] {
  const first = Math.max(landedAt, stoppedAt + REVEAL_FIRST_MS);
  return [first, first + REVEAL_SECOND_MS];
}

export function revealOf(state: FirstRunState): Reveal | null {
  const s = state.screen;
  if (s.id !== "dictate" || s.phase.kind !== "landed") return null;
  const [first, second] = revealTimes(s.phase.landedAt, s.phase.stoppedAt);
  if (state.now < first) return "polish";
  if (state.now < second) return isFormatted(s.phase.take) ? "diff" : "clean";
  return "numbers";
}

/** The next instant the stage must wake for without waiting for the ticker, or null. */
export function nextWake(state: FirstRunState): number | null {
  const s = state.screen;
  if (s.id === "source" && s.phase.kind === "thanks") return s.phase.since + THANKS_MS;
  if (s.id === "dictate" && s.phase.kind === "landed") {
    const ahead = revealTimes(s.phase.landedAt, s.phase.stoppedAt).find((t) => t > state.now);
    return ahead ?? null;
  }
  return null;
}

export function stepList(env: FirstRunEnv): StepId[] {
  const steps: StepId[] = ["signin", "dictate", "everywhere", "speed"];
  if (env.askSource === true) steps.push("source");
  return steps;
}

export function firstRunLeftovers(state: FirstRunState): Leftover[] {
  const out: Leftover[] = [];
  if (state.screen.id === "dictate" && state.screen.phase.kind === "blocked") out.push("mic");
  if (state.landed === null) out.push("dictate");
  if (!state.everywhereGranted) out.push("everywhere");
  return out;
}

// ----- Transitions ------------------------------------------------------------

function enterScreen(state: FirstRunState, id: StepId): Transition {
  const base = { ...state, demoOpen: false };
  switch (id) {
    case "signin":
      return { state: { ...base, screen: { id, hotkeyPressedEarly: false } }, effects: [] };
    case "dictate":
      return {
        state: { ...base, screen: { id, phase: { kind: "arming", since: state.now } } },
        effects: [{ type: "probe-mic" }, { type: "allow-hotkey-prompt" }],
      };
    case "speed":
      return { state: { ...base, screen: { id } }, effects: [] };
    case "source":
      return { state: { ...base, screen: { id, phase: { kind: "choosing", asking: null } } }, effects: [] };
    case "everywhere":
      return { state: { ...base, screen: { id, phase: { kind: "ask" } } }, effects: [{ type: "check-ax" }] };
  }
}

function nextStep(state: FirstRunState, before: Effect[] = []): Transition {
  const steps = stepList(state.env);
  const next = steps[steps.indexOf(state.screen.id) + 1];
  if (next === undefined) return { state, effects: [...before, { type: "exit", leftovers: firstRunLeftovers(state) }] };
  const entered = enterScreen(state, next);
  return { state: entered.state, effects: [...before, ...entered.effects] };
}

export function startFirstRun(env: FirstRunEnv, leftovers: readonly Leftover[], now: number): Transition {
  const first: StepId = !env.authenticated
    ? "signin"
    : leftovers.length === 1 && leftovers[0] === "everywhere"
      ? "everywhere"
      : "dictate";
  const blank: FirstRunState = {
    env,
    screen: { id: "signin", hotkeyPressedEarly: false },
    landed: null,
    everywhereGranted: false,
    demoOpen: false,
    now,
  };
  const entered = enterScreen(blank, first);
  if (first !== "signin") entered.effects.push({ type: "fetch-source-ask" });
  return entered;
}

function withPhase(state: FirstRunState, phase: DictatePhase): FirstRunState {
  return { ...state, screen: { id: "dictate", phase } };
}

function same(state: FirstRunState): Transition {
  return { state, effects: [] };
}

function onTick(state: FirstRunState): Transition {
  const { screen: s, now } = state;
  if (s.id === "dictate") {
    const p = s.phase;
    if (p.kind === "ready" && !p.chipsOpen && !state.demoOpen && now - p.since >= HINTS_AFTER_MS) {
      return same(withPhase(state, { ...p, chipsOpen: true }));
    }
    if (p.kind === "blocked" && now - p.lastProbeAt >= RECHECK_MS) {
      return { state: withPhase(state, { ...p, lastProbeAt: now }), effects: [{ type: "probe-mic" }] };
    }
    if (p.kind === "polishing" && now - p.stoppedAt >= POLISH_GIVE_UP_MS) {
      return same(withPhase(state, { kind: "retry", reason: "failed" }));
    }
  }
  if (s.id === "source" && s.phase.kind === "thanks" && now - s.phase.since >= THANKS_MS) return nextStep(state);
  if (s.id === "everywhere" && s.phase.kind === "waiting" && now - s.phase.lastCheckAt >= RECHECK_MS) {
    return { state: { ...state, screen: { id: "everywhere", phase: { kind: "waiting", lastCheckAt: now } } }, effects: [{ type: "check-ax" }] };
  }
  return same(state);
}

function onClick(state: FirstRunState, button: ClickId): Transition {
  const s = state.screen;
  const now = state.now;
  if (button === "later") return { state, effects: [{ type: "exit", leftovers: firstRunLeftovers(state) }] };
  if (button === "close-demo") {
    if (!state.demoOpen) return same(state);
    const closed = { ...state, demoOpen: false };
    if (s.id === "dictate" && s.phase.kind === "ready") return same(withPhase(closed, { ...s.phase, since: now }));
    return same(closed);
  }
  if (s.id === "dictate") {
    const p = s.phase;
    switch (button) {
      case "caps":
        return { state, effects: [{ type: "toggle-recording" }] };
      case "watch-demo":
        if ((p.kind === "arming" || p.kind === "ready") && !state.demoOpen && state.env.film !== null) {
          return same({ ...state, demoOpen: true });
        }
        return same(state);
      case "toggle-mode": {
        if (p.kind === "listening") return same(state);
        const holdToTalk = !state.env.holdToTalk;
        return { state: { ...state, env: { ...state.env, holdToTalk } }, effects: [{ type: "set-mode", holdToTalk }] };
      }
      case "check-mic":
        return p.kind === "blocked" ? { state, effects: [{ type: "probe-mic" }] } : same(state);
      case "open-mic-settings":
        return p.kind === "blocked" ? { state, effects: [{ type: "open", target: "mic-settings" }] } : same(state);
      case "skip":
        return nextStep(state);
      case "continue":
        return p.kind === "landed" ? nextStep(state) : same(state);
      case "add-languages":
        if (p.kind !== "landed") return same(state);
        return {
          state,
          effects: [
            { type: "exit", leftovers: firstRunLeftovers(state) },
            { type: "open", target: "settings-languages" },
          ],
        };
      default:
        return same(state);
    }
  }
  if (s.id === "speed") {
    if (button === "test-speed") return { state, effects: [{ type: "open", target: "typing-test" }] };
    if (button === "skip" || button === "continue" || button === "finish") return nextStep(state);
    return same(state);
  }
  if (s.id === "source") {
    if (button === "skip" && s.phase.kind === "choosing") return nextStep(state, [{ type: "save-source", source: "skipped" }]);
    return same(state);
  }
  if (s.id === "everywhere") {
    const p = s.phase;
    if (button === "allow-ax" && p.kind === "ask") {
      return { state: { ...state, screen: { id: "everywhere", phase: { kind: "waiting", lastCheckAt: now } } }, effects: [{ type: "request-ax" }] };
    }
    if (button === "open-ax-settings" && p.kind === "waiting") return { state, effects: [{ type: "open", target: "ax-settings" }] };
    if ((button === "finish" || button === "continue") && p.kind === "granted") return nextStep(state);
    if (button === "skip") return nextStep(state);
  }
  return same(state);
}

function onDictate(state: FirstRunState, p: DictatePhase, event: FirstRunEvent): Transition {
  const now = state.now;
  switch (event.type) {
    case "mic-probed": {
      if (event.access !== "granted") {
        if (p.kind === "listening" || p.kind === "polishing") return same(state);
        const lastProbeAt = p.kind === "blocked" ? p.lastProbeAt : now;
        return same(withPhase(state, { kind: "blocked", access: event.access, lastProbeAt }));
      }
      if (p.kind === "arming" || p.kind === "blocked") return same(withPhase(state, { kind: "ready", since: now, chipsOpen: false }));
      return same(state);
    }
    case "take-started":
      if (p.kind === "arming" || p.kind === "ready" || p.kind === "retry" || p.kind === "landed") {
        // The take is the walk's: whatever ended the capture meanwhile, its
        // text comes here and is not also typed into another application.
        return { state: { ...withPhase(state, { kind: "listening", startedAt: now }), demoOpen: false }, effects: [{ type: "keep-capture" }] };
      }
      return same(state);
    case "audio-stopped":
      return p.kind === "listening" ? same(withPhase(state, { kind: "polishing", startedAt: p.startedAt, stoppedAt: now })) : same(state);
    case "take-complete": {
      if (p.kind !== "listening" && p.kind !== "polishing") return same(state);
      const text = event.take.text.trim();
      if (text === "") return same(state);
      // The take lasts from the start of the recording to the arrival of its text.
      const stoppedAt = p.kind === "polishing" ? p.stoppedAt : now;
      const take: Take = { ...event.take, text, durationMs: now - p.startedAt };
      const stats = takeStats(countWords(text), take.durationMs, state.env.typingWpm);
      const next = { ...withPhase(state, { kind: "landed", take, stats, stoppedAt, landedAt: now }), landed: take };
      const code = take.detectedLanguage;
      if (state.env.configLanguage === "auto" && code && code !== "auto" && Object.hasOwn(languageNames, code)) {
        return { state: next, effects: [{ type: "set-language", code }] };
      }
      return same(next);
    }
    case "take-stopped": {
      if (p.kind !== "listening" && p.kind !== "polishing") return same(state);
      if (event.outcome === "landed") return same(state);
      if (event.outcome === "cancelled") return same(withPhase(state, { kind: "ready", since: now, chipsOpen: false }));
      const reason: RetryReason =
        now - p.startedAt < TOO_QUICK_MS
          ? "too-quick"
          : event.outcome === "silent"
            ? "silent"
            : event.outcome === "unreachable"
              ? "unreachable"
              : "failed";
      return same(withPhase(state, { kind: "retry", reason }));
    }
    case "pick-hotkey":
      if ((p.kind === "ready" || p.kind === "blocked") && event.hotkey !== state.env.hotkey) {
        return { state, effects: [{ type: "apply-hotkey", hotkey: event.hotkey }] };
      }
      return same(state);
    default:
      return same(state);
  }
}

export function firstRunTransition(state: FirstRunState, event: FirstRunEvent): Transition {
  const env = state.env;
  switch (event.type) {
    case "tick":
      return onTick({ ...state, now: event.now });
    case "click":
      return onClick(state, event.button);
    case "signed-in": {
      if (state.screen.id !== "signin") return same(state);
      const entered = enterScreen({ ...state, env: { ...env, authenticated: true } }, "dictate");
      return { state: entered.state, effects: [...entered.effects, { type: "fetch-source-ask" }] };
    }
    case "otp-requested-by-main":
      return {
        state: { ...state, env: { ...env, authenticated: false }, screen: { id: "signin", hotkeyPressedEarly: true }, demoOpen: false },
        effects: [{ type: "focus-signin" }],
      };
    case "hotkey-changed":
      return same({ ...state, env: { ...env, hotkey: event.hotkey, hotkeyLabel: event.label } });
    case "typing-wpm-changed": {
      const next = { ...state, env: { ...env, typingWpm: event.wpm } };
      const s = state.screen;
      if (s.id === "dictate" && s.phase.kind === "landed") {
        const stats = takeStats(countWords(s.phase.take.text), s.phase.take.durationMs, event.wpm);
        return same(withPhase(next, { ...s.phase, stats }));
      }
      return same(next);
    }
    case "platform":
      return same({ ...state, env: { ...env, platform: event.platform } });
    case "ax-status": {
      const s = state.screen;
      if (s.id === "everywhere" && event.trusted && s.phase.kind !== "granted") {
        return same({ ...state, screen: { id: "everywhere", phase: { kind: "granted" } }, everywhereGranted: true });
      }
      return same(state);
    }
    case "source-status":
      return same({ ...state, env: { ...env, askSource: event.ask } });
    case "pick-source": {
      const s = state.screen;
      if (s.id !== "source" || s.phase.kind !== "choosing") return same(state);
      if (Object.hasOwn(SOURCE_QUESTIONS, event.source)) {
        return same({ ...state, screen: { id: "source", phase: { kind: "choosing", asking: event.source } } });
      }
      return {
        state: { ...state, screen: { id: "source", phase: { kind: "thanks", picked: event.source, since: state.now } } },
        effects: [{ type: "save-source", source: event.source }],
      };
    }
    case "submit-source": {
      const s = state.screen;
      if (s.id !== "source" || s.phase.kind !== "choosing" || s.phase.asking === null) return same(state);
      const detail = event.detail.trim();
      const save: Effect = detail === "" ? { type: "save-source", source: s.phase.asking } : { type: "save-source", source: s.phase.asking, detail };
      return nextStep(state, [save]);
    }
    case "window-focused": {
      const s = state.screen;
      return s.id === "everywhere" && s.phase.kind === "waiting" ? { state, effects: [{ type: "check-ax" }] } : same(state);
    }
    case "hotkey-unavailable":
      return same({ ...state, env: { ...env, hotkeyUnavailable: event.message } });
    case "hotkey-clash":
      return same({ ...state, env: { ...env, hotkeyClash: event.clash } });
    default:
      return state.screen.id === "dictate" ? onDictate(state, state.screen.phase, event) : same(state);
  }
}

/** Runs one event: non-tick events first take the current time. */
export function dispatchFirstRun(state: FirstRunState, event: FirstRunEvent, now: number): Transition {
  return firstRunTransition(event.type === "tick" ? state : { ...state, now }, event);
}
