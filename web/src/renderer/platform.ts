// The platform every screen of the main page goes by: the core's platform
// information. The web view's own report is only a guess that holds until the
// core has answered; it may name another system than the application's (the
// core keeps its macOS persona where the web view reports Linux), and screens
// that each read it would show the keys of two systems in one window.
import { invoke } from "../bridge/bridge.ts";
import type { PlatformInfo } from "../bridge/commands.ts";

/** The platform name the browser's report suggests ("darwin", "win32" or "linux"). */
export function browserPlatform(platform = navigator.platform, userAgent = navigator.userAgent): string {
  if (/mac/i.test(platform) || userAgent.includes("Macintosh")) return "darwin";
  if (/win/i.test(platform) || userAgent.includes("Windows")) return "win32";
  return "linux";
}

let asked: Promise<PlatformInfo> | null = null;
let corePlatform: string | null = null;

/**
 * The core's platform information, asked once for the page (again after a
 * failure, which the caller sees). Once it has answered, currentPlatform()
 * names its platform.
 */
export function platformInfo(): Promise<PlatformInfo> {
  if (!asked) {
    asked = invoke("get_platform_info").then(
      (info) => {
        if (info && typeof info.platform === "string" && info.platform !== "") corePlatform = info.platform;
        return info;
      },
      (err: unknown) => {
        asked = null;
        throw err;
      },
    );
  }
  return asked;
}

/** The platform the screens show: the core's, or the browser's guess until the core has answered. */
export function currentPlatform(): string {
  return corePlatform ?? browserPlatform();
}

export function isMacPlatform(): boolean {
  return currentPlatform() === "darwin";
}

export function isWindowsPlatform(): boolean {
  return currentPlatform() === "win32";
}

/** The root element's platform class. */
export function platformClass(platform = currentPlatform()): string {
  return platform === "darwin" || platform === "win32" ? `platform-${platform}` : "platform-linux";
}
