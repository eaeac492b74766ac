// The page-test harness itself: pages are isolated from each other, problems
// fail the test without being asked for, HTML sinks are refused at run time
// and the bridge cannot be replaced.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { rmSync } from "node:fs";
import path from "node:path";
import { build } from "esbuild";
import { startHarness, type Harness } from "./harness/browser.ts";
import { webRoot } from "./harness/server.ts";
import "./lab.ts";

let harness: Harness;
before(async () => {
  harness = await startHarness();
});
after(async () => {
  await harness?.close();
});

/** Resolves with the page's answer, or rejects when it takes longer than `ms` of real time. */
function within<T>(ms: number, work: Promise<T>, what: string): Promise<T> {
  let timer: NodeJS.Timeout | undefined;
  const limit = new Promise<never>((_, reject) => {
    timer = setTimeout(() => reject(new Error(`${what} took longer than ${ms} ms`)), ms);
  });
  return Promise.race([work, limit]).finally(() => clearTimeout(timer));
}

test("a test with a paused clock…", async () => {
  const opened = await harness.open("/test/pages/lab.html", { clock: true });
  assert.equal(await opened.page.evaluate(() => Date.now()), 1000);
  await opened.close();
});

test("…leaves the next test's page with time that moves", async () => {
  const opened = await harness.open("/test/pages/lab.html");
  const waited = await within(
    5000,
    opened.page.evaluate(async () => {
      const start = Date.now();
      await new Promise((resolve) => setTimeout(resolve, 20));
      return { start, elapsed: Date.now() - start };
    }),
    "a 20 ms page timer",
  );
  assert.ok(waited.start > Date.UTC(2020, 0, 1), `page time starts at ${waited.start}`);
  assert.ok(waited.elapsed >= 15, `elapsed ${waited.elapsed}`);
  await opened.close();
});

test("each page starts with empty storage unless handed another page's", async () => {
  const first = await harness.open("/test/pages/lab.html");
  await first.page.evaluate(() => localStorage.setItem("ov-harness", "kept"));
  const state = await first.storageState();
  const read = (p: typeof first) => p.page.evaluate(() => localStorage.getItem("ov-harness"));
  const second = await harness.open("/test/pages/lab.html");
  const third = await harness.open("/test/pages/lab.html", { storageState: state });
  assert.deepEqual([await read(first), await read(second), await read(third)], ["kept", null, "kept"]);
  await Promise.all([first.close(), second.close(), third.close()]);
});

test("a recorded problem fails the page's close unless the test took it", async () => {
  const noisy = await harness.open("/test/pages/lab.html");
  await noisy.page.evaluate(() => console.error("boom"));
  await assert.rejects(noisy.close(), /page problems:\nconsole error: boom/);

  const expected = await harness.open("/test/pages/lab.html");
  const thrown = expected.page.waitForEvent("pageerror");
  await expected.page.evaluate(() => {
    setTimeout(() => {
      throw new Error("thrown");
    });
  });
  await within(5000, thrown, "the uncaught error");
  assert.deepEqual(expected.takeProblems(), ["uncaught: thrown"]);
  await expected.close();
});

test("a page left open with a problem fails the test that opened it", async () => {
  const out = path.join(webRoot, ".test-build", "fixtures", "left-open.fixture.mjs");
  rmSync(out, { force: true });
  await build({
    absWorkingDir: webRoot,
    entryPoints: ["./test/fixtures/left-open.fixture.ts"],
    outfile: out,
    bundle: true,
    format: "esm",
    platform: "node",
    target: "node20",
    packages: "external",
    logLevel: "warning",
  });
  const run = spawnSync(process.execPath, ["--test", "--test-reporter=tap", out], {
    cwd: webRoot,
    encoding: "utf8",
    timeout: 180_000,
    // Without the parent's test-runner marker, so the child runs its own tests.
    env: { ...process.env, NODE_TEST_CONTEXT: undefined, OV_WEB_ROOT: webRoot },
  });
  const lines = run.stdout.split("\n");
  assert.ok(lines.includes("not ok 1 - leaves a console error behind"), `${run.status} ${run.error}\n${run.stdout}${run.stderr}`);
  assert.ok(lines.includes("ok 2 - leaves a clean page open"), run.stdout + run.stderr);
  assert.match(run.stdout, /console error: left behind/);
  assert.notEqual(run.status, 0);
});

test("Chromium refuses every HTML sink at run time under the test policy", async () => {
  const opened = await harness.open("/test/pages/lab.html");
  const refused = await opened.page.evaluate(async () => {
    const markup = "<b>x</b>";
    const attempts: Record<string, () => unknown> = {
      innerHTML: () => (document.body.innerHTML = markup),
      outerHTML: () => (document.getElementById("label")!.outerHTML = markup),
      insertAdjacentHTML: () => document.body.insertAdjacentHTML("beforeend", markup),
      "document.write": () => document.write(markup),
      DOMParser: () => new DOMParser().parseFromString(markup, "text/html"),
      createContextualFragment: () => document.createRange().createContextualFragment(markup),
      srcdoc: () => (document.createElement("iframe").srcdoc = markup),
      setHTMLUnsafe: () => document.body.setHTMLUnsafe(markup),
    };
    const out: Record<string, string> = {};
    for (const [name, attempt] of Object.entries(attempts)) {
      try {
        attempt();
        out[name] = "allowed";
      } catch (err) {
        out[name] = (err as Error).name;
      }
    }
    // Violation events are dispatched as tasks of their own.
    await new Promise((resolve) => setTimeout(resolve, 50));
    return { out, bold: document.querySelectorAll("b").length };
  });
  assert.deepEqual(refused, {
    out: Object.fromEntries(
      ["innerHTML", "outerHTML", "insertAdjacentHTML", "document.write", "DOMParser", "createContextualFragment",
        "srcdoc", "setHTMLUnsafe"].map((name) => [name, "TypeError"]),
    ),
    bold: 0,
  });
  const problems = opened.takeProblems();
  assert.ok(problems.some((p) => p.includes("policy violation: require-trusted-types-for")), problems.join("\n"));
  await opened.close();
});

test("page script can neither replace the bridge nor change its methods", async () => {
  const opened = await harness.open("/test/pages/lab.html", { core: { answers: { get_app_version: { value: "1.2.3" } } } });
  const outcome = await opened.page.evaluate(async () => {
    const w = window as unknown as Record<string, unknown>;
    const fake = { invoke: () => Promise.resolve("forged"), listen: () => Promise.resolve(() => {}) };
    const tries: Record<string, () => unknown> = {
      assign: () => (w.__ovBridge = fake),
      define: () => Object.defineProperty(window, "__ovBridge", { value: fake }),
      delete: () => delete w.__ovBridge,
      method: () => ((w.__ovBridge as { invoke: unknown }).invoke = fake.invoke),
    };
    const results: Record<string, string> = {};
    for (const [name, attempt] of Object.entries(tries)) {
      try {
        results[name] = String(attempt() === false ? "refused" : "no error");
      } catch (err) {
        results[name] = (err as Error).name;
      }
    }
    return { results, answer: await window.__lab.bridge.invoke("get_app_version") };
  });
  // Whether a refusal throws depends on strict mode; either way the bridge stays.
  assert.equal(outcome.answer, "1.2.3");
  assert.equal(outcome.results.define, "TypeError");
  assert.deepEqual(await opened.core.calls("get_app_version"), [{ name: "get_app_version", args: {} }]);
  await opened.close();
});
