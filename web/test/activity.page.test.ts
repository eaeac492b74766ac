// The Activity page over the fake core: loading and its failures, the refresh
// limit, the charts' scales, the comparison line and the typing test. Pages
// run west of UTC so a date read as UTC would land a day early.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { startHarness, type Harness, type OpenedPage } from "./harness/browser.ts";
import type { Rule } from "./harness/fake-core.ts";
import { SIGNED_IN_USER, mainPageCore, until, waitForCall } from "./main-page-core.ts";

export const TIME_ZONE = "America/Bogota";
/** Friday 13 March 2026, 15:30 in Bogotá (UTC−5). */
export const NOW = Date.UTC(2026, 2, 13, 20, 30);

let harness: Harness;
before(async () => {
  harness = await startHarness();
});
after(async () => {
  await harness?.close();
});

/** "YYYY-MM-DD" of the day `offset` days from NOW's local day. */
export function localDay(offset: number): string {
  const d = new Date(Date.UTC(2026, 2, 13 + offset));
  return d.toISOString().slice(0, 10);
}

export function stats(extra: Record<string, unknown> = {}): Record<string, unknown> {
  return {
    timeSaved: 5400,
    totalRequests: 1234,
    avgWordsPerMinute: 141.4,
    totalWordsSpoken: 12000,
    dailyActivity: [
      { date: localDay(-3), words: 100, wpm: 120, timeSaved: 1200 },
      { date: localDay(-2), words: 200, wpm: 130, timeSaved: 600 },
      { date: localDay(-1), words: 300, wpm: 140, timeSaved: 300 },
    ],
    ...extra,
  };
}

export async function openActivity(overrides: Record<string, Rule> = {}): Promise<OpenedPage> {
  const opened = await harness.open("/", {
    core: mainPageCore({
      auth_get_current_user: { value: SIGNED_IN_USER },
      get_usage_stats: { value: stats() },
      sync_preferences_now: { value: true },
      ...overrides,
    }),
    clock: true,
    clockStart: NOW,
    timezoneId: TIME_ZONE,
  });
  await waitForCall(opened, "get_usage_stats");
  return opened;
}

function text(opened: OpenedPage, selector: string): Promise<string> {
  return opened.page.evaluate((s) => document.querySelector(s)?.textContent ?? "", selector);
}

async function textBecomes(opened: OpenedPage, selector: string, expected: string): Promise<void> {
  await until(async () => (await text(opened, selector)) === expected, `${selector} to read ${expected}`);
}

function axis(opened: OpenedPage, chart: string): Promise<string[]> {
  return opened.page.evaluate(
    (id) => Array.from(document.querySelectorAll(`#${id} .chart-svg:not(.is-leaving) .chart-axis`)).map((t) => t.textContent ?? ""),
    chart,
  );
}

