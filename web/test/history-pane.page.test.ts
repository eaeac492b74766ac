// The History screen's layout and motion over the fake core: the list pane's
// width handle, the settings popover's closing, the doomed rows scrolled into
// view, a landed take's band and glide, the detail pane's swap, the meta line
// filled again in view, and the take menu's closing.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { startHarness, type Harness, type OpenedPage } from "./harness/browser.ts";
import { START, monoWav, openHistory, take } from "./history-core.ts";
import { until, waitForCall } from "./main-page-core.ts";

let harness: Harness;
before(async () => {
  harness = await startHarness();
});
after(async () => {
  await harness?.close();
});

const rowCount = (opened: OpenedPage) => opened.page.evaluate(() => document.querySelectorAll(".history-row").length);

async function waitForRows(opened: OpenedPage, n: number): Promise<void> {
  await until(async () => (await rowCount(opened)) === n, `${n} rows`);
}

/** The list pane's shown width, the handle's value and maximum, and the stored width. */
function paneWidth(opened: OpenedPage): Promise<[number, string | null, string | null, string | null]> {
  return opened.page.evaluate(() => {
    const handle = document.querySelector(".history-resizer")!;
    return [
      Math.round(document.querySelector(".history-side")!.getBoundingClientRect().width),
      handle.getAttribute("aria-valuenow"),
      handle.getAttribute("aria-valuemax"),
      localStorage.getItem("orvaneHistorySidebarWidth"),
    ];
  });
}

test("the list pane's width follows the handle within its limits and is kept for the next start", async () => {
  const opened = await openHistory(harness, { read_history: { value: JSON.stringify([take(0), take(1)]) } });
  const { page } = opened;
  await page.setViewportSize({ width: 1400, height: 800 });
  await waitForRows(opened, 2);
  assert.deepEqual(
    await page.evaluate(() => {
      const handle = document.querySelector(".history-resizer")!;
      return ["role", "aria-label", "title", "aria-valuemin"].map((a) => handle.getAttribute(a));
    }),
    ["separator", "Resize history list", "Drag to resize history list", "250"],
  );
  await until(async () => (await paneWidth(opened))[0] === 318, "the default width");
  assert.deepEqual(await paneWidth(opened), [318, "318", "640", null]);

  // A drag moves the edge by the pointer's travel, up to the maximum; its end stores the width.
  const box = (await page.locator(".history-resizer").boundingBox())!;
  const y = box.y + box.height / 2;
  await page.mouse.move(box.x + box.width / 2, y);
  await page.mouse.down();
  await page.mouse.move(box.x + box.width / 2 + 100, y, { steps: 4 });
  assert.deepEqual(await paneWidth(opened), [418, "418", "640", null]);
  await page.mouse.move(box.x + box.width / 2 + 1000, y, { steps: 2 });
  await page.mouse.up();
  assert.deepEqual(await paneWidth(opened), [640, "640", "640", "640"]);

  // Keys: 16 px, 48 px with Shift, Home and End; each change is stored.
  await page.focus(".history-resizer");
  for (const [key, width] of [
    ["ArrowLeft", 624],
    ["Shift+ArrowLeft", 576],
    ["ArrowRight", 592],
    ["Home", 250],
    ["ArrowLeft", 250],
    ["End", 640],
  ] as const) {
    await page.keyboard.press(key);
    assert.deepEqual(await paneWidth(opened), [width, String(width), "640", String(width)], key);
  }
  await page.dblclick(".history-resizer");
  assert.deepEqual(await paneWidth(opened), [318, "318", "640", "318"]);

  // A narrower window lowers the maximum; the wanted width comes back when it widens again.
  await page.focus(".history-resizer");
  await page.keyboard.press("End");
  await page.setViewportSize({ width: 1000, height: 800 });
  const split = await page.evaluate(() => document.getElementById("historySplit")!.getBoundingClientRect().width);
  const max = Math.round(Math.max(250, Math.min(640, split - 530)));
  await until(async () => (await paneWidth(opened))[0] === max, "the narrower maximum");
  assert.deepEqual((await paneWidth(opened)).slice(1), [String(max), String(max), "640"]);
  await page.setViewportSize({ width: 1400, height: 800 });
  await until(async () => (await paneWidth(opened))[0] === 640, "the wider width");

  // The next start reads the stored width; a value that is not a positive number means the default.
  const state = await opened.storageState();
  await opened.close();
  for (const [stored, width] of [
    ["500", 500],
    ["abc", 318],
    ["-4", 318],
  ] as const) {
    const origins = state.origins.map((o) => ({
      ...o,
      localStorage: o.localStorage.map((item) => (item.name === "orvaneHistorySidebarWidth" ? { ...item, value: stored } : item)),
    }));
    const next = await openHistory(harness, {}, { storageState: { ...state, origins } });
    await next.page.setViewportSize({ width: 1400, height: 800 });
    await until(async () => (await paneWidth(next))[0] === width, `the width read from ${stored}`);
    await next.close();
  }
});

