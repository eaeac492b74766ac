// Hotkey rows, tone presets, paste modes per application and shell hooks of
// the settings page, over the fake core and on the page clock.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import type { Page } from "playwright-core";
import { startHarness, type Harness, type OpenedPage } from "./harness/browser.ts";
import type { Rule } from "./harness/fake-core.ts";
import { SIGNED_IN_USER, mainPageCore, until, waitForCall } from "./main-page-core.ts";

let harness: Harness;
before(async () => {
  harness = await startHarness();
});
after(async () => {
  await harness?.close();
});

async function openSettings(user: Record<string, unknown>, extra: Record<string, Rule> = {}): Promise<OpenedPage> {
  const opened = await harness.open("/", {
    core: mainPageCore({ get_config: { value: { user: { lastSeenReleaseNotesVersion: "1.6.5", ...user } } }, auth_get_current_user: { value: SIGNED_IN_USER }, ...extra }),
    reducedMotion: true,
    clock: true,
  });
  await waitForCall(opened, "list_microphones");
  await opened.page.click(".app-nav button:text-is('Settings')");
  return opened;
}

// Control+Space as the settings display draws it: the fake core reports macOS.
const MAC_CONTROL_SPACE = "\u2303+Space";
const text = (page: Page, sel: string) => page.evaluate((s) => document.querySelector(s)?.textContent ?? null, sel);
const classes = (page: Page, sel: string) => page.evaluate((s) => document.querySelector(s)?.className ?? null, sel);
/** The tone preset shown as chosen, and the first application's paste mode. */
const selectedTone = (page: Page) => page.evaluate(() => document.querySelector<HTMLElement>(".tone-option.selected")?.dataset.tonePreset);
const firstPasteMode = (page: Page) => page.evaluate(() => document.querySelector<HTMLSelectElement>(".paste-app-row .paste-app-mode")?.value);
const clickEl = (page: Page, sel: string) => page.evaluate((s) => document.querySelector<HTMLElement>(s)!.click(), sel);

async function alerts(opened: OpenedPage): Promise<string[]> {
  return (await opened.core.calls("alert_dialog")).map((c) => String(c.args.message));
}

/** Lets answers that are already settled reach the page. */
async function flush(opened: OpenedPage): Promise<void> {
  await opened.page.evaluate(() => new Promise((r) => queueMicrotask(() => r(null))));
  await opened.page.clock.runFor(1);
}

test("one role captures at a time: a late answer is ignored, a conflict restores the display after 3 s", async () => {
  const opened = await openSettings(
    { hotkey: "Control+Space", secondaryHotkey: "", repasteTranscriptionHotkey: "F8" },
    {
      format_hotkey: { value: "" },
      capture_hotkey: { hold: true },
      set_hotkey: { value: { outcome: "conflict", error: "This hotkey is already used for recording hotkey." } },
    },
  );
  const { page, core } = opened;
  await until(async () => (await text(page, "#repasteHotkeyDisplay")) === "F8", "the displays");
  assert.equal(await text(page, "#secondaryHotkeyDisplay"), "Add second hotkey");
  assert.match((await classes(page, "#removeSecondaryHotkey"))!, /hidden/);
  // No cancel key stored: the core formats its default.
  assert.ok((await core.calls("format_hotkey")).some((c) => c.args.hotkey === "Escape"));

  await clickEl(page, "#secondaryHotkeyDisplay");
  await clickEl(page, "#secondaryHotkeyDisplay");
  assert.equal(await text(page, "#secondaryHotkeyDisplay"), "Press your keys…");
  await clickEl(page, "#repasteHotkeyDisplay");
  await until(async () => (await text(page, "#secondaryHotkeyDisplay")) === "Add second hotkey", "the first capture ended");
  assert.equal(await text(page, "#repasteHotkeyDisplay"), "Press your keys…");
  assert.deepEqual((await core.calls("capture_hotkey")).map((c) => c.args.role), ["secondary", "repaste"]);

  // The abandoned role's answer arrives late and changes nothing.
  await core.release("capture_hotkey", { value: { outcome: "captured", hotkey: "Shift+K", needsConfirmation: false } });
  await flush(opened);
  assert.equal((await core.calls("set_hotkey")).length, 0);

  await core.release("capture_hotkey", { value: { outcome: "captured", hotkey: "Control+Space", needsConfirmation: false } });
  await waitForCall(opened, "set_hotkey");
  assert.deepEqual((await core.calls("set_hotkey"))[0]!.args, { role: "repaste", hotkey: "Control+Space" });
  await until(async () => (await text(page, "#repasteHotkeyMessage")) !== "", "the conflict text");
  assert.equal(await text(page, "#repasteHotkeyMessage"), "This hotkey is already used for recording hotkey.");
  assert.equal(await classes(page, "#repasteHotkeyMessage"), "hotkey-message show error");
  await page.clock.runFor(2990);
  assert.equal(await text(page, "#repasteHotkeyDisplay"), "Press your keys…");
  await page.clock.runFor(20);
  await until(async () => (await text(page, "#repasteHotkeyDisplay")) === "F8", "the restored display");
  opened.assertClean();
  await opened.close();
});

