// The release notes compiled into the page, and the version and date rules of
// the "What's new" dialog.

export type ChangeKindLabel = "new" | "improved" | "fixed";

export interface ReleaseItem {
  kind: ChangeKindLabel;
  text: string;
}

export interface ReleaseDemo {
  say: string;
  typed: string[];
  caption?: string;
}

export interface Release {
  version: string;
  date: string;
  headline: string;
  lead?: string;
  demo?: ReleaseDemo;
  items: ReleaseItem[];
}

const RELEASES: Release[] = [
  {
    version: "1.2.3",
    date: "2026-04-23",
    headline: "Longer recordings, calmer formatting",
    items: [
      { kind: "new", text: "Recordings can now run for up to 5 minutes." },
      { kind: "new", text: "The formatter can work silently, without showing its popup after each take." },
      { kind: "improved", text: "Formatting is gentler and keeps more of your own words." },
      { kind: "fixed", text: "History and dictionary fixes." },
    ],
  },
  {
    version: "1.3.0",
    date: "2026-05-07",
    headline: "A guided start and preferences that follow you",
    lead: "Orvane now walks you through setup and keeps your preferences in sync across your Macs.",
    items: [
      { kind: "new", text: "Guided onboarding for your first dictation." },
      { kind: "new", text: "Your preferences sync with your account." },
      { kind: "new", text: "Smart dictionary matching catches near-misses of your words." },
      { kind: "new", text: "Release notes right inside Orvane." },
      { kind: "new", text: "A setting to keep no transcription history on this computer." },
      { kind: "improved", text: "Safer formatting that never drops what you said." },
    ],
  },
  {
    version: "1.3.1",
    date: "2026-05-17",
    headline: "Updates on your terms",
    items: [
      { kind: "new", text: "A switch for automatic updates." },
      { kind: "new", text: "Spoken SQL is formatted as SQL." },
      { kind: "improved", text: "Self-corrections are handled more carefully." },
      { kind: "fixed", text: "Recording is more reliable." },
    ],
  },
  {
    version: "1.3.2",
    date: "2026-05-22",
    headline: "Room to keep typing",
    items: [
      { kind: "improved", text: "Inserted text now ends with one trailing space, so you can keep going." },
      { kind: "fixed", text: "Language detection and text insertion fixes." },
    ],
  },
  {
    version: "1.3.3",
    date: "2026-06-06",
    headline: "Steadier recording and typing",
    items: [{ kind: "fixed", text: "Recording and typing are more reliable." }],
  },
  {
    version: "1.3.4",
    date: "2026-06-12",
    headline: "Dictate with a mouse button",
    items: [{ kind: "new", text: "Spare mouse buttons can be your hotkey." }],
  },
  {
    version: "1.3.5",
    date: "2026-06-19",
    headline: "Text lands everywhere",
    items: [{ kind: "new", text: "Orvane picks the right way to insert text in every app, automatically." }],
  },
  {
    version: "1.3.6",
    date: "2026-06-25",
    headline: "Hooks and a language safety net",
    items: [
      { kind: "new", text: "Recording hooks run your own commands when a recording starts or stops." },
      { kind: "new", text: "Takes in an unexpected language are checked before they are typed." },
    ],
  },
  {
    version: "1.3.7",
    date: "2026-07-08",
    headline: "A new design, and walkthroughs that format themselves",
    lead: "Orvane looks new, and e-mails and step-by-step instructions come out formatted.",
    demo: {
      say: "First install the package, then run npm install, and finally start the server",
      typed: ["Install the package.", "Run `npm install`.", "Start the server."],
      caption: "Spoken steps become a list; commands are set as code.",
    },
    items: [
      { kind: "new", text: "A new design throughout." },
      { kind: "improved", text: "E-mails are laid out with greeting and sign-off." },
    ],
  },
  {
    version: "1.3.8",
    date: "2026-07-13",
    headline: "Dark mode and saved recordings",
    items: [
      { kind: "new", text: "Dark mode." },
      { kind: "new", text: "Recordings can be saved on this computer and replayed from History." },
    ],
  },
  {
    version: "1.3.9",
    date: "2026-07-19",
    headline: "Simpler updates",
    items: [{ kind: "improved", text: "Updates download and install with fewer steps." }],
  },
  {
    version: "1.4.0",
    date: "2026-07-24",
    headline: "Faster transcription",
    items: [{ kind: "improved", text: "Your words arrive noticeably sooner after you stop." }],
  },
  {
    version: "1.4.1",
    date: "2026-08-02",
    headline: "A smarter Raziv Ozazizadu",
    items: [{ kind: "improved", text: "Raziv Ozazizadu understands what you meant more often." }],
  },
  {
    version: "1.4.2",
    date: "2026-08-12",
    headline: "Time saved, measured against you",
    items: [{ kind: "new", text: "Time saved is now measured against your own typing speed." }],
  },
  {
    version: "1.5.0",
    date: "2026-08-30",
    headline: "Orvane learns from your corrections",
    items: [
      { kind: "new", text: "Fix a word once and Orvane offers to add it to your Dictionary." },
      { kind: "new", text: "Thinking pauses no longer end up in your text." },
    ],
  },
  {
    version: "1.5.1",
    date: "2026-09-05",
    headline: "Microphones in the menu bar",
    items: [
      { kind: "new", text: "Pick your microphone from the menu bar." },
      { kind: "improved", text: "Text appears quicker after you stop." },
    ],
  },
  {
    version: "1.5.2",
    date: "2026-09-14",
    headline: "A better formatter, fewer interruptions",
    items: [
      { kind: "improved", text: "Formatter improvements." },
      { kind: "improved", text: "Fewer dictionary offers for words that were already right." },
    ],
  },
  {
    version: "1.5.3",
    date: "2026-09-21",
    headline: "Long dictations in every accent",
    items: [
      { kind: "fixed", text: "Long dictations in accented languages come through whole." },
      { kind: "improved", text: "E-mails are laid out as letters." },
      { kind: "new", text: "Choose how many takes History keeps." },
    ],
  },
  {
    version: "1.5.4",
    date: "2026-09-23",
    headline: "A crash fix and a simpler first run",
    items: [
      { kind: "fixed", text: "A crash at start-up." },
      { kind: "improved", text: "The first run has fewer steps." },
    ],
  },
  {
    version: "1.6.0",
    date: "2026-10-11",
    headline: "Orvane, rebuilt",
    lead: "Orvane was rebuilt from the ground up: lighter, quicker and steadier.",
    items: [
      { kind: "improved", text: "The application was rebuilt and uses far less memory." },
      { kind: "fixed", text: "Many fixes across recording, typing and sync." },
    ],
  },
  {
    version: "1.6.4",
    date: "2026-10-21",
    headline: "Edit takes in History",
    items: [
      { kind: "new", text: "Edit a take in History and paste it again." },
      { kind: "improved", text: "A new look." },
    ],
  },
  {
    version: "1.6.5",
    date: "2026-11-05",
    headline: "A new formatter model and a clearer History",
    lead: "Raziv Ozazizadu runs on a new model, and History shows what changed at a glance.",
    items: [
      { kind: "new", text: "A new formatter model." },
      { kind: "improved", text: "A new look." },
      { kind: "improved", text: "History marks what was changed and why." },
      { kind: "new", text: "Pick your spelling for each language." },
    ],
  },
];

