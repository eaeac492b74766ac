// The history's entries: their stored form, how takes arrive and merge, the
// limit, what a take's diff compares, and reading a saved WAV recording.
import { diffWordsBounded, type DiffSegment } from "../../diff/word-diff.ts";

export interface HistoryEntry {
  text: string;
  ts: number;
  words: number;
  originalTranscription: string;
  aiMode: string | null;
  audioFile?: string;
  audioLowVolume?: boolean;
  audioClipping?: boolean;
  takeId?: number;
  editedFrom?: string;
  seconds?: number;
  language?: string;
}

export const DEFAULT_HISTORY_LIMIT = 50;
export const MAX_HISTORY_LIMIT = 5000;
export const AUDIO_STOPS_KEPT = 8;

const isText = (v: unknown): v is string => typeof v === "string";
const nonBlank = (v: unknown): v is string => typeof v === "string" && v.trim() !== "";
const finite = (v: unknown): v is number => typeof v === "number" && Number.isFinite(v);

export function countWords(text: string): number {
  const trimmed = text.trim();
  return trimmed === "" ? 0 : trimmed.split(/\s+/).length;
}

/** The setting read as a number (or a numeric text), rounded and kept within 1..5000; 50 when absent. */
export function historyLimit(raw: unknown): number {
  let n: number | null = null;
  if (finite(raw)) n = raw;
  else if (typeof raw === "string" && raw.trim() !== "" && Number.isFinite(Number(raw.trim()))) n = Number(raw.trim());
  if (n === null) return DEFAULT_HISTORY_LIMIT;
  return Math.min(MAX_HISTORY_LIMIT, Math.max(1, Math.round(n)));
}

function roundedSeconds(v: unknown): number | undefined {
  const n = typeof v === "number" ? v : typeof v === "string" && v.trim() !== "" ? Number(v) : NaN;
  if (!Number.isFinite(n) || !(n > 0)) return undefined;
  // Kept to one decimal, so 600.04 s still counts as 600.
  const rounded = Math.round(n * 10) / 10;
  return rounded <= 600 ? rounded : undefined;
}

/** The fields in their stored order; absent optional fields are left out. */
function ordered(e: HistoryEntry): HistoryEntry {
  const out: HistoryEntry = { text: e.text, ts: e.ts, words: e.words, originalTranscription: e.originalTranscription, aiMode: e.aiMode };
  if (e.audioFile !== undefined) {
    out.audioFile = e.audioFile;
    out.audioLowVolume = e.audioLowVolume === true;
    out.audioClipping = e.audioClipping === true;
  }
  if (e.takeId !== undefined) out.takeId = e.takeId;
  if (e.editedFrom !== undefined) out.editedFrom = e.editedFrom;
  if (e.seconds !== undefined) out.seconds = e.seconds;
  if (e.language !== undefined) out.language = e.language;
  return out;
}

export function normalizeHistoryEntry(raw: unknown, now: number): HistoryEntry | null {
  if (!raw || typeof raw !== "object" || Array.isArray(raw)) return null;
  const r = raw as Record<string, unknown>;
  const text = isText(r.text) ? r.text : "";
  const e: HistoryEntry = {
    text,
    ts: finite(r.ts) ? r.ts : now,
    words: finite(r.words) ? r.words : countWords(text),
    originalTranscription: nonBlank(r.originalTranscription) ? r.originalTranscription : text,
    aiMode: nonBlank(r.aiMode) ? r.aiMode : null,
  };
  if (nonBlank(r.audioFile)) {
    e.audioFile = r.audioFile;
    e.audioLowVolume = r.audioLowVolume === true;
    e.audioClipping = r.audioClipping === true;
  }
  if (finite(r.takeId)) e.takeId = r.takeId;
  if (nonBlank(r.editedFrom) && r.editedFrom !== text) e.editedFrom = r.editedFrom;
  const seconds = roundedSeconds(r.seconds);
  if (seconds !== undefined) e.seconds = seconds;
  if (nonBlank(r.language)) e.language = r.language.trim().toLowerCase();
  return ordered(e);
}

