// The History screen over the fake core: takes arriving in two events, a file
// that failed to load, the limit's confirmation, the recording player and the
// take editor with its dictionary suggestions.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { startHarness, type Harness, type OpenedPage } from "./harness/browser.ts";
import type { Rule } from "./harness/fake-core.ts";
import { START, lastWrite, monoWav, openHistory as openHistoryOn, take } from "./history-core.ts";
import { until, waitForCall } from "./main-page-core.ts";

let harness: Harness;
before(async () => {
  harness = await startHarness();
});
after(async () => {
  await harness?.close();
});

async function openHistory(overrides: Record<string, Rule> = {}, clock = false): Promise<OpenedPage> {
  return openHistoryOn(harness, overrides, clock ? { clock: true, clockStart: START } : {});
}

test("both events of one take make one entry with the first event's time; a stop 0.25 s in gives no length", async () => {
  const opened = await openHistory({}, true);
  const { page, core } = opened;
  const now = START + 1000;
  await core.emit("stop-audio-recording");
  await core.emit("transcription-final", { text: "hello there", originalTranscription: "hello there", aiMode: null, detectedLanguage: "EN", takeId: now - 250 });
  await waitForCall(opened, "write_history");
  await page.clock.runFor(5000);
  await core.emit("transcription-complete", { text: "Hello there.", originalTranscription: "hello there", aiMode: "autoformat", detectedLanguage: "en", takeId: now - 250, audioFile: "rec_1_ab", audioLowVolume: true });
  await waitForCall(opened, "write_history", 2);
  const text = (await core.calls("write_history"))[1]!.args.json;
  assert.equal(
    text,
    `[{"text":"Hello there.","ts":${now},"words":2,"originalTranscription":"hello there","aiMode":"autoformat","audioFile":"rec_1_ab","audioLowVolume":true,"audioClipping":false,"takeId":${now - 250},"language":"en"}]`,
  );
  await opened.close();
});

test("a history file holding an object is never overwritten; takes still arrive on screen only", async () => {
  const opened = await openHistory({ read_history: { value: '{"text":"not a list"}' } });
  // The empty list shows the welcome with its example take.
  await until(async () => ((await opened.page.textContent("#historyDetail .history-receipt")) ?? "") !== "", "the welcome");
  assert.match((await opened.page.textContent("#historyDetail .history-receipt"))!, /^4 edits · 1 /);
  assert.match((await opened.page.textContent(".history-welcome-title"))!, /^(Press|Hold) .* in any app and talk$/);
  await opened.core.emit("transcription-final", { text: "a new take", takeId: 5 });
  await until(async () => (await opened.page.evaluate(() => document.querySelectorAll(".history-row").length)) === 1, "the take on screen");
  assert.equal((await opened.core.calls("write_history")).length, 0);
  await opened.close();
});

test("lowering the limit names what will be deleted and deletes it only when confirmed", async () => {
  const list = Array.from({ length: 12 }, (_, i) => take(i, i === 11 ? { audioFile: "rec_11_aa", audioLowVolume: false, audioClipping: false } : {}));
  const opened = await openHistory({ read_history: { value: JSON.stringify(list) } });
  const { page, core } = opened;
  await until(async () => (await page.evaluate(() => document.querySelectorAll(".history-row").length)) === 12, "the rows");
  await page.click("#historyFootButton");
  await page.fill("#historyLimitInput", "10");
  await page.press("#historyLimitInput", "Enter");
  assert.equal(
    await page.textContent("#historyLimitConfirmText"),
    "Lowering the limit permanently deletes the 2 oldest takes on this device, and their saved recordings. This can't be undone.",
  );
  assert.equal(await page.evaluate(() => document.querySelectorAll(".history-row.is-doomed").length), 2);
  assert.equal((await core.calls("write_history")).length, 0);
  await page.click("#historyLimitLower");
  await waitForCall(opened, "update_config");
  assert.deepEqual((await core.calls("update_config"))[0]!.args, { partial: { user: { transcriptionHistoryLimit: 10 } } });
  assert.deepEqual((await core.calls("delete_recording")).map((c) => c.args), [{ id: "rec_11_aa" }]);
  await waitForCall(opened, "write_history");
  assert.equal((await lastWrite(opened)).length, 10);
  await opened.close();
});

