// The settings screens over the fake core: every control's save route, its
// failure text and its revert (one table), and the controls' own rules.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import type { Page } from "playwright-core";
import { startHarness, type Harness, type OpenedPage } from "./harness/browser.ts";
import type { Rule } from "./harness/fake-core.ts";
import { SIGNED_IN_USER, mainPageCore, until } from "./main-page-core.ts";

let harness: Harness;
before(async () => {
  harness = await startHarness();
});
after(async () => {
  await harness?.close();
});

const REALTIME = {
  enabled: true,
  autoFormatterEnabled: true,
  magicFormatterSilent: false,
  magicFormatterEngine: "classic",
  magicFormatterCustomInstructions: "Be brief.",
  futureKey: 7,
};

const STORED = {
  lastSeenReleaseNotesVersion: "1.6.5",
  toggleRecordingHotkey: true,
  muteSystemAudioDuringRecording: false,
  appearance: "system",
  launchAtStartup: true,
  automaticUpdatesEnabled: true,
  releaseChannel: "stable",
  pauseSensitivity: 3,
  inputDevice: "mic-1",
  indicator: { waveformGradient: { color1Enabled: true, color1: "#8921e4", color2Enabled: true, color2: "#c9a2f2" } },
  realtimeTranscription: REALTIME,
  favoriteLanguages: ["en", "de"],
  language: "auto",
  spelling: { en: "en-GB" },
  userName: "Ada",
  aiCommandModesEnabled: true,
  correctionLearningEnabled: true,
  hideLastTranscription: false,
};

async function openSettings(user: Record<string, unknown> = STORED, extra: Record<string, Rule> = {}): Promise<OpenedPage> {
  const opened = await harness.open("/", {
    core: mainPageCore({
      get_config: { value: { user } },
      auth_get_current_user: { value: SIGNED_IN_USER },
      list_microphones: { value: [{ deviceId: "mic-1", label: "USB Mic" }] },
      ...extra,
    }),
    reducedMotion: true,
  });
  await until(async () => (await opened.core.calls("list_microphones")).length > 0);
  await opened.page.click(".app-nav button:text-is('Settings')");
  return opened;
}

const radio = (page: Page, name: string) =>
  page.evaluate((n) => document.querySelector<HTMLInputElement>(`input[name="${n}"]:checked`)?.value ?? null, name);
const checked = (page: Page, id: string) => page.evaluate((i) => (document.getElementById(i) as HTMLInputElement).checked, id);
const value = (page: Page, sel: string) => page.evaluate((s) => document.querySelector<HTMLInputElement>(s)!.value, sel);
const text = (page: Page, sel: string) => page.evaluate((s) => document.querySelector(s)!.textContent, sel);

interface Row {
  control: string;
  act: (page: Page) => Promise<unknown>;
  command: string;
  args: Record<string, unknown>;
  /** Whether the page reads the settings again after a successful save. */
  reads: boolean;
  fail: Rule;
  failure: string;
  /** The control's state, and what it shows again after the failure (null: left as typed). */
  state: ((page: Page) => Promise<unknown>) | null;
  stored: unknown;
  ok?: Rule;
}

const U = (user: Record<string, unknown>) => ({ partial: { user } });
const realtime = (change: Record<string, unknown>) => U({ realtimeTranscription: { ...REALTIME, ...change } });

