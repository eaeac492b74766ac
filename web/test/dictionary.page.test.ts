// The Dictionary screen over the fake core: flat and grouped lists, the sheet's
// save and its rules, and a synchronised dictionary arriving while it is open.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { startHarness, type Harness, type OpenedPage } from "./harness/browser.ts";
import { SIGNED_IN_USER, mainPageCore, until, waitForCall } from "./main-page-core.ts";

let harness: Harness;
before(async () => {
  harness = await startHarness();
});
after(async () => {
  await harness?.close();
});

const entry = (id: string, incorrect: string, extra: Record<string, unknown> = {}) => ({
  id, incorrect, correction: incorrect.toUpperCase(), matchMode: "smart", caseSensitive: false, ...extra,
});
const ELEVEN = ["apple", "banana", "cherry", "date", "elder", "fig", "grape", "hops", "iris", "jade", "kiwi"].map((w, i) => entry(`e${i}`, w));

async function openDictionary(entries: unknown[]): Promise<OpenedPage> {
  const opened = await harness.open("/", {
    core: mainPageCore({
      auth_get_current_user: { value: SIGNED_IN_USER },
      dictionary_get: { value: { version: 1, entries } },
      confirm_dialog: { value: true },
    }),
  });
  await waitForCall(opened, "dictionary_get");
  await opened.page.click('.nav-tab[data-page="dictionary"]');
  return opened;
}

function listShape(opened: OpenedPage) {
  return opened.page.evaluate(() => ({
    letters: Array.from(document.querySelectorAll(".dictionary-group")).map((g) => [
      g.getAttribute("aria-label"),
      Array.from(g.querySelectorAll(".dictionary-spoken")).map((s) => s.textContent),
    ]),
    rows: document.querySelectorAll(".dictionary-row:not(.is-example)").length,
    count: document.getElementById("dictionaryCount")!.textContent,
  }));
}

test("11 entries are one flat list; 12 are grouped with É under E and # last; a filter is flat again", async () => {
  const eleven = await openDictionary(ELEVEN);
  await until(async () => (await listShape(eleven)).rows === 11, "eleven rows");
  assert.deepEqual(await listShape(eleven), { letters: [], rows: 11, count: "11 corrections" });
  await eleven.close();

  const twelve = await openDictionary([...ELEVEN.slice(0, 9), entry("x1", "Émile"), entry("x2", "3 pm"), entry("x3", "#tag")]);
  await until(async () => (await listShape(twelve)).rows === 12, "twelve rows");
  const shape = await listShape(twelve);
  assert.deepEqual(shape.letters.map((g) => g[0]), ["A", "B", "C", "D", "E", "F", "G", "H", "I", "#"]);
  assert.deepEqual(shape.letters[4], ["E", ["elder", "Émile"]]);
  await twelve.page.fill("#dictionarySearch", "er");
  const filtered = await listShape(twelve);
  assert.deepEqual([filtered.letters, filtered.count], [[], "2 of 12"]);
  // Marks are text, never markup.
  assert.deepEqual(
    await twelve.page.evaluate(() => Array.from(document.querySelectorAll(".dictionary-spoken mark")).map((m) => m.textContent)),
    ["er", "er"],
  );
  await twelve.close();
});

test("editing keeps the stored case sensitivity; a synchronised dictionary keeps the open sheet and its typing", async () => {
  const opened = await openDictionary([entry("a", "jon", { caseSensitive: true }), entry("b", "kube")]);
  const { page, core } = opened;
  await until(async () => (await listShape(opened)).rows === 2, "rows");
  await page.click('.dictionary-row[data-id="a"]');
  await page.fill("#dictionaryWritten", "John Doe");
  await core.emit("dictionary-updated", { version: 2, entries: [entry("a", "jon", { caseSensitive: true }), entry("c", "new one")] });
  assert.equal(await page.evaluate(() => !document.getElementById("dictionarySheet")!.classList.contains("hidden")), true);
  assert.equal(await page.inputValue("#dictionaryWritten"), "John Doe");
  assert.equal((await listShape(opened)).rows, 2);
  await core.answer("dictionary_upsert", { value: { success: true, entry: { id: "a" }, dictionary: { version: 3, entries: [entry("a", "jon")] } } });
  await core.answer("dictionary_test", { value: { willTrigger: true } });
  await page.click("#dictionarySaveButton");
  await waitForCall(opened, "dictionary_test");
  assert.deepEqual((await core.calls("dictionary_upsert"))[0]!.args, {
    entry: { id: "a", incorrect: "jon", correction: "John Doe", matchMode: "smart", caseSensitive: true },
  });
  assert.equal(await page.evaluate(() => document.getElementById("dictionarySheet")!.classList.contains("hidden")), true);

  // A synchronised dictionary without the open entry closes the sheet.
  await page.click('.dictionary-row[data-id="a"]');
  await core.emit("dictionary-updated", { version: 4, entries: [entry("z", "zed")] });
  assert.equal(await page.evaluate(() => document.getElementById("dictionarySheet")!.classList.contains("hidden")), true);
  await opened.close();
});