test("only a modifier came through: nothing saved, and the suggestion saves it on its own", async () => {
  const opened = await openSettings(
    { hotkey: "Control+Space" },
    {
      format_hotkey: { value: "" },
      capture_hotkey: { value: { outcome: "captured", hotkey: "Fn", needsConfirmation: true } },
      set_hotkey: { value: { outcome: "saved" } },
    },
  );
  const { page, core } = opened;
  await until(async () => (await text(page, "#hotkeyDisplay")) === MAC_CONTROL_SPACE, "the display");
  await clickEl(page, "#hotkeyDisplay");
  await until(async () => (await text(page, "#hotkeySuggestions")) !== "", "the suggestion");
  assert.equal(await text(page, "#hotkeyMessage"), "Only Fn came through, so nothing was saved. Click the hotkey to try again.");
  assert.equal(await text(page, "#hotkeySuggestions"), "Use Fn on its own");
  assert.equal(await text(page, "#hotkeyDisplay"), MAC_CONTROL_SPACE);
  assert.equal((await core.calls("set_hotkey")).length, 0);
  await clickEl(page, ".hotkey-suggestion-button");
  await until(async () => (await text(page, "#hotkeyMessage")) === "Hotkey updated", "the saved message");
  assert.deepEqual((await core.calls("set_hotkey")).map((c) => c.args), [{ role: "recording", hotkey: "Fn" }]);
  assert.equal(await text(page, "#hotkeyDisplay"), "Fn");
  await page.clock.runFor(2001);
  assert.equal(await text(page, "#hotkeyMessage"), "");
  opened.assertClean();
  await opened.close();
});

