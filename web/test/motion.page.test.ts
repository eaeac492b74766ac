import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { startHarness, type Harness } from "./harness/browser.ts";
import "./lab.ts";

let harness: Harness;
before(async () => {
  harness = await startHarness();
});
after(async () => {
  await harness?.close();
});

/** The rolled element: its plain head and tail and the units rolling in. */
function readRoll(id: string) {
  const el = document.getElementById(id)!;
  const container = el.querySelector(".rl");
  return {
    text: el.textContent,
    head: container ? (container.previousSibling?.textContent ?? "") : null,
    tail: container ? (container.nextSibling?.textContent ?? "") : null,
    out: container?.querySelector("[data-out]")?.textContent ?? null,
    units: Array.from(el.querySelectorAll(".rl-unit"), (u) => u.textContent),
  };
}

test("rolling a text moves only what changed", async () => {
  const cases: [string, string, { head: string; tail: string; out: string; units: string[] }][] = [
    ["12 words", "13 words", { head: "1", tail: " words", out: "2", units: ["3"] }],
    ["Ready", "Listening", { head: "", tail: "", out: "Ready", units: ["Listening"] }],
    ["Saved 3 takes today", "Saved 3 clips today", { head: "Saved 3 ", tail: " today", out: "takes", units: ["clips"] }],
    ["$1,099", "$1,120", { head: "$1,", tail: "", out: "099", units: ["1", "2", "0"] }],
  ];
  const opened = await harness.open("/test/pages/lab.html", { clock: true });
  for (const [from, to, expected] of cases) {
    await opened.page.evaluate((a) => void (document.getElementById("label")!.textContent = a), from);
    await opened.page.evaluate((b) => window.__lab.motion.rollText(document.getElementById("label")!, b), to);
    const roll = await opened.page.evaluate(readRoll, "label");
    assert.deepEqual({ head: roll.head, tail: roll.tail, out: roll.out, units: roll.units }, expected, `${from} -> ${to}`);
    // Once the units have come in, the element holds the plain new text.
    await opened.page.clock.runFor(2000);
    assert.deepEqual(await opened.page.evaluate(readRoll, "label"), { text: to, head: null, tail: null, out: null, units: [] });
  }
  opened.assertClean();
  await opened.close();
});

test("rolling a text to itself changes nothing, and a second roll continues from the first", async () => {
  const opened = await harness.open("/test/pages/lab.html", { clock: true });
  const { page } = opened;
  const same = await page.evaluate(() => {
    const el = document.getElementById("label")!;
    const node = el.firstChild;
    window.__lab.motion.rollText(el, "12 words");
    return el.firstChild === node && el.childNodes.length === 1;
  });
  assert.equal(same, true);
  await page.evaluate(() => window.__lab.motion.rollText(document.getElementById("label")!, "Listening"));
  await page.clock.runFor(100);
  const widths = await page.evaluate(() => {
    const el = document.getElementById("label")!;
    // Freeze the first roll's box part-way through its width change.
    const box = el.querySelector<HTMLElement>(".rl")!;
    box.style.transition = "none";
    box.style.width = "40px";
    window.__lab.motion.rollText(el, "Polishing…");
    return { start: el.querySelector(".rl")!.getBoundingClientRect().width };
  });
  // The new roll starts from the width on screen, not from either text's own width.
  assert.ok(Math.abs(widths.start - 40) < 0.5, JSON.stringify(widths));
  const roll = await page.evaluate(readRoll, "label");
  // The outgoing part is what the first roll brought in, not the text before it.
  assert.deepEqual([roll.out, roll.units], ["Listening", ["Polishing…"]]);
  await page.clock.runFor(2000);
  assert.equal((await page.evaluate(readRoll, "label")).text, "Polishing…");
  opened.assertClean();
  await opened.close();
});

function readDigits(id: string) {
  const strips = Array.from(document.getElementById(id)!.querySelectorAll<HTMLElement>(".cd-strip"));
  return {
    positions: strips.map((s) => -parseFloat(/translateY\((-?[\d.]+)em\)/.exec(s.style.transform)![1]!)),
    plain: document.getElementById(id)!.querySelector(".sr-only")?.textContent ?? null,
  };
}

test("digits roll the short way in the direction of the change", async () => {
  const opened = await harness.open("/test/pages/lab.html", { clock: true });
  const { page } = opened;
  const roll = (n: number) =>
    page.evaluate((v) => window.__lab.motion.rollDigits(document.getElementById("count")!, v, String), n);
  await roll(19);
  // Strips rest in the middle decade: position 10 + digit.
  assert.deepEqual(await page.evaluate(readDigits, "count"), { positions: [11, 19], plain: "19" });
  await roll(21);
  // Tens 1 -> 2 rolls forward one place, units 9 -> 1 forward two places.
  assert.deepEqual((await page.evaluate(readDigits, "count")).positions, [12, 21]);
  await page.clock.runFor(1000);
  assert.deepEqual((await page.evaluate(readDigits, "count")).positions, [12, 11]);
  await roll(19);
  // Back down: both roll backward.
  assert.deepEqual((await page.evaluate(readDigits, "count")).positions, [11, 9]);
  await page.clock.runFor(1000);
  await roll(100);
  // A rising number rolls every column forward, 9 to 0 and 1 to 0 alike; the new column just appears.
  assert.deepEqual(await page.evaluate(readDigits, "count"), { positions: [11, 20, 20], plain: "100" });
  opened.assertClean();
  await opened.close();
});