test("figures, chart scales, the streak and the comparison line come from the statistics", async () => {
  // Active every day but today; 430 words on each Monday, 20 minutes saved on the largest day.
  const daily = [];
  for (let o = -29; o <= -1; o++) {
    const monday = new Date(Date.UTC(2026, 2, 13 + o)).getUTCDay() === 1;
    daily.push({ date: localDay(o), words: monday ? 430 : 10, wpm: 100, timeSaved: o === -2 ? 1200 : 60 });
  }
  const opened = await openActivity({
    get_usage_stats: { value: stats({ dailyActivity: daily, comparison: { wpm: { percentile: 80, topPercent: 20.4 } } }) },
  });
  await until(async () => (await axis(opened, "usageSparkline")).length === 3, "the time-saved chart");
  assert.deepEqual(await axis(opened, "usageSparkline"), ["30m", "15m", "0"]);
  assert.deepEqual(await axis(opened, "weekdayChart"), ["500", "250", "0"]);
  // Readouts roll their text in; the clock lets them settle.
  await opened.page.clock.runFor(2000);
  assert.equal(await text(opened, "#weekdayChartCaption"), "Most on Mondays");
  const rail = await opened.page.evaluate(() =>
    Array.from(document.querySelectorAll("#activityCalendarRail .rail-value")).map((v) => v.textContent),
  );
  assert.deepEqual(rail, ["29 days", "29 of 30", "Feb 16 · 430 words"]);
  assert.equal(await text(opened, "#usageEquivalent"), "That puts you in the Top 20% speaking speed across Orvane.");
  assert.equal(await text(opened, "#sparklineStartLabel"), "Feb 12");
  assert.equal(await text(opened, "#usageShareButton"), "Share");
  assert.equal(await opened.page.evaluate(() => (document.getElementById("usageShareButton") as HTMLButtonElement).disabled), false);
  // Headline parts: figure and unit.
  assert.deepEqual(
    await opened.page.evaluate(() => Array.from(document.querySelectorAll("#timeSavedValue > span")).map((s) => [s.className, s.textContent])),
    [["activity-figure", "1"], ["u", "h"], ["activity-figure", "30"], ["u", "m"]],
  );

  // A top of 20.6 % is no chip: the line empties on the next load.
  await opened.core.answer("get_usage_stats", { value: stats({ dailyActivity: daily, comparison: { wpm: { percentile: 80, topPercent: 20.6 } } }) });
  await opened.page.click("#usageRefreshButton");
  await textBecomes(opened, "#usageEquivalent", "");
  await opened.close();
});

test("without an active day the calendar says so on one line", async () => {
  const opened = await openActivity({ get_usage_stats: { value: stats({ dailyActivity: [] }) } });
  await textBecomes(opened, "#activityCalendarGrid", "No activity data yet");
  const lines = await opened.page.evaluate(() => {
    const range = document.createRange();
    range.selectNodeContents(document.querySelector("#activityCalendarGrid .chart-message")!);
    return new Set(Array.from(range.getClientRects()).map((r) => Math.round(r.top))).size;
  });
  assert.equal(lines, 1);
  await opened.close();
});

test("five manual refreshes disable the button with a whole-second countdown", async () => {
  const opened = await openActivity();
  const { page, core } = opened;
  const disabled = () => page.evaluate(() => (document.getElementById("usageRefreshButton") as HTMLButtonElement).disabled);
  await until(async () => !(await disabled()), "the first load to end");
  for (let i = 1; i <= 5; i++) {
    await page.click("#usageRefreshButton");
    await waitForCall(opened, "get_usage_stats", 1 + i);
    if (i < 5) await until(async () => !(await disabled()), "the refresh to end");
    await page.clock.runFor(1000);
  }
  // The oldest refresh is 5 s old: 25 s to go.
  await textBecomes(opened, "#usageRefreshStatusText", "Refresh limit reached. Try again in 25s.");
  assert.equal(await disabled(), true);
  await page.clock.runFor(1500);
  await textBecomes(opened, "#usageRefreshStatusText", "Refresh limit reached. Try again in 24s.");
  await page.click("#usageRefreshButton", { force: true });
  await page.clock.runFor(22_500);
  assert.equal(await text(opened, "#usageRefreshStatusText"), "Refresh limit reached. Try again in 1s.");
  await page.clock.runFor(1000);
  await until(async () => !(await disabled()), "the button to come back");
  assert.equal(await page.evaluate(() => document.getElementById("usageRefreshStatusText")!.classList.contains("hidden")), true);
  assert.equal((await core.calls("get_usage_stats")).length, 6);
  await opened.close();
});