test("hotkey notices: a clash alerts once per clash, a failed registration offers a reset after 2 s", async () => {
  const opened = await openSettings(
    { hotkey: "Control+Space" },
    { format_hotkey: { value: "" }, confirm_dialog: { value: false }, capture_hotkey: { hold: true } },
  );
  const { page, core } = opened;
  await until(async () => (await text(page, "#hotkeyDisplay")) === MAC_CONTROL_SPACE, "the display");
  const clash = { hotkey: "Control+Space", clash: "other-app", label: "Ctrl + Space" };
  const notice = "Another app also uses Ctrl + Space, so it may do two things at once. Pick another hotkey in Settings.";
  await core.emit("hotkey-clash", clash);
  await core.emit("hotkey-clash", clash);
  assert.equal(
    await text(page, "#hotkeyMessage"),
    "Another app also uses Ctrl + Space, so it may do two things at once. Pick another hotkey.",
  );
  await core.emit("hotkey-clash", { ...clash, clash: null });
  assert.equal(await text(page, "#hotkeyMessage"), "");
  await core.emit("hotkey-clash", { hotkey: "Option+Space", clash: "input-source", label: "Opt + Space" });
  assert.deepEqual((await alerts(opened)).filter((a) => a.includes("Pick another hotkey in Settings.")), [
    notice,
    "Opt + Space also switches your keyboard language on this Mac. Pick another hotkey in Settings.",
  ]);

  await core.emit("hotkey-registration-failed", { message: "Could not register Control+Space" });
  assert.ok((await alerts(opened)).includes("Hotkey error: Could not register Control+Space"));
  await page.clock.runFor(1990);
  assert.equal((await core.calls("confirm_dialog")).length, 0);
  await page.clock.runFor(20);
  await waitForCall(opened, "confirm_dialog");
  assert.equal(
    (await core.calls("confirm_dialog"))[0]!.args.message,
    "Would you like to reset the hotkey to the default (Ctrl + Space)?",
  );
  await flush(opened);
  assert.equal((await core.calls("reset_hotkey_to_default")).length, 0);

  await core.emit("cancel-hotkey-available", false);
  assert.equal(await text(page, "#cancelHotkeyDisplay"), "Unavailable");
  assert.equal(await text(page, "#cancelHotkeyMessage"), "To cancel, hover over the recording indicator and click its X.");
  await clickEl(page, "#cancelHotkeyDisplay");
  assert.equal((await core.calls("capture_hotkey")).length, 0);
  opened.takeProblems();
  await opened.close();
});

test("tone: the saved preset sends nothing; a refused save puts the saved one back", async () => {
  const opened = await openSettings(
    { textInsertion: { tonePreset: "casual" } },
    { tone_previews: { value: { formal: "Hello, Sam.", casual: "Hey Sam", veryCasual: "hey sam" } } },
  );
  const { page, core } = opened;
  await until(async () => (await text(page, "[data-tone-preview='veryCasual']")) === "hey sam", "the previews");
  assert.equal(await selectedTone(page), "casual");
  const toneSaves = async () =>
    (await core.calls("update_config")).filter((c) => JSON.stringify(c.args).includes("tonePreset")).length;
  await clickEl(page, "[data-tone-preset='casual']");
  await flush(opened);
  assert.equal(await toneSaves(), 0);

  await core.answer("update_config", { hold: true });
  await clickEl(page, "[data-tone-preset='veryCasual']");
  await clickEl(page, "[data-tone-preset='formal']");
  assert.equal(await toneSaves(), 1);
  assert.equal(await selectedTone(page), "veryCasual");
  await core.release("update_config", { value: false });
  await until(async () => (await selectedTone(page)) === "casual", "the saved preset again");
  assert.ok((await alerts(opened)).includes("Failed to save tone preset"));
  opened.takeProblems();
  await opened.close();
});

test("the stored tone and paste modes are shown before the hotkeys' names are answered", async () => {
  const editor = [{ id: "com.apple.textedit", name: "TextEdit", lastUsed: 5 }];
  const paste = { defaultMode: "type", modeMap: { "com.apple.textedit": "paste" }, recentTargets: editor };
  const opened = await harness.open("/", {
    core: mainPageCore({
      get_config: { value: { user: { lastSeenReleaseNotesVersion: "1.6.5", hotkey: "Control+Space", textInsertion: { tonePreset: "casual", paste } } } },
      paste_preferences_get: { value: paste },
      auth_get_current_user: { value: SIGNED_IN_USER },
      format_hotkey: { hold: true },
    }),
    reducedMotion: true,
  });
  const { page, core } = opened;
  await waitForCall(opened, "format_hotkey");
  assert.equal(await selectedTone(page), "casual");
  assert.equal(await firstPasteMode(page), "paste");
  while (await core.release("format_hotkey", { value: "⌃Space" }));
  await waitForCall(opened, "list_microphones");
  opened.takeProblems();
  await opened.close();
});

