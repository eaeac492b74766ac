// The Hooks section: the user's shell commands run when a recording starts or
// stops, one row each for this device's platform, saved 800 ms after the last
// edit and testable one at a time. The hook list is shared with the user's
// other devices, so a save keeps the other platforms' hooks as they were.
import { invoke } from "../../bridge/bridge.ts";
import type { MainPageController } from "../controller.ts";
import { drawIcon } from "../icons.ts";
import { platformInfo } from "../platform.ts";
import { askToConfirm, byId, createDebouncer } from "../shared.ts";

export interface Hook {
  id: string;
  name?: string;
  trigger: "beforeStart" | "afterStop";
  os: string;
  command: string;
  enabled: boolean;
}

export interface HooksConfig {
  hooks: Hook[];
  timeoutMs: number;
}

const DEFAULT_TIMEOUT_MS = 5000;
const SAVE_DELAY_MS = 800;
const OUTPUT_LIMIT = 140;
const TRIGGERS: readonly [Hook["trigger"], string][] = [
  ["beforeStart", "Before recording starts"],
  ["afterStop", "After recording stops"],
];
const EXAMPLE_COMMAND = "osascript -e 'set volume output muted true'";

/** Whitespace runs become one blank; past 140 characters, the first 139 and "…". */
export function shortenOutput(text: unknown): string {
  const flat = (typeof text === "string" ? text : "").replace(/\s+/g, " ").trim();
  return flat.length > OUTPUT_LIMIT ? `${flat.slice(0, OUTPUT_LIMIT - 1)}…` : flat;
}

export function newHookId(): string {
  if (typeof crypto !== "undefined" && typeof crypto.randomUUID === "function") return crypto.randomUUID();
  const hex = Math.floor(Math.random() * 0xffffffff).toString(16);
  return `hook-${Date.now()}-${hex}`;
}

function copyHook(h: unknown): Hook | null {
  if (!h || typeof h !== "object") return null;
  const r = h as Record<string, unknown>;
  const hook: Hook = {
    id: typeof r.id === "string" ? r.id : newHookId(),
    trigger: r.trigger === "afterStop" ? "afterStop" : "beforeStart",
    os: typeof r.os === "string" ? r.os : "darwin",
    command: typeof r.command === "string" ? r.command : "",
    enabled: r.enabled !== false,
  };
  if (typeof r.name === "string" && r.name !== "") hook.name = r.name;
  return hook;
}

export class HooksSettings {
  hooksConfig: HooksConfig = { hooks: [], timeoutMs: DEFAULT_TIMEOUT_MS };
  hookPlatform: string | null = null;
  readonly hooksSaveDebounce = createDebouncer(SAVE_DELAY_MS);

  constructor(private readonly host: MainPageController) {}

  wire(): void {
    const list = byId("hooksList");
    list?.addEventListener("input", () => this.hooksSaveDebounce.schedule(() => void this.saveHooks()));
    list?.addEventListener("change", () => this.hooksSaveDebounce.schedule(() => void this.saveHooks()));
    list?.addEventListener("click", (e) => this.handleHooksListClick(e));
    byId("addHookButton")?.addEventListener("click", () => void this.addHook());
  }

  async resolveHookPlatform(): Promise<string> {
    if (this.hookPlatform) return this.hookPlatform;
    let platform = this.host.platformInfo?.platform;
    if (typeof platform !== "string" || platform === "") {
      try {
        platform = (await platformInfo())?.platform;
      } catch {
        platform = undefined;
      }
    }
    this.hookPlatform = typeof platform === "string" && platform !== "" ? platform : "darwin";
    return this.hookPlatform;
  }

  /** Takes the settings' hooks, unless an edit is waiting to be saved. */
  async applyHooksUI(): Promise<void> {
    await this.resolveHookPlatform();
    if (this.hooksSaveDebounce.pending) return;
    const raw = this.host.config?.user?.hooks as Record<string, unknown> | undefined;
    const hooks = Array.isArray(raw?.hooks) ? raw.hooks.map(copyHook).filter((h): h is Hook => h !== null) : [];
    const timeoutMs = typeof raw?.timeoutMs === "number" ? raw.timeoutMs : DEFAULT_TIMEOUT_MS;
    this.hooksConfig = { hooks, timeoutMs };
    this.renderHooksList();
  }

  renderHooksList(): void {
    const list = byId("hooksList");
    if (!list || this.hookPlatform === null) return;
    const shown = this.hooksConfig.hooks.filter((h) => h.os === this.hookPlatform);
    list.replaceChildren(...shown.map((h) => this.createHookRow(h)));
    byId("hooksEmpty")?.classList.toggle("hidden", shown.length > 0);
  }

