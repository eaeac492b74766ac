// What each first-run step shows, computed from the state alone; the stage
// draws this description and nothing else.
import {
  DEFAULT_TYPING_WPM,
  SOURCE_QUESTIONS,
  STILL_LISTENING_AFTER_MS,
  countWords,
  isFormatted,
  revealOf,
  stepList,
  takeStats,
  type ClickId,
  type FirstRunState,
  type Reveal,
  type StepId,
  type Take,
} from "./walk.ts";
import { diffWords } from "../../diff/word-diff.ts";
import { languageNames } from "../language-names.ts";
import { effectiveTypingWpm } from "../activity/typing-test.ts";

export interface ViewButton {
  id: ClickId;
  label: string;
}

export type Dot = "done" | "now" | "";

export interface FirstRunView {
  screen: StepId;
  progress: string;
  dots: Dot[];
  showLater: boolean;
  title: string;
  sub: string | null;
  hint: string | null;
  mode: { label: string; action: ViewButton } | null;
  actions: ViewButton[];
  foot: ViewButton | null;
  nudge: string | null;
  demo: boolean;
  watch: boolean;
  waiting: boolean;
  placeholder: string | null;
  reveal: Reveal | null;
  stats: { wpm: string; multiplier: string | null } | null;
  speed: { wpm: string; caption: string } | null;
  language: { label: string; action: ViewButton } | null;
  perm: { status: "action" | "pending" | "granted" } | null;
  source: { picked: string | null; saved: boolean; placeholder: string | null } | null;
  tips: readonly { title: string; description: string }[] | null;
}

export const SAMPLE_SENTENCE = "Hey Tamsin, running ten minutes late, start without me.";
export const SIGNIN_TITLE = "Voice typing\nthat thinks.";

const SKIP: ViewButton = { id: "skip", label: "Skip this step" };
const CONTINUE: ViewButton = { id: "continue", label: "Continue" };
const DICTATE_TITLE = "Press your hotkey and say anything";

export const AX_TIPS: readonly { title: string; description: string }[] = [
  { title: "Just talk", description: "Ums, restarts and “sorry, I mean” get tidied up." },
  { title: "Fix a name once", description: "Add it to your Dictionary and it stays right." },
  { title: "Start with “Rewrite”", description: "Select text, press your hotkey, say what to change." },
];

function named(code: string | null): string | null {
  if (!code || code === "auto" || !Object.hasOwn(languageNames, code)) return null;
  return languageNames[code]!;
}

function blankView(state: FirstRunState): FirstRunView {
  const screen = state.screen.id;
  // The source question is counted until the service says it will not be
  // asked (and always on the sign-in step, before it can be asked), rather
  // than only once it says it will: a "2 of 4" that grows to "2 of 5" while
  // the user reads it looks like a fault, and the users it is asked of see
  // the right count from the start.
  const counted = screen === "signin" || state.env.askSource !== false;
  const steps = stepList({ ...state.env, askSource: counted });
  const m = steps.length;
  const n = Math.min(m, Math.max(1, steps.indexOf(screen) + 1));
  return {
    screen,
    progress: `Setting up · ${n} of ${m}`,
    dots: steps.map((_, i) => (i + 1 < n ? "done" : i + 1 === n ? "now" : "")),
    showLater: screen !== "signin",
    title: "",
    sub: null,
    hint: null,
    mode: null,
    actions: [],
    foot: null,
    nudge: null,
    demo: state.demoOpen,
    watch: false,
    waiting: false,
    placeholder: null,
    reveal: null,
    stats: null,
    speed: null,
    language: null,
    perm: null,
    source: null,
    tips: null,
  };
}

function modeRow(state: FirstRunState): FirstRunView["mode"] {
  const hold = state.env.holdToTalk;
  return {
    label: hold ? "Hold your hotkey while you speak, then let go." : "Tap to start, tap again to stop.",
    action: { id: "toggle-mode", label: `Prefer ${hold ? "press to toggle" : "hold to talk"}?` },
  };
}

