import { test } from "node:test";
import assert from "node:assert/strict";
import { platformClass } from "./platform.ts";

test("platform class from the browser's report", () => {
  const cases: [string, string, string][] = [
    ["MacIntel", "Mozilla/5.0 (Macintosh; Intel Mac OS X 14_0)", "platform-darwin"],
    ["", "Mozilla/5.0 (Macintosh; Intel Mac OS X 14_0) AppleWebKit", "platform-darwin"],
    ["Win32", "Mozilla/5.0 (Windows NT 10.0; Win64; x64)", "platform-win32"],
    ["Linux x86_64", "Mozilla/5.0 (X11; Linux x86_64)", "platform-linux"],
    ["", "", "platform-linux"],
  ];
  for (const [platform, ua, expected] of cases) assert.equal(platformClass(platform, ua), expected, `${platform} ${ua}`);
});
