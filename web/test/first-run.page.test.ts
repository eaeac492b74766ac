// The first-run stage over the fake core, on a paused page clock.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { startHarness, type Harness, type OpenedPage } from "./harness/browser.ts";
import { FIRST_RUN_ANSWERS, SIGNED_IN_USER, mainPageCore, until, waitForCall } from "./main-page-core.ts";
import type { Rule } from "./harness/fake-core.ts";

let harness: Harness;
before(async () => {
  harness = await startHarness();
});
after(async () => {
  await harness?.close();
});

async function openStage(overrides: Record<string, Rule> = {}, user: Record<string, unknown> = {}): Promise<OpenedPage> {
  const opened = await harness.open("/", {
    clock: true,
    reducedMotion: true,
    core: mainPageCore({
      ...FIRST_RUN_ANSWERS,
      get_config: { value: { user: { lastSeenReleaseNotesVersion: "1.6.5", ...user } } },
      ...overrides,
    }),
  });
  await waitForCall(opened, "auth_get_current_user");
  await opened.page.clock.runFor(150);
  await until(() => stageShown(opened), "the stage");
  return opened;
}

function stageShown(opened: OpenedPage): Promise<boolean> {
  return opened.page.evaluate(() => !document.getElementById("firstRunStage")!.classList.contains("hidden"));
}

/** The visible step as the user sees it. */
function stage(opened: OpenedPage) {
  return opened.page.evaluate(() => {
    const shown = (el: Element | null) => el !== null && !el.closest(".hidden");
    const section = Array.from(document.querySelectorAll<HTMLElement>("[data-fr-step]")).find((s) => !s.classList.contains("hidden"));
    const slot = (name: string) => {
      const el = section?.querySelector<HTMLElement>(`[data-fr="${name}"]`) ?? null;
      return shown(el) && el!.textContent !== "" ? el!.textContent : null;
    };
    return {
      step: section?.dataset.frStep ?? null,
      progress: document.getElementById("firstRunSetupText")!.textContent,
      later: shown(document.getElementById("firstRunLaterBtn")),
      title: slot("title"),
      sub: slot("sub"),
      hint: slot("hint"),
      actions: Array.from(section?.querySelectorAll("[data-fr='actions'] button") ?? []).map((b) => b.textContent),
      foot: slot("foot"),
      watch: shown(document.getElementById("firstRunWatchBtn")),
    };
  });
}

test("a signed-in first start: progress, the source question, and leaving it for later", async () => {
  const opened = await openStage({ get_heard_from_ask: { hold: true } });
  const { page, core } = opened;
  await until(async () => (await stage(opened)).sub === null && (await core.calls("request_microphone_access")).length > 0, "the probe");
  let s = await stage(opened);
  // The source question counts while the service has not said whether it asks it.
  assert.deepEqual([s.step, s.progress, s.later, s.title, s.foot], ["dictate", "Setting up · 2 of 5", true, "Press your hotkey and say anything", "Skip this step"]);
  assert.deepEqual((await core.calls("set_first_run_capture_state")).map((c) => c.args), [{ active: true }]);
  assert.equal((await core.calls("reveal_first_run_window")).length, 1);
  await core.release("get_heard_from_ask", { value: true });
  await until(async () => (await core.calls("get_heard_from_ask")).length === 1, "the answer");
  await page.clock.runFor(1);
  assert.equal((await stage(opened)).progress, "Setting up · 2 of 5");

  await page.click("#firstRunLaterBtn");
  assert.equal(await stageShown(opened), false);
  const stored = await page.evaluate(() => [localStorage.getItem("orvaneFirstRunLeftovers"), localStorage.getItem("orvaneFirstRunVersion")]);
  assert.deepEqual(stored, ['["dictate","everywhere"]', "stage-v1"]);
  assert.deepEqual((await core.calls("set_first_run_capture_state")).map((c) => c.args), [{ active: true }, { active: false }]);
  assert.equal(await page.textContent("#firstRunResumeText"), "Finish setting up: say your first sentence");
  assert.equal(await page.evaluate(() => !document.getElementById("firstRunResumeBanner")!.classList.contains("hidden")), true);
  // On the Activity page it follows the latest transcription and comes before the trends.
  assert.deepEqual(
    await page.evaluate(() => {
      const banner = document.getElementById("firstRunResumeBanner")!;
      const follows = (a: Element | null) => a !== null && (a.compareDocumentPosition(banner) & Node.DOCUMENT_POSITION_FOLLOWING) !== 0;
      return [follows(document.getElementById("activityLatest")), follows(document.querySelector(".activity-trends"))];
    }),
    [true, false],
  );
  opened.assertClean();
  await opened.close();
});