function describeDictate(state: FirstRunState, v: FirstRunView): void {
  if (state.screen.id !== "dictate") return;
  const p = state.screen.phase;
  const env = state.env;
  const reveal = revealOf(state);
  v.reveal = reveal;
  switch (p.kind) {
    case "arming":
    case "ready":
    case "listening":
      v.title = DICTATE_TITLE;
      v.mode = modeRow(state);
      v.watch = env.film !== null;
      v.placeholder = SAMPLE_SENTENCE;
      if (p.kind === "listening") {
        v.waiting = true;
        if (!env.holdToTalk && state.now - p.startedAt >= STILL_LISTENING_AFTER_MS) {
          v.hint = "Still listening. Tap your hotkey again to finish.";
        }
        return;
      }
      v.sub = env.hotkeyUnavailable;
      v.foot = SKIP;
      if (p.kind === "ready") {
        if (env.hotkeyClash !== null) {
          v.nudge =
            env.hotkeyClash === "input-source"
              ? `${env.hotkeyLabel} also switches your keyboard language. Pick another hotkey:`
              : `Another app also uses ${env.hotkeyLabel}. Pick another hotkey:`;
        } else if (p.chipsOpen) {
          v.nudge = "Nothing happening? Click the keys above, or try another hotkey:";
        }
      }
      return;
    case "blocked":
      v.title = "Orvane can't hear you yet";
      v.sub = "Turn on the microphone for Orvane in System Settings, then come back and check again.";
      v.actions = [
        { id: "open-mic-settings", label: "Open microphone settings" },
        { id: "check-mic", label: "Check again" },
      ];
      v.foot = SKIP;
      return;
    case "retry": {
      const texts: Record<typeof p.reason, [string, string]> = {
        "too-quick": [
          "That was quick",
          env.holdToTalk
            ? "Hold your hotkey down while you talk, then let go."
            : "Tap your hotkey once, talk, then tap again when you're done.",
        ],
        silent: ["We didn't hear anything", `Check ${env.micName ?? "your microphone"} is on and not muted, then press your hotkey to try again.`],
        unreachable: ["Can't reach Orvane right now", "Check your internet connection, then press your hotkey to try again."],
        failed: ["That one didn't come through", "Press your hotkey to try again."],
      };
      [v.title, v.sub] = texts[p.reason];
      v.placeholder = SAMPLE_SENTENCE;
      v.foot = SKIP;
      return;
    }
    case "polishing":
    case "landed":
      if (p.kind === "polishing" || reveal === "polish") {
        v.title = "Got it";
        v.sub = "Polishing…";
        v.placeholder = SAMPLE_SENTENCE;
        v.foot = SKIP;
        return;
      }
      v.title =
        reveal === "diff"
          ? "Raziv Ozazizadu tidied it up"
          : reveal === "clean"
            ? "Clean take. Nothing to fix"
            : "That's it. You just typed with your voice";
      if (reveal === "numbers") {
        v.hint = "Press your hotkey again to try another.";
        v.actions = [CONTINUE];
      }
      v.stats = p.stats ? { wpm: `${p.stats.wpm} WPM`, multiplier: p.stats.multiplier } : null;
      {
        const heard = named(p.take.detectedLanguage);
        const configured = named(env.configLanguage);
        const label = heard
          ? `We heard ${heard}`
          : configured
            ? `Dictating in ${configured}`
            : "Detecting your language automatically";
        v.language = { label, action: { id: "add-languages", label: "Add languages" } };
      }
      return;
  }
}

function describeEverywhere(state: FirstRunState, v: FirstRunView): void {
  if (state.screen.id !== "everywhere") return;
  const p = state.screen.phase;
  if (p.kind === "granted") {
    v.title = "Now it types everywhere";
    v.sub = "Same thing in any app. Press your hotkey wherever your cursor is.";
    v.actions = [CONTINUE];
    v.perm = { status: "granted" };
    v.tips = AX_TIPS;
    return;
  }
  v.title = "Now let it type everywhere";
  v.sub = state.landed
    ? "Those words landed here because this is Orvane's own window. Allow Accessibility and they land wherever your cursor is: Slack, Mail, your editor."
    : "Allow Accessibility and your words land wherever your cursor is: Slack, Mail, your editor.";
  v.foot = SKIP;
  if (p.kind === "ask") {
    v.actions = [{ id: "allow-ax", label: "Allow Accessibility" }];
    v.perm = { status: "action" };
  } else {
    v.hint = "Turn on Orvane in System Settings. We'll notice.";
    v.actions = [{ id: "open-ax-settings", label: "Open Accessibility settings" }];
    v.perm = { status: "pending" };
  }
}

