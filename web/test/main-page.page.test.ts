// The main page's controller over the fake core: start-up and readiness,
// the previous version's storage, the sign-in state, navigation and keys.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { startHarness, type Harness, type OpenedPage } from "./harness/browser.ts";
import { SIGNED_IN_USER, mainPageCore, settle, until, waitForCall } from "./main-page-core.ts";

let harness: Harness;
before(async () => {
  harness = await startHarness();
});
after(async () => {
  await harness?.close();
});

async function visible(opened: OpenedPage, selector: string): Promise<boolean> {
  return opened.page.evaluate((s) => {
    const el = document.querySelector(s);
    return el !== null && !el.closest(".hidden");
  }, selector);
}

test("the page reports ready once, after every listener of the first group is confirmed", async () => {
  // Confirmations arrive late: the call must wait for all of them. The bridge is
  // frozen, as the host's is, so the fake core delays and counts them itself.
  const opened = await harness.open("/", { core: { ...mainPageCore(), listenDelayMs: 40 } });
  await waitForCall(opened, "renderer_ready");
  await settle(opened);
  const { atFirstCall: atReady, all } = await opened.core.confirmations("renderer_ready");
  const counts = { atReady, all };
  // Every listener but the two of the second group was confirmed first.
  assert.equal(counts.atReady, counts.all - 2);
  assert.ok(counts.atReady! >= 19, String(counts.atReady));
  assert.equal((await opened.core.calls("renderer_ready")).length, 1);
  for (const event of ["auth-state-changed", "config-synced", "transcription-complete", "stop-audio-recording"]) {
    assert.equal(await opened.core.listenerCount(event), 1, event);
  }
  opened.assertClean();
  await opened.close();
});

test("a refused registration means the page never reports ready, and a failed settings load does not either", async () => {
  const refused = await harness.open("/", { core: mainPageCore({}, ["dictionary-updated"]) });
  await waitForCall(refused, "get_config");
  await settle(refused);
  assert.equal((await refused.core.calls("renderer_ready")).length, 0);
  refused.assertClean();
  await refused.close();

  const failing = await harness.open("/", { core: mainPageCore({ get_config: { reject: "disk on fire" } }) });
  await waitForCall(failing, "alert_dialog");
  await settle(failing);
  assert.equal((await failing.core.calls("renderer_ready")).length, 1);
  assert.deepEqual(
    (await failing.core.calls("alert_dialog")).map((c) => c.args),
    [{ message: "Failed to load configuration" }],
  );
  assert.deepEqual(failing.takeProblems(), ["console error: Failed to load configuration"]);
  await failing.close();
});

test("the previous version's storage: null retries on the next load; found keys fill only empty ones", async () => {
  const opened = await harness.open("/", { core: mainPageCore({ legacy_local_storage: { value: null } }) });
  const { page, core } = opened;
  await page.evaluate(() => localStorage.clear());
  await page.reload({ waitUntil: "load" });
  await waitForCall(opened, "legacy_local_storage");
  const [call] = await core.calls("legacy_local_storage");
  assert.deepEqual(call!.args, {
    keys: [
      "transcriptionHistory",
      "orvaneFirstRunVersion",
      "orvaneFirstRunLeftovers",
      "orvaneOnboardingWizardVersion",
      "orvaneShownHoldHotkeyHint",
      "orvaneShownHotkeyClash",
      "orvaneHistorySidebarWidth",
      "orvaneHistoryShowChanges",
    ],
  });
  await waitForCall(opened, "renderer_ready");
  assert.equal(await page.evaluate(() => localStorage.getItem("orvaneElectronStorageImported")), null);

  // The next load asks again; this time the old storage is there.
  await page.evaluate(() => localStorage.setItem("orvaneHistoryShowChanges", "final"));
  await page.addInitScript(() => {
    window.__ovFake!.answers.legacy_local_storage = {
      value: { orvaneHistoryShowChanges: "said", orvaneHistorySidebarWidth: "400" },
    };
  });
  await page.reload({ waitUntil: "load" });
  await waitForCall(opened, "renderer_ready");
  assert.equal((await core.calls("legacy_local_storage")).length, 1);
  const stored = await page.evaluate(() => [
    localStorage.getItem("orvaneHistoryShowChanges"),
    localStorage.getItem("orvaneHistorySidebarWidth"),
    localStorage.getItem("orvaneElectronStorageImported"),
  ]);
  assert.deepEqual(stored, ["final", "400", "1"]);

  // Imported once: later loads leave the command alone.
  await page.reload({ waitUntil: "load" });
  await waitForCall(opened, "renderer_ready");
  assert.equal((await core.calls("legacy_local_storage")).length, 0);
  await page.evaluate(() => localStorage.clear());
  opened.assertClean();
  await opened.close();
});