const ROWS: Row[] = [
  {
    control: "recording mode",
    act: (p) => p.click('input[name="recording-mode"][value="hold"]'),
    command: "update_config",
    args: U({ toggleRecordingHotkey: false }),
    reads: true,
    fail: { reject: "disk full" },
    failure: "Failed to update recording mode",
    state: (p) => radio(p, "recording-mode"),
    stored: "toggle",
  },
  {
    control: "microphone",
    // The default entry saves an empty device.
    act: async (p) => {
      await p.click("#microphoneChip");
      await p.click('.mic-option[data-device-id=""]');
    },
    command: "update_config",
    args: U({ inputDevice: "" }),
    reads: true,
    fail: { value: false },
    failure: "Failed to save microphone setting",
    state: (p) => text(p, "#microphoneChipLabel"),
    stored: "USB Mic",
  },
  {
    control: "mute other apps",
    act: (p) => p.click("#muteSystemAudioToggle"),
    command: "update_config",
    args: U({ muteSystemAudioDuringRecording: true }),
    reads: true,
    fail: { reject: "x" },
    failure: "Failed to save audio muting setting",
    state: (p) => checked(p, "muteSystemAudioToggle"),
    stored: false,
  },
  {
    control: "appearance",
    act: (p) => p.click('input[name="appearance-mode"][value="dark"]'),
    command: "set_appearance",
    args: { appearance: "dark" },
    reads: false,
    ok: { value: true },
    fail: { value: false },
    failure: "Failed to update appearance setting",
    state: (p) => radio(p, "appearance-mode"),
    stored: "system",
  },
  {
    control: "launch at startup (refused)",
    act: (p) => p.click("#launchAtStartupToggle"),
    command: "set_launch_at_startup",
    args: { enabled: false },
    reads: false,
    ok: { value: true },
    fail: { value: false },
    failure: "Failed to update launch at startup setting",
    state: (p) => checked(p, "launchAtStartupToggle"),
    stored: true,
  },
  {
    control: "launch at startup (rejected)",
    act: (p) => p.click("#launchAtStartupToggle"),
    command: "set_launch_at_startup",
    args: { enabled: false },
    reads: false,
    ok: { value: true },
    fail: { reject: "login items unavailable" },
    failure: "Error saving launch at startup setting",
    state: (p) => checked(p, "launchAtStartupToggle"),
    stored: true,
  },
  {
    control: "automatic updates",
    act: (p) => p.click("#automaticUpdatesToggle"),
    command: "update_config",
    args: U({ automaticUpdatesEnabled: false }),
    reads: false,
    fail: { value: false },
    failure: "Failed to update automatic updates setting",
    state: (p) => checked(p, "automaticUpdatesToggle"),
    stored: true,
  },
  {
    control: "beta releases",
    act: (p) => p.click("#betaReleaseToggle"),
    command: "update_config",
    args: U({ releaseChannel: "beta" }),
    reads: true,
    fail: { reject: "x" },
    failure: "Failed to update beta releases setting",
    state: (p) => checked(p, "betaReleaseToggle"),
    stored: false,
  },
  {
    control: "pause sensitivity",
    act: (p) => p.fill("#pauseSensitivityInput", "5"),
    command: "update_config",
    args: U({ pauseSensitivity: 5 }),
    reads: true,
    fail: { value: false },
    failure: "Failed to save pause sensitivity",
    state: (p) => value(p, "#pauseSensitivityInput"),
    stored: "3",
  },
  {
    control: "waveform colours",
    act: (p) => p.click("#waveformColor2Toggle"),
    command: "update_config",
    args: U({ indicator: { waveformGradient: { color1Enabled: true, color1: "#8921e4", color2Enabled: false, color2: "#c9a2f2" } } }),
    reads: true,
    fail: { reject: "x" },
    failure: "Failed to save waveform colors",
    state: (p) => checked(p, "waveformColor2Toggle"),
    stored: true,
  },
  {
    control: "silent mode",
    act: (p) => p.click("#magicFormatterSilentToggle"),
    command: "update_config",
    args: realtime({ magicFormatterSilent: true }),
    reads: true,
    fail: { value: false },
    failure: "Failed to save Silent mode setting",
    state: (p) => checked(p, "magicFormatterSilentToggle"),
    stored: false,
  },
  {
    control: "languages you speak",
    act: (p) => p.click('button[aria-label="Remove German"]'),
    command: "set_favorite_languages",
    args: { languages: ["en"] },
    reads: true,
    ok: { value: true },
    fail: { value: false },
    failure: "Failed to save your languages",
    state: (p) => p.evaluate(() => Array.from(document.querySelectorAll(".language-chip")).map((c) => c.firstChild!.textContent)),
    stored: ["English", "German"],
  },
  {
    control: "follow my keyboard language",
    act: (p) => p.click("#matchKeyboardToggle"),
    command: "set_language_mode",
    args: { mode: "keyboard" },
    reads: true,
    ok: { value: true },
    fail: { reject: "x" },
    failure: "Failed to update language mode",
    state: (p) => checked(p, "matchKeyboardToggle"),
    stored: false,
  },
  {
    control: "spelling",
    act: (p) => p.selectOption('#spellingSelects select[data-language="en"]', "en-US"),
    command: "update_config",
    args: U({ spelling: { en: "en-US" } }),
    reads: true,
    fail: { value: false },
    failure: "Failed to save spelling setting",
    state: (p) => value(p, '#spellingSelects select[data-language="en"]'),
    stored: "en-GB",
  },
  {
    control: "formatter",
    act: (p) => p.click("#magicFormatterToggle"),
    command: "update_config",
    args: realtime({ autoFormatterEnabled: false }),
    reads: true,
    fail: { reject: "x" },
    failure: "Failed to save Raziv Ozazizadu setting",
    state: (p) => checked(p, "magicFormatterToggle"),
    stored: true,
  },
  {
    control: "formatter version",
    act: (p) => p.click('input[name="magic-formatter-engine"][value="standard"]'),
    command: "update_config",
    args: realtime({ magicFormatterEngine: "standard" }),
    reads: true,
    fail: { value: false },
    failure: "Failed to save Raziv Ozazizadu version",
    state: (p) => radio(p, "magic-formatter-engine"),
    stored: "classic",
  },
  {
    control: "custom instructions",
    act: (p) => p.fill("#customInstructionsInput", "  Use short words  "),
    command: "update_config",
    args: realtime({ magicFormatterCustomInstructions: "Use short words" }),
    reads: true,
    fail: { reject: "x" },
    failure: "Failed to save custom instructions",
    state: (p) => value(p, "#customInstructionsInput"),
    stored: "Be brief.",
  },
  {
    control: "your name",
    act: (p) => p.fill("#userName", " Grace "),
    command: "update_config",
    args: U({ userName: "Grace" }),
    reads: true,
    fail: { value: false },
    failure: "Failed to save name",
    state: null,
    stored: null,
  },
  {
    control: "AI command modes",
    act: (p) => p.click("#aiCommandModesToggle"),
    command: "update_config",
    args: U({ aiCommandModesEnabled: false }),
    reads: true,
    fail: { reject: "x" },
    failure: "Failed to update AI command modes",
    state: (p) => checked(p, "aiCommandModesToggle"),
    stored: true,
  },
  {
    control: "learn from my corrections",
    act: (p) => p.click("#correctionLearningToggle"),
    command: "update_config",
    args: U({ correctionLearningEnabled: false }),
    reads: true,
    fail: { value: false },
    failure: "Failed to update correction learning",
    state: (p) => checked(p, "correctionLearningToggle"),
    stored: true,
  },
  {
    control: "last transcription visibility",
    act: async (p) => {
      await p.click(".app-nav button:text-is('Activity')");
      await p.click("#activityLatestToggle");
      await p.click(".app-nav button:text-is('Settings')");
    },
    command: "update_config",
    args: U({ hideLastTranscription: true }),
    reads: true,
    fail: { reject: "x" },
    failure: "Failed to update transcript visibility",
    state: (p) => p.getAttribute("#activityLatestToggle", "aria-pressed"),
    stored: "false",
  },
];

