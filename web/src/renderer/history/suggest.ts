// Words the user fixed in a take, offered as dictionary entries: short,
// isolated replacements from a token diff of the text before and after.
import { diffTokensBounded, tokenizeForDiff, type DiffSegment } from "../../diff/word-diff.ts";

export interface Suggestion {
  key: string;
  from: string;
  to: string;
  count: number;
  remaining: number;
  everyday: boolean;
  defaultOn: boolean;
}

export interface SuggestionList {
  suggestions: Suggestion[];
  otherEditCount: number;
}

const EVERYDAY = new Set(
  (
    "monday tuesday wednesday thursday friday saturday sunday today tomorrow yesterday morning afternoon evening " +
    "january february march april may june july august september october november december one two three four five " +
    "six seven eight nine ten eleven twelve twenty hundred thousand a an the and or but is are was were be it this " +
    "that these those we you i he she they our your their week weeks day days hour hours there theyre they're youre " +
    "you're its it's to too then than where we're wear whose who's lose loose affect effect accept except know no new " +
    "knew right write here hear by buy bye for of off"
  ).split(" "),
);

const WORD_LIKE = /[\p{L}\p{N}]/u;
const WHITESPACE_ONLY = /^\s+$/;
const CJK_CHAR = /^[\p{Script=Han}\p{Script=Hiragana}\p{Script=Katakana}\p{Script=Hangul}]$/u;

/** A-Z lower-cased, nothing else. */
export function asciiLower(text: string): string {
  return text.replace(/[A-Z]/g, (c) => c.toLowerCase());
}

export function suggestionKey(from: string, to: string): string {
  return `${asciiLower(from)}\u0000${to}`;
}

export function isEverydayPhrase(from: string): boolean {
  if (CJK_CHAR.test(from)) return true;
  const words = from.split(/\s+/).filter((w) => w !== "");
  return words.length > 0 && words.every((w) => EVERYDAY.has(w.toLowerCase()) || /^[0-9]+$/.test(w));
}

const isWordChar = (c: string | undefined): boolean => c !== undefined && /[A-Za-z0-9_]/.test(c);

/** Whole-word occurrences, left to right without overlap. */
function wholeWordHits(text: string, needle: string, ignoreCase: boolean): [number, number][] {
  const hits: [number, number][] = [];
  if (needle === "") return hits;
  const hay = ignoreCase ? asciiLower(text) : text;
  const n = ignoreCase ? asciiLower(needle) : needle;
  let from = 0;
  for (;;) {
    const at = hay.indexOf(n, from);
    if (at < 0) break;
    const end = at + n.length;
    if (!isWordChar(text[at - 1]) && !isWordChar(text[end])) {
      hits.push([at, end]);
      from = end;
    } else from = at + 1;
  }
  return hits;
}

/** Occurrences of `from` still in the draft that are not part of an occurrence of `to`. */
export function remainingOccurrences(draft: string, from: string, to: string): [number, number][] {
  const shadows = wholeWordHits(draft, to, false);
  return wholeWordHits(draft, from, true).filter(([a, b]) => !shadows.some(([c, d]) => a < d && c < b));
}

/** Every remaining occurrence of `from` replaced with `to`. */
export function fixRemaining(draft: string, from: string, to: string): string {
  let out = draft;
  for (const [a, b] of remainingOccurrences(draft, from, to).reverse()) out = out.slice(0, a) + to + out.slice(b);
  return out;
}

interface Hunk {
  removed: string[];
  added: string[];
  removedWords: number;
  addedWords: number;
  gapBefore: number;
  merged: boolean;
}

