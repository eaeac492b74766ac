// Small helpers every screen of the main page shares.
import { invoke } from "../bridge/bridge.ts";
import type { UserConfig } from "../bridge/commands.ts";

/** An element of the page by id, typed as the caller expects it. */
export function byId<T extends HTMLElement = HTMLElement>(id: string): T | null {
  return document.getElementById(id) as T | null;
}

/** Sets one member of the settings' text insertion group, making the group when it is missing. */
export function setTextInsertionMember(user: UserConfig, key: string, value: unknown): void {
  const insertion = (user.textInsertion && typeof user.textInsertion === "object" ? user.textInsertion : {}) as Record<string, unknown>;
  insertion[key] = value;
  user.textInsertion = insertion;
}

export interface Debouncer {
  readonly pending: boolean;
  schedule(fn: () => void): void;
  cancel(): void;
}

/** One armed call at a time; scheduling again replaces the armed call and restarts the delay. */
export function createDebouncer(delayMs: number): Debouncer {
  let timer: ReturnType<typeof setTimeout> | null = null;
  return {
    get pending() {
      return timer !== null;
    },
    schedule(fn) {
      if (timer !== null) clearTimeout(timer);
      timer = setTimeout(() => {
        timer = null;
        fn();
      }, delayMs);
    },
    cancel() {
      if (timer !== null) clearTimeout(timer);
      timer = null;
    },
  };
}

/**
 * The data of a command answer: null for a falsy answer or one with `success`
 * false; X for {data: X} without a `status` key; otherwise the answer itself.
 */
export function unwrapCommandData(answer: unknown): unknown {
  if (!answer) return null;
  if (typeof answer !== "object") return answer;
  const record = answer as Record<string, unknown>;
  if (record.success === false) return null;
  if ("data" in record && !("status" in record)) return record.data;
  return answer;
}

/** Closes a dialog from any of its buttons or from a click on its own backdrop. */
export function wireDialogClose(overlay: HTMLElement | null, close: () => void, buttons: readonly (Element | null)[]): void {
  if (!overlay) return;
  for (const button of buttons) button?.addEventListener("click", () => close());
  overlay.addEventListener("click", (e) => {
    if (e.target === overlay) close();
  });
}

/** The core's yes/no dialog; a failed dialog counts as no. */
export async function askToConfirm(message: string): Promise<boolean> {
  try {
    return (await invoke("confirm_dialog", { message })) === true;
  } catch {
    return false;
  }
}

export type AlertLevel = "error" | "warning" | "info";

/** Logs the text and shows it in the core's message dialog; the dialog is not awaited. */
export function alertUser(text: string, level: AlertLevel = "info"): void {
  if (!text) return;
  if (level === "error") console.error(text);
  else if (level === "warning") console.warn(text);
  else console.info(text);
  invoke("alert_dialog", { message: text }).catch(() => undefined);
}


export type Child = Node | string | null | undefined | false;

/** An element with attributes and children; texts become text nodes, never markup. */
export function h<K extends keyof HTMLElementTagNameMap>(tag: K, attrs: Record<string, string> = {}, ...children: Child[]): HTMLElementTagNameMap[K] {
  const el = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs)) el.setAttribute(k, v);
  for (const c of children) if (c) el.append(typeof c === "string" ? document.createTextNode(c) : c);
  return el;
}