  createHookRow(hook: Hook): HTMLElement {
    const row = document.createElement("div");
    row.className = "hook-row";
    row.dataset.hookId = hook.id;
    row.dataset.hookOs = hook.os;

    const head = document.createElement("div");
    head.className = "hook-row-head";
    const name = document.createElement("input");
    name.type = "text";
    name.className = "hook-name text-input";
    name.placeholder = "Name (optional)";
    name.setAttribute("aria-label", "Hook name");
    name.spellcheck = false;
    name.value = hook.name ?? "";
    const trigger = document.createElement("select");
    trigger.className = "hook-trigger";
    trigger.setAttribute("aria-label", "When to run this hook");
    for (const [value, label] of TRIGGERS) {
      const option = document.createElement("option");
      option.value = value;
      option.textContent = label;
      option.selected = value === hook.trigger;
      trigger.append(option);
    }
    const toggle = document.createElement("label");
    toggle.className = "toggle-switch";
    toggle.title = "Enable this hook";
    const enabled = document.createElement("input");
    enabled.type = "checkbox";
    enabled.className = "hook-enabled";
    enabled.checked = hook.enabled !== false;
    enabled.setAttribute("aria-label", "Enable this hook");
    const track = document.createElement("span");
    track.className = "toggle-track";
    toggle.append(enabled, track);
    const remove = document.createElement("button");
    remove.type = "button";
    remove.className = "hook-delete";
    remove.dataset.hookAction = "delete";
    remove.title = "Delete hook";
    remove.setAttribute("aria-label", "Delete hook");
    drawIcon(remove, "trash");
    head.append(name, trigger, toggle, remove);

    const terminal = document.createElement("div");
    terminal.className = "hook-terminal";
    const prompt = document.createElement("span");
    prompt.className = "hook-prompt";
    prompt.textContent = "$";
    const command = document.createElement("input");
    command.type = "text";
    command.className = "hook-command";
    command.setAttribute("aria-label", "Command");
    command.spellcheck = false;
    command.setAttribute("autocapitalize", "off");
    command.setAttribute("autocomplete", "off");
    command.setAttribute("autocorrect", "off");
    command.placeholder = EXAMPLE_COMMAND;
    command.value = hook.command;
    const test = document.createElement("button");
    test.type = "button";
    test.className = "btn hook-test";
    test.dataset.hookAction = "test";
    const label = document.createElement("span");
    label.textContent = "Test";
    test.append(label);
    drawIcon(test, "play");
    terminal.append(prompt, command, test);

    const status = document.createElement("div");
    status.className = "hook-status hidden";
    status.setAttribute("aria-live", "polite");
    row.append(head, terminal, status);
    return row;
  }

  handleHooksListClick(e: Event): void {
    const target = e.target instanceof Element ? e.target.closest<HTMLElement>("[data-hook-action]") : null;
    const row = target?.closest<HTMLElement>(".hook-row");
    if (!target || !row) return;
    if (target.dataset.hookAction === "delete") void this.removeHookRow(row.dataset.hookId ?? "");
    else if (target.dataset.hookAction === "test") void this.testHookRow(row);
  }

  /** The shown rows in order, as hooks. */
  collectHooksFromDOM(): Hook[] {
    const rows = Array.from(byId("hooksList")?.querySelectorAll<HTMLElement>(".hook-row") ?? []);
    return rows.map((row) => {
      const name = row.querySelector<HTMLInputElement>(".hook-name")?.value.trim() ?? "";
      const hook: Hook = {
        id: row.dataset.hookId || newHookId(),
        trigger: row.querySelector<HTMLSelectElement>(".hook-trigger")?.value === "afterStop" ? "afterStop" : "beforeStart",
        os: row.dataset.hookOs || this.hookPlatform || "darwin",
        command: row.querySelector<HTMLInputElement>(".hook-command")?.value ?? "",
        enabled: row.querySelector<HTMLInputElement>(".hook-enabled")?.checked ?? true,
      };
      if (name !== "") hook.name = name;
      return hook;
    });
  }

  /** Rebuilds the held list: the other platforms' hooks as they were, then the rows. */
  syncHooksFromDOM(): void {
    const platform = this.hookPlatform ?? "darwin";
    const others = this.hooksConfig.hooks.filter((h) => h.os !== platform);
    this.hooksConfig.hooks = [...others, ...this.collectHooksFromDOM()];
  }

  async saveHooks(): Promise<void> {
    this.hooksSaveDebounce.cancel();
    this.syncHooksFromDOM();
    const payload = {
      hooks: this.hooksConfig.hooks.map((h) => ({ ...h })),
      timeoutMs: this.hooksConfig.timeoutMs || DEFAULT_TIMEOUT_MS,
    };
    this.host.patchSavedConfig((config) => {
      config.user.hooks = payload;
    });
    try {
      const saved = await invoke("update_config", { partial: { user: { hooks: payload } } });
      if (saved !== true) this.host.showError("Failed to save hooks");
    } catch {
      this.host.showError("Failed to save hooks");
    }
  }

  async addHook(): Promise<void> {
    const platform = await this.resolveHookPlatform();
    this.syncHooksFromDOM();
    const hook: Hook = { id: newHookId(), trigger: "beforeStart", os: platform, command: "", enabled: true };
    this.hooksConfig.hooks.push(hook);
    this.renderHooksList();
    const row = Array.from(byId("hooksList")?.querySelectorAll<HTMLElement>(".hook-row") ?? []).find((r) => r.dataset.hookId === hook.id);
    row?.querySelector<HTMLInputElement>(".hook-command")?.focus();
    await this.saveHooks();
  }

  async removeHookRow(id: string): Promise<void> {
    if (!(await askToConfirm("Remove this hook?"))) return;
    this.syncHooksFromDOM();
    this.hooksConfig.hooks = this.hooksConfig.hooks.filter((h) => h.id !== id);
    this.renderHooksList();
    await this.saveHooks();
  }

  async testHookRow(row: HTMLElement): Promise<void> {
    const status = row.querySelector<HTMLElement>(".hook-status");
    const show = (text: string, kind: "running" | "success" | "error") => {
      if (!status) return;
      status.textContent = text;
      status.className = `hook-status ${kind}`;
    };
    const command = row.querySelector<HTMLInputElement>(".hook-command")?.value.trim() ?? "";
    if (command === "") {
      show("Enter a command to test", "error");
      return;
    }
    show("Running…", "running");
    try {
      const result = await invoke("test_hook", { command });
      if (result?.ok === true) {
        const out = shortenOutput(result.stdout);
        show(out ? `Success · ${out}` : "Success", "success");
      } else {
        const text = shortenOutput(result?.error || result?.stderr || "Command failed");
        show(text || "Command failed", "error");
      }
    } catch {
      show("Failed to run command", "error");
    }
  }
}