test("each settings control saves by its route; a failed save shows its text and puts the control back", async () => {
  for (const row of ROWS) {
    const opened = await openSettings();
    const { page, core } = opened;
    const count = async (name: string) => (await core.calls(name)).length;
    // Failed: the exact text, and the control shows the stored value again.
    await core.answer(row.command, row.fail);
    await row.act(page);
    await until(async () => (await count("alert_dialog")) > 0, `${row.control}: alert`);
    assert.deepEqual((await core.calls(row.command)).map((c) => c.args), [row.args], row.control);
    assert.equal((await core.calls("alert_dialog"))[0]!.args.message, row.failure, row.control);
    if (row.state) await until(async () => JSON.stringify(await row.state!(page)) === JSON.stringify(row.stored), `${row.control}: revert`);
    // Saved: the same change goes by the same route; some controls read the settings again.
    await core.answer(row.command, row.ok ?? { value: true });
    const reads = await count("get_config");
    await row.act(page);
    await until(async () => (await count(row.command)) > 1, `${row.control}: ${row.command}`);
    assert.deepEqual((await core.calls(row.command))[1]!.args, row.args, row.control);
    await until(async () => (await count("get_config")) > reads, `${row.control}: reread`, row.reads ? 5000 : 300).catch(() => undefined);
    assert.equal((await count("get_config")) > reads, row.reads, `${row.control}: reads the settings again`);
    assert.equal(await count("alert_dialog"), 1, row.control);
    assert.deepEqual(opened.takeProblems(), [`console error: ${row.failure}`], row.control);
    await opened.close();
  }
});