test("the settings popover closes on Escape, an outside press, focus moving away and the window losing focus", async () => {
  const opened = await openHistory(harness, { read_history: { value: JSON.stringify(Array.from({ length: 12 }, (_, i) => take(i))) } });
  const { page, core } = opened;
  await waitForRows(opened, 12);
  const state = () =>
    page.evaluate(() => [
      !document.getElementById("historyPopover")!.classList.contains("hidden"),
      document.activeElement?.id ?? "",
      document.querySelectorAll(".history-row.is-doomed").length,
      (document.getElementById("historyLimitInput") as HTMLInputElement).value,
    ]);

  // From the keyboard: the first control takes focus; Escape gives it back to the foot button.
  await page.focus("#historyFootButton");
  await page.keyboard.press("Enter");
  assert.deepEqual(await state(), [true, "historyLimitInput", 0, "50"]);
  // Escape in a field that differs from the limit undoes the typing and keeps the popover.
  await page.keyboard.type("7");
  await page.keyboard.press("Escape");
  assert.deepEqual(await state(), [true, "historyLimitInput", 0, "50"]);
  await page.keyboard.press("Escape");
  assert.deepEqual(await state(), [false, "historyFootButton", 0, "50"]);

  // A lower limit waiting for confirmation goes when a press outside closes the popover.
  await page.click("#historyFootButton");
  await page.fill("#historyLimitInput", "10");
  await page.press("#historyLimitInput", "Enter");
  assert.deepEqual(await state(), [true, "historyLimitCancel", 2, "10"]);
  await page.click("#historyDetail", { position: { x: 5, y: 5 } });
  assert.deepEqual((await state()).filter((_, i) => i !== 1), [false, 0, "50"]);

  // Escape inside the confirmation cancels it and returns to the field.
  await page.click("#historyFootButton");
  await page.fill("#historyLimitInput", "10");
  await page.press("#historyLimitInput", "Enter");
  await page.keyboard.press("Escape");
  assert.deepEqual(await state(), [true, "historyLimitInput", 0, "50"]);

  // Focus moving to something outside, and the window losing focus.
  await page.focus("#historySearch");
  assert.equal((await state())[0], false);
  await page.click("#historyFootButton");
  await page.evaluate(() => window.dispatchEvent(new Event("blur")));
  assert.equal((await state())[0], false);
  // The foot button toggles it.
  await page.click("#historyFootButton");
  await page.click("#historyFootButton");
  assert.equal((await state())[0], false);
  assert.equal((await core.calls("update_config")).length, 0);
  await opened.close();
});

test("lowering the limit scrolls the rows it would delete into view above the popover", async () => {
  const opened = await openHistory(harness, { read_history: { value: JSON.stringify(Array.from({ length: 40 }, (_, i) => take(i))) } });
  const { page } = opened;
  await page.setViewportSize({ width: 900, height: 1000 });
  await waitForRows(opened, 40);
  await page.click("#historyFootButton");
  await page.fill("#historyLimitInput", "37");
  await page.press("#historyLimitInput", "Enter");
  const place = () =>
    page.evaluate(() => {
      const list = document.getElementById("historyList")!;
      const doomed = Array.from(document.querySelectorAll(".history-row.is-doomed"));
      const bandTop = list.getBoundingClientRect().top;
      const bandBottom = Math.min(list.getBoundingClientRect().bottom, document.getElementById("historyPopover")!.getBoundingClientRect().top) - 8;
      return {
        scrolled: list.scrollTop,
        count: doomed.length,
        first: doomed[0]!.getBoundingClientRect().top - bandTop,
        last: bandBottom - doomed[doomed.length - 1]!.getBoundingClientRect().bottom,
      };
    });
  // The three oldest rows end just above the popover.
  await until(async () => {
    const p = await place();
    return p.scrolled > 0 && Math.abs(p.last) <= 1;
  }, "the doomed rows in view");
  const shown = await place();
  assert.equal(shown.count, 3);
  assert.ok(shown.first >= 0, `first doomed row ${shown.first} px below the band's top`);

  // A limit that dooms more rows than fit keeps the first doomed row at the band's top.
  await page.fill("#historyLimitInput", "20");
  await page.press("#historyLimitInput", "Enter");
  await until(async () => {
    const p = await place();
    return p.count === 20 && Math.abs(p.first) <= 1;
  }, "the first doomed row at the top");
  await opened.close();
});

