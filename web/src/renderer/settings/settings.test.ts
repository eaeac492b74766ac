import { test } from "node:test";
import assert from "node:assert/strict";
import { describeLanguageStatus, joinNames, pickerChoices } from "./languages.ts";
import {
  buildRealtimeTranscription,
  gradientToSave,
  normalizePauseSensitivity,
  sameMicrophones,
  storedSpelling,
  toggleInstructionPhrase,
} from "./settings.ts";
import { stripTime } from "../strip.ts";

test("pause sensitivity is a whole number within 1..5, else 3", () => {
  const cases: [unknown, number][] = [[1, 1], [4.5, 5], [2.4, 2], ["4", 4], [" 5 ", 5], [9, 5], [-2, 1], ["", 3], ["loud", 3], [null, 3], [NaN, 3]];
  for (const [input, expected] of cases) assert.equal(normalizePauseSensitivity(input), expected, String(input));
});

test("realtime transcription saves keep unknown keys and drop empty instructions", () => {
  assert.deepEqual(buildRealtimeTranscription({ futureKey: [1], enabled: false, magicFormatterEngine: "turbo" }, { magicFormatterSilent: true }), {
    futureKey: [1],
    enabled: false,
    autoFormatterEnabled: true,
    magicFormatterSilent: true,
    magicFormatterEngine: "standard",
  });
  assert.deepEqual(buildRealtimeTranscription(null, { magicFormatterCustomInstructions: "  Be brief  " }), {
    enabled: true,
    autoFormatterEnabled: true,
    magicFormatterSilent: false,
    magicFormatterEngine: "standard",
    magicFormatterCustomInstructions: "Be brief",
  });
  const cleared = buildRealtimeTranscription({ magicFormatterCustomInstructions: "Old." }, { magicFormatterCustomInstructions: "   " });
  assert.equal("magicFormatterCustomInstructions" in cleared, false);
});

test("instruction starters toggle whole sentences", () => {
  const cases: [string, string, string][] = [
    ["", "Use British spelling", "Use British spelling."],
    ["Be brief.", "Use British spelling", "Be brief. Use British spelling."],
    ["Be brief. use british spelling. Be kind", "Use British spelling", "Be brief. Be kind."],
    ["Use British spelling.", "Use British spelling", ""],
    ["Be brief.No gaps", "No gaps", "Be brief.No gaps. No gaps."],
  ];
  for (const [text, phrase, expected] of cases) assert.equal(toggleInstructionPhrase(text, phrase), expected, text);
});

test("language status lines", () => {
  const cases: [string[], string, string | null, string][] = [
    [[], "auto", null, "Detecting every language automatically."],
    [["de"], "auto", null, "Locked to German for the most accurate transcripts."],
    [["en", "de"], "de", null, "Locked to German from the menu bar."],
    [["en", "de", "fr"], "auto", null, "Auto-detecting between English, German & French."],
    [["en"], "keyboard", "fr", "Following your keyboard, currently French."],
    [["en"], "keyboard", null, "Following your keyboard layout."],
  ];
  for (const [declared, setting, keyboard, lead] of cases) {
    assert.equal(describeLanguageStatus(declared, setting, keyboard).lead, lead, `${declared} ${setting}`);
  }
  assert.equal(joinNames(["A", "B"]), "A & B");
  assert.equal(describeLanguageStatus(["en", "de"], "de", null).rest, " Pick Automatic there to auto-detect between English & German again.");
});

test("picker choices: suggestions without the declared ones, searches by name or code", () => {
  assert.deepEqual(pickerChoices("", ["en", "es"]).slice(0, 3), ["fr", "de", "it"]);
  assert.equal(pickerChoices("", []).length, 12);
  assert.deepEqual(pickerChoices("GERM", []), ["de"]);
  assert.deepEqual(pickerChoices("yue", []), ["yue"]);
  assert.equal(pickerChoices("auto", []).includes("auto"), false);
  assert.deepEqual(pickerChoices("qqq", []), []);
});

test("small rules: gradients, spelling, microphone lists, the strip timer", () => {
  const g = { color1Enabled: false, color1: "#111111", color2Enabled: false, color2: "#222222" };
  assert.equal(gradientToSave(g).color1Enabled, true);
  assert.equal(gradientToSave({ ...g, color2Enabled: true }).color1Enabled, false);
  assert.deepEqual(storedSpelling({ en: "en-GB", pt: 3, zh: null }), { en: "en-GB" });
  assert.deepEqual(storedSpelling(["en"]), {});
  const a = [{ deviceId: "a", label: "A" }, { deviceId: "b", label: "B" }];
  assert.equal(sameMicrophones(a, [...a].reverse()), true);
  assert.equal(sameMicrophones(a, [{ deviceId: "a", label: "A" }, { deviceId: "b", label: "B2" }]), false);
  assert.deepEqual([0, 999, 61_000, 600_500].map(stripTime), ["0:00", "0:00", "1:01", "10:00"]);
});