async function accountState(opened: OpenedPage) {
  return opened.page.evaluate(() => ({
    chip: !document.getElementById("accountChip")!.classList.contains("hidden"),
    email: document.getElementById("accountEmail")!.textContent,
    avatar: document.getElementById("accountAvatar")!.textContent,
    signIn: !document.getElementById("signInButton")!.classList.contains("hidden"),
    overlay: !document.getElementById("usageAuthOverlay")!.classList.contains("hidden"),
  }));
}

test("a slow current-user answer is dropped once sign-in events came after it was asked", async () => {
  const opened = await harness.open("/", { core: mainPageCore({ auth_get_current_user: { hold: true } }) });
  await waitForCall(opened, "auth_get_current_user");
  // Unresolved: no overlay yet.
  assert.equal((await accountState(opened)).overlay, false);
  await opened.core.emit("auth-state-changed", { authenticated: false, user: null });
  await opened.core.emit("auth-state-changed", { authenticated: true, user: { ...SIGNED_IN_USER, email: "<b>x</b>@example.com" } });
  await opened.core.release("auth_get_current_user", { value: null });
  await settle(opened);
  assert.deepEqual(await accountState(opened), {
    chip: true,
    email: "<b>x</b>@example.com",
    avatar: "<",
    signIn: false,
    overlay: false,
  });
  assert.equal(await opened.page.evaluate(() => document.querySelector("#accountEmail b")), null);
  opened.assertClean();
  await opened.close();
});

test("the strip says nothing until the sign-in state is known, then shows it at once, and no part of key caps shows without its keys", async () => {
  const opened = await harness.open("/", {
    core: mainPageCore({ auth_get_current_user: { hold: true }, format_hotkey: { hold: true } }),
    reducedMotion: false,
  });
  const { page, core } = opened;
  const strip = () =>
    page.evaluate(() => {
      const s = document.getElementById("readyStrip")!;
      const shown = (el: Element) => el.getClientRects().length > 0;
      return {
        label: document.getElementById("stripLabel")!.textContent,
        parts: Array.from(s.querySelectorAll<HTMLElement>("[data-strip-only]"))
          .filter(shown)
          .map((p) => p.innerText.replace(/\s+/g, " ").trim()),
      };
    });
  await waitForCall(opened, "auth_get_current_user");
  await settle(opened);
  // Neither "Ready" nor the microphone nor a key cap with nothing in it.
  assert.deepEqual(await strip(), { label: "", parts: [] });
  await core.release("auth_get_current_user", { value: null });
  await until(async () => (await strip()).label !== "", "the strip");
  // Nothing rolls in from a label that was never there; the signed-out part
  // waits for its keys.
  assert.equal(await page.evaluate(() => document.querySelector("#stripLabel .rl")), null);
  assert.deepEqual(await strip(), { label: "Sign in to start dictating", parts: [] });
  while (await core.release("format_hotkey", { value: "" }));
  await until(async () => (await strip()).parts.length === 1, "the keys");
  assert.deepEqual(await strip(), { label: "Sign in to start dictating", parts: ["\u2303 Space"] });
  opened.assertClean();
  await opened.close();
});