test("a take landing beside a held selection opens a band, then the highlight glides to it and the pane follows", async () => {
  const list = [take(0), take(1), take(2), take(3)];
  const opened = await openHistory(harness, { read_history: { value: JSON.stringify(list) } }, { clock: true, clockStart: START });
  const { page, core } = opened;
  await waitForRows(opened, 4);
  await page.click('.history-row[data-index="2"]');
  await page.clock.runFor(1000);
  const state = () =>
    page.evaluate(() => ({
      selected: document.querySelector('.history-row[aria-selected="true"] .history-snippet')?.textContent,
      banded: Array.from(document.querySelectorAll(".history-band .history-snippet")).map((s) => s.textContent),
      reading: document.getElementById("historyReading")?.textContent,
      gliding: document.querySelector(".history-highlight")!.classList.contains("is-gliding"),
      dayCount: document.querySelector(".history-day-count")!.textContent,
    }));
  await core.emit("transcription-final", { text: "fresh take", takeId: START });
  await until(async () => (await rowCount(opened)) === 5, "the new row");
  assert.deepEqual({ ...(await state()), dayCount: "" }, { selected: "take 2", banded: ["fresh take"], reading: "take 2", gliding: false, dayCount: "" });
  await page.clock.runFor(559);
  assert.equal((await state()).selected, "take 2");
  await page.clock.runFor(2);
  assert.deepEqual({ ...(await state()), dayCount: "" }, { selected: "fresh take", banded: ["fresh take"], reading: "take 2", gliding: true, dayCount: "" });
  await page.clock.runFor(300);
  assert.equal((await state()).reading, "fresh take");
  assert.equal(await page.evaluate(() => document.querySelector(".history-take")!.classList.contains("is-swapping")), true);
  await page.clock.runFor(500);
  // The band is unwrapped 200 ms after it opened; the day's count has rolled to its new value.
  assert.deepEqual([(await state()).banded, (await state()).dayCount], [[], "5 takes"]);
  await opened.close();

  // Without motion the take is selected at once and no band opens.
  const still = await openHistory(harness, { read_history: { value: JSON.stringify(list) } }, { reducedMotion: true });
  await waitForRows(still, 4);
  await still.page.click('.history-row[data-index="2"]');
  await still.core.emit("transcription-final", { text: "fresh take", takeId: START });
  await until(async () => (await rowCount(still)) === 5, "the new row");
  assert.deepEqual(await still.page.evaluate(() => [document.querySelectorAll(".history-band").length, document.getElementById("historyReading")?.textContent]), [0, "fresh take"]);
  await still.close();
});

test("choosing another take glides the highlight and swaps the pane while its height morphs", async () => {
  const long = Array.from({ length: 60 }, (_, i) => `word${i}`).join(" ");
  // The page's clock stands still, so the glide and the morph are seen before they end.
  const opened = await openHistory(
    harness,
    { read_history: { value: JSON.stringify([take(0), take(1, { text: long, originalTranscription: long, words: 60 }), take(2, { text: "Hello there.", originalTranscription: "hello there", aiMode: "autoformat" })]) } },
    { clock: true, clockStart: START },
  );
  const { page } = opened;
  await waitForRows(opened, 3);
  const rowBefore = await page.evaluate(() => document.querySelector(".history-row")!.outerHTML);
  await page.click('.history-row[data-index="1"]');
  const after = await page.evaluate(() => {
    const hl = document.querySelector<HTMLElement>(".history-highlight")!;
    const list = document.getElementById("historyList")!;
    const row = document.querySelector<HTMLElement>('.history-row[data-index="1"]')!;
    return {
      gliding: hl.classList.contains("is-gliding"),
      top: Math.abs(parseFloat(hl.style.transform.slice("translateY(".length)) - (row.getBoundingClientRect().top - list.getBoundingClientRect().top + list.scrollTop)) < 0.5,
      height: Math.abs(parseFloat(hl.style.height) - row.getBoundingClientRect().height) < 0.5,
      swapping: document.querySelector(".history-take")!.classList.contains("is-swapping"),
      morph: document.getElementById("historyPane")!.style.transition,
    };
  });
  assert.deepEqual(after, { gliding: true, top: true, height: true, swapping: true, morph: "height 360ms cubic-bezier(0.45, 0, 0.1, 1)" });
  // Rows are reused: the unchanged first row is the same node, untouched.
  assert.equal(await page.evaluate(() => document.querySelector(".history-row")!.outerHTML), rowBefore.replace('aria-selected="true"', 'aria-selected="false"').replace('tabindex="0"', 'tabindex="-1"'));

  // Another view of the same take swaps only the reading.
  await page.click('.history-row[data-index="2"]');
  await page.click('[data-show="final"]');
  assert.deepEqual(
    await page.evaluate(() => [document.getElementById("historyReading")!.classList.contains("is-swapping"), document.getElementById("historyReading")!.textContent]),
    [true, "Hello there."],
  );
  await opened.close();
});