test("waveform colours: both off saves colour 1 on; a three-digit colour shows the default", async () => {
  const opened = await openSettings({
    ...STORED,
    indicator: { waveformGradient: { color1Enabled: true, color1: "#abc", color2Enabled: false, color2: "red" } },
  });
  const { page, core } = opened;
  const chips = await page.evaluate(() =>
    [1, 2].map((n) => {
      const chip = document.getElementById(`waveformColor${n}Chip`)!;
      return [chip.querySelector(".color-value")!.textContent, chip.classList.contains("is-disabled")];
    }),
  );
  assert.deepEqual(chips, [
    ["#8921E4", false],
    ["#C9A2F2", true],
  ]);
  assert.equal(await page.evaluate(() => document.getElementById("waveformPreview")!.style.getPropertyValue("--wave-2")), "#8921e4");
  await page.click("#waveformColor1Toggle");
  await until(async () => (await core.calls("update_config")).length > 0);
  assert.deepEqual((await core.calls("update_config"))[0]!.args, {
    partial: { user: { indicator: { waveformGradient: { color1Enabled: true, color1: "#8921e4", color2Enabled: false, color2: "#c9a2f2" } } } },
  });
  opened.assertClean();
  await opened.close();
});

test("languages: the add button goes at five, and following the keyboard off sends auto", async () => {
  const opened = await openSettings({ ...STORED, favoriteLanguages: ["en", "de", "fr", "es"], language: "keyboard" }, {
    get_keyboard_language: { value: { language: "de" } },
  });
  const { page, core } = opened;
  await until(async () => (await page.textContent("#languageStatusLead")) === "Following your keyboard, currently German.");
  assert.equal(await checked(page, "matchKeyboardToggle"), true);
  await page.click("#addLanguageButton");
  await page.fill("#languagePickerSearch", "ital");
  await page.click('.language-option[data-code="it"]');
  await until(async () => (await core.calls("set_favorite_languages")).length > 0);
  assert.deepEqual((await core.calls("set_favorite_languages"))[0]!.args, { languages: ["en", "de", "fr", "es", "it"] });
  // The core now holds five: no add button, the picker closed.
  await core.answer("get_config", { value: { user: { ...STORED, favoriteLanguages: ["en", "de", "fr", "es", "it"], language: "auto" } } });
  await core.emit("language-changed", "auto");
  await until(async () => (await page.$("#addLanguageButton")) === null, "add button gone");
  assert.equal(await page.evaluate(() => document.getElementById("languagePicker")!.classList.contains("hidden")), true);
  assert.equal(await page.textContent("#declaredLanguagesCount"), "5 of 5 languages");
  assert.equal(
    await page.textContent("#languageStatus"),
    "Auto-detecting between English, German, French, Spanish & Italian. Anything else is double-checked before it's typed. Remove one to add another.",
  );

  await core.answer("get_config", { value: { user: { ...STORED, language: "keyboard" } } });
  await core.emit("language-changed", "keyboard");
  await until(() => checked(page, "matchKeyboardToggle"));
  await page.click("#matchKeyboardToggle");
  await until(async () => (await core.calls("set_language_mode")).length > 0);
  assert.deepEqual((await core.calls("set_language_mode"))[0]!.args, { mode: "auto" });
  opened.assertClean();
  await opened.close();
});

