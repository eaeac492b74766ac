// Events the core sends to the pages, with the payload each carries. Payloads
// come from another process: handlers still check the fields they read.

import type { DictionaryConfig, SettingsDocument, User, WaveformGradient } from "./commands.ts";

export interface AuthState {
  authenticated: boolean;
  user: User | null;
}

export interface TranscriptionEvent {
  text: string;
  originalTranscription: string;
  aiMode: unknown;
  detectedLanguage: unknown;
  /** The take's start time in Unix milliseconds; the same in both events of one take. */
  takeId: number;
  audioFile?: string;
  audioLowVolume?: boolean;
  audioClipping?: boolean;
}

export type VisualStateKind =
  | "hidden"
  | "recording"
  | "thinking"
  | "processing"
  | "magicFormatted"
  | "insertionFailure"
  | "languageConfirm"
  | "languageConfirmPending"
  | "dictionarySuggestion";

export interface VisualState {
  kind: VisualStateKind | string;
  sessionId: string | null;
  startedAt?: number | null;
  payload?: unknown;
  languageName?: string;
  reason?: string;
}

export interface MainEvents {
  "recording-started": unknown;
  "recording-stopped": unknown;
  "stop-audio-recording": unknown;
  "transcription-final": TranscriptionEvent;
  "transcription-complete": TranscriptionEvent;
  "microphones-changed": unknown;
  "paste-preferences-updated": unknown;
  "show-otp-modal": unknown;
  "auth-state-changed": AuthState;
  "config-synced": SettingsDocument | null;
  "dictionary-updated": DictionaryConfig;
  "favorites-changed": string[];
  "language-changed": string;
  "tone-changed": string;
  "input-device-changed": string;
  "navigate-to-settings": unknown;
  // "percent" comes only with "downloading".
  "update-download-progress": { status: "checking" | "idle" | "downloading" | "done" | "error"; percent?: number };
  "hotkey-registration-failed": { message: string };
  "hotkey-fallback-used": { originalHotkey: string; fallbackHotkey: string; message: string };
  "hotkey-clash": { hotkey: string; clash: string; label: string };
  "hotkey-unavailable": string;
  "cancel-hotkey-available": boolean;
  "keyboard-language-changed": unknown;
  "wayland-setup-progress": { step: string; message: string };
}

export interface IndicatorEvents {
  "visual-state": VisualState;
  "retry-state": { isRetrying: boolean; attempt: number; maxRetries: number };
  "audio-levels": number | null;
  "waveform-gradient": WaveformGradient;
  "interactive-state": { region: string };
  "interactive-click": { region: string };
  "pointer-left": unknown;
}

export type Events = MainEvents & IndicatorEvents;
export type EventName = keyof Events;
export type EventPayload<E extends EventName> = Events[E];
