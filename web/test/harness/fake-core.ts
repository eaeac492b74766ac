// A fake core behind window.__ovBridge for page tests. It runs inside the page
// (installed before any page script, as the host does) and is driven from the
// test through FakeCore.

import type { Page } from "playwright-core";

/**
 * How the fake core answers one command: a JSON value, a rejection text or raw
 * bytes, optionally after delayMs of page time (a page clock moves it), or held
 * until the test releases it.
 */
export type Rule =
  | { value: unknown; delayMs?: number }
  | { reject: string; delayMs?: number }
  | { bytes: number[]; delayMs?: number }
  | { hold: true };

export interface FakeCoreSetup {
  answers?: Record<string, Rule>;
  refuse?: string[];
  /** Confirms each listener registration only after this much page time, as a busy host may. */
  listenDelayMs?: number;
}

export interface LoggedCall {
  name: string;
  args: Record<string, unknown>;
}

interface InPage {
  calls: LoggedCall[];
  answers: Record<string, Rule>;
  refused: string[];
  listeners: Record<string, ((payload: unknown) => void)[]>;
  held: { name: string; resolve: (v: unknown) => void; reject: (e: unknown) => void }[];
  /** Listener registrations confirmed so far. */
  confirmed: number;
  /** How many registrations were confirmed when each command was first called. */
  confirmedAtFirstCall: Record<string, number>;
  emit(event: string, payload: unknown): number;
  release(name: string, rule: Rule): boolean;
}

declare global {
  interface Window {
    __ovFake?: InPage;
  }
}

/** Serialised into the page: must not use anything outside its own body. */
function installFakeCore(setup: FakeCoreSetup): void {
  const settle = (rule: Rule, resolve: (v: unknown) => void, reject: (e: unknown) => void): void => {
    if ("delayMs" in rule && rule.delayMs !== undefined && rule.delayMs > 0) {
      setTimeout(() => settle({ ...rule, delayMs: 0 }, resolve, reject), rule.delayMs);
      return;
    }
    if ("reject" in rule) reject(rule.reject);
    else if ("bytes" in rule) resolve(new Uint8Array(rule.bytes).buffer);
    else if ("value" in rule) resolve(JSON.parse(JSON.stringify(rule.value ?? null)));
  };
  const fake: InPage = {
    calls: [],
    answers: { ...(setup.answers ?? {}) },
    refused: [...(setup.refuse ?? [])],
    listeners: {},
    held: [],
    confirmed: 0,
    confirmedAtFirstCall: {},
    emit(event, payload) {
      const handlers = [...(fake.listeners[event] ?? [])];
      for (const h of handlers) h(JSON.parse(JSON.stringify(payload ?? null)));
      return handlers.length;
    },
    release(name, rule) {
      const i = fake.held.findIndex((h) => h.name === name);
      if (i < 0) return false;
      const [h] = fake.held.splice(i, 1);
      settle(rule, h!.resolve, h!.reject);
      return true;
    },
  };
  window.__ovFake = fake;
  const bridge: NonNullable<Window["__ovBridge"]> = {
    invoke(name, args) {
      fake.calls.push({ name, args: JSON.parse(JSON.stringify(args ?? {})) });
      fake.confirmedAtFirstCall[name] ??= fake.confirmed;
      return new Promise((resolve, reject) => {
        const rule = fake.answers[name];
        if (!rule) reject(`Command ${name} not found`);
        else if ("hold" in rule) fake.held.push({ name, resolve, reject });
        else settle(rule, resolve, reject);
      });
    },
    listen(event, handler) {
      if (fake.refused.includes(event)) return Promise.reject(`event.listen not allowed for ${event}`);
      (fake.listeners[event] ??= []).push(handler);
      const unlisten = (): void => {
        const list = fake.listeners[event] ?? [];
        const i = list.indexOf(handler);
        if (i >= 0) list.splice(i, 1);
      };
      return new Promise((resolve) => {
        const confirm = (): void => {
          fake.confirmed++;
          resolve(unlisten);
        };
        if (setup.listenDelayMs !== undefined && setup.listenDelayMs > 0) setTimeout(confirm, setup.listenDelayMs);
        else confirm();
      });
    },
  };
  // As the host does: page script can neither replace the bridge nor change its methods.
  Object.defineProperty(window, "__ovBridge", {
    value: Object.freeze(bridge),
    writable: false,
    configurable: false,
    enumerable: false,
  });
}

export class FakeCore {
  constructor(private readonly page: Page) {}

  static async install(page: Page, setup: FakeCoreSetup = {}): Promise<FakeCore> {
    await page.addInitScript(installFakeCore, setup);
    return new FakeCore(page);
  }

  answer(name: string, rule: Rule): Promise<void> {
    return this.page.evaluate(([n, r]) => void (window.__ovFake!.answers[n] = r), [name, rule] as const);
  }

  /** Delivers an event to every listener of the page; answers how many heard it. */
  emit(event: string, payload: unknown = null): Promise<number> {
    return this.page.evaluate(([e, p]) => window.__ovFake!.emit(e, p), [event, payload] as const);
  }

  /** Answers the oldest held call of a command. */
  release(name: string, rule: Rule): Promise<boolean> {
    return this.page.evaluate(([n, r]) => window.__ovFake!.release(n, r), [name, rule] as const);
  }

  calls(name?: string): Promise<LoggedCall[]> {
    return this.page.evaluate((n) => window.__ovFake!.calls.filter((c) => n === undefined || c.name === n), name);
  }

  /** Registrations confirmed so far, and how many were when a command was first called (null: never called). */
  confirmations(command: string): Promise<{ all: number; atFirstCall: number | null }> {
    return this.page.evaluate(
      (c) => ({ all: window.__ovFake!.confirmed, atFirstCall: window.__ovFake!.confirmedAtFirstCall[c] ?? null }),
      command,
    );
  }

  listenerCount(event: string): Promise<number> {
    return this.page.evaluate((e) => (window.__ovFake!.listeners[e] ?? []).length, event);
  }
}
