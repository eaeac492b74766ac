// The sign-in forms' e-mail check and their "Did you mean" suggestion. Pure
// functions: the forms call them with the box's text.

export interface EmailCheck {
  valid: boolean;
  message?: string;
}

export const EMAIL_EMPTY = "Please enter your email address";
export const EMAIL_MALFORMED = "Please enter a valid email address";

/**
 * Widely used public mail services, in the order they are tried: the first
 * domain one edit away from a typed domain is the suggestion, so the big
 * services come before their country domains and the national providers.
 */
export const MAIL_PROVIDERS: readonly string[] = [
  // Large international and privacy-minded services.
  "gmail.com",
  "yahoo.com",
  "outlook.com",
  "hotmail.com",
  "icloud.com",
  "aol.com",
  "live.com",
  "msn.com",
  "proton.me",
  "protonmail.com",
  "tutanota.com",
  "fastmail.com",
  "zoho.com",
  "yandex.com",
  "gmx.com",
  "mail.com",
  // Further international services and older aliases.
  "me.com",
  "mac.com",
  "googlemail.com",
  "ymail.com",
  "rocketmail.com",
  "pm.me",
  "hey.com",
  "hushmail.com",
  "mailbox.org",
  "tuta.io",
  // Country domains of the large services.
  "yahoo.co.uk",
  "yahoo.co.jp",
  "yahoo.com.br",
  "yahoo.fr",
  "yahoo.de",
  "yahoo.es",
  "yahoo.it",
  "yahoo.ca",
  "hotmail.co.uk",
  "hotmail.fr",
  "hotmail.de",
  "hotmail.it",
  "outlook.fr",
  "outlook.de",
  "live.co.uk",
  "live.fr",
  "gmx.de",
  "gmx.net",
  // National providers.
  "web.de",
  "t-online.de",
  "orange.fr",
  "free.fr",
  "laposte.net",
  "libero.it",
  "mail.ru",
  "yandex.ru",
  "qq.com",
  "163.com",
  "naver.com",
];

const LABEL = /^[a-z0-9](?:[a-z0-9-]{0,61}[a-z0-9])?$/;
const LAST_LABEL = /^(?:[a-z]{2,63}|xn--[a-z0-9-]{2,59})$/;

export function validateEmail(text: string): EmailCheck {
  const email = text.trim();
  if (email === "") return { valid: false, message: EMAIL_EMPTY };
  const malformed = { valid: false, message: EMAIL_MALFORMED };
  if (!/^[^\s@]+@[^\s@]+\.[^\s@]+$/.test(email)) return malformed;
  const at = email.indexOf("@");
  const local = email.slice(0, at);
  if (local.startsWith(".") || local.endsWith(".") || local.includes("..")) return malformed;
  const labels = email
    .slice(at + 1)
    .toLowerCase()
    .split(".");
  if (!labels.every((label) => LABEL.test(label))) return malformed;
  if (!LAST_LABEL.test(labels[labels.length - 1]!)) return malformed;
  return { valid: true };
}

/** Edits between two texts: insertions, deletions, substitutions and swaps of neighbours, each 1. */
export function osaDistance(a: string, b: string): number {
  const rows = a.length + 1;
  const cols = b.length + 1;
  const d: number[][] = Array.from({ length: rows }, (_, i) => Array.from({ length: cols }, (_, j) => (i === 0 ? j : j === 0 ? i : 0)));
  for (let i = 1; i < rows; i++) {
    for (let j = 1; j < cols; j++) {
      const cost = a[i - 1] === b[j - 1] ? 0 : 1;
      let best = Math.min(d[i - 1]![j]! + 1, d[i]![j - 1]! + 1, d[i - 1]![j - 1]! + cost);
      if (i > 1 && j > 1 && a[i - 1] === b[j - 2] && a[i - 2] === b[j - 1]) best = Math.min(best, d[i - 2]![j - 2]! + 1);
      d[i]![j] = best;
    }
  }
  return d[a.length]![b.length]!;
}

function lastLabel(domain: string): string {
  return domain.slice(domain.lastIndexOf(".") + 1);
}

/** The address with a listed provider's domain when the typed domain is one edit away from it; else null. */
export function suggestEmailDomain(text: string): string | null {
  const parts = text.trim().split("@");
  if (parts.length !== 2 || parts[0] === "" || parts[1] === "") return null;
  const [local, typed] = [parts[0]!, parts[1]!.toLowerCase()];
  if (MAIL_PROVIDERS.includes(typed)) return null;
  const typedEnd = lastLabel(typed);
  for (const provider of MAIL_PROVIDERS) {
    const end = lastLabel(provider);
    // A two-letter country ending is deliberate: gmx.at is not a typo of gmx.de.
    if (end.length === 2 && typedEnd.length === 2 && end !== typedEnd) continue;
    if (osaDistance(typed, provider) === 1) return `${local}@${provider}`;
  }
  return null;
}
