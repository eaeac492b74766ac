// Every screen of the main page, light and dark, read as a user sees it: each
// visible text against the pixels painted behind it (a screenshot with the text
// made transparent) reaches 4.5:1, or 3:1 when large; and every control a
// pointer can reach is at least 24 px high.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { startHarness, type Harness, type OpenedPage } from "./harness/browser.ts";
import { contrastFailures, contrastRatio, luminance } from "./harness/contrast.ts";
import { decodePng } from "./harness/png.ts";
import { MIN_TARGET_PX, smallTargets } from "./harness/targets.ts";
import type { Rule } from "./harness/fake-core.ts";
import { SIGNED_IN_USER, mainPageCore, settle, until } from "./main-page-core.ts";

let harness: Harness;
before(async () => {
  harness = await startHarness();
});
after(async () => {
  await harness?.close();
});

const SCHEMES = ["light", "dark"] as const;
type Scheme = (typeof SCHEMES)[number];

const DAY_MS = 86_400_000;

function usage(): Record<string, unknown> {
  const dailyActivity = [];
  for (let i = 1; i <= 29; i++) {
    const date = new Date(Date.now() - i * DAY_MS).toISOString().slice(0, 10);
    dailyActivity.push({ date, words: 40 + ((i * 37) % 300), wpm: 110 + (i % 5) * 8, timeSaved: 60 + ((i * 53) % 900) });
  }
  return { timeSaved: 13200, totalRequests: 321, avgWordsPerMinute: 150, totalWordsSpoken: 12000, dailyActivity };
}

const HISTORY = JSON.stringify([
  {
    text: "Hey Tamsin, running 10 minutes late. Start without me.",
    ts: Date.now() - 60_000,
    words: 9,
    originalTranscription: "um hey tamsin running uh ten minutes late start without me",
    aiMode: "autoformat",
    seconds: 4.2,
    language: "en",
  },
  { text: "Make this shorter please", ts: Date.now() - 2 * 3_600_000, words: 4, originalTranscription: "rewrite this shorter", aiMode: "rewrite", editedFrom: "Make this short" },
  { text: "Second take with a few more words in it.", ts: Date.now() - 30 * 3_600_000, words: 9, originalTranscription: "Second take with a few more words in it.", aiMode: null },
]);

const DICTIONARY = {
  version: 1,
  entries: [
    { id: "a", incorrect: "super base", correction: "Supabase", matchMode: "smart", caseSensitive: false },
    { id: "b", incorrect: "new para", correction: "\n\n", matchMode: "exact", caseSensitive: false },
    { id: "c", incorrect: "tamsin", correction: "Tamsin", matchMode: "word", caseSensitive: true },
  ],
};

function signedIn(overrides: Record<string, Rule> = {}): Record<string, Rule> {
  return {
    auth_get_current_user: { value: SIGNED_IN_USER },
    get_usage_stats: { value: usage() },
    read_history: { value: HISTORY },
    dictionary_get: { value: DICTIONARY },
    get_config: { value: { user: { lastSeenReleaseNotesVersion: "1.6.5", saveRecordingsLocally: true } } },
    ...overrides,
  };
}

async function open(scheme: Scheme, answers: Record<string, Rule>): Promise<OpenedPage> {
  const opened = await harness.open("/", { core: mainPageCore(answers), viewport: { width: 1200, height: 800 }, colorScheme: scheme, reducedMotion: true });
  await settle(opened);
  return opened;
}

/** The page's failures as lines that name the scheme, the view and the text. */
async function check(opened: OpenedPage, view: string, found: string[]): Promise<void> {
  await opened.page.evaluate(() => document.fonts.ready);
  for (const f of await contrastFailures(opened.page)) found.push(`${view}: "${f.text}" (${f.where}) ${f.ratio}:1, needs ${f.needed}:1`);
  for (const t of await smallTargets(opened.page)) found.push(`${view}: "${t.label}" (${t.where}) is ${t.height} px high, needs ${MIN_TARGET_PX}`);
}

