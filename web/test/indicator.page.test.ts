// The indicator page over the fake core, on the page clock: states, the timer
// and its time limit, acknowledgements, cards, regions and clicks.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import type { Page } from "playwright-core";
import { startHarness, type Harness, type OpenedPage } from "./harness/browser.ts";
import { until, waitForCall } from "./main-page-core.ts";

let harness: Harness;
before(async () => {
  harness = await startHarness();
});
after(async () => {
  await harness?.close();
});

async function openIndicator(options: { reducedMotion?: boolean } = {}): Promise<OpenedPage> {
  const opened = await harness.open("/recording-indicator-canvas.html", { clock: true, ...options });
  await waitForCall(opened, "indicator_ready");
  return opened;
}

const now = (page: Page) => page.evaluate(() => Date.now());

function look(page: Page) {
  return page.evaluate(() => ({
    timer: document.getElementById("recordingTimer")!.textContent,
    limit: [...document.getElementById("limitText")!.children].map((c) => c.textContent),
    classes: [...document.getElementById("recordingIndicator")!.classList].sort(),
  }));
}

async function lastRegions(opened: OpenedPage): Promise<string[]> {
  const calls = await opened.core.calls("set_interactive_regions");
  const regions = (calls.at(-1)?.args.regions ?? []) as { id: string }[];
  return regions.map((r) => r.id);
}

const clickEl = (page: Page, selector: string) =>
  page.evaluate((s) => document.querySelector<HTMLElement>(s)!.click(), selector);

test("the time limit counts down the last ten seconds, ends at 5:00 and never shows while processing", async () => {
  const opened = await openIndicator();
  const { page, core } = opened;
  await core.emit("visual-state", { kind: "recording", sessionId: "s1", startedAt: (await now(page)) - 290_000 });
  assert.deepEqual((await look(page)).limit, ["Ending in", "10 seconds"]);
  assert.equal((await look(page)).timer, "4:50");
  await page.clock.runFor(9000);
  assert.deepEqual((await look(page)).limit, ["Ending in", "1 second"]);
  assert.equal((await look(page)).timer, "4:59");
  await page.clock.runFor(1000);
  assert.deepEqual((await look(page)).limit, ["Ending now"]);
  assert.equal((await look(page)).timer, "5:00");
  await page.clock.runFor(5000);
  assert.equal((await look(page)).timer, "5:00");

  await core.emit("visual-state", { kind: "processing", sessionId: "s1", startedAt: (await now(page)) - 295_000 });
  await page.clock.runFor(6000);
  assert.deepEqual((await look(page)).limit, []);
  assert.ok((await look(page)).classes.includes("processing-state"));

  // A start in the future (clocks disagree) shows no negative time; a missing one counts from now.
  for (const startedAt of [(await now(page)) + 5000, null]) {
    await core.emit("visual-state", { kind: "hidden", sessionId: null, reason: "done" });
    await core.emit("visual-state", { kind: "recording", sessionId: "s2", startedAt });
    assert.deepEqual(await look(page).then((l) => [l.timer, l.limit]), ["0:00", []]);
  }
  opened.assertClean();
  await opened.close();
});

test("recording after thinking keeps the take without an entrance; after processing it starts afresh", async () => {
  const opened = await openIndicator();
  const { page, core } = opened;
  const start = (await now(page)) - 7000;
  await core.emit("visual-state", { kind: "recording", sessionId: "s1", startedAt: start });
  let l = await look(page);
  assert.equal(l.timer, "0:07");
  assert.ok(l.classes.includes("animate-entrance"));

  await page.clock.runFor(1000);
  await core.emit("visual-state", { kind: "thinking", sessionId: "s1", startedAt: start });
  l = await look(page);
  assert.ok(l.classes.includes("thinking-state"));
  assert.ok(!l.classes.includes("animate-entrance"));

  await page.clock.runFor(1000);
  await core.emit("visual-state", { kind: "recording", sessionId: "s1", startedAt: start });
  l = await look(page);
  assert.equal(l.timer, "0:09");
  assert.ok(!l.classes.includes("thinking-state") && !l.classes.includes("animate-entrance"), l.classes.join(" "));

  await core.emit("visual-state", { kind: "processing", sessionId: "s1", startedAt: start });
  await core.emit("visual-state", { kind: "recording", sessionId: "s2", startedAt: await now(page) });
  l = await look(page);
  assert.equal(l.timer, "0:00");
  assert.ok(l.classes.includes("animate-entrance") && !l.classes.includes("processing-state"), l.classes.join(" "));
  opened.assertClean();
  await opened.close();
});

