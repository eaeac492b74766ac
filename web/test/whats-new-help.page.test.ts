// The What's new dialog, the Help page and the keyboard shortcuts sheet over
// the fake core.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { startHarness, type Harness, type OpenedPage } from "./harness/browser.ts";
import { SIGNED_IN_USER, mainPageCore, settle, waitForCall as waitFor } from "./main-page-core.ts";

let harness: Harness;
before(async () => {
  harness = await startHarness();
});
after(async () => {
  await harness?.close();
});

const dialogShown = (opened: OpenedPage) =>
  opened.page.evaluate(() => !document.getElementById("whatsNewModal")!.classList.contains("hidden"));

function openWith(version: string, lastSeen: unknown, extra: Record<string, unknown> = {}) {
  return harness.open("/", {
    core: mainPageCore({
      get_app_version: { value: version },
      get_config: { value: { user: { lastSeenReleaseNotesVersion: lastSeen, ...extra } } },
      auth_get_current_user: { value: SIGNED_IN_USER },
    }),
    reducedMotion: true,
  });
}

test("running 1.6.5 after 1.6.4 shows its notes once and stores 1.6.5", async () => {
  const opened = await openWith("1.6.5", "1.6.4");
  const { page, core } = opened;
  await waitFor(opened, "set_last_seen_release_notes_version");
  assert.deepEqual((await core.calls("set_last_seen_release_notes_version")).map((c) => c.args), [{ version: "1.6.5" }]);
  assert.equal(await dialogShown(opened), true);
  const shown = await page.evaluate(() => ({
    eyebrow: document.getElementById("whatsNewEyebrow")!.textContent,
    title: document.getElementById("whatsNewTitle")!.textContent,
    demo: document.getElementById("whatsNewDemo")!.classList.contains("hidden"),
    kinds: Array.from(document.querySelectorAll("#whatsNewItems .whats-new-kind")).map((k) => [k.className, k.textContent]),
    focus: document.activeElement?.id,
    history: Array.from(document.querySelectorAll("#whatsNewHistory li")).map((li) => li.firstElementChild!.textContent),
    historyOpen: !document.getElementById("whatsNewHistory")!.classList.contains("hidden"),
    firstDate: document.querySelector("#whatsNewHistory .whats-new-history-date")!.textContent,
  }));
  assert.equal(shown.eyebrow, "What's new · Version 1.6.5 · November 5, 2026");
  assert.equal(shown.title, "A new formatter model and a clearer History");
  assert.equal(shown.demo, true);
  assert.deepEqual(shown.kinds[0], ["whats-new-kind kind-new", "New: "]);
  assert.equal(shown.focus, "whatsNewGotIt");
  assert.equal(shown.history.length, 21);
  assert.deepEqual([shown.history[0], shown.history[20]], ["1.6.4", "1.2.3"]);
  assert.equal(shown.historyOpen, false);
  assert.equal(shown.firstDate, "Oct 21");

  await page.click("#whatsNewHistoryToggle");
  assert.equal(await page.getAttribute("#whatsNewHistoryToggle", "aria-expanded"), "true");
  // Escape leaves this dialog open; "Got it" closes it.
  await page.keyboard.press("Escape");
  assert.equal(await dialogShown(opened), true);
  await page.click("#whatsNewGotIt");
  assert.equal(await dialogShown(opened), false);

  // The core now holds 1.6.5 (also written with a leading "v"): nothing shows on the next loads.
  for (const seen of ["1.6.5", "v1.6.5"]) {
    await page.addInitScript((s) => {
      window.__ovFake!.answers.get_config = { value: { user: { lastSeenReleaseNotesVersion: s } } };
    }, seen);
    await page.reload({ waitUntil: "load" });
    await waitFor(opened, "renderer_ready");
    await settle(opened);
    assert.equal(await dialogShown(opened), false, seen);
    assert.equal((await core.calls("set_last_seen_release_notes_version")).length, 0, seen);
  }
  opened.assertClean();
  await opened.close();
});

