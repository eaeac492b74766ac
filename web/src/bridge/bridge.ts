// The pages' only way to the core. The host injects `window.__ovBridge` before
// any page script runs:
//   invoke(name, args)      -> Promise of the command's JSON answer, or an
//                              ArrayBuffer for a raw-bytes answer; rejects with
//                              the core's error text (invoke below adds a
//                              time-out)
//   listen(event, handler)  -> Promise of an unlisten function once the
//                              registration is confirmed; rejects when refused.
//                              The handler receives the event's JSON payload.

import type { CommandArgs, CommandName, CommandResult } from "./commands.ts";
import type { EventName, EventPayload } from "./events.ts";

export type Unlisten = () => void;

export interface HostBridge {
  invoke(name: string, args: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: (payload: unknown) => void): Promise<Unlisten>;
}

declare global {
  interface Window {
    __ovBridge?: HostBridge;
  }
}

/** The attribute that marks an element as the window's drag region. */
export const DRAG_REGION_ATTRIBUTE = "data-ov-drag-region";

export class BridgeUnavailableError extends Error {
  constructor() {
    super("The page bridge is not available");
    this.name = "BridgeUnavailableError";
  }
}

function host(): HostBridge {
  const bridge = (globalThis as { __ovBridge?: HostBridge }).__ovBridge;
  if (!bridge || typeof bridge.invoke !== "function" || typeof bridge.listen !== "function") {
    throw new BridgeUnavailableError();
  }
  return bridge;
}

/**
 * How long a call may go unanswered before the page gives up on it. The core
 * answers every call, but a call lost on the way would otherwise leave its
 * caller waiting forever. Generous: the slowest commands (a hook under its
 * longest time-out, a request under its network time-out) take about a minute.
 */
export const COMMAND_TIMEOUT_MS = 120_000;

/** Commands that wait for the user (a dialog, a system prompt): no time-out. */
const USER_PACED_COMMANDS: ReadonlySet<string> = new Set<CommandName>([
  "alert_dialog",
  "confirm_dialog",
  "request_microphone_access",
]);

export class BridgeTimeoutError extends Error {
  constructor(command: string) {
    super(`Command ${command} got no answer within ${COMMAND_TIMEOUT_MS / 1000} s`);
    this.name = "BridgeTimeoutError";
  }
}

type ArgsParam<K extends CommandName> = CommandArgs<K> extends undefined ? [] : [args: CommandArgs<K>];

/**
 * Calls a command; commands without arguments send an empty object. Rejects
 * with a BridgeTimeoutError when no answer came within COMMAND_TIMEOUT_MS (an
 * answer after that is ignored), except for commands that wait for the user.
 */
export function invoke<K extends CommandName>(name: K, ...args: ArgsParam<K>): Promise<CommandResult<K>> {
  let call: Promise<unknown>;
  try {
    const body = (args[0] ?? {}) as Record<string, unknown>;
    call = host().invoke(name, body);
  } catch (err) {
    return Promise.reject(err);
  }
  if (USER_PACED_COMMANDS.has(name)) return call as Promise<CommandResult<K>>;
  return new Promise<CommandResult<K>>((resolve, reject) => {
    const timer = setTimeout(() => reject(new BridgeTimeoutError(name)), COMMAND_TIMEOUT_MS);
    call.then(
      (value) => {
        clearTimeout(timer);
        resolve(value as CommandResult<K>);
      },
      (reason: unknown) => {
        clearTimeout(timer);
        reject(reason);
      },
    );
  });
}

/** Registers a listener; the promise settles when the host confirms or refuses. */
export function listen<E extends EventName>(
  event: E,
  handler: (payload: EventPayload<E>) => void,
): Promise<Unlisten> {
  try {
    return host().listen(event, handler as (payload: unknown) => void);
  } catch (err) {
    return Promise.reject(err);
  }
}

export type ListenerTable = { [E in EventName]?: (payload: EventPayload<E>) => void };

/**
 * Registers a group of listeners at once. Resolves when every registration is
 * confirmed; rejects as soon as one is refused (the others stay registered,
 * the page lives as long as its listeners).
 */
export function listenAll(table: ListenerTable): Promise<Unlisten[]> {
  const names = Object.keys(table) as EventName[];
  return Promise.all(
    names.map((name) => listen(name, table[name] as (payload: EventPayload<typeof name>) => void)),
  );
}

/** A rejection reason as the text to show or log. */
export function errorText(reason: unknown): string {
  if (typeof reason === "string") return reason;
  if (reason instanceof Error) return reason.message;
  if (reason === undefined || reason === null) return "";
  try {
    return JSON.stringify(reason);
  } catch {
    return String(reason);
  }
}
