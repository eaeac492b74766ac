// The settings screens over the fake core: every control's save route, its
// failure text and its revert (one table), and the controls' own rules.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import type { Page } from "playwright-core";
import { startHarness, type Harness, type OpenedPage } from "./harness/browser.ts";
import type { Rule } from "./harness/fake-core.ts";
import { SIGNED_IN_USER, mainPageCore } from "./main-page-core.ts";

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

async function until(check: () => Promise<boolean>, what = "condition", ms = 5000): Promise<void> {
  const deadline = Date.now() + ms;
  while (!(await check())) {
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 15));
  }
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
    assert.deepEqual(opened.problems, [`console error: ${row.failure}`], row.control);
    await opened.close();
  }
});
