// The page's local storage. Every read and write is wrapped: a storage that is
// unavailable or full counts as "no value" and is otherwise ignored.
import { invoke } from "../bridge/bridge.ts";

export const STORAGE_KEYS = {
  transcriptionHistory: "transcriptionHistory",
  firstRunVersion: "orvaneFirstRunVersion",
  firstRunLeftovers: "orvaneFirstRunLeftovers",
  onboardingWizardVersion: "orvaneOnboardingWizardVersion",
  shownHoldHotkeyHint: "orvaneShownHoldHotkeyHint",
  shownHotkeyClash: "orvaneShownHotkeyClash",
  historySidebarWidth: "orvaneHistorySidebarWidth",
  historyShowChanges: "orvaneHistoryShowChanges",
  electronStorageImported: "orvaneElectronStorageImported",
} as const;

/** The keys a previous version of the page may have left behind (the import marker excluded). */
export const IMPORTED_KEYS: readonly string[] = [
  STORAGE_KEYS.transcriptionHistory,
  STORAGE_KEYS.firstRunVersion,
  STORAGE_KEYS.firstRunLeftovers,
  STORAGE_KEYS.onboardingWizardVersion,
  STORAGE_KEYS.shownHoldHotkeyHint,
  STORAGE_KEYS.shownHotkeyClash,
  STORAGE_KEYS.historySidebarWidth,
  STORAGE_KEYS.historyShowChanges,
];

export function readStorage(key: string): string | null {
  try {
    return window.localStorage.getItem(key);
  } catch {
    return null;
  }
}

export function writeStorage(key: string, value: string): void {
  try {
    window.localStorage.setItem(key, value);
  } catch {
    // Full or unavailable: the value simply is not kept.
  }
}

export function removeStorage(key: string): void {
  try {
    window.localStorage.removeItem(key);
  } catch {
    // Nothing to undo.
  }
}

export interface ImportOutcome {
  /** The import failed; the history keeps its saved recordings for this page load. */
  failed: boolean;
}

/**
 * Moves the web storage of the previous application version into this page's
 * storage, once per installation. A null answer (no previous storage found)
 * leaves the marker unset so the next load asks again.
 */
export async function importPreviousVersionStorage(): Promise<ImportOutcome> {
  if (readStorage(STORAGE_KEYS.electronStorageImported) !== null) return { failed: false };
  let found: Record<string, string> | null;
  try {
    found = await invoke("legacy_local_storage", { keys: [...IMPORTED_KEYS] });
  } catch {
    console.warn("Could not import the Electron app history");
    return { failed: true };
  }
  if (found === null || typeof found !== "object") return { failed: false };
  for (const [key, value] of Object.entries(found)) {
    if (!IMPORTED_KEYS.includes(key) || typeof value !== "string") continue;
    if (readStorage(key) === null) writeStorage(key, value);
  }
  writeStorage(STORAGE_KEYS.electronStorageImported, "1");
  return { failed: false };
}
