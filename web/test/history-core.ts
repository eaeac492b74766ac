// Opening the History screen over the fake core, and small take fixtures, for
// the History page tests.
import type { Harness, OpenedPage, PageOptions } from "./harness/browser.ts";
import type { Rule } from "./harness/fake-core.ts";
import { SIGNED_IN_USER, mainPageCore, waitForCall } from "./main-page-core.ts";

export const START = 1_800_000_000_000;

export async function openHistory(harness: Harness, overrides: Record<string, Rule> = {}, options: Omit<PageOptions, "core"> = {}): Promise<OpenedPage> {
  const opened = await harness.open("/", {
    core: mainPageCore({
      auth_get_current_user: { value: SIGNED_IN_USER },
      read_history: { value: "[]" },
      write_history: { value: null },
      reconcile_recordings: { value: null },
      delete_recording: { value: null },
      confirm_dialog: { value: true },
      ...overrides,
    }),
    ...options,
  });
  await waitForCall(opened, "read_history");
  await opened.page.click('.nav-tab[data-page="transcription"]');
  return opened;
}

/** The list as the page last wrote it. */
export async function lastWrite(opened: OpenedPage): Promise<Record<string, unknown>[]> {
  const writes = await opened.core.calls("write_history");
  return JSON.parse(writes[writes.length - 1]!.args.json as string);
}

/** A stored take, one minute older for each step of i. */
export const take = (i: number, extra: Record<string, unknown> = {}) => ({ text: `take ${i}`, ts: START - i * 60_000, words: 2, originalTranscription: `take ${i}`, aiMode: null, ...extra });

/** A mono PCM WAV file of silence: its header and `dataBytes` bytes of samples. */
export function monoWav(rate: number, bitsPerSample: number, dataBytes: number): number[] {
  const bytesPerFrame = bitsPerSample / 8;
  const b = Buffer.alloc(44 + dataBytes);
  b.write("RIFF", 0);
  b.writeUInt32LE(36 + dataBytes, 4);
  b.write("WAVEfmt ", 8);
  b.writeUInt32LE(16, 16);
  b.writeUInt16LE(1, 20);
  b.writeUInt16LE(1, 22);
  b.writeUInt32LE(rate, 24);
  b.writeUInt32LE(rate * bytesPerFrame, 28);
  b.writeUInt16LE(bytesPerFrame, 32);
  b.writeUInt16LE(bitsPerSample, 34);
  b.write("data", 36);
  b.writeUInt32LE(dataBytes, 40);
  return [...b];
}
