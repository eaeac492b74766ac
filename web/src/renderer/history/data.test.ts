import { test } from "node:test";
import assert from "node:assert/strict";
import {
  applyHistoryEdit,
  applyHistoryLimit,
  createHistoryEntry,
  historyLimit,
  historyTakeView,
  limitConfirmText,
  mergeRepeatedTake,
  normalizeHistoryEntry,
  parseHistoryText,
  readTakePayload,
  readWavInfo,
  takeWpm,
  wavBarLevels,
  type HistoryEntry,
} from "./data.ts";

function wav(bitsPerSample: number, samples: number[], channels = 1): ArrayBuffer {
  const bytesPer = bitsPerSample / 8;
  const data = samples.length * bytesPer;
  const buf = new ArrayBuffer(44 + data);
  const v = new DataView(buf);
  const put = (at: number, s: string) => [...s].forEach((c, i) => v.setUint8(at + i, c.charCodeAt(0)));
  put(0, "RIFF");
  v.setUint32(4, 36 + data, true);
  put(8, "WAVE");
  put(12, "fmt ");
  v.setUint32(16, 16, true);
  v.setUint16(20, 1, true);
  v.setUint16(22, channels, true);
  v.setUint32(24, 8000, true);
  v.setUint32(28, 8000 * channels * bytesPer, true);
  v.setUint16(32, channels * bytesPer, true);
  v.setUint16(34, bitsPerSample, true);
  put(36, "data");
  v.setUint32(40, data, true);
  samples.forEach((s, i) => (bitsPerSample === 16 ? v.setInt16(44 + i * 2, s, true) : v.setUint8(44 + i * bytesPer, s & 0xff)));
  return buf;
}

test("both events of one take make one entry in the stored key order", () => {
  const stops = [5000];
  const first = readTakePayload({ text: " Hello there ", originalTranscription: "hello there", aiMode: "autoformat", detectedLanguage: " EN ", takeId: 1000 }, stops)!;
  const a = createHistoryEntry(first.text, first.extra, 111)!;
  const second = readTakePayload({ text: "Hello there!", originalTranscription: "hello there", aiMode: "autoformat", detectedLanguage: "en", takeId: 1000, audioFile: "rec_1_ab", audioClipping: true }, stops)!;
  const b = createHistoryEntry(second.text, second.extra, 222)!;
  const merged = mergeRepeatedTake(a, b, false);
  assert.equal(
    JSON.stringify(merged),
    '{"text":"Hello there!","ts":111,"words":2,"originalTranscription":"hello there","aiMode":"autoformat","audioFile":"rec_1_ab","audioLowVolume":false,"audioClipping":true,"takeId":1000,"seconds":4,"language":"en"}',
  );
  // An edited take keeps its text; only the recording changes.
  const edited = applyHistoryEdit(a, "Hi");
  assert.deepEqual(mergeRepeatedTake(edited, b, false), { ...applyHistoryEdit(a, "Hi"), audioFile: "rec_1_ab", audioLowVolume: false, audioClipping: true });
  assert.equal(readTakePayload({ text: "" }, []), null);
  assert.equal(readTakePayload("bare text", [])!.text, "bare text");
});

test("spoken seconds come from the first stop after the take started", () => {
  const seconds = (stop: number) => createHistoryEntry("x", readTakePayload({ text: "x", takeId: 1000 }, [500, stop])!.extra, 0)!.seconds;
  assert.equal(seconds(1250), undefined);
  assert.equal(seconds(1300), 0.3);
  assert.equal(seconds(601_040), 600);
  assert.equal(seconds(602_000), undefined);
});

test("stored entries are normalised; anything but a list fails", () => {
  assert.throws(() => parseHistoryText('{"text":"a"}', 0), /Saved history is not a list/);
  assert.throws(() => parseHistoryText("not json", 0));
  const list = parseHistoryText('[3, {"text":"a b","aiMode":"  ","audioFile":"","seconds":"12.34","editedFrom":"a b","language":" DE "}, {"ts":5}]', 9);
  assert.deepEqual(list, [
    { text: "a b", ts: 9, words: 2, originalTranscription: "a b", aiMode: null, seconds: 12.3, language: "de" },
    { text: "", ts: 5, words: 0, originalTranscription: "", aiMode: null },
  ]);
  assert.equal(normalizeHistoryEntry([1], 0), null);
});

