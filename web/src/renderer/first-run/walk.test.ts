import { test } from "node:test";
import assert from "node:assert/strict";
import {
  dispatchFirstRun,
  leftoversToStore,
  parseLeftovers,
  startFirstRun,
  takeStats,
  type Effect,
  type FirstRunEnv,
  type FirstRunEvent,
  type FirstRunState,
} from "./walk.ts";
import { describeFirstRun, normalizeHotkey, paperWords } from "./view.ts";

const ENV: FirstRunEnv = {
  platform: "darwin",
  hotkey: "Control+Space",
  hotkeyLabel: "⌃ Space",
  holdToTalk: true,
  typingWpm: null,
  configLanguage: "auto",
  micName: null,
  authenticated: true,
  askSource: false,
  hotkeyUnavailable: null,
  hotkeyClash: null,
  film: "webm",
};

/** Drives the walk: each step is [time, event]; answers the state and every effect in order. */
function walk(env: Partial<FirstRunEnv>, steps: [number, FirstRunEvent][], leftovers: ("mic" | "dictate" | "everywhere")[] = []) {
  let { state, effects } = startFirstRun({ ...ENV, ...env }, leftovers, 0);
  const all: Effect[] = [...effects];
  for (const [at, event] of steps) {
    ({ state, effects } = dispatchFirstRun(state, event, at));
    all.push(...effects);
  }
  return { state, effects: all, view: describeFirstRun(state) };
}

const click = (button: Extract<FirstRunEvent, { type: "click" }>["button"]): FirstRunEvent => ({ type: "click", button });
const take = (text: string, extra: Partial<{ original: string; aiMode: string | null; detectedLanguage: string | null }> = {}): FirstRunEvent => ({
  type: "take-complete",
  take: { text, original: extra.original ?? text, aiMode: extra.aiMode ?? null, detectedLanguage: extra.detectedLanguage ?? null },
});

test("start step, progress and the later button", () => {
  const signedIn = walk({}, []);
  assert.equal(signedIn.state.screen.id, "dictate");
  assert.deepEqual(signedIn.effects, [{ type: "probe-mic" }, { type: "allow-hotkey-prompt" }, { type: "fetch-source-ask" }]);
  assert.deepEqual([signedIn.view.progress, signedIn.view.showLater, signedIn.view.dots], ["Setting up · 2 of 4", true, ["done", "now", "", ""]]);
  // Until the service has said whether it asks the source question, the
  // question is counted: an answer that comes during the step changes the
  // count only when it says no.
  const progress = (answers: [number, FirstRunEvent][]) => walk({ askSource: null }, answers).view.progress;
  assert.deepEqual(
    [progress([]), progress([[10, { type: "source-status", ask: true }]]), progress([[10, { type: "source-status", ask: false }]])],
    ["Setting up · 2 of 5", "Setting up · 2 of 5", "Setting up · 2 of 4"],
  );

  const signedOut = walk({ authenticated: false }, []);
  assert.deepEqual([signedOut.state.screen.id, signedOut.view.progress, signedOut.view.showLater, signedOut.effects], ["signin", "Setting up · 1 of 5", false, []]);
  // A successful code moves on by itself.
  const after = walk({ authenticated: false }, [[5, { type: "signed-in" }]]);
  assert.deepEqual([after.state.screen.id, after.state.env.authenticated], ["dictate", true]);
  assert.ok(after.effects.some((e) => e.type === "fetch-source-ask"));

  assert.equal(walk({}, [], ["everywhere"]).state.screen.id, "everywhere");
  assert.equal(walk({}, [], ["dictate", "everywhere"]).state.screen.id, "dictate");
  assert.equal(walk({ authenticated: false }, [], ["everywhere"]).state.screen.id, "signin");
});

test("a sign-in request from the core sends the walk back to the sign-in step with its hint", () => {
  const r = walk({}, [[5, { type: "otp-requested-by-main" }]]);
  assert.deepEqual(r.state.screen, { id: "signin", hotkeyPressedEarly: true });
  assert.equal(r.view.hint, "Sign in first. Your hotkey works right after.");
  assert.deepEqual(r.effects.at(-1), { type: "focus-signin" });
});