export const WHATS_NEW_RELEASES: Readonly<Record<string, Release>> = Object.freeze(
  Object.fromEntries(RELEASES.map((r) => [r.version, r])),
);

export const KIND_LABELS: Readonly<Record<ChangeKindLabel, string>> = { new: "New", improved: "Improved", fixed: "Fixed" };

function versionParts(v: string): number[] {
  return v
    .trim()
    .replace(/^[vV]/, "")
    .split(".")
    .map((part) => {
      const digits = /^\d+/.exec(part);
      return digits ? Number(digits[0]) : 0;
    });
}

/** a minus b at the first dotted part that differs; 0 when all parts are equal. */
export function compareVersions(a: string, b: string): number {
  const pa = versionParts(a);
  const pb = versionParts(b);
  for (let i = 0; i < Math.max(pa.length, pb.length); i++) {
    const d = (pa[i] ?? 0) - (pb[i] ?? 0);
    if (d !== 0) return d;
  }
  return 0;
}

const MONTHS = [
  "January", "February", "March", "April", "May", "June",
  "July", "August", "September", "October", "November", "December",
];

function dateParts(date: string): { year: string; month: string; day: number } | null {
  const m = /^(\d{4})-(\d{2})-(\d{2})$/.exec(date);
  if (!m) return null;
  const month = Number(m[2]);
  const day = Number(m[3]);
  if (month < 1 || month > 12 || day < 1 || day > 31) return null;
  return { year: m[1]!, month: MONTHS[month - 1]!, day };
}

/** "November 5, 2026"; empty for a date not of the stored form. */
export function longReleaseDate(date: string): string {
  const p = dateParts(date);
  return p ? `${p.month} ${p.day}, ${p.year}` : "";
}

/** "Nov 5"; empty for a date not of the stored form. */
export function shortReleaseDate(date: string): string {
  const p = dateParts(date);
  return p ? `${p.month.slice(0, 3)} ${p.day}` : "";
}

/** Releases newest first. */
export function releasesNewestFirst(table: Readonly<Record<string, Release>> = WHATS_NEW_RELEASES): Release[] {
  return Object.values(table).sort((a, b) => compareVersions(b.version, a.version));
}

/** Whether the notes of the running version show on their own at start-up. */
export function shouldAutoShow(
  running: string,
  lastSeen: unknown,
  table: Readonly<Record<string, Release>> = WHATS_NEW_RELEASES,
): boolean {
  if (!Object.hasOwn(table, running)) return false;
  return typeof lastSeen !== "string" || compareVersions(lastSeen, running) < 0;
}

/** The pieces of a typed demo line: plain text and text between backticks, shown as code. */
export function splitCode(line: string): { code: boolean; text: string }[] {
  const parts = line.split("`");
  // An unpaired backtick stays as written.
  if (parts.length % 2 === 0) return [{ code: false, text: line }];
  return parts.map((text, i) => ({ code: i % 2 === 1, text })).filter((p) => p.text !== "");
}
