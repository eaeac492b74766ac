// The main window's script.
import { DRAG_REGION_ATTRIBUTE } from "../bridge/bridge.ts";
import { MainPageController } from "./controller.ts";
import { platformClass } from "./platform.ts";
import { importPreviousVersionStorage } from "./storage.ts";

const cls = platformClass(navigator.platform, navigator.userAgent);
document.documentElement.classList.add(cls);
if (cls === "platform-darwin") {
  // The toolbar moves the window on macOS.
  document.querySelector(".app-toolbar")?.setAttribute(DRAG_REGION_ATTRIBUTE, "");
}

document.addEventListener("DOMContentLoaded", () => {
  void importPreviousVersionStorage().then(({ failed }) => {
    new MainPageController({ skipRecordingCleanup: failed });
  });
});