/** history.json's text as a list; throws for anything but a JSON array. */
export function parseHistoryText(text: string, now: number): HistoryEntry[] {
  const parsed: unknown = JSON.parse(text);
  if (!Array.isArray(parsed)) throw new Error("Saved history is not a list");
  return parsed.map((e) => normalizeHistoryEntry(e, now)).filter((e): e is HistoryEntry => e !== null);
}

export interface TakeExtra {
  originalTranscription: string;
  aiMode: string | null;
  detectedLanguage: string | null;
  audioFile?: string;
  audioLowVolume: boolean;
  audioClipping: boolean;
  takeId?: unknown;
  seconds?: number;
}

/** The spoken length: the first stop not earlier than the take's start, kept within 0.3..600 s. */
export function spokenSeconds(takeId: unknown, stops: readonly number[]): number | undefined {
  if (!finite(takeId)) return undefined;
  const stop = stops.find((t) => t >= takeId);
  if (stop === undefined) return undefined;
  const seconds = (stop - takeId) / 1000;
  return seconds >= 0.3 && Math.round(seconds * 10) / 10 <= 600 ? seconds : undefined;
}

/** A take event's payload as its text and extra fields; null without text. */
export function readTakePayload(payload: unknown, stops: readonly number[]): { text: string; extra: TakeExtra } | null {
  const p = (typeof payload === "string" ? { text: payload } : payload) as Record<string, unknown> | null;
  if (!p || typeof p !== "object" || !isText(p.text) || p.text === "") return null;
  const extra: TakeExtra = {
    originalTranscription: isText(p.originalTranscription) ? p.originalTranscription : "",
    aiMode: isText(p.aiMode) ? p.aiMode : null,
    detectedLanguage: isText(p.detectedLanguage) ? p.detectedLanguage : null,
    audioLowVolume: p.audioLowVolume === true,
    audioClipping: p.audioClipping === true,
    takeId: p.takeId,
  };
  if (isText(p.audioFile)) extra.audioFile = p.audioFile;
  const seconds = spokenSeconds(p.takeId, stops);
  if (seconds !== undefined) extra.seconds = seconds;
  return { text: p.text, extra };
}

export function createHistoryEntry(text: string, extra: TakeExtra, now: number): HistoryEntry | null {
  const trimmed = text.trim();
  if (trimmed === "") return null;
  const e: HistoryEntry = {
    text: trimmed,
    ts: now,
    words: countWords(trimmed),
    originalTranscription: nonBlank(extra.originalTranscription) ? extra.originalTranscription.trim() : trimmed,
    aiMode: nonBlank(extra.aiMode) ? extra.aiMode : null,
  };
  if (nonBlank(extra.audioFile)) {
    e.audioFile = extra.audioFile;
    e.audioLowVolume = extra.audioLowVolume;
    e.audioClipping = extra.audioClipping;
  }
  if (finite(extra.takeId)) e.takeId = extra.takeId;
  const seconds = roundedSeconds(extra.seconds);
  if (seconds !== undefined) e.seconds = seconds;
  if (nonBlank(extra.detectedLanguage)) e.language = extra.detectedLanguage.trim().toLowerCase();
  return ordered(e);
}

/** The second event of a take updates the listed entry; `ts` stays, an edited take keeps its text. */
export function mergeRepeatedTake(listed: HistoryEntry, incoming: HistoryEntry, editing: boolean): HistoryEntry {
  const audio = incoming.audioFile !== undefined ? incoming : listed;
  const base: HistoryEntry = editing || listed.editedFrom !== undefined ? { ...listed } : { ...listed, ...incoming, ts: listed.ts };
  delete base.audioFile;
  delete base.audioLowVolume;
  delete base.audioClipping;
  if (audio.audioFile !== undefined) {
    base.audioFile = audio.audioFile;
    base.audioLowVolume = audio.audioLowVolume === true;
    base.audioClipping = audio.audioClipping === true;
  }
  return ordered(base);
}

export function applyHistoryLimit<T>(list: readonly T[], limit: number): { kept: T[]; evicted: T[] } {
  return { kept: list.slice(0, limit), evicted: list.slice(limit) };
}

/** What lowering the limit deletes, for the confirmation. */
export function limitConfirmText(evicted: readonly HistoryEntry[]): string {
  const what = evicted.length === 1 ? "the oldest take on this device" : `the ${evicted.length} oldest takes on this device`;
  const recordings = evicted.some((e) => e.audioFile !== undefined)
    ? evicted.length === 1
      ? ", and its saved recording"
      : ", and their saved recordings"
    : "";
  return `Lowering the limit permanently deletes ${what}${recordings}. This can't be undone.`;
}