test("a 24-bit recording gets the player without a waveform", async () => {
  const opened = await openHistory({
    read_history: { value: JSON.stringify([take(0, { audioFile: "rec_1_ab", audioLowVolume: false, audioClipping: true })]) },
    get_recording_audio: { bytes: monoWav(8000, 24, 12) },
  });
  const { page } = opened;
  await waitForCall(opened, "get_recording_audio");
  await until(() => page.evaluate(() => (document.querySelector("#historyPlayer audio") as HTMLAudioElement | null)?.src.startsWith("blob:") ?? false), "the audio source");
  assert.equal(await page.evaluate(() => document.getElementById("historyPlayer")!.classList.contains("has-wave")), false);
  assert.equal(await page.textContent(".history-badge"), "Possible clipping, the signal may be distorted");
  assert.deepEqual((await opened.core.calls("get_recording_audio"))[0]!.args, { id: "rec_1_ab" });
  await opened.close();
});

test("the editor suggests jon → John ticked, and restoring the original drops editedFrom", async () => {
  const opened = await openHistory({
    read_history: { value: JSON.stringify([take(0, { text: "send it to jon", originalTranscription: "send it to jon" })]) },
    dictionary_upsert: { value: { success: true, dictionary: { version: 2, entries: [] } } },
  });
  const { page, core } = opened;
  await page.click("#historyEditButton");
  await page.fill("#historyEditorInput", "send it to John");
  await until(async () => (await page.evaluate(() => document.querySelectorAll(".suggestion-row").length)) === 1, "the suggestion");
  assert.deepEqual(
    await page.evaluate(() => {
      const box = document.querySelector<HTMLInputElement>(".suggestion-row input")!;
      return [box.getAttribute("aria-label"), box.checked, document.getElementById("historyEditFinish")!.textContent];
    }),
    ["Add John to Dictionary", true, "Copy & add 1"],
  );
  await page.click("#historyEditFinish");
  await waitForCall(opened, "dictionary_upsert");
  assert.deepEqual((await core.calls("dictionary_upsert"))[0]!.args, { entry: { incorrect: "jon", correction: "John", matchMode: "word", caseSensitive: false } });
  const edited = (await lastWrite(opened))[0]!;
  assert.deepEqual([edited.text, edited.editedFrom], ["send it to John", "send it to jon"]);

  await page.click("#historyEditButton");
  await page.fill("#historyEditorInput", "send it to jon");
  await page.click("#historyEditFinish");
  await waitForCall(opened, "write_history", 2);
  const restored = (await lastWrite(opened))[0]!;
  assert.deepEqual([restored.text, "editedFrom" in restored], ["send it to jon", false]);
  await opened.close();
});

test("the words to add sit beside the text being edited, and below it when the pane is narrow", async () => {
  const where = (page: OpenedPage["page"]) =>
    page.evaluate(() => {
      const area = document.getElementById("historyEditorInput")!.getBoundingClientRect();
      const side = document.getElementById("historySuggestions")!.getBoundingClientRect();
      return side.left >= area.right && side.top <= area.top ? "beside" : side.top >= area.bottom ? "below" : "overlapping";
    });
  for (const [width, expected] of [[1200, "beside"], [720, "below"]] as const) {
    const opened = await openHistoryOn(harness, { read_history: { value: JSON.stringify([take(0, { text: "send it to jon" })]) } }, { viewport: { width, height: 800 } });
    await opened.page.click("#historyEditButton");
    assert.equal(await where(opened.page), expected, `${width} px`);
    await opened.close();
  }
});