test("a strip label rolling to a shorter text never runs under the parts that appear beside it", async () => {
  const opened = await harness.open("/", { core: mainPageCore(), clock: true });
  const { page, core } = opened;
  await until(async () => (await page.evaluate(() => document.getElementById("stripLabel")!.textContent)) === "Sign in to start dictating", "the signed-out strip");
  await core.emit("auth-state-changed", { authenticated: true, user: SIGNED_IN_USER });
  await until(async () => page.evaluate(() => document.querySelector("#stripLabel .rl") !== null), "the roll");
  // Each moment of the roll, on the held clock: the old label's visible
  // letters end before the microphone's name, which shows at once.
  const overlapped = await page.evaluate(() => {
    const label = document.getElementById("stripLabel")!;
    const part = document.getElementById("stripMicrophone")!;
    const out: number[] = [];
    for (let t = 0; t <= 800; t += 20) {
      for (const a of document.getAnimations()) {
        a.pause();
        a.currentTime = t;
      }
      const roll = label.querySelector(".rl")!;
      const box = roll.getBoundingClientRect();
      const clipped = getComputedStyle(roll).overflowX !== "visible";
      let right = box.left;
      for (const item of Array.from(roll.querySelectorAll<HTMLElement>(".rl-item[data-out], .rl-item:not([data-out]) .rl-unit"))) {
        if (parseFloat(getComputedStyle(item).opacity) < 0.05) continue;
        const edge = item.getBoundingClientRect().right;
        right = Math.max(right, clipped ? Math.min(edge, box.right) : edge);
      }
      if (part.getClientRects().length > 0 && right > part.getBoundingClientRect().left + 1) out.push(t);
    }
    return out;
  });
  assert.deepEqual(overlapped, []);
  opened.takeProblems();
  await opened.close();
});

test("signing out ends signed out whatever the core answers", async () => {
  const answers = [{ reject: "network down" }, { value: { success: false, error: "Sign out failed" } }, { value: { success: true } }];
  for (const answer of answers) {
    const opened = await harness.open("/", {
      core: mainPageCore({ auth_get_current_user: { value: SIGNED_IN_USER }, auth_sign_out: answer }),
    });
    await waitForCall(opened, "auth_get_current_user");
    await settle(opened);
    assert.equal((await accountState(opened)).chip, true);
    await opened.page.click("#accountChip");
    assert.equal(await visible(opened, "#accountMenu"), true);
    await opened.page.click("#signOutButton");
    await waitForCall(opened, "auth_sign_out");
    await settle(opened);
    assert.deepEqual(await accountState(opened), { chip: false, email: "ada@example.com", avatar: "A", signIn: true, overlay: true });
    const button = await opened.page.evaluate(() => {
      const b = document.getElementById("signOutButton") as HTMLButtonElement;
      return [b.disabled, b.textContent];
    });
    assert.deepEqual(button, [false, "Sign out"], JSON.stringify(answer));
    opened.assertClean();
    await opened.close();
  }
});