test("how a take ends", () => {
  const granted: [number, FirstRunEvent] = [1, { type: "mic-probed", access: "granted" }];
  const cases: [string, [number, FirstRunEvent][], string][] = [
    ["too quick", [granted, [100, { type: "take-started" }], [599, { type: "take-stopped", outcome: "silent" }]], "retry:too-quick"],
    ["silent", [granted, [100, { type: "take-started" }], [700, { type: "take-stopped", outcome: "silent" }]], "retry:silent"],
    ["unreachable", [granted, [100, { type: "take-started" }], [2000, { type: "take-stopped", outcome: "unreachable" }]], "retry:unreachable"],
    ["other outcome", [granted, [100, { type: "take-started" }], [2000, { type: "take-stopped", outcome: "error" }]], "retry:failed"],
    ["cancelled", [granted, [100, { type: "take-started" }], [200, { type: "take-stopped", outcome: "cancelled" }]], "ready"],
    ["landed outcome changes nothing", [granted, [100, { type: "take-started" }], [200, { type: "take-stopped", outcome: "landed" }]], "listening"],
    ["empty text does not land", [granted, [100, { type: "take-started" }], [200, take("   ")]], "listening"],
    ["polishing gives up", [granted, [100, { type: "take-started" }], [900, { type: "audio-stopped" }], [20_899, { type: "tick", now: 20_899 }], [20_900, { type: "tick", now: 20_900 }]], "retry:failed"],
    ["mic denied", [[1, { type: "mic-probed", access: "apps-off" }]], "blocked"],
    ["denied while listening", [granted, [100, { type: "take-started" }], [200, { type: "mic-probed", access: "denied" }]], "listening"],
  ];
  for (const [name, steps, expected] of cases) {
    const { state } = walk({}, steps);
    assert.equal(state.screen.id, "dictate", name);
    const p = state.screen.id === "dictate" ? state.screen.phase : null;
    assert.equal(p?.kind === "retry" ? `retry:${p.reason}` : p?.kind, expected, name);
  }
});

test("a landed take: speed up to the text's arrival, reveal order, language and formatting", () => {
  const steps: [number, FirstRunEvent][] = [
    [1, { type: "mic-probed", access: "granted" }],
    [1000, { type: "take-started" }],
    [4000, { type: "audio-stopped" }],
    // Stopped 3.0 s in, the text arrives at 3.3 s: the take counts 3.3 s.
    [4300, take("  one two three four five six seven eight nine  ", { detectedLanguage: "de" })],
  ];
  const r = walk({}, steps);
  assert.ok(r.state.screen.id === "dictate" && r.state.screen.phase.kind === "landed");
  // The take keeps the walk's capture on, whatever ended it meanwhile.
  assert.equal(r.effects.filter((e) => e.type === "keep-capture").length, 1);
  const phase = r.state.screen.phase;
  assert.deepEqual([phase.take.text, phase.take.durationMs, phase.stats], ["one two three four five six seven eight nine", 3300, { wpm: 164, multiplier: "4.1×" }]);
  assert.deepEqual(r.effects.at(-1), { type: "set-language", code: "de" });

  // Polish until both the text and 700 ms after the audio stopped; then clean for 1400 ms; then numbers.
  const at = (now: number) => describeFirstRun({ ...r.state, now });
  assert.deepEqual([at(4699).reveal, at(4699).title], ["polish", "Got it"]);
  assert.deepEqual([at(4700).reveal, at(6099).title, at(6099).foot], ["clean", "Clean take. Nothing to fix", null]);
  const numbers = at(6100);
  assert.deepEqual([numbers.reveal, numbers.title, numbers.stats, numbers.language?.label, numbers.actions.map((a) => a.id)], [
    "numbers",
    "That's it. You just typed with your voice",
    { wpm: "164 WPM", multiplier: "4.1×" },
    "We heard German",
    ["continue"],
  ]);

  // A configured language is never replaced; a formatted take shows the diff.
  const fixed = walk({ configLanguage: "fr" }, [...steps.slice(0, 3), [9000, take("Hi there.", { original: "hi there", aiMode: "autoformat", detectedLanguage: "xx" })]]);
  assert.ok(!fixed.effects.some((e) => e.type === "set-language"));
  // Landed long after the audio stopped: no polish pause left.
  const diff = describeFirstRun(fixed.state);
  assert.deepEqual([diff.reveal, diff.title], ["diff", "Raziv Ozazizadu tidied it up"]);
  assert.equal(describeFirstRun({ ...fixed.state, now: 20_000 }).language?.label, "Dictating in French");

  // A new typing speed recomputes the landed take's figures.
  const slower = dispatchFirstRun(r.state, { type: "typing-wpm-changed", wpm: 100 }, 12_000).state;
  assert.ok(slower.screen.id === "dictate" && slower.screen.phase.kind === "landed");
  assert.deepEqual(slower.screen.phase.stats, { wpm: 164, multiplier: "1.6×" });
});

test("speed figures", () => {
  const cases: [number, number, number | null, ReturnType<typeof takeStats>][] = [
    [10, 480, null, null],
    [0, 3000, null, null],
    [1, 481, null, { wpm: 125, multiplier: "3.1×" }],
    [10, 15_000, null, { wpm: 40, multiplier: null }],
    [10, 14_000, 400, { wpm: 43, multiplier: null }],
    [10, 6000, 3, { wpm: 100, multiplier: "10×" }],
  ];
  for (const [words, ms, typing, expected] of cases) assert.deepEqual(takeStats(words, ms, typing), expected, `${words} ${ms} ${typing}`);
});

test("the listening hint waits 25 seconds, and only in toggle mode", () => {
  const steps: [number, FirstRunEvent][] = [
    [1, { type: "mic-probed", access: "granted" }],
    [1000, { type: "take-started" }],
  ];
  const toggle = walk({ holdToTalk: false }, [...steps, [25_999, { type: "tick", now: 25_999 }]]);
  assert.equal(toggle.view.hint, null);
  assert.equal(describeFirstRun({ ...toggle.state, now: 26_000 }).hint, "Still listening. Tap your hotkey again to finish.");
  assert.equal(walk({ holdToTalk: true }, [...steps, [90_000, { type: "tick", now: 90_000 }]]).view.hint, null);
});