test("the limit setting, eviction and the confirmation text", () => {
  const cases: [unknown, number][] = [[undefined, 50], ["  ", 50], [" 12 ", 12], [0, 1], [9999, 5000], [10.6, 11], ["x", 50]];
  for (const [raw, n] of cases) assert.equal(historyLimit(raw), n, String(raw));
  const e = (i: number, audio = false): HistoryEntry => ({ text: `t${i}`, ts: i, words: 1, originalTranscription: `t${i}`, aiMode: null, ...(audio ? { audioFile: `rec_${i}_a` } : {}) });
  const list = Array.from({ length: 12 }, (_, i) => e(i, i === 11));
  const { kept, evicted } = applyHistoryLimit(list, 10);
  assert.deepEqual([kept.length, evicted.map((x) => x.text)], [10, ["t10", "t11"]]);
  assert.equal(limitConfirmText(evicted), "Lowering the limit permanently deletes the 2 oldest takes on this device, and their saved recordings. This can't be undone.");
  assert.equal(limitConfirmText([e(1)]), "Lowering the limit permanently deletes the oldest take on this device. This can't be undone.");
  assert.equal(limitConfirmText([e(1, true)]), "Lowering the limit permanently deletes the oldest take on this device, and its saved recording. This can't be undone.");
});

test("edits keep the first pre-edit text; restoring it drops editedFrom", () => {
  const take: HistoryEntry = { text: "send it to jon", ts: 1, words: 4, originalTranscription: "send it to jon", aiMode: null };
  const once = applyHistoryEdit(take, " send it to John ");
  assert.deepEqual([once.text, once.editedFrom, once.words], ["send it to John", "send it to jon", 4]);
  const twice = applyHistoryEdit(once, "send it to Jonas");
  assert.equal(twice.editedFrom, "send it to jon");
  assert.equal("editedFrom" in applyHistoryEdit(twice, "send it to jon"), false);
  assert.deepEqual(historyTakeView(once).copyOriginal, "send it to jon");
  assert.ok(historyTakeView(once).diff!.some((s) => s.type === "added" && s.text === "John"));
  const rewrite: HistoryEntry = { ...take, aiMode: "rewrite", originalTranscription: "make it formal" };
  assert.deepEqual([historyTakeView(rewrite).diff, historyTakeView(rewrite).spokenCommand], [null, "make it formal"]);
  const clean: HistoryEntry = { ...take, aiMode: "autoformat" };
  assert.equal(historyTakeView(clean).diff, null);
});

test("speeds of a take", () => {
  const take: HistoryEntry = { text: "one two three four five six", ts: 1, words: 6, originalTranscription: "", aiMode: null };
  assert.equal(takeWpm(take, 3), 120);
  assert.equal(takeWpm({ ...take, text: "one two three four" }, 3), null);
  assert.equal(takeWpm(take, 60), null);
  assert.equal(takeWpm(take, 0.5), null);
  assert.equal(takeWpm({ ...take, aiMode: "reply" }, 3), null);
});

test("WAV recordings: 16-bit PCM gives levels and a duration, other formats nothing", () => {
  const pcm = wav(16, [0, 0, 16384, -16384, 8192, 8192, 0, 0]);
  const info = readWavInfo(pcm)!;
  assert.deepEqual([info.channels, info.sampleRate, info.dataLength, info.duration], [1, 8000, 16, 0.001]);
  const levels = wavBarLevels(pcm, info, 4);
  assert.deepEqual(levels.map((l) => Math.round(l * 1000) / 1000), [0, 1, Math.round(Math.pow(0.5, 0.7) * 1000) / 1000, 0]);
  assert.equal(readWavInfo(wav(24, [1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12])), null);
  assert.equal(readWavInfo(new ArrayBuffer(20)), null);
});
