// Page tests of the bridge module over the fake core, the waveform widget and
// the diff drawing, in the real browser under the application's policy.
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

test("commands reach the core with their arguments and settle with its answer", async () => {
  const opened = await harness.open("/test/pages/lab.html", {
    core: {
      answers: {
        get_app_version: { value: "1.2.3" },
        open_external_url: { reject: "Domain not allowed" },
        get_recording_audio: { bytes: [82, 73, 70, 70] },
        stop_recording: { hold: true },
      },
    },
  });
  const { page, core } = opened;
  const results = await page.evaluate(async () => {
    const { invoke, errorText } = window.__lab.bridge;
    const settle = (p: Promise<unknown>) =>
      p.then(
        (v) => ({ ok: v instanceof ArrayBuffer ? Array.from(new Uint8Array(v)) : v }),
        (e) => ({ rejected: errorText(e) }),
      );
    return Promise.all([
      settle(invoke("get_app_version")),
      settle(invoke("open_external_url", { url: "https://example.invalid/" })),
      settle(invoke("get_recording_audio", { id: "rec_1_ab" })),
      settle(invoke("quit_app")),
    ]);
  });
  assert.deepEqual(results, [
    { ok: "1.2.3" },
    { rejected: "Domain not allowed" },
    { ok: [82, 73, 70, 70] },
    { rejected: "Command quit_app not found" },
  ]);

  // A held answer keeps the page's promise open until the core answers.
  await page.evaluate(() => {
    (window as unknown as { stopped: unknown }).stopped = "pending";
    void window.__lab.bridge.invoke("stop_recording").then((v) => ((window as unknown as { stopped: unknown }).stopped = v));
  });
  assert.equal(await page.evaluate(() => (window as unknown as { stopped: unknown }).stopped), "pending");
  assert.equal(await core.release("stop_recording", { value: true }), true);
  assert.equal(await page.evaluate(() => (window as unknown as { stopped: unknown }).stopped), true);

  assert.deepEqual(
    (await core.calls()).map((c) => [c.name, c.args]),
    [
      ["get_app_version", {}],
      ["open_external_url", { url: "https://example.invalid/" }],
      ["get_recording_audio", { id: "rec_1_ab" }],
      ["quit_app", {}],
      ["stop_recording", {}],
    ],
  );
  opened.assertClean();
  await opened.close();
});

test("a delayed answer settles only when page time has moved on", async () => {
  const opened = await harness.open("/test/pages/lab.html", {
    clock: true,
    core: { answers: { get_heard_from_ask: { value: true, delayMs: 500 }, request_otp: { reject: "Network error: offline", delayMs: 200 } } },
  });
  const { page } = opened;
  await page.evaluate(() => {
    const w = window as unknown as { answers: unknown[] };
    w.answers = [];
    const { invoke, errorText } = window.__lab.bridge;
    void invoke("get_heard_from_ask").then((v) => w.answers.push(v));
    void invoke("request_otp", { email: "a@b.c" }).catch((e) => w.answers.push(errorText(e)));
  });
  const answers = () => page.evaluate(() => (window as unknown as { answers: unknown[] }).answers);
  await page.clock.runFor(199);
  assert.deepEqual(await answers(), []);
  await page.clock.runFor(1);
  assert.deepEqual(await answers(), ["Network error: offline"]);
  await page.clock.runFor(300);
  assert.deepEqual(await answers(), ["Network error: offline", true]);
  opened.assertClean();
  await opened.close();
});

test("a listener group is confirmed only when every registration is, and events reach it until unlistened", async () => {
  const opened = await harness.open("/test/pages/lab.html", { core: { refuse: ["config-synced"] } });
  const { page, core } = opened;
  const outcome = await page.evaluate(async () => {
    const w = window as unknown as { heard: unknown[]; stop?: () => void };
    w.heard = [];
    const { listenAll, errorText } = window.__lab.bridge;
    const refused = await listenAll({
      "language-changed": (p) => w.heard.push(["refused-group", p]),
      "config-synced": () => undefined,
    }).then(
      () => "confirmed",
      (e) => errorText(e),
    );
    const [stop] = await listenAll({ "tone-changed": (p) => w.heard.push(["tone", p]) });
    w.stop = stop;
    return refused;
  });
  assert.equal(outcome, "event.listen not allowed for config-synced");
  assert.equal(await core.emit("tone-changed", "casual"), 1);
  await page.evaluate(() => (window as unknown as { stop: () => void }).stop());
  assert.equal(await core.emit("tone-changed", "formal"), 0);
  assert.deepEqual(await page.evaluate(() => (window as unknown as { heard: unknown[] }).heard), [["tone", "casual"]]);
  opened.assertClean();
  await opened.close();
});