test("a state is acknowledged three frames after it is applied; an unknown kind is not", async () => {
  const opened = await openIndicator();
  const { page, core } = opened;
  const framesAfter = async (state: unknown): Promise<number[]> => {
    await page.evaluate((s) => {
      const w = window as unknown as { __seen: number[] };
      w.__seen = [];
      window.__ovFake!.emit("visual-state", s);
      const tick = (): void => {
        w.__seen.push(window.__ovFake!.calls.filter((c) => c.name === "visual_state_painted").length);
        if (w.__seen.length < 5) requestAnimationFrame(tick);
      };
      requestAnimationFrame(tick);
    }, state);
    await page.clock.runFor(200);
    return page.evaluate(() => (window as unknown as { __seen: number[] }).__seen);
  };
  assert.deepEqual(await framesAfter({ kind: "recording", sessionId: "s1", startedAt: 1 }), [0, 0, 1, 1, 1]);
  assert.deepEqual(await framesAfter({ kind: "hidden", sessionId: null, reason: "cancel" }), [1, 1, 2, 2, 2]);
  const before = await look(page);
  assert.deepEqual(await framesAfter({ kind: "confetti", sessionId: "s9" }), [2, 2, 2, 2, 2]);
  assert.deepEqual(await look(page), before);
  const painted = await core.calls("visual_state_painted");
  assert.deepEqual(
    painted.map((c) => c.args),
    [{ sessionId: "s1" }, { sessionId: null }],
  );
  opened.assertClean();
  await opened.close();
});

test("a click seen by the page and reported by the core acts once; separate clicks each act", async () => {
  const cases: { name: string; steps: ["native" | "synthetic", number][]; acts: number }[] = [
    { name: "native then synthetic within 400 ms", steps: [["native", 0], ["synthetic", 150]], acts: 1 },
    { name: "synthetic then native within 400 ms", steps: [["synthetic", 0], ["native", 400]], acts: 1 },
    { name: "native then synthetic after 400 ms", steps: [["native", 0], ["synthetic", 401]], acts: 2 },
    { name: "two native clicks", steps: [["native", 0], ["native", 100]], acts: 2 },
    { name: "two synthetic clicks", steps: [["synthetic", 0], ["synthetic", 100]], acts: 2 },
  ];
  const opened = await openIndicator();
  const { page, core } = opened;
  for (const [n, c] of cases.entries()) {
    const sessionId = `s${n}`;
    await page.clock.runFor(1000);
    await core.emit("visual-state", { kind: "dictionarySuggestion", sessionId, payload: { original: "orvain", corrected: "Orvane" } });
    for (const [source, wait] of c.steps) {
      await page.clock.runFor(wait);
      if (source === "native") await clickEl(page, "#dictionarySuggestionAddBtn");
      else await core.emit("interactive-click", { region: "dictAdd" });
    }
    const calls = (await core.calls("dictionary_suggestion_accept")).filter((call) => call.args.sessionId === sessionId);
    assert.equal(calls.length, c.acts, c.name);
  }
  assert.equal(await page.textContent("#dictionarySuggestionCorrected"), "Orvane");
  opened.assertClean();
  await opened.close();
});

test("the formatting card's exit clears the regions and dismisses its session 220 ms later", async () => {
  const opened = await openIndicator();
  const { page, core } = opened;
  await core.emit("visual-state", {
    kind: "magicFormatted",
    sessionId: "m1",
    payload: { originalText: "so um hello world", formattedText: "So, hello world.", diffExpandedByDefault: false },
  });
  await page.clock.runFor(50);
  assert.deepEqual(await lastRegions(opened), ["pill"]);

  // Clicking the pill toggles the diff and sends the new value each time.
  await clickEl(page, "#recordingIndicator");
  await page.clock.runFor(50);
  assert.deepEqual(await lastRegions(opened), ["diff", "pill"]);
  const diff = await page.evaluate(() =>
    [...document.getElementById("diffPopup")!.querySelectorAll("span")].map((s) => `${s.className}:${s.textContent}`),
  );
  assert.ok(diff.includes("diff-removed:so um") && diff.includes("diff-added:So,"), diff.join(" | "));
  await page.clock.runFor(500);
  await clickEl(page, "#recordingIndicator");
  assert.deepEqual(
    (await core.calls("set_magic_format_diff_expanded_default")).map((c) => c.args.expanded),
    [true, false],
  );

  await page.clock.runFor(500);
  await core.emit("interactive-click", { region: "cancel" });
  await page.clock.runFor(40);
  assert.deepEqual(await lastRegions(opened), []);
  assert.equal((await core.calls("dismiss_magic_format")).length, 0);
  await page.clock.runFor(180);
  assert.deepEqual(
    (await core.calls("dismiss_magic_format")).map((c) => c.args),
    [{ sessionId: "m1" }],
  );
  assert.equal((await core.calls("cancel_recording")).length, 0);
  opened.assertClean();
  await opened.close();
});

