// The one short duration text of the main page: the Activity headline and
// chart tips, the share card and a History take all read the same way.

/**
 * 45s, 2m 5s, 2m, 1h 20m, 1h. The seconds are rounded before the minutes and
 * hours are split off, so 59.6 s reads "1m", never "60s" or "1m 60s"; a
 * missing, negative or non-finite time reads "0s".
 */
export function formatDuration(seconds: number): string {
  const s = typeof seconds === "number" && Number.isFinite(seconds) && seconds > 0 ? Math.round(seconds) : 0;
  if (s < 60) return `${s}s`;
  if (s < 3600) {
    const minutes = Math.floor(s / 60);
    const rest = s % 60;
    return rest === 0 ? `${minutes}m` : `${minutes}m ${rest}s`;
  }
  const hours = Math.floor(s / 3600);
  const minutes = Math.floor((s % 3600) / 60);
  return minutes === 0 ? `${hours}h` : `${hours}h ${minutes}m`;
}
