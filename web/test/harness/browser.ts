// Headless Chromium for page tests (Debian's build; nothing is downloaded).
//
// Every page opens in a browser context of its own, so nothing one test does
// to a page (a clock, storage, permissions) reaches another. Every page
// records console errors, uncaught exceptions, policy violations and failed
// requests, and the harness fails the test that opened it when any were
// recorded: at close(), or after the test for a page it left open. A test
// that expects a problem takes it with takeProblems() (or sees assertClean()
// throw) so it is not reported again.
import { afterEach } from "node:test";
import { chromium, type Browser, type BrowserContext, type Page } from "playwright-core";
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

/** What a context's storage looked like, to start another page from it (a restart of the window). */
export type StorageState = Awaited<ReturnType<BrowserContext["storageState"]>>;

export interface PageOptions {
  core?: FakeCoreSetup;
  reducedMotion?: boolean;
  /** Installs a clock paused at 1000 before any page script runs; tests move it with page.clock.runFor. */
  clock?: boolean;
  /** Where the paused clock starts, in Unix ms (default 0; it pauses 1000 ms later). */
  clockStart?: number;
  /** Cookies and local storage to start with, from an earlier page's storageState(). */
  storageState?: StorageState;
  /** The page's time zone (IANA name); the machine's by default. */
  timezoneId?: string;
  /** Device pixels per CSS pixel (default 1). */
  deviceScaleFactor?: number;
  /** The window's size in CSS pixels (default 900 × 700). */
  viewport?: { width: number; height: number };
  /** The colour scheme the page sees (default light). */
  colorScheme?: "light" | "dark";
  /** The browser's user agent (default: this Chromium's own, which names Linux here). */
  userAgent?: string;
}

export interface OpenedPage {
  page: Page;
  context: BrowserContext;
  core: FakeCore;
  /** Problems recorded so far and not yet reported or taken. */
  problems: string[];
  /** Throws when problems were recorded; they then count as reported. */
  assertClean(): void;
  /** Hands the recorded problems to a test that expected them; they are no longer reported. */
  takeProblems(): string[];
  storageState(): Promise<StorageState>;
  /** Closes the page's context; throws when problems were recorded and not yet reported. */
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

// Pages still open, of every harness in this test file; checked after each test.
const openPages = new Set<OpenedPage>();

afterEach(async () => {
  const left = [...openPages];
  const problems: string[] = [];
  for (const opened of left) {
    try {
      await opened.close();
    } catch (err) {
      problems.push((err as Error).message);
    }
  }
  if (problems.length > 0) throw new Error(problems.join("\n"));
});

function pageProblems(problems: readonly string[]): Error {
  return new Error(`page problems:\n${problems.join("\n")}`);
}

async function openPage(browser: Browser, url: string, options: PageOptions): Promise<OpenedPage> {
  const context = await browser.newContext({
    viewport: options.viewport ?? { width: 900, height: 700 },
    deviceScaleFactor: options.deviceScaleFactor ?? 1,
    colorScheme: options.colorScheme ?? "light",
    reducedMotion: options.reducedMotion ? "reduce" : "no-preference",
    ...(options.storageState ? { storageState: options.storageState } : {}),
    ...(options.timezoneId ? { timezoneId: options.timezoneId } : {}),
    ...(options.userAgent ? { userAgent: options.userAgent } : {}),
  });
  if (options.clock) {
    // Paused before the page exists, so no page script ever sees real time.
    const start = options.clockStart ?? 0;
    await context.clock.install({ time: start });
    await context.clock.pauseAt(start + 1000);
  }
  let closing = false;
  const problems: string[] = [];
  const record = (problem: string): void => {
    if (!closing) problems.push(problem);
  };
  const take = (): string[] => problems.splice(0, problems.length);
  let opened: OpenedPage;
  try {
    const page = await context.newPage();
    page.on("console", (m) => {
      if (m.type() === "error") record(`console error: ${m.text()}`);
    });
    page.on("pageerror", (e) => record(`uncaught: ${e.message}`));
    page.on("requestfailed", (r) => {
      const reason = r.failure()?.errorText ?? "";
      // A media element that a redraw replaces aborts the load of its local
      // recording; nothing failed.
      if (r.url().startsWith("blob:") && reason === "net::ERR_ABORTED") return;
      record(`request failed: ${r.url()} ${reason}`);
    });
    page.on("response", (r) => {
      if (r.status() >= 400) record(`HTTP ${r.status()}: ${r.url()}`);
    });
    await page.addInitScript(watchForViolations);
    const core = await FakeCore.install(page, options.core);
    opened = {
      page,
      context,
      core,
      problems,
      assertClean() {
        if (problems.length > 0) throw pageProblems(take());
      },
      takeProblems: take,
      storageState: () => context.storageState(),
      async close() {
        if (!openPages.delete(opened)) return;
        // Requests cut off by the close itself are no problem of the page.
        closing = true;
        await context.close();
        if (problems.length > 0) throw pageProblems(take());
      },
    };
    openPages.add(opened);
    await page.goto(url, { waitUntil: "load" });
  } catch (err) {
    openPages.delete(opened!);
    await context.close();
    throw err;
  }
  return opened;
}

export async function startHarness(): Promise<Harness> {
  const server = await startServer();
  let browser: Browser;
  try {
    browser = await chromium.launch({ executablePath: "/usr/bin/chromium", headless: true, args: CHROMIUM_ARGS });
  } catch (err) {
    await server.close();
    throw err;
  }
  return {
    server,
    open: (pathname, options = {}) => openPage(browser, server.origin + pathname, options),
    async close() {
      for (const opened of [...openPages]) {
        if (opened.context.browser() === browser) await opened.close().catch(() => undefined);
      }
      await browser.close();
      await server.close();
    },
  };
}
