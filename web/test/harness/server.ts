// A static server for page tests: serves the web folder the way the asset
// scheme does, with the application's content-security policy on HTML answers.
import { createHash } from "node:crypto";
import { createServer, type Server } from "node:http";
import { readFile } from "node:fs/promises";
import path from "node:path";

export const webRoot = process.env.OV_WEB_ROOT ?? process.cwd();

export const POLICY_TEMPLATE =
  "default-src 'self'; style-src 'self' 'unsafe-inline'; script-src 'self'; img-src 'self' data:; media-src 'self' blob:; " +
  "frame-src 'self'; font-src 'self' data:; object-src 'none'; base-uri 'self'; form-action 'self'; connect-src {}";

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

export function pagePolicy(hashes: readonly string[], connectSources: readonly string[]): string {
  return POLICY_TEMPLATE.replace("{}", connectSources.join(" ")).replace(
    "script-src 'self'",
    ["script-src 'self'", ...hashes].join(" "),
  );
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
  policy: string;
  close(): Promise<void>;
}

export async function startServer(root = webRoot): Promise<StaticServer> {
  const hashes = await Promise.all(HASHED_SCRIPTS.map(async (p) => scriptHash(await readFile(path.join(root, p)))));
  const policy = `${pagePolicy(hashes, ["'self'", "ipc:", "http://ipc.localhost"])}; ${TEST_POLICY_ADDITION}`;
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
        if (ext === ".html") headers["Content-Security-Policy"] = policy;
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
