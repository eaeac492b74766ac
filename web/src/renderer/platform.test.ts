import { test } from "node:test";
import assert from "node:assert/strict";
import { browserPlatform, currentPlatform, isMacPlatform, platformClass, platformInfo } from "./platform.ts";

test("the browser's guess at the platform", () => {
  const cases: [string, string, string][] = [
    ["MacIntel", "Mozilla/5.0 (Macintosh; Intel Mac OS X 14_0)", "darwin"],
    ["", "Mozilla/5.0 (Macintosh; Intel Mac OS X 14_0) AppleWebKit", "darwin"],
    ["Win32", "Mozilla/5.0 (Windows NT 10.0; Win64; x64)", "win32"],
    ["Linux x86_64", "Mozilla/5.0 (X11; Linux x86_64)", "linux"],
    ["", "", "linux"],
  ];
  for (const [platform, ua, expected] of cases) assert.equal(browserPlatform(platform, ua), expected, `${platform} ${ua}`);
  assert.deepEqual(["darwin", "win32", "linux", "freebsd"].map(platformClass), [
    "platform-darwin",
    "platform-win32",
    "platform-linux",
    "platform-linux",
  ]);
});

test("the core's platform holds on every screen once it answered, whatever the browser reports", async () => {
  Object.defineProperty(globalThis, "navigator", {
    value: { platform: "Linux x86_64", userAgent: "Mozilla/5.0 (X11; Linux x86_64)" },
    configurable: true,
  });
  const answers: (() => Promise<unknown>)[] = [
    () => Promise.reject("the core is busy"),
    () => Promise.resolve({ platform: "darwin", isWayland: false, store: false, needsKeyboardGrant: false }),
  ];
  let asked = 0;
  (globalThis as { __ovBridge?: unknown }).__ovBridge = {
    invoke: (name: string) => {
      assert.equal(name, "get_platform_info");
      return answers[asked++]!();
    },
    listen: () => Promise.resolve(() => undefined),
  };
  try {
    // Until the core has said, the browser's guess; a failure leaves it and is asked again.
    assert.equal(currentPlatform(), "linux");
    await assert.rejects(platformInfo());
    assert.equal(currentPlatform(), "linux");
    const [first, second] = await Promise.all([platformInfo(), platformInfo()]);
    assert.equal(first, second);
    assert.equal(currentPlatform(), "darwin");
    assert.equal(isMacPlatform(), true);
    await platformInfo();
    assert.equal(asked, 2, "one answer serves the page");
  } finally {
    delete (globalThis as { __ovBridge?: unknown }).__ovBridge;
    delete (globalThis as { navigator?: unknown }).navigator;
  }
});
