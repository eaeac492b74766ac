// The pages' only way to the core. The host injects `window.__ovBridge` before
// any page script runs:
//   invoke(name, args)      -> Promise of the command's JSON answer, or an
//                              ArrayBuffer for a raw-bytes answer; rejects with
//                              the core's error text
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

type ArgsParam<K extends CommandName> = CommandArgs<K> extends undefined ? [] : [args: CommandArgs<K>];

/** Calls a command; commands without arguments send an empty object. */
export function invoke<K extends CommandName>(name: K, ...args: ArgsParam<K>): Promise<CommandResult<K>> {
  try {
    const body = (args[0] ?? {}) as Record<string, unknown>;
    return host().invoke(name, body) as Promise<CommandResult<K>>;
  } catch (err) {
    return Promise.reject(err);
  }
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