test("a signed-out first start hosts the sign-in form and moves on after a code", async () => {
  const opened = await openStage({
    auth_get_current_user: { value: null },
    request_otp: { value: { success: true } },
    verify_otp: { value: { success: true, data: { user: SIGNED_IN_USER } } },
  });
  const { page, core } = opened;
  let s = await stage(opened);
  assert.deepEqual([s.step, s.progress, s.later, s.title, s.hint], ["signin", "Setting up · 1 of 5", false, "Voice typingthat thinks.", null]);
  assert.equal(await page.evaluate(() => document.getElementById("firstRunAuthHost")!.contains(document.getElementById("authGateForm"))), true);
  // The page overlays wait while the stage covers the page: a sign-in state update leaves the form in the stage.
  await core.emit("auth-state-changed", { authenticated: false, user: null });
  assert.equal(await page.evaluate(() => document.getElementById("firstRunAuthHost")!.contains(document.getElementById("authGateForm"))), true);

  // The core asks for a sign-in (a hotkey pressed too early): the hint says why, no dialog opens.
  await core.emit("show-otp-modal");
  s = await stage(opened);
  assert.equal(s.hint, "Sign in first. Your hotkey works right after.");
  assert.equal(await page.evaluate(() => document.getElementById("otpLoginModal")!.classList.contains("hidden")), true);

  await page.fill("#authGateForm [data-signin='email']", "ada@example.com");
  await page.click("#authGateForm [data-signin='send']");
  await until(() => page.evaluate(() => !document.querySelector("#authGateForm [data-signin-step='verify']")!.classList.contains("hidden")), "the code step");
  await page.evaluate(() => {
    const data = new DataTransfer();
    data.setData("text/plain", "123456");
    document.querySelector("#authGateForm .otp-code-input")!.dispatchEvent(new ClipboardEvent("paste", { clipboardData: data, bubbles: true, cancelable: true }));
  });
  await page.click("#authGateForm [data-signin='verify']");
  await waitForCall(opened, "verify_otp");
  await page.clock.runFor(900);
  await until(async () => (await stage(opened)).step === "dictate", "the dictate step");
  // The service does not ask this user: four steps.
  await until(async () => (await stage(opened)).progress === "Setting up · 2 of 4", "four steps");
  s = await stage(opened);
  assert.deepEqual([s.progress, s.later], ["Setting up · 2 of 4", true]);
  // The form went home with the sign-in step.
  assert.equal(await page.evaluate(() => document.getElementById("authGateFormHome")!.contains(document.getElementById("authGateForm"))), true);
  opened.assertClean();
  await opened.close();
});