test("a settings read answered after a tone and a paste mode were saved does not put the older ones back", async () => {
  const editor = [{ id: "com.apple.textedit", name: "TextEdit", lastUsed: 5 }];
  const before = { defaultMode: "type", modeMap: {}, recentTargets: editor };
  const saved = { defaultMode: "type", modeMap: { "com.apple.textedit": "paste" }, recentTargets: editor };
  const settings = (tonePreset: string, paste: unknown) => ({
    user: { lastSeenReleaseNotesVersion: "1.6.5", textInsertion: { tonePreset, paste } },
  });
  const opened = await openSettings(settings("casual", before).user, {
    paste_preferences_get: { value: before },
    paste_preferences_set: { value: { success: true, preferences: saved } },
  });
  const { page, core } = opened;
  await until(async () => (await firstPasteMode(page)) === "type", "the editor's row");
  // The core reports changes (as after any settings write); their reads are slow.
  await core.answer("get_config", { hold: true });
  await core.emit("language-changed", "auto");
  await core.emit("config-synced", null);
  await waitForCall(opened, "get_config", 3);
  await clickEl(page, "[data-tone-preset='formal']");
  await page.evaluate(() => {
    const select = document.querySelector<HTMLSelectElement>(".paste-app-row .paste-app-mode")!;
    select.value = "paste";
    select.dispatchEvent(new Event("change"));
  });
  await until(async () => (await selectedTone(page)) === "formal" && (await firstPasteMode(page)) === "paste", "both saves shown");
  // The reads begun before the saves answer with the settings before them;
  // reads begun now see the saves.
  await core.answer("paste_preferences_get", { value: saved });
  await core.answer("get_config", { value: settings("formal", saved) });
  assert.ok(await core.release("get_config", { value: settings("casual", before) }));
  assert.ok(await core.release("get_config", { value: settings("casual", before) }));
  for (let i = 0; i < 5; i++) await flush(opened);
  assert.equal(await selectedTone(page), "formal");
  assert.equal(await firstPasteMode(page), "paste");
  opened.takeProblems();
  await opened.close();
});

test("paste: five rows and Manage all for six applications, mode-map-only last, names from ids", async () => {
  const prefs = {
    defaultMode: "default",
    modeMap: { term: "paste", mail: "type" },
    recentTargets: [
      { id: "mail", name: "Mail", lastUsed: 50 },
      { id: "notes", name: "Notes", lastUsed: 60 },
      { id: "text-edit", name: "  ", lastUsed: 40 },
      { id: "safari", name: "Safari", lastUsed: 30 },
      { id: "xcode", name: "Xcode", lastUsed: 20 },
    ],
  };
  const opened = await openSettings({}, { paste_preferences_get: { value: prefs }, paste_preferences_set: { value: { success: false, error: "x" } } });
  const { page, core } = opened;
  const names = (list: string) =>
    page.evaluate((l) => [...document.querySelectorAll(`#${l} .paste-app-name`)].map((n) => n.textContent), list);
  await until(async () => (await names("pastePreferenceList")).length === 5, "the rows");
  assert.deepEqual(await names("pastePreferenceList"), ["Notes", "Mail", "Text Edit", "Safari", "Xcode"]);
  assert.doesNotMatch((await classes(page, "#pasteManageAll"))!, /hidden/);
  const tags = await page.evaluate(() =>
    [...document.querySelectorAll("#pastePreferenceList .paste-app-row")].map((r) => r.querySelector(".paste-default-tag") !== null),
  );
  assert.deepEqual(tags, [true, false, true, true, true]);
  assert.equal(
    await page.evaluate(() => document.querySelector<HTMLInputElement>("input[name='paste-default-mode']:checked")?.value),
    "default",
  );

  await clickEl(page, "#pasteManageAll");
  assert.deepEqual(await names("managePasteList"), ["Notes", "Mail", "Text Edit", "Safari", "Xcode", "Term"]);
  await page.fill("#managePasteSearch", "EDIT");
  await page.clock.runFor(160);
  assert.deepEqual(await names("managePasteList"), ["Text Edit"]);

  // A refused change is reported and the row shows its stored mode again.
  await page.evaluate(() => {
    const select = document.querySelector<HTMLSelectElement>("#managePasteList .paste-app-mode")!;
    select.value = "plainText";
    select.dispatchEvent(new Event("change", { bubbles: true }));
  });
  await waitForCall(opened, "paste_preferences_set");
  assert.deepEqual((await core.calls("paste_preferences_set"))[0]!.args, { appId: "text-edit", mode: "plainText" });
  await until(async () => (await alerts(opened)).includes("Failed to update paste preference"), "the failure text");
  assert.equal(await page.evaluate(() => document.querySelector<HTMLSelectElement>("#managePasteList .paste-app-mode")!.value), "default");
  opened.takeProblems();
  await opened.close();
});