test("a failed 6-month load dims the 30-day figures meanwhile and goes back to 30 days", async () => {
  const opened = await openActivity();
  const { page, core } = opened;
  await until(async () => (await text(opened, "#totalRequestsValue")).includes("1,234") || (await page.evaluate(() => document.getElementById("totalRequestsValue")!.getAttribute("aria-label") ?? "")).includes("1,234"), "the 30-day figures");
  await core.answer("get_usage_stats", { hold: true });
  await page.click('.period-tab[data-days="180"]');
  await waitForCall(opened, "get_usage_stats", 2);
  const state = () =>
    page.evaluate(() => ({
      stale: document.getElementById("usagePage")!.hasAttribute("data-stale"),
      active: document.querySelector(".period-tab.active")?.textContent,
      context: document.getElementById("usagePeriodContext")!.textContent,
    }));
  assert.deepEqual(await state(), { stale: true, active: "6 months", context: "for the last 6 months" });
  assert.deepEqual((await core.calls("get_usage_stats"))[1]!.args, { query: { days: 180, include: ["comparison"] } });
  await core.release("get_usage_stats", { reject: "network down" });
  await textBecomes(opened, "#usageRefreshStatusText", "Unable to refresh usage right now. Existing stats were kept.");
  assert.deepEqual(await state(), { stale: false, active: "30 days", context: "for the last 30 days" });
  await opened.close();
});

test("typing test: the first passage in 60 s stores 43; Enter right after the result is swallowed", async () => {
  const opened = await openActivity();
  const { page, core } = opened;
  await page.click("#typingTestOpenButton");
  const passage = await text(opened, "#typingTestPassage");
  assert.equal(passage.length, 217);
  await page.focus("#typingTestInput");
  await page.keyboard.type("Tho");
  assert.equal(await text(opened, "#typingTestStatus"), "Fix the highlighted mistake to keep going");
  assert.equal(await text(opened, "#typingTestPassage .error"), "e");
  await page.keyboard.press("Backspace");
  await page.keyboard.press("Backspace");
  assert.equal(await text(opened, "#typingTestStatus"), "");
  await page.clock.runFor(60_000);
  await page.keyboard.insertText(passage.slice(1));
  await textBecomes(opened, "#typingTestUseBtn", "Use 43 WPM");
  assert.equal(await page.evaluate(() => document.activeElement?.id), "typingTestUseBtn");
  await page.keyboard.press("Enter");
  assert.equal((await core.calls("update_config")).length, 0);
  await page.clock.runFor(600);
  await page.keyboard.press("Enter");
  await waitForCall(opened, "sync_preferences_now");
  assert.deepEqual((await core.calls("update_config")).map((c) => c.args), [{ partial: { user: { typingWpm: 43 } } }]);
  await until(async () => !(await page.evaluate(() => document.getElementById("typingTestModal")!.classList.contains("open"))), "the dialog to close");
  assert.equal(await page.evaluate(() => document.activeElement?.id), "typingTestOpenButton");
  await opened.close();
});

test("typing test: a typed 250 stores 200, a failed store keeps the dialog open", async () => {
  const opened = await openActivity();
  const { page, core } = opened;
  await core.answer("get_config", { value: { user: { typingWpm: 200 } } });
  await page.click("#typingTestOpenButton");
  await page.fill("#typingTestManualInput", "250");
  await page.press("#typingTestManualInput", "Enter");
  await waitForCall(opened, "update_config");
  assert.deepEqual((await core.calls("update_config"))[0]!.args, { partial: { user: { typingWpm: 200 } } });
  await until(async () => (await text(opened, "#typingTestOpenButton")) === "retest", "the retest link");
  assert.equal(await text(opened, "#typingBasisText"), "141 WPM speaking vs your 200 WPM typing");
  await core.answer("update_config", { value: false });
  await page.click("#typingTestOpenButton");
  await page.click("#typingTestResetBtn");
  await waitForCall(opened, "alert_dialog");
  assert.deepEqual((await core.calls("alert_dialog")).map((c) => c.args), [{ message: "Failed to save your typing speed" }]);
  assert.equal(await page.evaluate(() => document.getElementById("typingTestModal")!.classList.contains("open")), true);
  assert.deepEqual(opened.takeProblems(), ["console error: Failed to save your typing speed"]);
  await opened.close();
});
