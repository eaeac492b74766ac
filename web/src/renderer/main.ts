// The main window's script.
import { DRAG_REGION_ATTRIBUTE } from "../bridge/bridge.ts";
import { MainPageController } from "./controller.ts";
import { platformClass, platformInfo } from "./platform.ts";
import { importPreviousVersionStorage } from "./storage.ts";

function markPlatform(): void {
  const root = document.documentElement;
  root.classList.remove("platform-darwin", "platform-win32", "platform-linux");
  const cls = platformClass();
  root.classList.add(cls);
  // The toolbar moves the window on macOS.
  document.querySelector(".app-toolbar")?.toggleAttribute(DRAG_REGION_ATTRIBUTE, cls === "platform-darwin");
}

// The browser's guess at once; the core's platform, which every screen goes
// by, before any screen is built (a failed answer leaves the guess).
markPlatform();
const platformKnown = platformInfo().then(markPlatform, () => undefined);

document.addEventListener("DOMContentLoaded", () => {
  void Promise.all([importPreviousVersionStorage(), platformKnown]).then(([{ failed }]) => {
    new MainPageController({ skipRecordingCleanup: failed });
  });
});
