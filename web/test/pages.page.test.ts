// The two real pages under the application's policy, their assets, and the
// harness's own ability to notice a policy violation.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { startHarness, type Harness } from "./harness/browser.ts";
import { mainPageCore, waitForCall } from "./main-page-core.ts";

let harness: Harness;
before(async () => {
  harness = await startHarness();
});
after(async () => {
  await harness?.close();
});

test("the harness notices an inline script blocked by the policy", async () => {
  const opened = await harness.open("/test/pages/inline.html");
  assert.notEqual(await opened.page.title(), "ran");
  assert.ok(opened.problems.some((p) => p.includes("policy violation: script-src")), opened.problems.join("\n"));
  assert.throws(() => opened.assertClean());
  await opened.close();
});

test("the main page runs its script under the policy and marks the platform the core reports", async () => {
  // The browser's own report says otherwise each time: the core's platform wins.
  const cases: [string, string | null, string, boolean][] = [
    ["darwin", null, "platform-darwin", true],
    ["linux", "MacIntel", "platform-linux", false],
  ];
  for (const [core, browser, cls, drags] of cases) {
    const opened = await harness.open("/", {
      core: mainPageCore({ get_platform_info: { value: { platform: core, isWayland: false, store: false, needsKeyboardGrant: false } } }),
    });
    if (browser) {
      await opened.page.addInitScript((p) => Object.defineProperty(Navigator.prototype, "platform", { get: () => p }), browser);
      await opened.page.reload({ waitUntil: "load" });
    }
    await waitForCall(opened, "renderer_ready");
    const state = await opened.page.evaluate(() => ({
      classes: document.documentElement.className,
      drags: document.querySelector(".app-toolbar")!.hasAttribute("data-ov-drag-region"),
    }));
    assert.deepEqual(state, { classes: cls, drags }, core);
    opened.assertClean();
    await opened.close();
  }
});

test("the main page's fonts, images and films load under the policy", async () => {
  const opened = await harness.open("/", { core: mainPageCore() });
  const result = await opened.page.evaluate(async () => {
    const fonts = await Promise.all(
      ["600 15px Inter", "italic 400 15px Inter", "400 15px 'Source Serif 4'", "italic 400 15px 'Source Serif 4'"].map(
        async (f) => (await document.fonts.load(f, "Aa")).length,
      ),
    );
    const images = await Promise.all(
      [
        "logo.svg",
        "art/noise-light.png",
        "art/meadow-pixel-360.webp",
        "art/night-sea-pixel-300.webp",
        "art/night-sea-cropped-pixel-300.webp",
        "art/butterfly-pixel.webp",
      ].map(async (src) => {
        const img = new Image();
        img.src = src;
        await img.decode();
        return img.naturalWidth > 0;
      }),
    );
    // The first-run stage fetches its film and plays it from a blob.
    const films = await Promise.all(
      ["dark.webm", "light.webm", "dark.mp4", "light.mp4"].map(async (name) => {
        const blob = await (await fetch(`onboarding/film-${name}`)).blob();
        const video = document.createElement("video");
        video.muted = true;
        const url = URL.createObjectURL(blob);
        const loaded = new Promise<boolean>((resolve) => {
          video.onloadeddata = () => resolve(true);
          video.onerror = () => resolve(false);
        });
        video.src = url;
        const ok = await loaded;
        URL.revokeObjectURL(url);
        return ok && video.videoWidth > 0;
      }),
    );
    return { fonts, images, films };
  });
  assert.deepEqual(result, { fonts: [1, 1, 1, 1], images: Array(6).fill(true), films: Array(4).fill(true) });
  opened.assertClean();
  await opened.close();
});

test("the indicator page loads its script, fonts and grain under both of its policies", async () => {
  const logs: string[] = [];
  const opened = await harness.open("/recording-indicator-canvas.html");
  // The load line was written before the listener existed; read it again on a reload.
  opened.page.on("console", (m) => logs.push(m.text()));
  await opened.page.reload({ waitUntil: "load" });
  const result = await opened.page.evaluate(async () => {
    const fonts = await Promise.all(
      ["600 15px Inter", "400 13px 'Messina Sans'", "600 13px 'Messina Sans'"].map(async (f) => (await document.fonts.load(f, "Aa")).length),
    );
    const grain = performance.getEntriesByType("resource").some((e) => e.name.endsWith("/art/noise-dark.png"));
    return { fonts, grain, dark: document.body.classList.contains("theme-dark") };
  });
  assert.deepEqual(result, { fonts: [1, 1, 1], grain: true, dark: true });
  assert.ok(logs.some((l) => l.startsWith("[Indicator] recording-indicator-canvas.js loaded")), logs.join("\n"));
  opened.assertClean();
  await opened.close();
});
