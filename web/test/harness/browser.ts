// Headless Chromium for page tests (Debian's build; nothing is downloaded).
// Every page records console errors, uncaught exceptions, policy violations and
// failed requests; a page test ends with assertClean().
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { chromium, type BrowserContext, type Page } from "playwright-core";
import { FakeCore, type FakeCoreSetup } from "./fake-core.ts";
import { startServer, type StaticServer } from "./server.ts";

const CHROMIUM_ARGS = [
  "--headless",
  "--no-sandbox",
  "--disable-gpu",
  "--disable-quic",
  "--no-first-run",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
];

export interface PageOptions {
  core?: FakeCoreSetup;
  reducedMotion?: boolean;
  /** Installs a paused clock before any page script runs; tests move it with page.clock.runFor. */
  clock?: boolean;
}

export interface OpenedPage {
  page: Page;
  core: FakeCore;
  problems: string[];
  assertClean(): void;
  close(): Promise<void>;
}

export interface Harness {
  server: StaticServer;
  open(pathname: string, options?: PageOptions): Promise<OpenedPage>;
  close(): Promise<void>;
}

function watchForViolations(): void {
  document.addEventListener("securitypolicyviolation", (e) => {
    console.error(`policy violation: ${e.violatedDirective} blocked ${e.blockedURI || "inline"}`);
  });
}

export async function startHarness(): Promise<Harness> {
  const server = await startServer();
  const profile = mkdtempSync(path.join(tmpdir(), "ov-web-chromium-"));
  let context: BrowserContext;
  try {
    context = await chromium.launchPersistentContext(profile, {
      executablePath: "/usr/bin/chromium",
      headless: true,
      args: CHROMIUM_ARGS,
      viewport: { width: 900, height: 700 },
    });
  } catch (err) {
    await server.close();
    rmSync(profile, { recursive: true, force: true });
    throw err;
  }
  for (const page of context.pages()) await page.close();

  return {
    server,
    async open(pathname, options = {}) {
      const page = await context.newPage();
      const problems: string[] = [];
      page.on("console", (m) => {
        if (m.type() === "error") problems.push(`console error: ${m.text()}`);
      });
      page.on("pageerror", (e) => problems.push(`uncaught: ${e.message}`));
      page.on("requestfailed", (r) => problems.push(`request failed: ${r.url()} ${r.failure()?.errorText ?? ""}`));
      page.on("response", (r) => {
        if (r.status() >= 400) problems.push(`HTTP ${r.status()}: ${r.url()}`);
      });
      await page.emulateMedia({ reducedMotion: options.reducedMotion ? "reduce" : "no-preference" });
      if (options.clock) {
        // Paused: page time moves only when a test runs it forward.
        await page.clock.install({ time: 0 });
        await page.clock.pauseAt(1000);
      }
      await page.addInitScript(watchForViolations);
      const core = await FakeCore.install(page, options.core);
      await page.goto(server.origin + pathname, { waitUntil: "load" });
      return {
        page,
        core,
        problems,
        assertClean() {
          if (problems.length > 0) throw new Error(`page problems:\n${problems.join("\n")}`);
        },
        close: () => page.close(),
      };
    },
    async close() {
      await context.close();
      await server.close();
      rmSync(profile, { recursive: true, force: true });
    },
  };
}