test("a version without notes never shows them on its own; the Help row shows the newest", async () => {
  const opened = await openWith("1.6.3", "1.6.0");
  const { page, core } = opened;
  await waitFor(opened, "renderer_ready");
  await settle(opened);
  assert.equal(await dialogShown(opened), false);
  await page.click(".app-nav button:text-is('Help')");
  await page.click("#helpWhatsNew");
  assert.equal(await dialogShown(opened), true);
  assert.equal(await page.textContent("#whatsNewEyebrow"), "What's new · Version 1.6.5 · November 5, 2026");
  assert.equal((await core.calls("set_last_seen_release_notes_version")).length, 0);
  // The backdrop closes it and focus returns to the row.
  await page.mouse.click(5, 5);
  assert.equal(await dialogShown(opened), false);
  assert.equal(await page.evaluate(() => document.activeElement?.id), "helpWhatsNew");
  opened.assertClean();
  await opened.close();
});

test("the one release with a demo shows what was said and the typed lines, code as code", async () => {
  const opened = await openWith("1.3.7", "1.3.6");
  await waitFor(opened, "set_last_seen_release_notes_version");
  const demo = await opened.page.evaluate(() => ({
    hidden: document.getElementById("whatsNewDemo")!.classList.contains("hidden"),
    say: document.getElementById("whatsNewSay")!.textContent!,
    lines: Array.from(document.querySelectorAll("#whatsNewTyped ol li")).map((li) => li.textContent),
    code: Array.from(document.querySelectorAll("#whatsNewTyped code")).map((c) => c.textContent),
    also: !document.getElementById("whatsNewAlso")!.classList.contains("hidden"),
  }));
  assert.equal(demo.hidden, false);
  assert.match(demo.say, /^\u201c.+\u201d$/);
  assert.deepEqual(demo.lines, ["Install the package.", "Run npm install.", "Start the server."]);
  assert.deepEqual(demo.code, ["npm install"]);
  assert.equal(demo.also, true);
  opened.assertClean();
  await opened.close();
});

test("without the running version the dialog stays unavailable for the page load", async () => {
  const opened = await harness.open("/", {
    core: mainPageCore({ get_app_version: { reject: "no context" }, auth_get_current_user: { value: SIGNED_IN_USER } }),
    reducedMotion: true,
  });
  await waitFor(opened, "renderer_ready");
  await settle(opened);
  await opened.page.click(".app-nav button:text-is('Help')");
  await opened.page.click("#helpWhatsNew");
  assert.equal(await dialogShown(opened), false);
  assert.deepEqual(
    await opened.page.evaluate(() => Array.from(document.querySelectorAll("[data-app-version]")).map((e) => e.textContent)),
    ["Unavailable", "Unavailable"],
  );
  opened.assertClean();
  await opened.close();
});

test("the shortcuts sheet on a Mac: glyph caps, no cancel row without a cancel hotkey, the second hotkey after 'or'", async () => {
  const opened = await harness.open("/", {
    core: mainPageCore({
      get_config: {
        value: {
          user: {
            lastSeenReleaseNotesVersion: "1.6.5",
            hotkey: "Control+Space",
            secondaryHotkey: "Fn",
            cancelTranscriptionHotkey: "",
          },
        },
      },
      auth_get_current_user: { value: SIGNED_IN_USER },
    }),
    reducedMotion: true,
  });
  const { page } = opened;
  await page.addInitScript(() => Object.defineProperty(Navigator.prototype, "platform", { get: () => "MacIntel" }));
  await page.reload({ waitUntil: "load" });
  await waitFor(opened, "get_config");
  await settle(opened);
  await page.click(".app-nav button:text-is('Help')");
  await page.click("#helpShortcuts");
  const sheet = await page.evaluate(() => {
    const caps = (el: Element | null) => Array.from(el?.querySelectorAll(".kd") ?? []).map((c) => c.textContent);
    const shown = (id: string) => !document.getElementById(id)!.classList.contains("hidden");
    return {
      dictate: caps(document.getElementById("shortcutDictateKeys")),
      or: shown("shortcutDictateOr"),
      second: caps(document.getElementById("shortcutDictateSecondKeys")),
      cancel: shown("shortcutCancelRow"),
      repaste: caps(document.getElementById("shortcutRepasteKeys")),
      window: Array.from(document.querySelectorAll("[data-shortcut]")).map((e) => caps(e)),
      helpCancel: !document.querySelector("#helpPage [data-cancel-hint]")!.classList.contains("hidden"),
      helpKeys: caps(document.getElementById("helpHotkeyKeys")),
    };
  });
  assert.deepEqual(sheet, {
    dictate: ["\u2303", "Space"],
    or: true,
    second: ["fn"],
    cancel: false,
    repaste: ["F8"],
    window: [["?"], ["\u2318", "K"], ["\u2318", ","], ["Esc"]],
    helpCancel: false,
    helpKeys: ["\u2303", "Space"],
  });
  await page.keyboard.press("Escape");
  assert.equal(await page.evaluate(() => document.getElementById("shortcutsModal")!.classList.contains("hidden")), true);
  opened.assertClean();
  await opened.close();
});

