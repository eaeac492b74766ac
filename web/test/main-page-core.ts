// Answers of a quiet core for the main page's start-up; tests override the
// commands they look at.
import type { OpenedPage } from "./harness/browser.ts";
import type { FakeCoreSetup, Rule } from "./harness/fake-core.ts";

export const SIGNED_IN_USER = {
  id: "user-1",
  email: "ada@example.com",
  created_at: "2026-01-01T00:00:00Z",
  updated_at: "2026-01-01T00:00:00Z",
};

/** A first start: nothing of an earlier version, signed in, the walk's commands answered. */
export const FIRST_RUN_ANSWERS: Record<string, Rule> = {
  legacy_local_storage: { value: null },
  auth_get_current_user: { value: SIGNED_IN_USER },
  request_microphone_access: { value: "granted" },
  get_heard_from_ask: { value: false },
  format_hotkey: { value: "⌃ Space" },
  set_first_run_capture_state: { value: null },
  reveal_first_run_window: { value: null },
  allow_shortcut_prompt: { value: null },
  allow_hotkey_prompt: { value: null },
  get_mac_accessibility_status: { value: { trusted: false } },
  start_recording: { value: true },
  stop_recording: { value: true },
  save_heard_from: { value: true },
};

export function mainPageAnswers(overrides: Record<string, Rule> = {}): Record<string, Rule> {
  return {
    // The previous version's storage says the first run was seen, so the stage stays away.
    legacy_local_storage: { value: { orvaneFirstRunVersion: "stage-v1" } },
    renderer_ready: { value: null },
    get_platform_info: { value: { platform: "darwin", isWayland: false, store: false, needsKeyboardGrant: false } },
    get_config: { value: { user: { lastSeenReleaseNotesVersion: "1.6.5" } } },
    update_config: { value: true },
    paste_preferences_get: { value: { defaultMode: "type", modeMap: {}, recentTargets: [] } },
    dictionary_get: { value: { version: 1, entries: [] } },
    list_microphones: { value: [] },
    get_app_version: { value: "1.6.5" },
    auth_get_current_user: { value: null },
    auth_sign_out: { value: { success: true } },
    alert_dialog: { value: null },
    open_external_url: { value: { success: true } },
    set_last_seen_release_notes_version: { value: true },
    get_keyboard_language: { value: { language: null } },
    set_favorite_languages: { value: true },
    set_language_mode: { value: true },
    clear_history: { value: null },
    ...overrides,
  };
}

export function mainPageCore(overrides: Record<string, Rule> = {}, refuse: string[] = []): FakeCoreSetup {
  return { answers: mainPageAnswers(overrides), refuse };
}

/**
 * Polls until the check holds; the page's work is asynchronous. The limit only
 * bounds a failing test: page tests run four at a time, on two cores in CI.
 */
export async function until(check: () => Promise<boolean>, what = "condition", ms = 15_000): Promise<void> {
  const deadline = Date.now() + ms;
  while (!(await check())) {
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 10));
  }
}

/** Waits until the page has called a command at least `count` times. */
export function waitForCall(opened: OpenedPage, name: string, count = 1): Promise<void> {
  return until(async () => (await opened.core.calls(name)).length >= count, `a call of ${name}`);
}

/** Lets the page's pending answers and handlers run. */
export async function settle(opened: OpenedPage): Promise<void> {
  await opened.page.evaluate(() => new Promise((r) => setTimeout(r, 30)));
}