test("the meta line is filled again when the take's header scrolls back into view, and when the recording's length is known", async () => {
  const said = Array.from({ length: 400 }, (_, i) => `w${i}`).join(" ");
  const opened = await openHistory(harness, {
    read_history: { value: JSON.stringify([take(0, { text: said, originalTranscription: said, words: 400, seconds: 120 })]) },
    get_usage_stats: { hold: true },
  });
  const { page, core } = opened;
  await until(async () => ((await page.textContent("#historyMeta")) ?? "") !== "", "the meta line");
  assert.equal(await page.textContent("#historyMeta"), "2m spoken · 200 WPM · 400 words");
  await core.release("get_usage_stats", { value: { timeSaved: 60, totalRequests: 3, avgWordsPerMinute: 141.4, totalWordsSpoken: 500, dailyActivity: [] } });
  await page.evaluate(() => (document.getElementById("historyDetail")!.scrollTop = 100_000));
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
  assert.equal(await page.textContent("#historyMeta"), "2m spoken · 200 WPM · 400 words");
  await page.evaluate(() => (document.getElementById("historyDetail")!.scrollTop = 0));
  await until(async () => (await page.textContent("#historyMeta")) === "2m spoken · 200 WPM, usually 141 · 400 words", "the usual speed");
  await opened.close();

  // A take without its own length takes the recording's, once its header is read.
  const recorded = await openHistory(harness, {
    read_history: { value: JSON.stringify([take(0, { audioFile: "rec_1_ab", audioLowVolume: false, audioClipping: false })]) },
    get_recording_audio: { bytes: monoWav(16000, 16, 16000 * 2 * 3) },
  });
  await waitForCall(recorded, "get_recording_audio");
  await until(async () => (await recorded.page.textContent("#historyMeta")) === "3s spoken · 2 words", "the recording's length");
  await recorded.close();
});

test("the take menu closes when the detail pane scrolls, the window loses focus or resizes", async () => {
  const opened = await openHistory(harness, { read_history: { value: JSON.stringify([take(0)]) } });
  const { page } = opened;
  await waitForRows(opened, 1);
  const menuOpen = () => page.evaluate(() => document.getElementById("historyTakeMenu") !== null);
  for (const close of [
    () => page.evaluate(() => document.getElementById("historyDetail")!.dispatchEvent(new Event("scroll"))),
    () => page.evaluate(() => window.dispatchEvent(new Event("blur"))),
    () => page.setViewportSize({ width: 880, height: 690 }),
  ]) {
    await page.click("#historyMoreButton");
    assert.equal(await menuOpen(), true);
    await close();
    await until(async () => !(await menuOpen()), "the menu closed");
  }
  // Opening the menu closes the settings popover.
  await page.click("#historyFootButton");
  await page.click("#historyMoreButton");
  assert.equal(await page.evaluate(() => document.getElementById("historyPopover")!.classList.contains("hidden")), true);
  await opened.close();
});