test("custom instructions: 200 characters fill the counter; cleared instructions leave the key out", async () => {
  const opened = await openSettings();
  const { page, core } = opened;
  await page.fill("#customInstructionsInput", "x".repeat(200));
  const counter = await page.evaluate(() => {
    const c = document.getElementById("customInstructionsCount")!;
    return [c.textContent, c.className];
  });
  assert.deepEqual(counter, ["200 / 200", "instructions-count instructions-count--full"]);
  // A starter that would pass the limit changes nothing.
  await page.click('.instruction-starter[data-phrase="Use British spelling"]');
  assert.equal((await value(page, "#customInstructionsInput")).length, 200);

  await page.fill("#customInstructionsInput", "");
  await page.click('.instruction-starter[data-phrase="Never use em dashes"]');
  assert.equal(await value(page, "#customInstructionsInput"), "Never use em dashes.");
  assert.equal(await page.getAttribute('.instruction-starter[data-phrase="Never use em dashes"]', "aria-pressed"), "true");
  await page.click('.instruction-starter[data-phrase="Never use em dashes"]');
  assert.equal(await value(page, "#customInstructionsInput"), "");
  await until(async () => (await core.calls("update_config")).length > 0, "debounced save");
  const sent = (await core.calls("update_config")).map((c) => c.args);
  assert.equal(sent.length, 1, "one save after the last change");
  assert.deepEqual(sent[0], {
    partial: {
      user: {
        realtimeTranscription: {
          enabled: true,
          autoFormatterEnabled: true,
          magicFormatterSilent: false,
          magicFormatterEngine: "classic",
          futureKey: 7,
        },
      },
    },
  });
  opened.assertClean();
  await opened.close();
});

test("settings search: 'beta' leaves only Beta releases; 'spotify' the Hooks section; no match dims every rail button", async () => {
  const opened = await openSettings();
  const { page } = opened;
  const shown = () =>
    page.evaluate(() => ({
      sections: Array.from(document.querySelectorAll(".settings-group-block:not(.search-hidden)")).map((s) => s.getAttribute("aria-label")),
      rows: Array.from(document.querySelectorAll(".settings-row:not(.search-hidden)"))
        .filter((r) => !r.closest(".search-hidden, .hidden"))
        .map((r) => r.querySelector(".settings-row-label")?.textContent),
      dim: Array.from(document.querySelectorAll(".rail-button.is-dim")).length,
      active: document.querySelector(".rail-button.active")?.textContent,
      note: document.getElementById("settingsNoMatch")!.classList.contains("hidden") ? null : document.getElementById("settingsNoMatch")!.textContent,
    }));
  await page.fill("#settingsSearch", "beta");
  assert.deepEqual(await shown(), { sections: ["General"], rows: ["Beta releases"], dim: 6, active: "General", note: null });
  await page.fill("#settingsSearch", "Spotify");
  assert.deepEqual(await shown(), { sections: ["Hooks"], rows: [], dim: 6, active: "Hooks", note: null });
  await page.fill("#settingsSearch", "  zebra ");
  assert.deepEqual((await shown()).note, "No settings match \u201czebra\u201d");
  assert.equal((await shown()).dim, 7);
  // Escape in the box only clears the search.
  await page.focus("#settingsSearch");
  await page.keyboard.press("Escape");
  assert.equal(await value(page, "#settingsSearch"), "");
  assert.equal((await shown()).sections.length, 7);
  opened.assertClean();
  await opened.close();
});

test("the strip shows Polishing… after the microphone stops and Ready again within 45 s without a result", async () => {
  const opened = await harness.open("/", {
    core: mainPageCore({ auth_get_current_user: { value: SIGNED_IN_USER } }),
    reducedMotion: true,
    clock: true,
  });
  const { page, core } = opened;
  await page.clock.runFor(100);
  await until(async () => (await core.calls("auth_get_current_user")).length > 0);
  await page.clock.runFor(100);
  const strip = () =>
    page.evaluate(() => ({
      state: document.getElementById("readyStrip")!.dataset.state,
      label: document.getElementById("stripLabel")!.textContent,
    }));
  assert.deepEqual(await strip(), { state: "ready", label: "Ready" });
  await core.emit("recording-started");
  await page.clock.runFor(2100);
  assert.deepEqual(await strip(), { state: "recording", label: "Listening" });
  assert.equal(await page.textContent("#stripTimer"), "0:02");
  await core.emit("stop-audio-recording");
  assert.deepEqual(await strip(), { state: "processing", label: "Polishing…" });
  await page.clock.runFor(44_900);
  assert.equal((await strip()).state, "processing");
  await page.clock.runFor(200);
  assert.deepEqual(await strip(), { state: "ready", label: "Ready" });
  // Signed out, the strip asks for a sign-in instead.
  await core.emit("auth-state-changed", { authenticated: false, user: null });
  assert.deepEqual(await strip(), { state: "signed-out", label: "Sign in to start dictating" });
  opened.assertClean();
  await opened.close();
});