test("two 5,000-word texts with one edit open the editor and suggest within a frame budget", async () => {
  const words = Array.from({ length: 5000 }, (_, i) => `w${i % 97}`);
  const before = [...words.slice(0, 2500), "kubernetis", ...words.slice(2501)].join(" ");
  const after = [...words.slice(0, 2500), "Kubernetes", ...words.slice(2501)].join(" ");
  const opened = await openHistory({
    read_history: { value: JSON.stringify([take(0, { text: after, editedFrom: before, originalTranscription: before, words: 5000 })]) },
  });
  const { page } = opened;
  await until(async () => (await page.evaluate(() => document.getElementById("historyEditButton") !== null)), "the take");
  const ms = await page.evaluate(() => {
    const start = performance.now();
    document.getElementById("historyEditButton")!.click();
    return performance.now() - start;
  });
  assert.ok(await page.evaluate(() => document.getElementById("historyEditor") !== null));
  // A full comparison of the two texts would stall the page for seconds.
  assert.ok(ms < 1000, `${ms} ms`);
  assert.match((await page.textContent("#historyReceipt")) ?? "", /^1 edit/);
  await opened.close();
});

test("turning recordings off asks first when a take has one, then strips the recording fields", async () => {
  const opened = await openHistory({
    read_history: { value: JSON.stringify([take(0, { audioFile: "rec_1_ab", audioLowVolume: false, audioClipping: false }), take(1)]) },
    get_config: { value: { user: { saveRecordingsLocally: true, lastSeenReleaseNotesVersion: "1.6.5" } } },
    get_recording_audio: { bytes: [] },
    clear_recordings: { value: null },
  });
  const { page, core } = opened;
  await until(async () => (await page.evaluate(() => document.querySelectorAll(".history-row").length)) === 2, "the rows");
  await page.click("#historyFootButton");
  await until(() => page.isChecked("#historySaveRecordingsToggle"), "the switch on");
  await page.click("#historySaveRecordingsToggle");
  assert.equal(await page.textContent("#historyDialogTitle"), "Delete saved recordings?");
  await page.click("#historyDialogCancel");
  assert.equal(await page.isChecked("#historySaveRecordingsToggle"), true);
  assert.equal((await core.calls("update_config")).length, 0);

  await page.click("#historyFootButton");
  await page.click("#historySaveRecordingsToggle");
  await page.click("#historyDialogConfirm");
  await waitForCall(opened, "clear_recordings");
  assert.deepEqual((await core.calls("update_config"))[0]!.args, { partial: { user: { saveRecordingsLocally: false } } });
  await waitForCall(opened, "write_history");
  assert.deepEqual((await lastWrite(opened)).map((e) => "audioFile" in e || "audioClipping" in e), [false, false]);
  await opened.close();
});

test("the take menu shows the recording in its folder and deletes the take with its recording", async () => {
  const opened = await openHistory({
    read_history: { value: JSON.stringify([take(0, { audioFile: "rec_1_ab", audioLowVolume: false, audioClipping: false }), take(1)]) },
    get_recording_audio: { bytes: [] },
    show_recording_in_folder: { value: true },
  });
  const { page, core } = opened;
  await until(async () => (await page.evaluate(() => document.querySelectorAll(".history-row").length)) === 2, "the rows");
  await page.focus("#historyMoreButton");
  await page.keyboard.press("Enter");
  assert.deepEqual(
    await page.evaluate(() => [Array.from(document.querySelectorAll("#historyTakeMenu [role=menuitem]")).map((b) => b.textContent), document.activeElement?.textContent]),
    [["Edit", "Show recording in folder", "Delete"], "Edit"],
  );
  await page.keyboard.press("ArrowDown");
  await page.keyboard.press("Enter");
  await waitForCall(opened, "show_recording_in_folder");
  assert.deepEqual((await core.calls("show_recording_in_folder"))[0]!.args, { id: "rec_1_ab" });
  assert.equal(await page.evaluate(() => document.activeElement?.id), "historyMoreButton");
  await page.click("#historyMoreButton");
  await page.click("#historyTakeMenu .is-danger");
  await waitForCall(opened, "write_history");
  assert.deepEqual((await lastWrite(opened)).map((e) => e.text), ["take 1"]);
  assert.deepEqual((await core.calls("delete_recording")).map((c) => c.args), [{ id: "rec_1_ab" }]);
  await opened.close();
});