test("the welcome follows the recording mode and the hotkey display while the list is empty", async () => {
  const opened = await openHistory(harness);
  const { page } = opened;
  const title = () => page.evaluate(() => document.querySelector(".history-welcome-title")?.textContent ?? "");
  await until(async () => (await title()) !== "", "the welcome");
  const held = await page.evaluate(() => document.querySelector<HTMLInputElement>('input[name="recording-mode"]:checked')?.value === "hold");
  assert.match(await title(), held ? /^Hold / : /^Press /);
  // The user picks the other mode in the settings, which the core then holds.
  await opened.core.answer("get_config", { value: { user: { lastSeenReleaseNotesVersion: "1.6.5", toggleRecordingHotkey: held } } });
  await page.evaluate((value) => {
    const radio = document.querySelector<HTMLInputElement>(`input[name="recording-mode"][value="${value}"]`)!;
    radio.checked = true;
    radio.dispatchEvent(new Event("change", { bubbles: true }));
  }, held ? "toggle" : "hold");
  assert.match(await title(), held ? /^Press / : /^Hold /);
  await waitForCall(opened, "update_config");
  await until(async () => (await opened.core.calls("get_config")).length >= 2, "the settings read again");
  assert.match(await title(), held ? /^Press / : /^Hold /);
  // A new hotkey shown in the settings reaches the welcome; while capturing it reads "your hotkey".
  await page.evaluate(() => {
    const display = document.getElementById("hotkeyDisplay")!;
    display.dataset.hotkeyText = "F5";
    display.className = "hotkey-display";
  });
  await until(async () => (await title()).includes("F5"), "the new hotkey");
  await page.evaluate(() => (document.getElementById("hotkeyDisplay")!.className = "hotkey-display capturing"));
  await until(async () => (await title()).includes("your hotkey"), "the capturing display");
  await opened.close();
});

test("a copy marks its button with Copied for 1.5 s, the menu's Copy original marks the menu button, and a failed copy says so", async () => {
  const opened = await openHistory(
    harness,
    { read_history: { value: JSON.stringify([take(0, { text: "Hello there.", originalTranscription: "hello there", aiMode: "autoformat" })]) } },
    { clock: true, clockStart: START },
  );
  const { page, core } = opened;
  await opened.context.grantPermissions(["clipboard-read", "clipboard-write"]);
  await waitForRows(opened, 1);
  // Text, accessible name, and the icon it shows (a tick while marked).
  const looks = (selector: string) =>
    page.evaluate((s) => {
      const el = document.querySelector(s)!;
      return [el.textContent, el.getAttribute("aria-label"), el.querySelector("svg.icon")?.getAttribute("aria-hidden") === "true" ? el.querySelector("svg.icon")!.childElementCount : 0];
    }, selector);
  const copy = ".history-take-head .btn-primary";
  await page.click(copy);
  assert.deepEqual(await looks(copy), ["Copied", "Copied", 1]);
  await page.clock.runFor(1400);
  await page.click(copy);
  await page.clock.runFor(1400);
  assert.deepEqual(await looks(copy), ["Copied", "Copied", 1]);
  await page.clock.runFor(200);
  assert.deepEqual(await looks(copy), ["Copy", null, 0]);
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), "Hello there.");

  await page.click("#historyMoreButton");
  await page.click('#historyTakeMenu [role=menuitem]:text("Copy original")');
  assert.deepEqual(await looks("#historyMoreButton"), ["Copied", "Copied", 1]);
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), "hello there");
  await page.clock.runFor(1500);
  assert.deepEqual(await looks("#historyMoreButton"), ["", "More for this take", 3]);

  await page.evaluate(() => Object.defineProperty(navigator.clipboard, "writeText", { value: () => Promise.reject(new Error("denied")) }));
  await page.click(copy);
  await waitForCall(opened, "alert_dialog");
  assert.deepEqual(await looks(copy), ["Copy", null, 0]);
  assert.deepEqual((await core.calls("alert_dialog")).map((c) => c.args.message), ["Failed to copy to clipboard"]);
  assert.deepEqual(opened.takeProblems(), ["console error: Failed to copy to clipboard"]);
  await opened.close();
});

test("a Rewrite or Reply take's receipt shows the mode's icon, its label and the spoken command", async () => {
  const opened = await openHistory(harness, {
    read_history: {
      value: JSON.stringify([
        take(0, { text: "Dear team, the launch moves to Friday.", originalTranscription: "make this formal", aiMode: "rewrite" }),
        take(1, { text: "Sounds good, see you then.", originalTranscription: "say yes", aiMode: "reply" }),
      ]),
    },
  });
  const { page } = opened;
  await waitForRows(opened, 2);
  const receipt = () => page.evaluate(() => [document.getElementById("historyReceipt")!.textContent, document.querySelectorAll("#historyReceipt svg.icon").length]);
  assert.deepEqual(await receipt(), ["Rewrite “make this formal”", 1]);
  await page.click('.history-row[data-index="1"]');
  assert.deepEqual(await receipt(), ["Reply “say yes”", 1]);
  await opened.close();
});