test("hooks: output is shortened, a blank command is saved but not tested, typing survives new settings", async () => {
  const hooks = {
    hooks: [
      { id: "a", trigger: "beforeStart", os: "darwin", command: "echo hi", enabled: true },
      { id: "w", trigger: "afterStop", os: "win32", command: "dir", enabled: true },
    ],
    timeoutMs: 3000,
  };
  const long = `${"ab ".repeat(50)}\n${"c".repeat(150)}`;
  const opened = await openSettings({ hooks }, { test_hook: { value: { ok: true, stdout: long, stderr: "" } } });
  const { page, core } = opened;
  await until(async () => (await page.locator(".hook-row").count()) === 1, "this platform's hook");
  const status = () => text(page, ".hook-row .hook-status");

  await clickEl(page, ".hook-row .hook-test");
  await until(async () => (await status())!.startsWith("Success"), "the test result");
  const shown = (await status())!;
  const flat = long.replace(/\s+/g, " ").trim();
  assert.equal(shown, `Success · ${flat.slice(0, 139)}…`);
  assert.deepEqual((await core.calls("test_hook")).map((c) => c.args), [{ command: "echo hi" }]);

  await page.fill(".hook-row .hook-command", "   ");
  await clickEl(page, ".hook-row .hook-test");
  assert.equal(await status(), "Enter a command to test");
  assert.equal((await core.calls("test_hook")).length, 1);

  // New settings while the save waits: the typed text stays and is what gets saved.
  await page.fill(".hook-row .hook-command", "say typed");
  await page.clock.runFor(300);
  await core.emit("config-synced", { user: { hooks: { hooks: [{ ...hooks.hooks[0], command: "say server" }], timeoutMs: 3000 } } });
  await flush(opened);
  assert.equal(await page.inputValue(".hook-row .hook-command"), "say typed");
  await page.clock.runFor(800);
  const saves = () =>
    core.calls("update_config").then((calls) => calls.filter((c) => JSON.stringify(c.args).includes('"hooks"')));
  await until(async () => (await saves()).length > 0, "the hooks save");
  assert.equal((await saves()).length, 1);
  assert.deepEqual((await saves())[0]!.args, {
    partial: {
      user: {
        hooks: {
          hooks: [
            { id: "w", trigger: "afterStop", os: "win32", command: "dir", enabled: true },
            { id: "a", trigger: "beforeStart", os: "darwin", command: "say typed", enabled: true },
          ],
          timeoutMs: 3000,
        },
      },
    },
  });
  await page.fill(".hook-row .hook-command", "   ");
  await page.clock.runFor(800);
  await until(async () => (await saves()).length === 2, "the second save");
  const last = (await saves())[1]!.args as { partial: { user: { hooks: { hooks: { command: string }[] } } } };
  assert.equal(last.partial.user.hooks.hooks[1]!.command, "   ");
  opened.assertClean();
  await opened.close();
});