test("fixing the remaining occurrences ticks the suggestion and keeps focus on its row; Escape returns to Edit", async () => {
  const opened = await openHistory({ read_history: { value: JSON.stringify([take(0, { text: "send it to jon and jon", originalTranscription: "send it to jon and jon" })]) } });
  const { page } = opened;
  await page.click("#historyEditButton");
  await page.fill("#historyEditorInput", "send it to John and jon");
  await until(async () => (await page.evaluate(() => document.querySelectorAll(".suggestion-row").length)) === 1, "the suggestion");
  const row = () =>
    page.evaluate(() => {
      const r = document.querySelector<HTMLElement>(".suggestion-row")!;
      return [r.querySelector("input")!.checked, r.querySelector(".suggestion-note")?.textContent ?? "", document.activeElement === r.querySelector("input")];
    });
  assert.deepEqual(await row(), [false, "Fix 1 more in this take", false]);
  await page.click(".suggestion-row .link-button");
  assert.deepEqual(await row(), [true, "", true]);
  assert.equal(await page.inputValue("#historyEditorInput"), "send it to John and John");
  await page.keyboard.press("Escape");
  assert.deepEqual(await page.evaluate(() => [document.getElementById("historyEditor"), document.activeElement?.id]), [null, "historyEditButton"]);
  await opened.close();
});

test("a 16-bit recording draws its bars, and pressing then dragging on the track seeks", async () => {
  const opened = await openHistory({
    read_history: { value: JSON.stringify([take(0, { audioFile: "rec_1_ab", audioLowVolume: true, audioClipping: false })]) },
    get_recording_audio: { bytes: monoWav(8000, 16, 8000 * 2 * 4) },
  });
  const { page } = opened;
  await until(() => page.evaluate(() => document.getElementById("historyPlayer")?.classList.contains("has-wave") ?? false), "the waveform");
  assert.equal(await page.textContent(".history-badge"), "Very low signal, check your microphone");
  // Both canvases hold the track's size at the screen's pixel ratio, with bars drawn on them.
  assert.deepEqual(
    await page.evaluate(() =>
      Array.from(document.querySelectorAll<HTMLCanvasElement>(".history-track canvas")).map((c) => {
        const data = c.getContext("2d")!.getImageData(0, 0, c.width, c.height).data;
        const painted = data.some((v, i) => i % 4 === 3 && v > 0);
        return [c.width === Math.round(c.getBoundingClientRect().width * devicePixelRatio), painted];
      }),
    ),
    [
      [true, true],
      [true, true],
    ],
  );
  await until(() => page.evaluate(() => Number.isFinite((document.querySelector("#historyPlayer audio") as HTMLAudioElement).duration)), "the audio's length");
  const box = (await page.locator(".history-track").boundingBox())!;
  const y = box.y + box.height / 2;
  await page.mouse.move(box.x + box.width * 0.25, y);
  await page.mouse.down();
  await page.mouse.move(box.x + box.width * 0.5, y, { steps: 3 });
  await page.mouse.up();
  const [time, valueText] = await page.evaluate(() => [(document.querySelector("#historyPlayer audio") as HTMLAudioElement).currentTime, document.querySelector(".history-track")!.getAttribute("aria-valuetext")]);
  assert.ok(Math.abs((time as number) - 2) < 0.1, `at ${time} s`);
  assert.match(valueText as string, /^0:0[12] of 0:04$/);
  await opened.close();
});