test("a still wave with reduced motion draws its snapshot and then requests no frame", async () => {
  const opened = await harness.open("/test/pages/lab.html", { clock: true, reducedMotion: true });
  const { page } = opened;
  await page.evaluate(async () => {
    const w = window as unknown as { frames: number; wave: unknown };
    w.frames = 0;
    const raf = window.requestAnimationFrame.bind(window);
    window.requestAnimationFrame = (cb) => {
      w.frames++;
      return raf(cb);
    };
    const canvas = document.getElementById("wave") as HTMLCanvasElement;
    const wave = new window.__lab.wave.VoiceWave(canvas, { signal: "synthetic" });
    wave.setMode("still");
    w.wave = wave;
    // The widget's observers report once on their own; let those wakes happen first.
    await new Promise((resolve) => new ResizeObserver((_, o) => (o.disconnect(), resolve(null))).observe(canvas));
    await new Promise((resolve) => new IntersectionObserver((_, o) => (o.disconnect(), resolve(null))).observe(canvas));
  });
  await page.clock.runFor(500);
  const drawn = await page.evaluate(() => {
    const canvas = document.getElementById("wave") as HTMLCanvasElement;
    const ctx = canvas.getContext("2d")!;
    const { data } = ctx.getImageData(0, 0, canvas.width, canvas.height);
    // The tallest column of ink: the snapshot stands well above the flat rest line.
    let tallest = 0;
    for (let x = 0; x < canvas.width; x++) {
      let ink = 0;
      for (let y = 0; y < canvas.height; y++) if (data[(y * canvas.width + x) * 4 + 3]! > 128) ink++;
      tallest = Math.max(tallest, ink);
    }
    return { tallest: tallest / (canvas.height / 56), frames: (window as unknown as { frames: number }).frames };
  });
  assert.ok(drawn.tallest > 20, `snapshot bars stand tall (${drawn.tallest} px)`);
  const framesAfterDraw = drawn.frames;
  await page.clock.runFor(2000);
  assert.equal(await page.evaluate(() => (window as unknown as { frames: number }).frames), framesAfterDraw);
  opened.assertClean();
  await opened.close();
});

test("a take-driven wave hears audio levels only while it listens", async () => {
  const opened = await harness.open("/test/pages/lab.html", { clock: true });
  const { page, core } = opened;
  const setMode = (mode: string) =>
    page.evaluate((m) => {
      const w = window as unknown as { takeWave?: InstanceType<typeof window.__lab.wave.VoiceWave> };
      w.takeWave ??= new window.__lab.wave.VoiceWave(document.getElementById("take") as HTMLCanvasElement, { signal: "take" });
      w.takeWave.setMode(m as "listening");
    }, mode);
  const level = () => page.evaluate(() => (window as unknown as { takeWave: { model: { target: number } } }).takeWave.model.target);
  await setMode("rest");
  assert.equal(await core.listenerCount("audio-levels"), 0);
  await setMode("listening");
  assert.equal(await core.listenerCount("audio-levels"), 1);
  assert.equal(await core.emit("audio-levels", 0.52), 1);
  assert.ok(Math.abs((await level()) - 0.9) < 1e-9);
  await setMode("polishing");
  assert.equal(await core.listenerCount("audio-levels"), 0);
  await page.clock.runFor(100);
  opened.assertClean();
  await opened.close();
});

test("a drawn diff marks deletions, replacements and new paragraphs, and never parses its text", async () => {
  const opened = await harness.open("/test/pages/lab.html");
  const { page } = opened;
  const html = await page.evaluate(() => {
    const { diffWords, buildDiffParagraphs, drawParagraphs } = window.__lab.diff;
    const el = document.getElementById("diff")!;
    drawParagraphs(el, buildDiffParagraphs(diffWords("Hi <b>there</b> friend. See you", "Hi <i>there</i> friend.\n\nSee you")));
    const out: unknown[] = [];
    for (const p of Array.from(el.children)) {
      out.push(
        Array.from(p.childNodes, (n) =>
          n.nodeType === Node.TEXT_NODE ? n.textContent : `${(n as Element).tagName}.${(n as Element).className}:${n.textContent}`,
        ),
      );
    }
    return { out, elements: el.querySelectorAll("b, i").length };
  });
  assert.deepEqual(html.out, [
    ["Hi <", "DEL.:b", "INS.is-replacement:i", ">there</", "DEL.:b", "INS.is-replacement:i", "> friend.", "INS.history-para-mark:¶"],
    ["See you"],
  ]);
  assert.equal(html.elements, 0);
  opened.assertClean();
  await opened.close();
});