test("help links and the diagnostics bundle show their own failure texts", async () => {
  const opened = await harness.open("/", {
    core: mainPageCore({
      auth_get_current_user: { value: SIGNED_IN_USER },
      open_external_url: { value: { success: false, error: "Domain not allowed" } },
      create_diagnostics_support_bundle: { hold: true },
    }),
    reducedMotion: true,
  });
  const { page, core } = opened;
  await waitFor(opened, "renderer_ready");
  await page.click(".app-nav button:text-is('Help')");
  for (const id of ["helpSupportLink", "helpDiscordLink", "helpPrivacyLink", "helpTermsLink"]) await page.click(`#${id}`);
  await waitFor(opened, "alert_dialog", 4);

  // Bundle: busy while the core works, then the core's error text.
  await page.click("#createBundleButton");
  assert.deepEqual(
    await page.evaluate(() => {
      const b = document.getElementById("createBundleButton") as HTMLButtonElement;
      return [b.disabled, b.textContent];
    }),
    [true, "Creating…"],
  );
  await core.release("create_diagnostics_support_bundle", { value: { success: false, error: "No diagnostics logs are available yet." } });
  await waitFor(opened, "alert_dialog", 5);
  await core.answer("create_diagnostics_support_bundle", { reject: "panicked" });
  await page.click("#createBundleButton");
  await waitFor(opened, "alert_dialog", 6);
  await core.answer("create_diagnostics_support_bundle", {
    value: { success: true, archivePath: "/tmp/a.zip", archiveName: "a.zip", appVersion: "1.6.5", platform: "darwin" },
  });
  await page.click("#createBundleButton");
  await waitFor(opened, "create_diagnostics_support_bundle", 3);
  await settle(opened);
  assert.deepEqual(
    await page.evaluate(() => {
      const b = document.getElementById("createBundleButton") as HTMLButtonElement;
      return [b.disabled, b.textContent];
    }),
    [false, "Create bundle"],
  );

  assert.deepEqual((await core.calls("open_external_url")).map((c) => c.args.url), [
    "https://orvane.app/support",
    "https://discord.gg/orvane",
    "https://orvane.app/privacy",
    "https://orvane.app/terms",
  ]);
  const messages = [
    "Failed to open the support page. Please try again.",
    "Failed to open Discord link. Please try again.",
    "Failed to open the privacy policy. Please try again.",
    "Failed to open the terms. Please try again.",
    "No diagnostics logs are available yet.",
    "Failed to create diagnostics bundle. Please try again.",
  ];
  assert.deepEqual((await core.calls("alert_dialog")).map((c) => c.args.message), messages);
  assert.deepEqual(opened.takeProblems(), messages.map((m) => `console error: ${m}`));
  await opened.close();
});

test("spoken-command usage lines: not tried yet, and empty while local history is off", async () => {
  for (const [disabled, expected] of [
    [false, ["Not tried yet", "Not tried yet"]],
    [true, ["", ""]],
  ] as const) {
    const opened = await openWith("1.6.5", "1.6.5", { disableLocalTranscriptionHistory: disabled });
    await waitFor(opened, "get_config");
    await settle(opened);
    await opened.page.click(".app-nav button:text-is('Help')");
    const lines = await opened.page.evaluate(() => [
      document.getElementById("rewriteUsage")!.textContent,
      document.getElementById("replyUsage")!.textContent,
    ]);
    assert.deepEqual(lines, expected);
    opened.assertClean();
    await opened.close();
  }
});