test("resuming with only Accessibility left starts at that step", async () => {
  const opened = await harness.open("/", {
    clock: true,
    reducedMotion: true,
    core: mainPageCore({
      ...FIRST_RUN_ANSWERS,
      legacy_local_storage: { value: { orvaneFirstRunVersion: "stage-v1", orvaneFirstRunLeftovers: '["everywhere"]' } },
    }),
  });
  const { page, core } = opened;
  await waitForCall(opened, "renderer_ready");
  // The core follows the page's readiness with the sign-in state.
  await core.emit("auth-state-changed", { authenticated: true, user: SIGNED_IN_USER });
  await until(() => page.evaluate(() => !document.getElementById("firstRunResumeBanner")!.classList.contains("hidden")), "the banner");
  assert.equal(await page.textContent("#firstRunResumeText"), "Finish setting up: dictation works only in this window so far");
  await page.clock.runFor(1000);
  assert.equal(await stageShown(opened), false);
  await page.click("#firstRunResumeButton");
  await waitForCall(opened, "get_mac_accessibility_status");
  const s = await stage(opened);
  assert.deepEqual([s.step, s.title, s.actions, s.foot], ["everywhere", "Now let it type everywhere", ["Allow Accessibility"], "Skip this step"]);

  // Not trusted yet: the system settings open and the step re-checks every 1.5 s until it is.
  await core.answer("request_mac_accessibility", { value: { trusted: false } });
  await core.answer("open_mac_accessibility_settings", { value: { success: true } });
  await page.click("[data-fr-step='everywhere'] [data-fr='actions'] button");
  await waitForCall(opened, "open_mac_accessibility_settings");
  const waiting = await stage(opened);
  assert.deepEqual([waiting.hint, waiting.actions], ["Turn on Orvane in System Settings. We'll notice.", ["Open Accessibility settings"]]);
  await core.answer("get_mac_accessibility_status", { value: { trusted: true } });
  await page.clock.runFor(1500);
  await until(async () => (await stage(opened)).title === "Now it types everywhere", "the granted step");
  assert.equal(await page.evaluate(() => document.querySelectorAll("#firstRunAxList .fr-tip").length), 3);
  await page.click("[data-fr-step='everywhere'] [data-fr='actions'] button");
  assert.deepEqual((await stage(opened)).title, "Measure your typing speed?");
  // Everything asked of this showing is done but the first sentence, which was not stored before.
  await page.click("#firstRunLaterBtn");
  assert.equal(await page.evaluate(() => localStorage.getItem("orvaneFirstRunLeftovers")), null);
  opened.assertClean();
  await opened.close();
});

test("a take that lands unformatted: polish, then the clean view, then the numbers", async () => {
  const opened = await openStage();
  const { page, core } = opened;
  await until(async () => (await page.getAttribute("[data-fr-step='dictate']", "data-phase")) === "ready", "ready");
  await core.emit("recording-started");
  await page.clock.runFor(3000);
  const pill = () => page.evaluate(() => [document.querySelector<HTMLElement>("[data-fr='pill']")!.dataset.state, document.querySelector("[data-fr='pill-timer']")!.textContent]);
  assert.deepEqual(await pill(), ["listening", "0:03"]);
  await core.emit("stop-audio-recording");
  await page.clock.runFor(300);
  await core.emit("transcription-complete", { text: " Hello there friend ", originalTranscription: "Hello there friend", aiMode: null, detectedLanguage: "en", takeId: 1 });
  let s = await stage(opened);
  assert.deepEqual([s.title, s.sub], ["Got it", "Polishing…"]);
  assert.deepEqual(await pill(), ["polishing", "0:00"]);
  await page.clock.runFor(400);
  s = await stage(opened);
  assert.deepEqual([s.title, s.foot], ["Clean take. Nothing to fix", null]);
  const paper = () =>
    page.evaluate(() => ({
      words: Array.from(document.querySelectorAll("#firstRunCanvas .fr-word")).map((w) => w.textContent),
      said: document.querySelector("[data-fr='said']")!.textContent,
      // As read aloud or copied: the sentence with its spaces.
      read: document.getElementById("firstRunCanvas")!.innerText,
    }));
  assert.deepEqual(await paper(), { words: ["Hello", "there", "friend"], said: "", read: "Hello there friend" });
  await page.clock.runFor(1400);
  s = await stage(opened);
  assert.deepEqual([s.title, s.hint, s.actions], ["That's it. You just typed with your voice", "Press your hotkey again to try another.", ["Continue"]]);
  // Three words from the start of the recording to the text's arrival 3.3 s later, against the default 40 of typing.
  assert.equal(await page.textContent("[data-fr='stats']"), "55 WPM, 1.4× faster than typing");
  assert.equal(await page.textContent("[data-fr='language-label']"), "We heard English");
  opened.assertClean();
  await opened.close();
});

