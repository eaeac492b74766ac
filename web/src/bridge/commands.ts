// The one map of command names, their arguments and their answers. Pages call
// the core only through names listed here, so a renamed or reshaped command
// fails the type check on the page side instead of at run time.

export interface User {
  id: string;
  email: string;
  created_at: string;
  updated_at: string;
}

/** Keys without a value are left out, never null. */
export interface AuthResult {
  success: boolean;
  data?: { user: User };
  error?: string;
}

export interface SuccessResult {
  success: boolean;
  error?: string;
}

export interface PlatformInfo {
  platform: string;
  isWayland: boolean;
  store: boolean;
  needsKeyboardGrant: boolean;
}

/** A clickable rectangle of the indicator page, whole CSS pixels of the viewport. */
export interface Region {
  id: string;
  x: number;
  y: number;
  width: number;
  height: number;
}

export interface DictionaryEntry {
  id: string;
  incorrect: string;
  correction: string;
  matchMode: string;
  caseSensitive: boolean;
}

export interface DictionaryConfig {
  version: number;
  entries: DictionaryEntry[];
}

export interface DictionaryUpsertResult {
  success: boolean;
  entry?: DictionaryEntry | null;
  dictionary?: DictionaryConfig;
  error?: string;
}

export interface DictionaryRemoveResult {
  success: boolean;
  dictionary?: DictionaryConfig;
  error?: string;
}

export type HotkeyRole = "recording" | "secondary" | "cancel" | "repaste";

export type HotkeySetOutcome =
  | { outcome: "saved" }
  | { outcome: "conflict" | "invalid" | "unavailable"; error: string };

export type HotkeyCaptureOutcome =
  | { outcome: "captured"; hotkey: string; needsConfirmation: boolean }
  | { outcome: "cancelled" }
  | { outcome: "timedOut"; hint?: string }
  | { outcome: "failed"; error: string };

export type PasteMode = "default" | "paste" | "plainText" | "type";

export interface RecentTarget {
  id: string;
  name: string;
  lastUsed: number;
}

export interface PastePreferences {
  defaultMode: PasteMode;
  modeMap: Record<string, PasteMode>;
  recentTargets: RecentTarget[];
}

export type PastePreferencesResult =
  | { success: boolean; preferences: PastePreferences }
  | { success: false; error: string };

export interface WaveformGradient {
  color1Enabled: boolean;
  color1: string;
  color2Enabled: boolean;
  color2: string;
}

/** The user settings record as JSON; its fields belong to the settings model. */
export type UserConfig = Record<string, unknown>;

export interface SettingsDocument {
  user: UserConfig;
}

export interface UsageStatsQuery {
  days: number;
  include?: string[];
}

/** Statistics the service sends; the command hands them on unchanged. */
export type UsageStats = unknown;

export interface TonePreviews {
  formal: string;
  casual: string;
  veryCasual: string;
}

export interface Microphone {
  deviceId: string;
  label: string;
}

export interface HookTestResult {
  ok: boolean;
  stdout: string;
  stderr: string;
  error?: string;
}

export type SupportBundleResult =
  | { success: true; archivePath: string; archiveName: string; appVersion: string; platform: string }
  | { success: false; error: string };

export interface ShareSaveResult {
  success: boolean;
  error?: string;
  path?: string;
}

type NoArgs = undefined;

/** Indicator commands name the session they act for; null and absent mean none. */
interface SessionArgs {
  sessionId?: string | null;
}

export interface Commands {
  // Application and system services
  quit_app: { args: NoArgs; result: null };
  alert_dialog: { args: { message: string }; result: null };
  confirm_dialog: { args: { message: string }; result: boolean };
  open_external_url: { args: { url: string }; result: SuccessResult };
  open_microphone_privacy_settings: { args: NoArgs; result: SuccessResult };
  open_mac_accessibility_settings: { args: NoArgs; result: SuccessResult };
  request_mac_accessibility: { args: NoArgs; result: { trusted: boolean } };
  get_mac_accessibility_status: { args: NoArgs; result: { trusted: boolean } };
  get_platform_info: { args: NoArgs; result: PlatformInfo };
  run_wayland_setup: { args: NoArgs; result: null };
  run_wayland_undo: { args: NoArgs; result: null };
  get_wayland_dependency_status: { args: NoArgs; result: unknown };
  request_keyboard_control: { args: NoArgs; result: unknown };
  test_wayland_paste: { args: NoArgs; result: SuccessResult };