/** Checks a scroller's content a screenful at a time. */
async function checkScrolled(opened: OpenedPage, scroller: string, view: string, found: string[]): Promise<void> {
  const { page } = opened;
  for (let step = 0; step < 12; step++) {
    const more = await page.evaluate(
      ([sel, n]) => {
        const el = document.querySelector<HTMLElement>(sel as string)!;
        el.scrollTop = (n as number) * Math.floor(el.clientHeight * 0.8);
        return el.scrollTop + el.clientHeight < el.scrollHeight - 1;
      },
      [scroller, step] as const,
    );
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    await check(opened, `${view} @${step}`, found);
    if (!more) break;
  }
  await page.evaluate((sel) => (document.querySelector<HTMLElement>(sel)!.scrollTop = 0), scroller);
}

async function showPage(opened: OpenedPage, name: string): Promise<void> {
  await opened.page.click(`.nav-tab[data-page="${name}"]`);
  await until(() => opened.page.evaluate((n) => !document.querySelector(`section[data-page="${n}"]`)!.classList.contains("hidden"), name), `the ${name} page`);
  await settle(opened);
}

test("the measures: text on a plain, a translucent and a textured ground; a control too small to hit", async () => {
  const opened = await harness.open("/test/pages/lab.html", { viewport: { width: 400, height: 300 } });
  const { page } = opened;
  await page.evaluate(() => {
    document.body.replaceChildren();
    document.body.style.cssText = "margin:0;background:#ffffff;font:16px sans-serif";
    const p = (text: string, css: string) => {
      const el = document.createElement("p");
      el.textContent = text;
      el.style.cssText = `margin:0;padding:8px;${css}`;
      document.body.append(el);
    };
    p("dark grey passes", "color:#595959");
    p("light grey fails", "color:#999999");
    p("translucent black fails", "color:rgba(0,0,0,0.4)");
    p("black on a dark stripe fails", "color:#000;background:repeating-linear-gradient(90deg,#fff 0 2px,#333 2px 8px)");
    p("large light grey passes", "color:#888888;font-size:24px");
    p("hidden text is not read", "color:#eee;visibility:hidden");
    const button = (text: string, css: string, disabled = false) => {
      const el = document.createElement("button");
      el.textContent = text;
      el.disabled = disabled;
      el.style.cssText = `display:block;margin:4px;padding:0;border:0;background:#fff;color:#000;font:12px/1 sans-serif;${css}`;
      document.body.append(el);
    };
    button("tiny", "height:16px");
    button("roomy", "height:24px");
    button("tiny but disabled", "height:16px", true);
  });
  assert.deepEqual((await smallTargets(page)).map((t) => [t.label, t.height]), [["tiny", 16]]);
  const failures = await contrastFailures(page);
  assert.deepEqual(failures.map((f) => f.text).sort(), ["black on a dark stripe fails", "light grey fails", "translucent black fails"]);
  // #999 on white is 2.85:1.
  assert.equal(failures.find((f) => f.text === "light grey fails")?.ratio, 2.85);
  assert.equal(Math.round(contrastRatio(luminance(0, 0, 0), luminance(255, 255, 255)) * 10) / 10, 21);
  const shot = decodePng(await page.screenshot({ clip: { x: 0, y: 0, width: 4, height: 4 } }));
  assert.deepEqual([shot.width, shot.height, Array.from(shot.data.subarray(0, 4))], [4, 4, [255, 255, 255, 255]]);
  await opened.close();
});

