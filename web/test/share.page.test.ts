// The share sheet over the fake core: the worked example's texts, the PNGs at
// 1080 px width, the network and save routes, and exports that never overlap.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { startHarness, type Harness, type OpenedPage } from "./harness/browser.ts";
import { decodePng, largestCellDifference } from "./harness/png.ts";
import { SIGNED_IN_USER, mainPageCore, until } from "./main-page-core.ts";

let harness: Harness;
before(async () => {
  harness = await startHarness();
});
after(async () => {
  await harness?.close();
});

/** Rasterising a card takes a while on a busy machine. */
const RENDER_MS = 30_000;

function waitForCall(opened: OpenedPage, name: string, count = 1): Promise<void> {
  return until(async () => (await opened.core.calls(name)).length >= count, `a call of ${name}`, RENDER_MS);
}

const STATS = { totalWordsSpoken: 12000, avgWordsPerMinute: 150, totalRequests: 321, timeSaved: 13200, dailyActivity: [] };

async function openSheet(deviceScaleFactor = 1): Promise<OpenedPage> {
  const opened = await harness.open("/", {
    deviceScaleFactor,
    viewport: { width: 1000, height: 700 },
    core: mainPageCore({
      auth_get_current_user: { value: SIGNED_IN_USER },
      get_usage_stats: { value: STATS },
      share_save_file: { value: { success: true, path: "/home/ada/Downloads/saved.png" } },
      share_copy_image: { value: { success: true } },
    }),
    timezoneId: "America/Bogota",
  });
  await until(() => opened.page.evaluate(() => !(document.getElementById("usageShareButton") as HTMLButtonElement).disabled), "the share button");
  await opened.page.click("#usageShareButton");
  return opened;
}

function slotText(opened: OpenedPage, slot: string): Promise<string> {
  return opened.page.evaluate((s) => document.querySelector(`.share-card.is-active [data-slot="${s}"]`)?.textContent ?? "", slot);
}

/** Width and height from a PNG's header. */
function pngSize(base64: string): [number, number] {
  const bytes = Buffer.from(base64, "base64");
  assert.equal(bytes.subarray(1, 4).toString("ascii"), "PNG");
  return [bytes.readUInt32BE(16), bytes.readUInt32BE(20)];
}