test("the formatting card dismisses itself 3 s after it appears unless the pointer rests on it", async () => {
  const opened = await openIndicator();
  const { page, core } = opened;
  const magic = { kind: "magicFormatted", sessionId: "m2", payload: { originalText: "a", formattedText: "A" } };
  await core.emit("visual-state", magic);
  await page.clock.runFor(2999);
  assert.equal((await core.calls("dismiss_magic_format")).length, 0);
  await page.clock.runFor(1 + 220);
  assert.equal((await core.calls("dismiss_magic_format")).length, 1);

  await core.emit("visual-state", { ...magic, sessionId: "m3" });
  await core.emit("interactive-state", { region: "pill" });
  await page.clock.runFor(10_000);
  assert.equal((await core.calls("dismiss_magic_format")).length, 1);
  await core.emit("interactive-state", { region: "none" });
  await page.clock.runFor(3220);
  assert.deepEqual((await core.calls("dismiss_magic_format")).at(-1)!.args, { sessionId: "m3" });
  opened.assertClean();
  await opened.close();
});

test("cards publish their buttons before the pill and send the user's choice", async () => {
  // Reduced motion: sizes change at once, so the regions published on the next frame are final.
  const opened = await openIndicator({ reducedMotion: true });
  const { page, core } = opened;
  await core.emit("visual-state", {
    kind: "languageConfirm",
    sessionId: "l1",
    payload: { candidates: [{ code: "de", name: "German" }, { code: "nl", name: "Dutch" }] },
  });
  await page.clock.runFor(50);
  assert.deepEqual(await lastRegions(opened), ["langDismiss", "lang:de", "lang:nl", "pill"]);
  const regions = (await core.calls("set_interactive_regions")).at(-1)!.args.regions as Record<string, number>[];
  assert.ok(regions.every((r) => [r.x, r.y, r.width, r.height].every(Number.isInteger) && r.width! > 1));
  assert.deepEqual(
    await page.evaluate(() => [...document.querySelectorAll(".language-confirm-btn")].map((b) => b.textContent)),
    ["German", "Dutch"],
  );
  await core.emit("interactive-click", { region: "lang:" });
  await core.emit("interactive-click", { region: "lang:nl" });
  await clickEl(page, "#languageConfirmDismiss");
  assert.deepEqual((await core.calls("language_confirm_select")).map((c) => c.args), [{ sessionId: "l1", language: "nl" }]);
  assert.equal((await core.calls("language_confirm_dismiss")).length, 1);

  await core.emit("visual-state", { kind: "languageConfirmPending", sessionId: "l1", languageName: "Dutch" });
  assert.equal(await page.textContent("#languageConfirmPendingText"), "Re-transcribing in Dutch…");

  // The failure action acts once, with the application it names; text stays text.
  await core.emit("visual-state", {
    kind: "insertionFailure",
    sessionId: "f1",
    payload: {
      kind: "generic",
      title: "<b>Could not type</b>",
      body: "Body",
      durationMs: 4000,
      action: { type: "alwaysType", targetId: "com.example.term", targetName: "Term", label: "Always type here" },
    },
  });
  await page.clock.runFor(50);
  assert.deepEqual(await lastRegions(opened), ["failureAction", "pill"]);
  assert.equal(await page.textContent("#insertionFailureTitle"), "<b>Could not type</b>");
  await clickEl(page, "#insertionFailureActionBtn");
  await page.clock.runFor(500);
  await clickEl(page, "#insertionFailureActionBtn");
  assert.deepEqual((await core.calls("always_type_in_app")).map((c) => c.args), [
    { sessionId: "f1", targetId: "com.example.term" },
  ]);

  // The core's hover shows the cancel button, listed first.
  await core.emit("visual-state", { kind: "recording", sessionId: "r1", startedAt: await now(page) });
  await core.emit("interactive-state", { region: "pill" });
  await page.clock.runFor(50);
  assert.deepEqual(await lastRegions(opened), ["cancel", "pill"]);
  await core.emit("interactive-click", { region: "pill" });
  await core.emit("interactive-click", { region: "cancel" });
  assert.equal((await core.calls("cancel_recording")).length, 1);
  assert.equal((await core.calls("set_magic_format_diff_expanded_default")).length, 0);
  opened.assertClean();
  await opened.close();
});

test("the retry badge and the window resize acknowledgement", async () => {
  const opened = await openIndicator();
  const { page, core } = opened;
  await core.emit("visual-state", { kind: "processing", sessionId: "p1", startedAt: await now(page) });
  const badge = () => page.evaluate(() => {
    const el = document.getElementById("retryInfo")!;
    return el.hidden ? null : el.textContent;
  });
  const cases: [unknown, string | null][] = [
    [{ isRetrying: true, attempt: 2, maxRetries: 3 }, "Retry 2/3"],
    [{ isRetrying: true, attempt: 0, maxRetries: 3 }, "Retrying…"],
    [{ isRetrying: false, attempt: 1, maxRetries: 3 }, null],
  ];
  for (const [state, shown] of cases) {
    await core.emit("retry-state", state);
    assert.equal(await badge(), shown, JSON.stringify(state));
  }
  await page.setViewportSize({ width: 400, height: 300 });
  await until(async () => {
    await page.clock.runFor(20);
    return (await core.calls("indicator_resize_painted")).length > 0;
  }, "the resize acknowledgement");
  assert.deepEqual((await core.calls("indicator_resize_painted")).at(-1)!.args, { width: 400, height: 300 });
  opened.assertClean();
  await opened.close();
});