/** The take after the user's edit; `editedFrom` keeps the first pre-edit text and goes when it equals the text. */
export function applyHistoryEdit(entry: HistoryEntry, draft: string): HistoryEntry {
  const text = draft.trim();
  const editedFrom = entry.editedFrom ?? entry.text;
  const next: HistoryEntry = { ...entry, text, words: countWords(text) };
  delete next.editedFrom;
  if (editedFrom !== text) next.editedFrom = editedFrom;
  return ordered(next);
}

export type ModeKind = "autoformat" | "rewrite" | "reply" | null;

export function modeOf(entry: HistoryEntry): ModeKind {
  const m = entry.aiMode?.trim().toLowerCase();
  return m === "autoformat" || m === "rewrite" || m === "reply" ? m : null;
}

export const MODE_LABELS: Readonly<Record<Exclude<ModeKind, null>, string>> = {
  autoformat: "Raziv Ozazizadu",
  rewrite: "Rewrite",
  reply: "Reply",
};

export function isEdited(entry: HistoryEntry): boolean {
  const from = entry.editedFrom?.trim() ?? "";
  return from !== "" && from !== entry.text.trim();
}

/** The two texts a take's diff compares, or null for no diff. */
export function diffPair(entry: HistoryEntry): { from: string; to: string } | null {
  const text = entry.text.trim();
  const edited = isEdited(entry);
  const editedFrom = entry.editedFrom?.trim() ?? "";
  const raw = entry.originalTranscription.trim();
  const mode = modeOf(entry);
  const preEdit = edited ? editedFrom : text;
  if ((mode === "rewrite" || mode === "reply") && raw !== "" && raw !== preEdit) return null;
  if (mode === "autoformat" && raw !== "" && raw !== text) return { from: raw, to: text };
  if (edited) return { from: editedFrom, to: text };
  return null;
}

export interface TakeView {
  finalText: string;
  diff: DiffSegment[] | null;
  /** Too large to compare within the page's budget. */
  diffSkipped: boolean;
  copyOriginal: string | null;
  spokenCommand: string | null;
}

export function historyTakeView(entry: HistoryEntry): TakeView {
  const edited = isEdited(entry);
  const shown = edited ? entry.editedFrom!.trim() : entry.text.trim();
  const raw = entry.originalTranscription.trim();
  const mode = modeOf(entry);
  const spokenCommand = (mode === "rewrite" || mode === "reply") && raw !== "" && shown !== "" && raw !== shown ? raw : null;
  const pair = diffPair(entry);
  const diff = pair ? diffWordsBounded(pair.from, pair.to) : null;
  if (!edited) {
    const formatted = mode === "autoformat" && raw !== "" && shown !== "" && raw !== shown;
    return { finalText: shown, diff: formatted ? diff : null, diffSkipped: formatted && diff === null, copyOriginal: formatted ? raw : null, spokenCommand };
  }
  return { finalText: entry.text.trim(), diff, diffSkipped: pair !== null && diff === null, copyOriginal: entry.editedFrom!.trim(), spokenCommand };
}

export function matchesSearch(entry: HistoryEntry, query: string): boolean {
  if (query === "") return true;
  const q = query.toLowerCase();
  const mode = modeOf(entry);
  return [entry.text, entry.originalTranscription, entry.editedFrom ?? "", entry.aiMode ?? "", mode ? MODE_LABELS[mode] : ""]
    .filter((t) => t !== "")
    .some((t) => t.toLowerCase().includes(q));
}

function dayDiff(ts: number, now: Date): number {
  const a = new Date(ts);
  const start = (d: Date) => new Date(d.getFullYear(), d.getMonth(), d.getDate()).getTime();
  return Math.round((start(now) - start(a)) / 86_400_000);
}

