// A static server for page tests: serves the web folder the way the asset
// scheme does, with the content-security policy the core sends on HTML answers
// (taken from the application's build, never written down here).
import { createHash } from "node:crypto";
import { createServer, type Server } from "node:http";
import { readFile } from "node:fs/promises";
import path from "node:path";

export const webRoot = process.env.OV_WEB_ROOT ?? process.cwd();

/**
 * Written by the application's build (orvane-page-policy): the policy the
 * core's own asset lookup sends with each HTML page, and the script hashes of
 * the asset table it completed the policy with.
 */
export const PAGE_POLICY_FILE = "build/page-policy.json";

/**
 * Added to the policy in tests only: with no Trusted Types policy defined,
 * Chromium refuses every string given to an HTML or script sink at run time,
 * so a sink the source check missed still fails a page test.
 */
export const TEST_POLICY_ADDITION = "require-trusted-types-for 'script'";

/** The page scripts whose hashes the policy lists, in this order. */
export const HASHED_SCRIPTS = ["build/renderer.js", "build/recording-indicator-canvas.js"];

export function scriptHash(bytes: Uint8Array): string {
  return `'sha256-${createHash("sha256").update(bytes).digest("base64")}'`;
}

export interface PagePolicy {
  /** Asset key ("/index.html") to the policy sent with that page. */
  pages: Record<string, string>;
  scriptHashes: string[];
}

/**
 * The core's policy for the pages of `root`. Rejects when the file is missing
 * or when a page script differs from the one the asset table was built from:
 * the pages would then be tested under a policy the application never sends.
 */
export async function loadPagePolicy(root = webRoot): Promise<PagePolicy> {
  let parsed: PagePolicy;
  try {
    parsed = JSON.parse(await readFile(path.join(root, PAGE_POLICY_FILE), "utf8")) as PagePolicy;
  } catch (err) {
    throw new Error(
      `${PAGE_POLICY_FILE} is missing or unreadable (${String(err)}): build the application (scripts/build), which writes it`,
    );
  }
  const hashes = await Promise.all(HASHED_SCRIPTS.map(async (p) => scriptHash(await readFile(path.join(root, p)))));
  HASHED_SCRIPTS.forEach((script, i) => {
    if (parsed.scriptHashes?.[i] !== hashes[i]) {
      throw new Error(
        `${script} changed since the asset table was built (table ${parsed.scriptHashes?.[i]}, file ${hashes[i]}): ` +
          "rebuild the application (scripts/build)",
      );
    }
  });
  return parsed;
}

const MIME: Record<string, string> = {
  ".html": "text/html",
  ".js": "text/javascript",
  ".css": "text/css",
  ".svg": "image/svg+xml",
  ".png": "image/png",
  ".webp": "image/webp",
  ".jpg": "image/jpeg",
  ".woff2": "application/font-woff",
  ".woff": "application/font-woff",
  ".webm": "video/webm",
  ".mp4": "video/mp4",
  ".txt": "text/plain",
};

export interface StaticServer {
  origin: string;
  /** The policy sent with the main page (every HTML answer has the core's, plus the test addition). */
  policy: string;
  close(): Promise<void>;
}

export async function startServer(root = webRoot): Promise<StaticServer> {
  const core = await loadPagePolicy(root);
  const policyFor = (rel: string) => {
    // A page the table does not hold is answered by the core with the main page's policy.
    const base = core.pages[`/${rel}`] ?? core.pages["/index.html"];
    if (!base) throw new Error(`${PAGE_POLICY_FILE} has no policy for the main page`);
    return `${base}; ${TEST_POLICY_ADDITION}`;
  };
  const policy = policyFor("index.html");
  const server: Server = createServer((req, res) => {
    void (async () => {
      const url = new URL(req.url ?? "/", "http://localhost");
      let rel = decodeURIComponent(url.pathname).replace(/^\/+/, "");
      if (rel === "") rel = "index.html";
      if (rel === "favicon.ico") {
        // The browser asks on its own; the pages have no icon.
        res.writeHead(204).end();
        return;
      }
      const file = path.resolve(root, rel);
      if (!file.startsWith(root + path.sep)) {
        res.writeHead(403).end();
        return;
      }
      try {
        const body = await readFile(file);
        const ext = path.extname(file);
        const headers: Record<string, string> = { "Content-Type": MIME[ext] ?? "application/octet-stream" };
        if (ext === ".html") headers["Content-Security-Policy"] = policyFor(rel);
        res.writeHead(200, headers).end(body);
      } catch {
        res.writeHead(404).end();
      }
    })();
  });
  await new Promise<void>((resolve) => server.listen(0, "127.0.0.1", resolve));
  const address = server.address();
  const port = typeof address === "object" && address ? address.port : 0;
  return {
    origin: `http://127.0.0.1:${port}`,
    policy,
    close: () => new Promise<void>((resolve) => server.close(() => resolve())),
  };
}
