// The main window's script.
import { DRAG_REGION_ATTRIBUTE } from "../bridge/bridge.ts";

export function platformClass(platform: string, userAgent: string): string {
  if (/mac/i.test(platform) || userAgent.includes("Macintosh")) return "platform-darwin";
  if (/win/i.test(platform) || userAgent.includes("Windows")) return "platform-win32";
  return "platform-linux";
}

const root = document.documentElement;
const cls = platformClass(navigator.platform, navigator.userAgent);
root.classList.add(cls);
if (cls === "platform-darwin") {
  document.querySelector(".app-toolbar")?.setAttribute(DRAG_REGION_ATTRIBUTE, "");
}
