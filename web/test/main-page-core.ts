// Answers of a quiet core for the main page's start-up; tests override the
// commands they look at.
import type { FakeCoreSetup, Rule } from "./harness/fake-core.ts";

export const SIGNED_IN_USER = {
  id: "user-1",
  email: "ada@example.com",
  created_at: "2026-01-01T00:00:00Z",
  updated_at: "2026-01-01T00:00:00Z",
};

export function mainPageAnswers(overrides: Record<string, Rule> = {}): Record<string, Rule> {
  return {
    legacy_local_storage: { value: null },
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