test("with reduced motion every utility lands on its final state at once", async () => {
  const opened = await harness.open("/test/pages/lab.html", { clock: true, reducedMotion: true });
  const { page } = opened;
  const state = await page.evaluate(() => {
    const { rollText, rollDigits, swapContent, switchPage } = window.__lab.motion;
    const label = document.getElementById("label")!;
    rollText(label, "13 words");
    const count = document.getElementById("count")!;
    rollDigits(count, 19, String);
    rollDigits(count, 21, String);
    const box = document.getElementById("box")!;
    const next = document.createElement("span");
    next.textContent = "a longer replacement";
    swapContent(box, [next]);
    const pages = ["p1", "p2", "p3"].map((id) => document.getElementById(id)!);
    switchPage(pages[1]!, pages);
    return {
      label: label.innerText,
      labelChildren: label.childNodes.length,
      strips: Array.from(count.querySelectorAll<HTMLElement>(".cd-strip"), (s) => [s.style.transform, s.style.transition]),
      box: box.textContent,
      swapping: box.hasAttribute("data-swapping"),
      boxHeight: box.style.height,
      visible: pages.filter((p) => !p.classList.contains("hidden")).map((p) => p.id),
      leaving: pages.filter((p) => p.classList.contains("page-leaving")).length,
    };
  });
  assert.deepEqual(state, {
    label: "13 words",
    labelChildren: 1,
    strips: [
      ["translateY(-12em)", ""],
      ["translateY(-11em)", ""],
    ],
    box: "a longer replacement",
    swapping: false,
    boxHeight: "",
    visible: ["p2"],
    leaving: 0,
  });
  opened.assertClean();
  await opened.close();
});

test("two page switches within the exit time leave exactly one page visible", async () => {
  const opened = await harness.open("/test/pages/lab.html", { clock: true });
  const { page } = opened;
  const visible = () =>
    page.evaluate(() =>
      ["p1", "p2", "p3"].filter((id) => !document.getElementById(id)!.classList.contains("hidden")),
    );
  const show = (id: string) =>
    page.evaluate((target) => {
      const pages = ["p1", "p2", "p3"].map((p) => document.getElementById(p)!);
      window.__lab.motion.switchPage(document.getElementById(target)!, pages);
    }, id);
  for (const [first, second] of [
    ["p2", "p3"],
    ["p1", "p3"],
  ] as const) {
    await show(first);
    await page.clock.runFor(30);
    await show(second);
    await page.clock.runFor(79);
    assert.ok((await visible()).length > 1, "the leaving pages are still fading out");
    await page.clock.runFor(60);
    assert.deepEqual(await visible(), [second]);
  }
  opened.assertClean();
  await opened.close();
});

test("a height change of less than a pixel starts no transition", async () => {
  const opened = await harness.open("/test/pages/lab.html", { clock: true });
  const { page } = opened;
  const styles = await page.evaluate(() => {
    const box = document.getElementById("box")!;
    const { morphHeight } = window.__lab.motion;
    morphHeight(box, () => void (box.style.paddingTop = "0.5px"));
    const small = box.style.transition;
    morphHeight(box, () => void (box.style.paddingTop = "40px"));
    return [small, box.style.transition, box.style.height];
  });
  assert.equal(styles[0], "");
  assert.match(styles[1]!, /^height 360ms/);
  assert.ok(parseFloat(styles[2]!) > 40);
  await page.clock.runFor(400);
  assert.equal(await page.evaluate(() => document.getElementById("box")!.style.height), "");
  opened.assertClean();
  await opened.close();
});

test("a content swap cross-fades, then leaves only the new nodes; a second swap takes over the live part", async () => {
  const opened = await harness.open("/test/pages/lab.html", { clock: true });
  const { page } = opened;
  const read = () =>
    page.evaluate(() => {
      const box = document.getElementById("box")!;
      return {
        swapping: box.hasAttribute("data-swapping"),
        out: Array.from(box.querySelectorAll(".sb-item[data-out]"), (n) => n.textContent),
        live: Array.from(box.querySelectorAll(".sb-item[data-live]"), (n) => n.textContent),
        html: Array.from(box.childNodes, (n) => (n as Element).className || n.textContent),
      };
    });
  const swap = (text: string) =>
    page.evaluate((t) => {
      const span = document.createElement("span");
      span.textContent = t;
      window.__lab.motion.swapContent(document.getElementById("box")!, [span]);
    }, text);
  await swap("first");
  assert.deepEqual(await read(), { swapping: true, out: ["short"], live: ["first"], html: ["sb"] });
  await page.clock.runFor(300);
  await swap("second");
  assert.deepEqual(await read(), { swapping: true, out: ["first"], live: ["second"], html: ["sb"] });
  await page.clock.runFor(899);
  assert.equal((await read()).swapping, true);
  await page.clock.runFor(1);
  assert.deepEqual(await read(), { swapping: false, out: [], live: [], html: ["second"] });
  opened.assertClean();
  await opened.close();
});

test("a scroller is marked while content lies beyond its top or bottom edge", async () => {
  const opened = await harness.open("/test/pages/lab.html");
  const { page } = opened;
  const edges = (scrollTop: number | null) =>
    page.evaluate(async (top) => {
      const el = document.getElementById("scroller")!;
      window.__lab.motion.watchScrollEdges(el);
      if (top !== null) {
        const scrolled = new Promise((resolve) => el.addEventListener("scroll", resolve, { once: true }));
        el.scrollTop = top;
        await scrolled;
      }
      return [el.hasAttribute("data-scroll-edges"), el.hasAttribute("data-edge-top"), el.hasAttribute("data-edge-bottom")];
    }, scrollTop);
  assert.deepEqual(await edges(null), [true, false, true]);
  assert.deepEqual(await edges(100), [true, true, true]);
  assert.deepEqual(await edges(240), [true, true, false]);
  assert.deepEqual(await edges(1), [true, false, true]);
  opened.assertClean();
  await opened.close();
});