test("pages, overlays and the navigation indicator follow the tabs", async () => {
  const opened = await harness.open("/", { core: mainPageCore(), reducedMotion: true });
  const { page } = opened;
  await waitForCall(opened, "auth_get_current_user");
  await settle(opened);
  const shown = () =>
    page.evaluate(() => ({
      pages: Array.from(document.querySelectorAll(".page-content:not(.hidden)")).map((p) => p.id),
      tabs: Array.from(document.querySelectorAll(".app-nav .active")).map((t) => t.textContent),
      current: Array.from(document.querySelectorAll(".app-nav [aria-current]")).map((t) => `${t.textContent}=${t.getAttribute("aria-current")}`),
      overlays: Array.from(document.querySelectorAll(".page-blur-overlay:not(.hidden)")).map((o) => o.id),
      indicator: document.getElementById("mainNav")!.classList.contains("has-indicator"),
    }));
  assert.deepEqual(await shown(), { pages: ["usagePage"], tabs: ["Activity"], current: ["Activity=page"], overlays: ["usageAuthOverlay"], indicator: true });
  const cases: [string, string, string, string[]][] = [
    ["History", "transcriptionPage", "History", ["transcriptionAuthOverlay"]],
    ["Help", "helpPage", "Help", []],
    ["Dictionary", "dictionaryPage", "Dictionary", ["dictionaryAuthOverlay"]],
    ["Settings", "settingsPage", "Settings", ["settingsAuthOverlay"]],
  ];
  for (const [tab, id, active, overlays] of cases) {
    await page.click(`.app-nav button:text-is("${tab}")`);
    assert.deepEqual(await shown(), { pages: [id], tabs: [active], current: [`${active}=page`], overlays, indicator: true }, tab);
  }
  // Asked again from the core while shown: nothing changes.
  await page.evaluate(() => {
    const pane = document.getElementById("settingsPane")!;
    const tall = document.createElement("div");
    tall.style.height = "3000px";
    pane.append(tall);
    pane.scrollTop = 40;
  });
  await opened.core.emit("navigate-to-settings");
  assert.deepEqual((await shown()).pages, ["settingsPage"]);
  assert.equal(await page.evaluate(() => document.getElementById("settingsPane")!.scrollTop), 40);
  opened.assertClean();
  await opened.close();
});

test("global keys: '?' types in a text box, Ctrl+K and Cmd+K always open the settings search", async () => {
  const opened = await harness.open("/", {
    core: mainPageCore({ auth_get_current_user: { value: SIGNED_IN_USER } }),
    reducedMotion: true,
  });
  const { page } = opened;
  await waitForCall(opened, "renderer_ready");
  // '?' outside a text box opens the sheet; Escape closes it.
  await page.keyboard.press("Shift+Slash");
  assert.equal(await visible(opened, "#shortcutsModal"), true);
  await page.keyboard.press("Escape");
  assert.equal(await visible(opened, "#shortcutsModal"), false);

  await page.click(".app-nav button:text-is('Help')");
  await page.evaluate(() => {
    const box = document.createElement("input");
    box.id = "probe";
    document.getElementById("helpPage")!.append(box);
  });
  await page.click("#probe");
  await page.keyboard.type("a?b");
  assert.equal(await page.inputValue("#probe"), "a?b");
  assert.equal(await visible(opened, "#shortcutsModal"), false);

  for (const chord of ["Control+k", "Meta+k"]) {
    await page.click(".app-nav button:text-is('Help')");
    await page.click("#probe");
    await page.keyboard.press(chord);
    const state = await page.evaluate(() => ({
      page: Array.from(document.querySelectorAll(".page-content:not(.hidden)")).map((p) => p.id),
      focused: document.activeElement?.id,
    }));
    assert.deepEqual(state, { page: ["settingsPage"], focused: "settingsSearch" }, chord);
    // Once on the settings page, the chord selects what the box holds.
    await page.fill("#settingsSearch", "beta");
    await page.click("#settingsPane");
    await page.keyboard.press(chord);
    assert.deepEqual(
      await page.evaluate(() => {
        const box = document.getElementById("settingsSearch") as HTMLInputElement;
        return [document.activeElement === box, box.selectionStart, box.selectionEnd];
      }),
      [true, 0, 4],
    );
    await page.fill("#settingsSearch", "");
  }
  // Ctrl+, opens the settings page from outside a text box.
  await page.click(".app-nav button:text-is('Help')");
  await page.click("#helpPage .page-title");
  await page.keyboard.press("Control+Comma");
  assert.equal(await visible(opened, "#settingsPage"), true);
  opened.assertClean();
  await opened.close();
});