test("a hotkey clash while the stage shows: the dictate step nudges, settings keep the message, no alert over the stage", async () => {
  const opened = await openStage();
  const { page, core } = opened;
  await until(async () => (await page.getAttribute("[data-fr-step='dictate']", "data-phase")) === "ready", "ready");
  await core.emit("hotkey-clash", { hotkey: "Control+Space", clash: "input-source", label: "Ctrl + Space" });
  const nudge = () =>
    page.evaluate(() => {
      const el = document.querySelector("[data-fr-step='dictate'] [data-fr='nudge']");
      return el && !el.closest(".hidden") ? el.textContent : null;
    });
  assert.equal(await nudge(), "⌃ Space also switches your keyboard language. Pick another hotkey:");
  assert.equal(
    (await page.textContent("#hotkeyMessage"))?.trim(),
    "Ctrl + Space also switches your keyboard language on this Mac. Pick another hotkey.",
  );
  await core.emit("hotkey-unavailable", "Control+Space could not be registered");
  assert.equal((await stage(opened)).sub, "Control+Space could not be registered");
  assert.deepEqual((await core.calls("alert_dialog")).filter((c) => String(c.args.message).includes("Pick another hotkey")), []);
  // The clash going away takes the nudge with it.
  await core.emit("hotkey-clash", { hotkey: "Control+Space", clash: null, label: "" });
  assert.equal(await nudge(), null);
  assert.equal((await page.textContent("#hotkeyMessage"))?.trim(), "Control+Space could not be registered");
  opened.assertClean();
  await opened.close();
});

test("the still-listening hint shows after 25 seconds in toggle mode only", async () => {
  for (const [toggle, expected] of [
    [true, "Still listening. Tap your hotkey again to finish."],
    [false, null],
  ] as const) {
    const opened = await openStage({}, { toggleRecordingHotkey: toggle });
    const { page, core } = opened;
    await until(async () => (await page.getAttribute("[data-fr-step='dictate']", "data-phase")) === "ready", "ready");
    await core.emit("recording-started");
    await page.clock.runFor(24_500);
    assert.equal((await stage(opened)).hint, null, String(toggle));
    await page.clock.runFor(1000);
    assert.equal((await stage(opened)).hint, expected, String(toggle));
    opened.assertClean();
    await opened.close();
  }
});

test("the demo film opens over the step; with no playable format it is not offered", async () => {
  const opened = await openStage();
  const { page } = opened;
  await until(async () => (await page.getAttribute("[data-fr-step='dictate']", "data-phase")) === "ready", "ready");
  await until(async () => (await stage(opened)).watch, "the watch button");
  await page.click("#firstRunWatchBtn");
  assert.equal(await page.evaluate(() => !document.getElementById("firstRunDemo")!.classList.contains("hidden")), true);
  assert.equal((await stage(opened)).step, null);
  await page.click("[data-fr='close-demo']");
  assert.equal((await stage(opened)).step, "dictate");

  await page.addInitScript(() => {
    HTMLMediaElement.prototype.canPlayType = () => "";
  });
  await page.reload({ waitUntil: "load" });
  await page.clock.runFor(150);
  await until(() => stageShown(opened), "the stage again");
  await until(async () => (await page.getAttribute("[data-fr-step='dictate']", "data-phase")) === "ready", "ready again");
  assert.equal((await stage(opened)).watch, false);
  opened.assertClean();
  await opened.close();
});

/** Makes the page hidden or visible, as closing the window to the tray and showing it again do. */
function setHidden(opened: OpenedPage, hidden: boolean): Promise<void> {
  return opened.page.evaluate((h) => {
    Object.defineProperty(document, "hidden", { configurable: true, get: () => h });
    Object.defineProperty(document, "visibilityState", { configurable: true, get: () => (h ? "hidden" : "visible") });
    document.dispatchEvent(new Event("visibilitychange"));
  }, hidden);
}

test("while the window is hidden the walk's clock stops and the film lets its player go; shown again, both come back", async () => {
  const opened = await openStage();
  const { page } = opened;
  await until(async () => (await page.getAttribute("[data-fr-step='dictate']", "data-phase")) === "ready", "ready");
  const film = () => page.evaluate(() => document.getElementById("firstRunFilmVideo")!.getAttribute("src"));
  await until(async () => (await film()) !== null, "the film");
  const source = await film();
  const nudge = () => page.evaluate(() => document.querySelector("[data-fr-step='dictate'] [data-fr='nudge']")!.textContent);

  await setHidden(opened, true);
  assert.equal(await film(), null);
  // The hints fall due after 15 s of nothing happening; hidden, nothing ticks.
  await page.clock.runFor(20_000);
  assert.equal(await nudge(), "");

  await setHidden(opened, false);
  assert.equal(await film(), source);
  assert.equal(await nudge(), "Nothing happening? Click the keys above, or try another hotkey:");
  opened.assertClean();
  await opened.close();
});