/** The day a take belongs to as its list header reads it: Today, Yesterday, a weekday, a date. */
export function dayHeader(ts: number, now: Date): string {
  const diff = dayDiff(ts, now);
  const d = new Date(ts);
  if (diff <= 0) return "Today";
  if (diff === 1) return "Yesterday";
  if (diff < 7) return d.toLocaleDateString(undefined, { weekday: "long" });
  const opts: Intl.DateTimeFormatOptions = { month: "long", day: "numeric" };
  if (d.getFullYear() !== now.getFullYear()) opts.year = "numeric";
  return d.toLocaleDateString(undefined, opts);
}

/** Takes of one day share a key (and so one header). */
export function dayKey(ts: number, now: Date): string {
  const diff = dayDiff(ts, now);
  if (diff <= 0) return "Today";
  if (diff === 1) return "Yesterday";
  const d = new Date(ts);
  return `${d.getFullYear()}-${d.getMonth()}-${d.getDate()}`;
}

/** A take's time of day on a 12-hour clock (3:04 PM). */
export function timeOfDay(ts: number): string {
  return new Date(ts).toLocaleTimeString(undefined, { hour: "numeric", minute: "2-digit", hour12: true });
}

/** Speaking speed of a take, or null when it should not be shown. */
export function takeWpm(entry: HistoryEntry, lengthSeconds: number | null): number | null {
  const mode = modeOf(entry);
  if (mode === "rewrite" || mode === "reply" || lengthSeconds === null || !(lengthSeconds > 0)) return null;
  const words = countWords(entry.originalTranscription.trim() !== "" ? entry.originalTranscription : entry.text);
  const wpm = words / (lengthSeconds / 60);
  return words >= 5 && wpm >= 40 && wpm <= 400 ? Math.round(wpm) : null;
}

/** m:ss; a missing or negative time reads 0:00. */
export function clockTime(seconds: number): string {
  const s = Number.isFinite(seconds) && seconds > 0 ? Math.floor(seconds) : 0;
  return `${Math.floor(s / 60)}:${String(s % 60).padStart(2, "0")}`;
}

export interface WavInfo {
  channels: number;
  sampleRate: number;
  dataOffset: number;
  dataLength: number;
  duration: number;
}

/** The sample data of a 16-bit PCM WAV; null for anything else. */
export function readWavInfo(bytes: ArrayBuffer): WavInfo | null {
  if (bytes.byteLength < 44) return null;
  const view = new DataView(bytes);
  const tag = (at: number) => String.fromCharCode(view.getUint8(at), view.getUint8(at + 1), view.getUint8(at + 2), view.getUint8(at + 3));
  if (tag(0) !== "RIFF" || tag(8) !== "WAVE") return null;
  let channels = 0;
  let rate = 0;
  let at = 12;
  while (at + 8 <= bytes.byteLength) {
    const id = tag(at);
    const size = view.getUint32(at + 4, true);
    const data = at + 8;
    if (id === "fmt " && size >= 16) {
      if (view.getUint16(data, true) !== 1 || view.getUint16(data + 14, true) !== 16) return null;
      channels = view.getUint16(data + 2, true);
      rate = view.getUint32(data + 4, true);
    } else if (id === "data") {
      if (!(channels > 0 && rate > 0)) return null;
      const length = Math.min(size, bytes.byteLength - data);
      return { channels, sampleRate: rate, dataOffset: data, dataLength: length, duration: length / (channels * 2) / rate };
    }
    at = data + size + (size % 2);
  }
  return null;
}

/** Loudness of each bar from the first channel, scaled to the loudest and shaped with a power of 0.7. */
export function wavBarLevels(bytes: ArrayBuffer, info: WavInfo, bars: number): number[] {
  const view = new DataView(bytes, info.dataOffset, info.dataLength);
  const frames = Math.floor(info.dataLength / (info.channels * 2));
  const levels: number[] = [];
  for (let i = 0; i < bars; i++) {
    const start = Math.floor((i * frames) / bars);
    const end = Math.min(frames, Math.max(start + 1, Math.floor(((i + 1) * frames) / bars)));
    let sum = 0;
    let n = 0;
    for (let f = start; f < end; f++) {
      const v = view.getInt16(f * info.channels * 2, true) / 32768;
      sum += v * v;
      n++;
    }
    levels.push(n > 0 ? Math.sqrt(sum / n) : 0);
  }
  const top = Math.max(0, ...levels);
  return levels.map((l) => (top > 0 ? Math.pow(l / top, 0.7) : 0));
}
