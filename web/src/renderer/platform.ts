/** The root element's platform class, from what the browser reports. */
export function platformClass(platform: string, userAgent: string): string {
  if (/mac/i.test(platform) || userAgent.includes("Macintosh")) return "platform-darwin";
  if (/win/i.test(platform) || userAgent.includes("Windows")) return "platform-win32";
  return "platform-linux";
}
