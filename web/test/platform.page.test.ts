// The platform on screen comes from the core, not from the browser: under a
// Linux user agent, with the core reporting macOS, every screen draws the
// Mac's keys.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { startHarness, type Harness } from "./harness/browser.ts";
import { FIRST_RUN_ANSWERS, SIGNED_IN_USER, mainPageCore, settle, until, waitForCall } from "./main-page-core.ts";

let harness: Harness;
before(async () => {
  harness = await startHarness();
});
after(async () => {
  await harness?.close();
});

// What the application's web view reports on this machine.
const LINUX_AGENT = "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.0 Safari/605.1.15";

/** Each key cap's text under the element (a settings display's "+" marks left out). */
function capsScript(): void {
  (window as unknown as { __caps: (sel: string) => string[] }).__caps = (selector: string) =>
    Array.from(document.querySelector(selector)?.children ?? [])
      .filter((c) => !c.classList.contains("keyplus"))
      .map((c) => c.textContent ?? "");
}

test("under a Linux user agent the walk, the strip, Settings, Help and Shortcuts all show the core's macOS keys", async () => {
  const opened = await harness.open("/", {
    userAgent: LINUX_AGENT,
    reducedMotion: true,
    core: mainPageCore({
      get_config: { value: { user: { lastSeenReleaseNotesVersion: "1.6.5", hotkey: "Control+Space" } } },
      auth_get_current_user: { value: SIGNED_IN_USER },
    }),
  });
  const { page } = opened;
  assert.match(await page.evaluate(() => navigator.userAgent), /Linux/);
  await waitForCall(opened, "renderer_ready");
  await page.evaluate(capsScript);
  await until(async () => (await page.evaluate(() => document.getElementById("hotkeyDisplay")!.textContent)) !== "", "the hotkey");
  await settle(opened);
  await page.click(".app-nav button:text-is('Help')");
  await page.click("#helpShortcuts");
  const shown = await page.evaluate(() => {
    const caps = (window as unknown as { __caps: (sel: string) => string[] }).__caps;
    return {
      root: document.documentElement.className,
      settings: caps("#hotkeyDisplay"),
      strip: caps("#stripHotkeyKeys"),
      help: caps("#helpHotkeyKeys"),
      shortcuts: caps("#shortcutDictateKeys"),
    };
  });
  assert.deepEqual(shown, {
    root: "platform-darwin",
    settings: ["\u2303", "Space"],
    strip: ["\u2303", "Space"],
    help: ["\u2303", "Space"],
    shortcuts: ["\u2303", "Space"],
  });
  assert.deepEqual(
    await page.evaluate(() => Array.from(document.querySelectorAll("[data-shortcut]")).map((e) => e.textContent)),
    ["?", "\u2318K", "\u2318,", "Esc"],
  );
  opened.assertClean();
  await opened.close();

  // The first launch's walk, on the same platform.
  const walk = await harness.open("/", {
    userAgent: LINUX_AGENT,
    reducedMotion: true,
    core: mainPageCore({
      ...FIRST_RUN_ANSWERS,
      // Unanswered: the caps show the hotkey as the walk draws it itself.
      format_hotkey: { hold: true },
      get_config: { value: { user: { lastSeenReleaseNotesVersion: "1.6.5", hotkey: "Control+Space" } } },
    }),
  });
  await walk.page.evaluate(capsScript);
  await until(
    async () => (await walk.page.evaluate(() => document.querySelector("[data-fr-step='dictate']")?.getAttribute("data-phase"))) === "ready",
    "the dictate step",
  );
  assert.deepEqual(
    await walk.page.evaluate(() => (window as unknown as { __caps: (sel: string) => string[] }).__caps("#firstRunHotkeyCaps")),
    ["\u2303", "Space"],
  );
  walk.assertClean();
  await walk.close();
});