/** The companion strip as shown: its state, label and the parts not hidden or leaving. */
function strip(opened: OpenedPage) {
  return opened.page.evaluate(() => {
    const s = document.getElementById("readyStrip")!;
    const parts = Array.from(s.querySelectorAll<HTMLElement>("[data-strip-only]"))
      .filter((p) => !p.classList.contains("strip-hidden") && !p.classList.contains("is-leaving"))
      .map((p) => p.dataset.stripOnly);
    return { state: s.dataset.state, label: document.getElementById("stripLabel")!.textContent, parts };
  });
}

test("a blocked microphone holds the strip through sign-in refreshes and a take's end; leaving the stage gives Ready back", async () => {
  const opened = await openStage({ request_microphone_access: { value: "denied" } });
  const { page, core } = opened;
  await until(async () => (await strip(opened)).state === "mic-blocked", "the blocked strip");
  // Every state the strip passes through from here on.
  await page.evaluate(() => {
    const seen: string[] = [];
    (window as unknown as { stripSeen: string[] }).stripSeen = seen;
    new MutationObserver((records) => records.forEach((r) => seen.push(`${r.oldValue} → ${(r.target as HTMLElement).dataset.state}`))).observe(
      document.getElementById("readyStrip")!,
      { attributes: true, attributeFilter: ["data-state"], attributeOldValue: true },
    );
  });
  const blocked = { state: "mic-blocked", label: "Mic access needed", parts: ["mic-blocked"] };
  assert.deepEqual(await strip(opened), blocked);
  await core.emit("auth-state-changed", { authenticated: true, user: SIGNED_IN_USER });
  await core.emit("recording-stopped");
  await page.clock.runFor(100);
  assert.deepEqual(await strip(opened), blocked);
  assert.deepEqual(await page.evaluate(() => (window as unknown as { stripSeen: string[] }).stripSeen), []);

  await page.click("#firstRunLaterBtn");
  assert.deepEqual(await strip(opened), { state: "ready", label: "Ready", parts: ["ready processing", "ready"] });
  opened.assertClean();
  await opened.close();
});

test("a blocked microphone shows the Microphone panel in place of the empty paper and the pill; allowed, the sample comes back", async () => {
  const opened = await openStage({ request_microphone_access: { value: "denied" } });
  const { page, core } = opened;
  await until(async () => (await page.getAttribute("[data-fr-step='dictate']", "data-phase")) === "blocked", "blocked");
  const parts = () =>
    page.evaluate(() => {
      const shown = (selector: string) => {
        const el = document.querySelector(`[data-fr-step='dictate'] ${selector}`);
        return el !== null && el.getClientRects().length > 0 && !el.closest(".hidden");
      };
      return {
        panel: shown("[data-fr='panel']"),
        paper: shown("[data-fr='paper']"),
        pill: shown("[data-fr='pill']"),
        words: document.getElementById("firstRunCanvas")!.textContent,
      };
    });
  const s = await stage(opened);
  assert.deepEqual([s.title, s.actions], ["Orvane can't hear you yet", ["Open microphone settings", "Check again"]]);
  assert.deepEqual(await parts(), { panel: true, paper: false, pill: false, words: "" });

  await core.answer("request_microphone_access", { value: "granted" });
  await page.click("[data-fr-step='dictate'] [data-fr-click='check-mic']");
  await until(async () => (await page.getAttribute("[data-fr-step='dictate']", "data-phase")) === "ready", "ready");
  assert.deepEqual(await parts(), {
    panel: false,
    paper: true,
    pill: true,
    words: "“Hey Tamsin, running ten minutes late, start without me.”",
  });
  assert.equal(await page.textContent("[data-fr='pill-timer']"), "0:00");
  opened.assertClean();
  await opened.close();
});