  // Indicator page
  language_confirm_select: { args: SessionArgs & { language: string }; result: null };
  language_confirm_dismiss: { args: SessionArgs; result: null };
  always_type_in_app: { args: SessionArgs & { targetId: string }; result: null };
  set_magic_format_diff_expanded_default: { args: { expanded: boolean }; result: null };
  dismiss_magic_format: { args: SessionArgs; result: null };
  visual_state_painted: { args: SessionArgs; result: null };
  indicator_ready: { args: NoArgs; result: null };
  set_interactive_regions: { args: { regions: Region[] }; result: null };
  cancel_recording: { args: NoArgs; result: null };
  indicator_resize_painted: { args: { width: number; height: number }; result: null };
  dictionary_suggestion_accept: { args: SessionArgs; result: null };
  dictionary_suggestion_dismiss: { args: SessionArgs; result: null };

  // Support, hooks, sharing, storage
  create_diagnostics_support_bundle: { args: NoArgs; result: SupportBundleResult };
  test_hook: { args: { command: string }; result: HookTestResult };
  share_save_file: { args: { filename: string; dataBase64: string }; result: ShareSaveResult };
  share_copy_image: { args: { pngDataUrl: string }; result: SuccessResult };
  legacy_local_storage: { args: { keys: string[] }; result: Record<string, string> | null };
  read_history: { args: NoArgs; result: string | null };
  write_history: { args: { json: string }; result: null };
  clear_history: { args: NoArgs; result: null };
  request_microphone_access: { args: NoArgs; result: "granted" | "denied" };
  list_microphones: { args: NoArgs; result: Microphone[] };

  // Dictation and first run
  start_recording: { args: NoArgs; result: boolean };
  stop_recording: { args: NoArgs; result: boolean };
  set_first_run_capture_state: { args: { active: boolean }; result: null };
  reveal_first_run_window: { args: NoArgs; result: null };
  allow_hotkey_prompt: { args: NoArgs; result: null };
  allow_shortcut_prompt: { args: NoArgs; result: null };

  // Saved recordings
  reconcile_recordings: { args: { ids: string[] }; result: null };
  clear_recordings: { args: NoArgs; result: null };
  delete_recording: { args: { id: string }; result: null };
  show_recording_in_folder: { args: { id: string }; result: boolean };
  get_recording_audio: { args: { id: string }; result: ArrayBuffer };

  // Dictionary
  dictionary_get: { args: NoArgs; result: DictionaryConfig };
  dictionary_upsert: { args: { entry: unknown }; result: DictionaryUpsertResult };
  dictionary_remove: { args: { entryId: string }; result: DictionaryRemoveResult };
  dictionary_test: { args: { entry: unknown }; result: { willTrigger: boolean } };

  // Hotkeys
  set_hotkey: { args: { role: HotkeyRole; hotkey: string }; result: HotkeySetOutcome };
  reset_hotkey_to_default: { args: NoArgs; result: HotkeySetOutcome };
  format_hotkey: { args: { hotkey: string }; result: string };
  capture_hotkey: { args: { role: HotkeyRole }; result: HotkeyCaptureOutcome };

  // Paste preferences
  paste_preferences_get: { args: NoArgs; result: PastePreferences };
  paste_preferences_default_set: { args: { mode: string }; result: PastePreferencesResult };
  paste_preferences_set: { args: { appId: string; mode: string }; result: PastePreferencesResult };
  paste_preferences_remove: { args: { appId: string }; result: PastePreferencesResult };

  // Sign-in and account
  request_otp: { args: { email: string }; result: AuthResult };
  verify_otp: { args: { email: string; token: string }; result: AuthResult };
  auth_sign_out: { args: NoArgs; result: AuthResult };
  auth_get_current_user: { args: NoArgs; result: User | null };
  auth_delete_account: { args: NoArgs; result: SuccessResult };
  get_heard_from_ask: { args: NoArgs; result: boolean };
  save_heard_from: { args: { source: string; detail?: string | null }; result: boolean };
  get_usage_stats: { args: { query: UsageStatsQuery }; result: UsageStats };

  // Settings
  get_config: { args: NoArgs; result: SettingsDocument };
  update_config: { args: { partial: { user: UserConfig } }; result: boolean };
  sync_preferences_now: { args: NoArgs; result: true };
  renderer_ready: { args: NoArgs; result: null };
  get_app_version: { args: NoArgs; result: string };
  set_appearance: { args: { appearance: string }; result: boolean };
  set_launch_at_startup: { args: { enabled: boolean }; result: boolean };
  set_favorite_languages: { args: { languages: string[] }; result: boolean };
  set_language_mode: { args: { mode: string }; result: boolean };
  set_last_seen_release_notes_version: { args: { version: string }; result: boolean };
  get_keyboard_language: { args: NoArgs; result: { language: string | null } };
  tone_previews: { args: NoArgs; result: TonePreviews };
}

export type CommandName = keyof Commands;
export type CommandArgs<K extends CommandName> = Commands[K]["args"];
export type CommandResult<K extends CommandName> = Commands[K]["result"];