function hunksOf(segments: readonly DiffSegment[]): Hunk[] {
  const hunks: Hunk[] = [];
  let open: Hunk | null = null;
  let gap = 0;
  const close = () => {
    if (open && (open.removedWords > 0 || open.addedWords > 0)) {
      hunks.push(open);
      gap = 0;
    }
    open = null;
  };
  segments.forEach((seg, k) => {
    if (seg.type === "equal") {
      const next = segments[k + 1];
      if (open && WHITESPACE_ONLY.test(seg.text) && next !== undefined && next.type !== "equal") {
        const hunk: Hunk = open;
        hunk.removed.push(seg.text);
        hunk.added.push(seg.text);
        return;
      }
      close();
      if (WORD_LIKE.test(seg.text)) gap++;
      return;
    }
    if (!open) open = { removed: [], added: [], removedWords: 0, addedWords: 0, gapBefore: gap, merged: false };
    const hunk: Hunk = open;
    const wordLike = WORD_LIKE.test(seg.text);
    if (seg.type === "removed") {
      hunk.removed.push(seg.text);
      if (wordLike) hunk.removedWords++;
    } else {
      hunk.added.push(seg.text);
      if (wordLike) hunk.addedWords++;
    }
  });
  close();
  return hunks;
}

/** The side's tokens from its first to its last word-like token, whitespace runs as one space. */
function sideText(tokens: readonly string[]): string {
  const first = tokens.findIndex((t) => WORD_LIKE.test(t));
  if (first < 0) return "";
  let last = tokens.length - 1;
  while (!WORD_LIKE.test(tokens[last]!)) last--;
  return tokens.slice(first, last + 1).join("").replace(/\s+/g, " ");
}

function onlyFirstLetterCase(from: string, to: string): boolean {
  if (from.length !== to.length || from === to) return false;
  if (from.slice(1) !== to.slice(1)) return false;
  if (from[0]!.toLowerCase() !== to[0]!.toLowerCase()) return false;
  return !/[\p{Lu}\p{Lt}]/u.test(to.slice(1));
}

export interface DictionaryPair {
  incorrect: string;
  correction: string;
}

export function suggestDictionaryWords(base: string, draft: string, entries: readonly DictionaryPair[]): SuggestionList {
  const segments = diffTokensBounded(tokenizeForDiff(base), tokenizeForDiff(draft));
  // Too large to compare: nothing is offered, the whole change counts as one edit.
  if (!segments) return { suggestions: [], otherEditCount: 1 };
  const hunks: Hunk[] = [];
  const pure = (h: Hunk) => h.removedWords === 0 || h.addedWords === 0;
  for (const hunk of hunksOf(segments)) {
    const previous = hunks[hunks.length - 1];
    if (previous && hunk.gapBefore <= 2 && (pure(previous) || pure(hunk))) {
      // Folded into the change before it: one edit, never offered.
      previous.removedWords += hunk.gapBefore + hunk.removedWords;
      previous.addedWords += hunk.gapBefore + hunk.addedWords;
      previous.merged = true;
      continue;
    }
    hunks.push(hunk);
  }
  let otherEditCount = 0;
  const byKey = new Map<string, Suggestion>();
  for (const hunk of hunks) {
    const candidate = !hunk.merged && hunk.removedWords >= 1 && hunk.removedWords <= 3 && hunk.addedWords >= 1 && hunk.addedWords <= 3;
    if (!candidate) {
      otherEditCount++;
      continue;
    }
    const from = sideText(hunk.removed);
    const to = sideText(hunk.added);
    if (from === to || onlyFirstLetterCase(from, to)) continue;
    const key = suggestionKey(from, to);
    const found = byKey.get(key);
    if (found) found.count++;
    else byKey.set(key, { key, from, to, count: 1, remaining: 0, everyday: false, defaultOn: false });
  }
  const known = new Set(entries.map((e) => suggestionKey(e.incorrect, e.correction)));
  const suggestions = [...byKey.values()].filter((s) => !known.has(s.key));
  for (const s of suggestions) {
    s.remaining = remainingOccurrences(draft, s.from, s.to).length;
    s.everyday = isEverydayPhrase(s.from);
  }
  for (const s of suggestions) {
    const sameFrom = suggestions.filter((o) => asciiLower(o.from) === asciiLower(s.from)).length > 1;
    s.defaultOn = !s.everyday && s.remaining === 0 && !sameFrom;
  }
  return { suggestions, otherEditCount };
}