function describeSpeed(state: FirstRunState, v: FirstRunView): void {
  const stored = state.env.typingWpm;
  if (stored === null) {
    v.title = "Measure your typing speed?";
    v.sub = `Time saved and speed multipliers are measured against how fast you type. Take a one minute test and every number is yours, not the ${DEFAULT_TYPING_WPM} WPM average.`;
    v.actions = [{ id: "test-speed", label: "Take the test" }];
    v.foot = SKIP;
    v.speed = { wpm: String(DEFAULT_TYPING_WPM), caption: "The average typist. Our default until you measure yours." };
    return;
  }
  const steps = stepList(state.env);
  const last = steps.indexOf("speed") === steps.length - 1;
  v.title = `You type at ${Math.round(stored)} WPM`;
  v.sub = "From here on, every number is measured against your own speed.";
  v.actions = [last ? { id: "finish", label: "Start dictating" } : CONTINUE];
  v.foot = { id: "test-speed", label: "Retest" };
  const landed = state.landed;
  const stats = landed ? takeStats(countWords(landed.text), landed.durationMs, stored) : null;
  v.speed = {
    wpm: String(effectiveTypingWpm(stored)),
    caption: stats?.multiplier ? "Speaking speed from your first sentence." : "Saved to your profile.",
  };
}

export function describeFirstRun(state: FirstRunState): FirstRunView {
  const v = blankView(state);
  const s = state.screen;
  switch (s.id) {
    case "signin":
      v.title = SIGNIN_TITLE;
      v.sub = "The fastest, smartest voice typing. Everywhere.";
      if (s.hotkeyPressedEarly) v.hint = "Sign in first. Your hotkey works right after.";
      break;
    case "dictate":
      describeDictate(state, v);
      break;
    case "everywhere":
      describeEverywhere(state, v);
      break;
    case "speed":
      describeSpeed(state, v);
      break;
    case "source":
      v.title = "Where did you hear about Orvane?";
      v.sub = "Optional. It helps us see what's working.";
      v.foot = SKIP;
      if (s.phase.kind === "thanks") {
        v.hint = "Thanks, that helps.";
        v.source = { picked: s.phase.picked, saved: true, placeholder: null };
      } else {
        const asking = s.phase.asking;
        v.source = { picked: asking, saved: false, placeholder: asking ? (SOURCE_QUESTIONS[asking] ?? null) : null };
      }
      break;
  }
  return v;
}

/** Hotkey text compared by its parts: aliases folded, modifiers first, repeats dropped. */
export function normalizeHotkey(hotkey: string): string {
  const alias: Record<string, string> = { ctrl: "commandorcontrol", control: "commandorcontrol", cmdorctrl: "commandorcontrol", esc: "escape" };
  const order = ["commandorcontrol", "alt", "shift", "super"];
  const parts: string[] = [];
  for (const raw of hotkey.split("+")) {
    const p = raw.trim().toLowerCase();
    const part = alias[p] ?? p;
    if (part !== "" && !parts.includes(part)) parts.push(part);
  }
  const mods = order.filter((m) => parts.includes(m));
  return [...mods, ...parts.filter((p) => !order.includes(p))].join("+");
}

/** Words of a landed take as the paper shows them: inserted runs marked, punctuation kept on its word. */
export function paperWords(take: Take): { text: string; inserted: boolean }[][] {
  if (!isFormatted(take)) return take.text.split(/\s+/).filter((w) => w !== "").map((w) => [{ text: w, inserted: false }]);
  const words: { text: string; inserted: boolean }[][] = [];
  let current: { text: string; inserted: boolean }[] | null = null;
  for (const seg of diffWords(take.original.trim(), take.text)) {
    if (seg.type === "removed") continue;
    for (const run of seg.text.match(/\s+|\S+/g) ?? []) {
      if (/^\s/.test(run)) {
        current = null;
        continue;
      }
      const piece = { text: run, inserted: seg.type === "added" };
      // Punctuation right after a word belongs to that word.
      if (current && !/[\p{L}\p{N}]/u.test(run)) current.push(piece);
      else {
        current = [piece];
        words.push(current);
      }
    }
  }
  return words;
}