test("every page, scrolled through, in both schemes", async () => {
  const found: string[] = [];
  for (const scheme of SCHEMES) {
    const opened = await open(scheme, signedIn());
    const { page } = opened;
    await until(() => page.evaluate(() => !(document.getElementById("usageShareButton") as HTMLButtonElement).disabled), "the statistics");
    await checkScrolled(opened, "#usagePage", `${scheme} activity`, found);
    await showPage(opened, "transcription");
    await until(() => page.evaluate(() => document.querySelectorAll(".history-row").length === 3), "the takes");
    await check(opened, `${scheme} history`, found);
    await page.locator(".history-row").nth(1).click();
    await check(opened, `${scheme} history, an edited take`, found);
    await page.click("#historyEditButton");
    // An everyday word changed: its suggestion is offered unticked, with a note.
    await page.fill("#historyEditorInput", "Make these shorter please");
    await until(() => page.evaluate(() => document.querySelectorAll(".suggestion-row").length > 0 || document.querySelector(".suggestions-empty") !== null), "the suggestions");
    await check(opened, `${scheme} history, editing`, found);
    await page.keyboard.press("Escape");
    await page.click("#historyFootButton");
    await check(opened, `${scheme} history, its settings`, found);
    await page.keyboard.press("Escape");
    await showPage(opened, "dictionary");
    await check(opened, `${scheme} dictionary`, found);
    await showPage(opened, "settings");
    await checkScrolled(opened, "#settingsPane", `${scheme} settings`, found);
    await showPage(opened, "help");
    await checkScrolled(opened, "#helpPage", `${scheme} help`, found);
    await opened.close();
  }
  assert.deepEqual(found, []);
});

test("dialogs and the share cards, in both schemes", async () => {
  const found: string[] = [];
  for (const scheme of SCHEMES) {
    const opened = await open(scheme, signedIn());
    const { page } = opened;
    await until(() => page.evaluate(() => !(document.getElementById("usageShareButton") as HTMLButtonElement).disabled), "the statistics");
    await page.click("#typingTestOpenButton");
    await check(opened, `${scheme} typing test`, found);
    await page.keyboard.press("Escape");
    await page.click("#usageShareButton");
    for (const style of ["receipt", "rings", "story"]) {
      await page.check(`input[name="share-style"][value="${style}"]`);
      await page.waitForTimeout(100);
      await check(opened, `${scheme} share sheet, ${style}`, found);
    }
    await page.keyboard.press("Escape");
    await showPage(opened, "help");
    await page.click("#helpWhatsNew");
    await until(() => page.evaluate(() => !document.getElementById("whatsNewModal")!.classList.contains("hidden")), "what's new");
    await check(opened, `${scheme} what's new`, found);
    await page.click("#whatsNewGotIt");
    await page.click("#helpShortcuts");
    await check(opened, `${scheme} keyboard shortcuts`, found);
    await page.keyboard.press("Escape");
    await opened.close();
  }
  assert.deepEqual(found, []);
});

test("signed out, signing in and the first run, in both schemes", async () => {
  const found: string[] = [];
  for (const scheme of SCHEMES) {
    const opened = await open(scheme, { request_otp: { value: { success: true } } });
    const { page } = opened;
    await until(() => page.evaluate(() => !document.getElementById("usageAuthOverlay")!.classList.contains("hidden")), "the sign-in overlay");
    await check(opened, `${scheme} signed out`, found);
    // Help has no sign-in overlay of its own, so the dialog holds the form.
    await showPage(opened, "help");
    await page.click("#signInButton");
    await until(() => page.evaluate(() => !document.getElementById("otpLoginModal")!.classList.contains("hidden")), "the dialog");
    await check(opened, `${scheme} sign-in dialog`, found);
    await page.fill("#otpLoginModal [data-signin='email']", "ada@example.com");
    await page.click("#otpLoginModal [data-signin='send']");
    await until(() => page.evaluate(() => !document.querySelector("#otpLoginModal [data-signin-step='verify']")!.classList.contains("hidden")), "the code step");
    await check(opened, `${scheme} sign-in dialog, the code`, found);
    await opened.close();

    const first = await open(scheme, signedIn({ legacy_local_storage: { value: null } }));
    await until(() => first.page.evaluate(() => !document.getElementById("firstRunStage")!.classList.contains("hidden")), "the first-run stage");
    await until(() => first.page.evaluate(() => document.querySelector("[data-fr-step]:not(.hidden) [data-fr='title']")?.textContent !== ""), "a step");
    await check(first, `${scheme} first run`, found);
    await first.close();
  }
  assert.deepEqual(found, []);
});
