/** Whether the browser reports a Mac. */
export function isMacPlatform(platform = navigator.platform, userAgent = navigator.userAgent): boolean {
  return /mac/i.test(platform) || userAgent.includes("Macintosh");
}

/** The root element's platform class, from what the browser reports. */
export function platformClass(platform: string, userAgent: string): string {
  if (isMacPlatform(platform, userAgent)) return "platform-darwin";
  if (/win/i.test(platform) || userAgent.includes("Windows")) return "platform-win32";
  return "platform-linux";
}
