// Word-level comparison of two versions of a text: what was said against what
// the formatter produced, or a take before and after an edit. Pure functions,
// except drawParagraphs, which only ever creates text nodes.

export type SegmentType = "equal" | "added" | "removed";

export interface DiffSegment {
  type: SegmentType;
  text: string;
}

export type ChangeKind = "filler" | "correction" | "number" | "capital" | "punctuation" | "wording";

export interface ChangeRun {
  index: number;
  kind: ChangeKind;
  removed: string;
  added: string;
}

export interface ChangeSummary {
  total: number;
  kinds: { kind: ChangeKind; count: number; label: string }[];
  runs: ChangeRun[];
}

export type DiffItem =
  | { kind: "text"; text: string }
  | { kind: "del"; text: string }
  | { kind: "ins"; text: string }
  | { kind: "mark" };

export type DiffParagraph = DiffItem[];

// Kana letters such as the prolonged sound mark "ー" belong to no single script
// but are written only inside kana words; by their script extensions they count
// as CJK characters too, or they would start a word that swallows the rest.
const TOKEN =
  /[\p{Script=Han}\p{Script=Hiragana}\p{Script=Katakana}\p{Script=Hangul}]|(?=\p{L})[\p{scx=Han}\p{scx=Hiragana}\p{scx=Katakana}\p{scx=Hangul}]|[\p{L}\p{N}\p{M}]+(?:['’_-][\p{L}\p{N}\p{M}]+)*|\s+|[^\p{L}\p{N}\p{M}\s]+/uy;

export function tokenizeForDiff(text: string): string[] {
  const tokens: string[] = [];
  TOKEN.lastIndex = 0;
  while (TOKEN.lastIndex < text.length) {
    const start = TOKEN.lastIndex;
    const match = TOKEN.exec(text);
    if (!match) {
      // Unreachable with the classes above; keep the text whole all the same.
      tokens.push(text.slice(start));
      break;
    }
    tokens.push(match[0]);
  }
  return tokens;
}

/** One segment per token; in a replacement the removal comes first. */
export function diffTokenLists(before: readonly string[], after: readonly string[]): DiffSegment[] {
  const n = before.length;
  const m = after.length;
  const width = m + 1;
  // table[i * width + j] = longest common subsequence of before[0..i) and after[0..j)
  const table = new Uint32Array((n + 1) * width);
  for (let i = 1; i <= n; i++) {
    for (let j = 1; j <= m; j++) {
      table[i * width + j] =
        before[i - 1] === after[j - 1]
          ? table[(i - 1) * width + j - 1]! + 1
          : Math.max(table[(i - 1) * width + j]!, table[i * width + j - 1]!);
    }
  }
  const out: DiffSegment[] = [];
  let i = n;
  let j = m;
  while (i > 0 || j > 0) {
    if (i > 0 && j > 0 && before[i - 1] === after[j - 1]) {
      out.push({ type: "equal", text: before[i - 1]! });
      i--;
      j--;
    } else if (j > 0 && (i === 0 || table[i * width + j - 1]! >= table[(i - 1) * width + j]!)) {
      out.push({ type: "added", text: after[j - 1]! });
      j--;
    } else {
      out.push({ type: "removed", text: before[i - 1]! });
      i--;
    }
  }
  return out.reverse();
}

export function diffWords(before: string, after: string): DiffSegment[] {
  const merged: DiffSegment[] = [];
  for (const seg of diffTokenLists(tokenizeForDiff(before), tokenizeForDiff(after))) {
    const last = merged[merged.length - 1];
    if (last && last.type === seg.type) last.text += seg.text;
    else merged.push({ ...seg });
  }
  return merged;
}

const FILLERS = new Set([
  "um", "umm", "uh", "uhh", "uhm", "er", "erm", "ah", "eh", "hmm", "hm", "mm", "mhm", "like", "so",
  "well", "okay", "ok", "basically", "literally", "actually", "just", "kind", "sort", "of", "you", "know",
]);

const CORRECTION_CUES = new Set(["no", "wait", "sorry", "mean", "scratch", "rather", "nope", "correction", "oops"]);

const NUMBER_WORDS = new Set([
  "zero", "oh", "one", "two", "three", "four", "five", "six", "seven", "eight", "nine", "ten", "eleven",
  "twelve", "thirteen", "fourteen", "fifteen", "sixteen", "seventeen", "eighteen", "nineteen", "twenty",
  "thirty", "forty", "fifty", "sixty", "seventy", "eighty", "ninety", "hundred", "thousand", "million",
  "billion", "half", "quarter", "percent", "point", "first", "second", "third", "fourth", "fifth",
  "dollars", "dollar",
]);

const WORD = /[\p{L}\p{N}]+(?:['’][\p{L}\p{N}]+)*/gu;
const NOT_ALNUM = /[^\p{L}\p{N}]/gu;

function wordsOf(text: string): string[] {
  return (text.match(WORD) ?? []).map((w) => w.toLowerCase());
}

function sameList(a: readonly string[], b: readonly string[]): boolean {
  return a.length === b.length && a.every((w, i) => w === b[i]);
}

export function classifyChange(removed: string, added: string): ChangeKind {
  const gone = wordsOf(removed);
  const come = wordsOf(added);
  if (/[0-9]/.test(added) && (gone.some((w) => NUMBER_WORDS.has(w)) || /[0-9]/.test(removed))) {
    return "number";
  }
  if (gone.length >= 2 && gone.some((w) => CORRECTION_CUES.has(w)) && !gone.every((w) => FILLERS.has(w))) {
    return "correction";
  }
  if (gone.some((w) => FILLERS.has(w))) {
    const kept = gone.filter((w) => !FILLERS.has(w));
    if (sameList(kept, come) || come.every((w) => gone.includes(w))) return "filler";
  }
  if (gone.length === 0 && come.length === 0) return "punctuation";
  const a = removed.replace(NOT_ALNUM, "");
  const b = added.replace(NOT_ALNUM, "");
  if (a !== "" && a.toLowerCase() === b.toLowerCase()) return a === b ? "punctuation" : "capital";
  return "wording";
}

const KIND_ORDER: readonly ChangeKind[] = ["filler", "correction", "number", "capital", "punctuation", "wording"];

const KIND_LABELS: Record<ChangeKind, [string, string]> = {
  filler: ["filler", "fillers"],
  correction: ["self-correction", "self-corrections"],
  number: ["number", "numbers"],
  capital: ["capital", "capitals"],
  punctuation: ["punctuation", "punctuation"],
  wording: ["rewording", "rewordings"],
};

const WHITESPACE_ONLY = /^\s+$/;

interface RunSide {
  text: string;
  last: number;
}

/** Groups the non-equal segments into runs; a change, a blank and a change form one run. */
export function changeRuns(diff: readonly DiffSegment[]): { removed: string; added: string }[] {
  const runs: { removed: RunSide; added: RunSide }[] = [];
  let inside = false;
  diff.forEach((seg, k) => {
    if (seg.type === "equal") {
      const next = diff[k + 1];
      inside = inside && WHITESPACE_ONLY.test(seg.text) && next !== undefined && next.type !== "equal";
      return;
    }
    if (!inside) {
      runs.push({ removed: { text: "", last: -1 }, added: { text: "", last: -1 } });
      inside = true;
    }
    const run = runs[runs.length - 1]!;
    const side = seg.type === "removed" ? run.removed : run.added;
    if (side.text !== "" && !/\s$/.test(side.text)) {
      for (let g = side.last + 1; g < k; g++) {
        const between = diff[g]!;
        if (between.type === "equal" && WHITESPACE_ONLY.test(between.text)) {
          side.text += " ";
          break;
        }
      }
    }
    side.text += seg.text;
    side.last = k;
  });
  return runs.map((r) => ({ removed: r.removed.text, added: r.added.text }));
}

export function summarizeChanges(diff: readonly DiffSegment[]): ChangeSummary {
  const runs = changeRuns(diff).map((r, index) => ({ index, kind: classifyChange(r.removed, r.added), ...r }));
  const counts = new Map<ChangeKind, number>();
  for (const run of runs) counts.set(run.kind, (counts.get(run.kind) ?? 0) + 1);
  const kinds = KIND_ORDER.filter((k) => counts.has(k)).map((kind) => {
    const count = counts.get(kind)!;
    return { kind, count, label: KIND_LABELS[kind][count === 1 ? 0 : 1] };
  });
  return { total: runs.length, kinds, runs };
}

/** "edit" or "edits" for a run count. */
export function editsLabel(count: number): string {
  return count === 1 ? "edit" : "edits";
}

const PARAGRAPH_BREAK = /\n\s*\n/;

/** Moves a lone change as far right as the text after it repeats it. */
function slideLoneChanges(diff: readonly DiffSegment[]): DiffSegment[] {
  const segs = diff.map((s) => ({ ...s }));
  for (let k = 0; k < segs.length; k++) {
    const seg = segs[k]!;
    if (seg.type === "equal") continue;
    const prev = k > 0 ? segs[k - 1] : undefined;
    const next = segs[k + 1];
    if ((prev && prev.type !== "equal") || !next || next.type !== "equal") continue;
    const joined = seg.text + next.text;
    let c = 0;
    while (c < next.text.length && next.text[c] === joined[c]) c++;
    if (c === 0) continue;
    const moved = next.text.slice(0, c);
    if (prev) prev.text += moved;
    else {
      segs.splice(k, 0, { type: "equal", text: moved });
      k++;
    }
    seg.text = (seg.text + moved).slice(c);
    next.text = next.text.slice(c);
  }
  return segs.filter((s) => s.text !== "");
}

function pushItem(paragraph: DiffParagraph, item: DiffItem): void {
  const last = paragraph[paragraph.length - 1];
  if (item.kind === "text" && WHITESPACE_ONLY.test(item.text) && last?.kind === "text" && /\s$/.test(last.text)) {
    return;
  }
  if (last && last.kind === item.kind && item.kind !== "mark" && last.kind !== "mark") {
    (last as { text: string }).text += (item as { text: string }).text;
    return;
  }
  paragraph.push({ ...item });
}

function pushChanged(paragraph: DiffParagraph, type: "added" | "removed", piece: string): void {
  const m = /^(\s*)([\s\S]*?)(\s*)$/.exec(piece)!;
  let [, lead = "", core = "", trail = ""] = m;
  if (type === "removed") {
    lead = lead ? " " : "";
    trail = trail ? " " : "";
    core = core.replace(/\s+/g, " ");
  }
  if (lead) pushItem(paragraph, { kind: "text", text: lead });
  if (core) pushItem(paragraph, { kind: type === "added" ? "ins" : "del", text: core });
  if (trail) pushItem(paragraph, { kind: "text", text: trail });
}

function tidy(paragraph: DiffParagraph): DiffParagraph {
  const items = paragraph.map((i) => ({ ...i }));
  const first = items[0];
  if (first?.kind === "text") first.text = first.text.replace(/^\s+/, "");
  items.forEach((item, idx) => {
    const after = items[idx + 1];
    if (item.kind === "text" && (after === undefined || after.kind === "mark")) {
      item.text = item.text.replace(/\s+$/, "");
    }
  });
  return items.filter((i) => i.kind !== "text" || i.text !== "");
}

export function buildDiffParagraphs(diff: readonly DiffSegment[]): DiffParagraph[] {
  const paragraphs: DiffParagraph[] = [];
  let current: DiffParagraph = [];
  for (const seg of slideLoneChanges(diff)) {
    const pieces = seg.text.split(PARAGRAPH_BREAK);
    pieces.forEach((piece, p) => {
      if (p > 0) {
        if (seg.type === "equal") {
          paragraphs.push(current);
          current = [];
        } else if (seg.type === "added") {
          pushItem(current, { kind: "mark" });
          paragraphs.push(current);
          current = [];
        } else {
          pushItem(current, { kind: "text", text: " " });
        }
      }
      if (piece === "") return;
      if (seg.type === "equal") pushItem(current, { kind: "text", text: piece });
      else pushChanged(current, seg.type, piece);
    });
  }
  paragraphs.push(current);
  return paragraphs.map(tidy).filter((p) => p.length > 0);
}

export function splitParagraphs(text: string): string[] {
  return text
    .split(PARAGRAPH_BREAK)
    .map((p) => p.trim())
    .filter((p) => p !== "");
}

/** Replaces the element's children with one paragraph element per paragraph. */
export function drawParagraphs(element: Element, paragraphs: readonly (string | DiffParagraph)[]): void {
  const doc = element.ownerDocument;
  const nodes = paragraphs.map((paragraph) => {
    const p = doc.createElement("p");
    if (typeof paragraph === "string") {
      p.textContent = paragraph;
      return p;
    }
    let previous: DiffItem | undefined;
    for (const item of paragraph) {
      if (item.kind === "text") {
        p.append(doc.createTextNode(item.text));
      } else if (item.kind === "del") {
        const del = doc.createElement("del");
        del.textContent = item.text;
        p.append(del);
      } else if (item.kind === "ins") {
        const ins = doc.createElement("ins");
        if (previous?.kind === "del") ins.className = "is-replacement";
        ins.textContent = item.text;
        p.append(ins);
      } else {
        const mark = doc.createElement("ins");
        mark.className = "history-para-mark";
        mark.title = "New paragraph";
        mark.setAttribute("aria-label", "New paragraph");
        const icon = doc.createElement("span");
        icon.className = "history-para-mark-icon";
        icon.setAttribute("aria-hidden", "true");
        icon.textContent = "¶";
        mark.append(icon);
        p.append(mark);
      }
      previous = item;
    }
    return p;
  });
  element.replaceChildren(...nodes);
}

/** Above this product of the changed middles' token counts no diff is worked out. */
export const DIFF_CELL_CAP = 4_000_000;

/** The counts of leading and trailing tokens two lists share, without overlap. */
export function commonEnds(a: readonly string[], b: readonly string[]): { head: number; tail: number } {
  let head = 0;
  while (head < a.length && head < b.length && a[head] === b[head]) head++;
  let tail = 0;
  while (tail < a.length - head && tail < b.length - head && a[a.length - 1 - tail] === b[b.length - 1 - tail]) tail++;
  return { head, tail };
}

/**
 * One segment per token, comparing only the middles between the common ends;
 * null when those middles are too large to compare without stalling the page.
 */
export function diffTokensBounded(before: readonly string[], after: readonly string[], cap = DIFF_CELL_CAP): DiffSegment[] | null {
  const { head, tail } = commonEnds(before, after);
  const a = before.slice(head, before.length - tail);
  const b = after.slice(head, after.length - tail);
  if (a.length * b.length > cap) return null;
  const equal = (tokens: readonly string[]): DiffSegment[] => tokens.map((text) => ({ type: "equal", text }));
  return [...equal(before.slice(0, head)), ...diffTokenLists(a, b), ...equal(before.slice(before.length - tail))];
}

/** `diffWords` over the changed middle only; null above the cap. */
export function diffWordsBounded(before: string, after: string, cap = DIFF_CELL_CAP): DiffSegment[] | null {
  const segments = diffTokensBounded(tokenizeForDiff(before), tokenizeForDiff(after), cap);
  if (!segments) return null;
  const merged: DiffSegment[] = [];
  for (const seg of segments) {
    const last = merged[merged.length - 1];
    if (last && last.type === seg.type) last.text += seg.text;
    else merged.push({ ...seg });
  }
  return merged;
}