test("leaving early keeps what is left; the end of the walk exits", () => {
  const later = walk({}, [[1, { type: "mic-probed", access: "granted" }], [2, click("later")]]);
  assert.deepEqual(later.effects.at(-1), { type: "exit", leftovers: ["dictate", "everywhere"] });
  const blocked = walk({}, [[1, { type: "mic-probed", access: "denied" }], [2, click("later")]]);
  assert.deepEqual(blocked.effects.at(-1), { type: "exit", leftovers: ["mic", "dictate", "everywhere"] });

  // Skip through; Accessibility granted on the way; the source question saves and ends the walk.
  const done = walk({ askSource: true }, [
    [1, click("skip")],
    [2, { type: "ax-status", trusted: true }],
    [3, click("continue")],
    [4, click("skip")],
    [5, { type: "pick-source", source: "other" }],
    [6, { type: "submit-source", detail: "   " }],
  ]);
  assert.deepEqual(done.effects.slice(-2), [
    { type: "save-source", source: "other" },
    { type: "exit", leftovers: ["dictate"] },
  ]);
  const thanks = walk({ askSource: true }, [[1, click("skip")], [2, click("skip")], [3, click("skip")], [4, { type: "pick-source", source: "reddit" }], [703, { type: "tick", now: 703 }]]);
  assert.deepEqual(thanks.effects.slice(-1), [{ type: "save-source", source: "reddit" }]);
  assert.equal(describeFirstRun(thanks.state).hint, "Thanks, that helps.");
  const ended = dispatchFirstRun(thanks.state, { type: "tick", now: 704 }, 704);
  assert.deepEqual(ended.effects, [{ type: "exit", leftovers: ["dictate", "everywhere"] }]);
});

test("stored leftovers", () => {
  const cases: [string | null, string[]][] = [
    [null, []],
    ["not json", []],
    ['{"a":1}', []],
    ['["words", 3, "mic", "dictate", "bogus", "mic", "everywhere"]', ["dictate", "mic", "everywhere"]],
  ];
  for (const [raw, expected] of cases) assert.deepEqual(parseLeftovers(raw), expected, String(raw));
  assert.deepEqual(leftoversToStore(["dictate", "everywhere"], [], false), ["dictate", "everywhere"]);
  assert.deepEqual(leftoversToStore(["mic", "dictate", "everywhere"], ["everywhere"], true), ["everywhere"]);
  assert.deepEqual(leftoversToStore([], ["everywhere"], true), []);
});

test("the nudge above the hotkey presets", () => {
  const ready: [number, FirstRunEvent] = [1, { type: "mic-probed", access: "granted" }];
  const state = (extra: Partial<FirstRunEnv>, now: number): FirstRunState => walk(extra, [ready, [now, { type: "tick", now }]]).state;
  assert.equal(describeFirstRun(state({}, 15_000)).nudge, null);
  assert.equal(describeFirstRun(state({}, 15_001)).nudge, "Nothing happening? Click the keys above, or try another hotkey:");
  assert.equal(describeFirstRun(state({ hotkeyClash: "input-source" }, 2)).nudge, "⌃ Space also switches your keyboard language. Pick another hotkey:");
  assert.equal(describeFirstRun(state({ hotkeyClash: "app" }, 2)).nudge, "Another app also uses ⌃ Space. Pick another hotkey:");
});

test("the paper's words: a formatted take marks insertions and keeps added punctuation on its word", () => {
  const show = (words: ReturnType<typeof paperWords>) => words.map((w) => w.map((r) => (r.inserted ? `[${r.text}]` : r.text)).join(""));
  const take = { text: "So, hello there. Friend", original: " um so hello there friend ", aiMode: "autoformat", detectedLanguage: null, durationMs: 1000 };
  const formatted = show(paperWords(take));
  assert.ok(formatted.every((w) => !/^\[?[.,]\]?$/.test(w)), formatted.join(" "));
  assert.equal(formatted.join(" ").replace(/[[\]]/g, ""), "So, hello there. Friend");
  assert.ok(formatted.some((w) => w.includes("[")), formatted.join(" "));
  assert.deepEqual(show(paperWords({ ...take, aiMode: null })), ["So,", "hello", "there.", "Friend"]);
});

test("hotkeys compare by their parts", () => {
  const cases: [string, string, boolean][] = [
    ["Control+Space", "ctrl + space", true],
    ["CommandOrControl+Control", "Control+CmdOrCtrl", true],
    ["Shift+Alt+K", "alt+shift+k", true],
    ["Esc", "Escape", true],
    ["Alt+Space", "Control+Space", false],
  ];
  for (const [a, b, same] of cases) assert.equal(normalizeHotkey(a) === normalizeHotkey(b), same, `${a} ${b}`);
});