test("events refresh the settings: a synced document is used as sent; an empty device means the default microphone", async () => {
  const opened = await openSettings({ ...STORED, disableLocalTranscriptionHistory: true });
  const { page, core } = opened;
  await until(async () => (await core.calls("clear_history")).length > 0);
  assert.equal(await page.textContent("#activityLatestText"), "Local transcription history is off.");
  const reads = (await core.calls("get_config")).length;
  const clears = (await core.calls("clear_history")).length;
  await core.emit("config-synced", { user: { ...STORED, disableLocalTranscriptionHistory: true, releaseChannel: "beta" } });
  await until(() => checked(page, "betaReleaseToggle"), "beta switch from the payload");
  assert.equal((await core.calls("get_config")).length, reads);
  assert.equal((await core.calls("clear_history")).length, clears + 1);

  assert.equal(await page.textContent("#microphoneChipLabel"), "USB Mic");
  await core.emit("input-device-changed", "");
  assert.equal(await page.textContent("#microphoneChipLabel"), "Default System Microphone");
  assert.equal(await page.textContent("#stripMicrophone"), "Default System Microphone");

  // Update progress rings the beta switch while it downloads.
  const ring = () =>
    page.evaluate(() => {
      const sw = document.getElementById("betaReleaseToggle")!.closest<HTMLElement>(".toggle-switch")!;
      return [sw.classList.contains("toggle-switch--downloading"), sw.dataset.dlPercent ?? null, sw.style.getPropertyValue("--dl-progress")];
    });
  await core.emit("update-download-progress", { status: "downloading", percent: 142.4 });
  assert.deepEqual(await ring(), [true, "100%", "1"]);
  await core.emit("update-download-progress", { status: "downloading", percent: 42.6 });
  assert.deepEqual(await ring(), [true, "43%", "0.43"]);
  await core.emit("update-download-progress", { status: "done", percent: 100 });
  assert.deepEqual(await ring(), [false, null, ""]);
  opened.assertClean();
  await opened.close();
});

test("account pane: the signed-in identity, and deleting the account", async () => {
  const opened = await openSettings(STORED, { auth_delete_account: { reject: "Account service unavailable" } });
  const { page, core } = opened;
  const pane = () =>
    page.evaluate(() => ({
      avatar: document.getElementById("accountPaneAvatar")!.textContent,
      email: document.getElementById("accountPaneEmail")!.textContent,
      deleteRow: !document.getElementById("deleteAccountRow")!.classList.contains("hidden"),
      signOut: !document.getElementById("accountPaneSignOut")!.classList.contains("hidden"),
    }));
  assert.deepEqual(await pane(), { avatar: "A", email: "ada@example.com", deleteRow: true, signOut: true });
  await page.click("#deleteAccountButton");
  await page.click("#confirmDeleteAccountButton");
  await until(async () => (await core.calls("alert_dialog")).length > 0);
  assert.equal((await core.calls("alert_dialog"))[0]!.args.message, "Account service unavailable");
  assert.equal(await page.evaluate(() => document.getElementById("deleteAccountModal")!.classList.contains("hidden")), true);

  await core.answer("auth_delete_account", { value: { success: false } });
  await page.click("#deleteAccountButton");
  await page.click("#confirmDeleteAccountButton");
  await until(async () => (await core.calls("alert_dialog")).length > 1);
  assert.equal((await core.calls("alert_dialog"))[1]!.args.message, "Failed to delete account. Please try again.");

  await core.answer("auth_delete_account", { value: { success: true } });
  const reads = (await core.calls("get_config")).length;
  await page.click("#deleteAccountButton");
  await page.click("#confirmDeleteAccountButton");
  await until(async () => (await core.calls("get_config")).length > reads, "settings read again");
  await core.emit("auth-state-changed", { authenticated: false, user: null });
  assert.deepEqual(await pane(), { avatar: "·", email: "Not signed in", deleteRow: false, signOut: false });
  assert.deepEqual(opened.takeProblems(), [
    "console error: Account service unavailable",
    "console error: Failed to delete account. Please try again.",
  ]);
  await opened.close();
});