test("the worked example's texts, and each card saved as a PNG 1080 px wide", async () => {
  const opened = await openSheet();
  const { page, core } = opened;
  assert.equal(await page.evaluate(() => document.getElementById("appMain")!.inert), true);
  // The painted backdrops are made on the first opening, not at start.
  for (const name of ["--share-field", "--share-grain-dark", "--share-grain-light"]) {
    const value = await page.evaluate((n) => document.getElementById("shareStatsModal")!.style.getPropertyValue(n), name);
    assert.match(value, /^url\("data:image\/png;base64,/, name);
  }
  assert.deepEqual(
    [await slotText(opened, "receipt.typing"), await slotText(opened, "receipt.speaking"), await slotText(opened, "receipt.total")],
    ["5H 00M", "\u22121H 20M", "3H 40M"],
  );
  const month = await page.evaluate(() => ["jan", "feb", "mar", "apr", "may", "jun", "jul", "aug", "sep", "oct", "nov", "dec"][new Date().getMonth()]);
  const expected: [string, number][] = [["receipt", 1350], ["rings", 1080], ["story", 1920]];
  for (const [i, [style, height]] of expected.entries()) {
    await page.check(`input[name="share-style"][value="${style}"]`);
    if (style === "story") {
      assert.deepEqual([await slotText(opened, "story.figure"), await slotText(opened, "story.tail"), await slotText(opened, "story.end")], ["4×", "faster than I", "type."]);
    }
    await page.click("#shareSaveButton");
    await waitForCall(opened, "share_save_file", i + 1);
    const call = (await core.calls("share_save_file"))[i]!;
    assert.equal(call.args.filename, `orvane-${style}-${month}.png`);
    assert.deepEqual(pngSize(call.args.dataBase64 as string), [1080, height], style);
    await until(async () => (await page.textContent("#shareStatus")) === "Saved saved.png to Downloads.", "the saved status", RENDER_MS);
    await page.evaluate(() => (document.getElementById("shareStatus")!.textContent = ""));
  }
  await page.keyboard.press("Escape");
  assert.equal(await page.evaluate(() => document.getElementById("shareStatsModal")!.classList.contains("open")), false);
  assert.equal(await page.evaluate(() => document.getElementById("appMain")!.inert), false);
  assert.equal(await page.evaluate(() => document.activeElement?.id), "usageShareButton");
  await opened.close();
});

test("an export while another runs does nothing; X gets the caption URL-encoded", async () => {
  const opened = await openSheet();
  const { page, core } = opened;
  await page.fill("#shareCaption", "Talk > type & more #voice");
  await core.answer("share_copy_image", { hold: true });
  await page.click('[data-share="x"]');
  await waitForCall(opened, "share_copy_image");
  // Everything else waits: buttons and radios are disabled and Escape keeps the sheet.
  const disabled = await page.evaluate(() =>
    Array.from(document.querySelectorAll<HTMLButtonElement | HTMLInputElement>("#shareStatsModal [data-share], #shareCopyButton, #shareSaveButton, input[name=share-style]")).every((b) => b.disabled),
  );
  assert.equal(disabled, true);
  await page.click("#shareSaveButton", { force: true });
  await page.keyboard.press("Escape");
  assert.equal(await page.evaluate(() => document.getElementById("shareStatsModal")!.classList.contains("open")), true);
  await core.release("share_copy_image", { value: { success: true } });
  await waitForCall(opened, "open_external_url");
  assert.deepEqual((await core.calls("open_external_url")).map((c) => c.args), [
    { url: "https://x.com/intent/post?text=Talk%20%3E%20type%20%26%20more%20%23voice" },
  ]);
  await until(async () => (await page.evaluate(() => document.querySelectorAll('[data-destination="x"] .share-step').length)) === 3, "the steps", RENDER_MS);
  assert.deepEqual(
    await page.evaluate(() => Array.from(document.querySelectorAll('[data-destination="x"] .share-step')).map((s) => [s.className, s.querySelector(".share-step-text")!.textContent])),
    [["share-step is-done", "Image copied"], ["share-step is-done", "X opened with your caption"], ["share-step is-next", "Paste into the post"]],
  );
  assert.equal((await core.calls("share_save_file")).length, 0);

  // A refused copy is the user's message in the status line; the sheet stays usable.
  await core.answer("share_copy_image", { value: { success: false, error: "no" } });
  await page.click("#shareCopyButton");
  await until(async () => (await page.textContent("#shareStatus")) === "Couldn't copy the image. Save it instead.", "the error status", RENDER_MS);
  assert.equal(await page.evaluate(() => (document.getElementById("shareCopyButton") as HTMLButtonElement).disabled), false);
  await opened.close();
});

test("each saved card is its preview: the same layout, the same pixels at the saved size", async () => {
  // Screenshots of the cards at the scale that makes them 1080 px wide (the story is narrower).
  const scales: [number, string[]][] = [[1080 / 432, ["receipt", "rings"]], [1080 / 306, ["story"]]];
  for (const [scale, styles] of scales) {
    const opened = await openSheet(scale);
    const { page, core } = opened;
    for (const style of styles) {
      await page.check(`input[name="share-style"][value="${style}"]`);
      const saves = (await core.calls("share_save_file")).length;
      await page.click("#shareSaveButton");
      await until(async () => (await core.calls("share_save_file")).length > saves && (await page.textContent("#shareStatus")) !== "", "the save", RENDER_MS);
      const saved = decodePng(Buffer.from((await core.calls("share_save_file")).at(-1)!.args.dataBase64 as string, "base64"));
      await page.evaluate(() => (document.getElementById("shareStatus")!.textContent = ""));
      // The saved image has square corners and no shadow; the rings are drawn in full.
      const square = await page.addStyleTag({ content: ".share-card{border-radius:0!important}.share-ring{transition:none!important}" });
      const preview = decodePng(await page.locator(".share-card.is-active").screenshot({ animations: "disabled" }));
      await square.evaluate((el) => (el as HTMLStyleElement).remove());
      assert.deepEqual([preview.width, preview.height], [saved.width, saved.height], style);
      // 54 cells across are 20 px squares of the saved image: a misplaced rule or a box a few pixels taller shows.
      // The image path lays text out in CSS pixels before scaling, the screen in device pixels: a line of text
      // may land one device pixel apart (a quarter of a CSS pixel here), which is allowed.
      const worst = largestCellDifference(preview, saved, 54, 1);
      assert.ok(worst.difference < 8, `${style}: the saved image differs by ${worst.difference.toFixed(1)} at ${(worst.x * 100).toFixed(0)} % across, ${(worst.y * 100).toFixed(0)} % down`);
    }
    await opened.close();
  }
});
