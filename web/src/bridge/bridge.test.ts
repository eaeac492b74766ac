import { afterEach, test } from "node:test";
import assert from "node:assert/strict";
import {
  BridgeTimeoutError,
  BridgeUnavailableError,
  COMMAND_TIMEOUT_MS,
  errorText,
  invoke,
  listen,
  listenAll,
  type HostBridge,
} from "./bridge.ts";

const g = globalThis as { __ovBridge?: HostBridge };
afterEach(() => {
  delete g.__ovBridge;
});

test("without the host's bridge every call rejects instead of throwing", async () => {
  await assert.rejects(invoke("get_config"), BridgeUnavailableError);
  await assert.rejects(listen("language-changed", () => undefined), BridgeUnavailableError);
});

test("commands without arguments send an empty object; others send theirs unchanged", async () => {
  const sent: [string, unknown][] = [];
  g.__ovBridge = {
    invoke: async (name, args) => {
      sent.push([name, args]);
      return null;
    },
    listen: async () => () => undefined,
  };
  await invoke("renderer_ready");
  await invoke("update_config", { partial: { user: { typingWpm: 55 } } });
  assert.deepEqual(sent, [
    ["renderer_ready", {}],
    ["update_config", { partial: { user: { typingWpm: 55 } } }],
  ]);
});

const settle = () => new Promise((resolve) => setImmediate(resolve));

test("a call the core never answers is rejected after the time-out; one that waits for the user is not", async (t) => {
  t.mock.timers.enable({ apis: ["setTimeout"] });
  const answers: ((value: unknown) => void)[] = [];
  g.__ovBridge = {
    invoke: () => new Promise((resolve) => answers.push(resolve)),
    listen: async () => () => undefined,
  };
  const outcomes: Record<string, unknown> = {};
  const track = (key: string, call: Promise<unknown>) =>
    call.then(
      (value) => (outcomes[key] = value),
      (reason: unknown) => (outcomes[key] = reason),
    );
  const lost = track("lost", invoke("get_config"));
  const answered = track("answered", invoke("get_app_version"));
  const dialog = track("dialog", invoke("confirm_dialog", { message: "Remove this hook?" }));

  answers[1]!("1.2.3");
  await answered;
  t.mock.timers.tick(COMMAND_TIMEOUT_MS - 1);
  await settle();
  assert.deepEqual(Object.keys(outcomes), ["answered"], "nothing else has settled yet");

  t.mock.timers.tick(1);
  await lost;
  assert.ok(outcomes.lost instanceof BridgeTimeoutError);
  assert.equal((outcomes.lost as Error).message, "Command get_config got no answer within 120 s");
  // A late answer changes nothing.
  answers[0]!({ user: {} });
  await settle();
  assert.ok(outcomes.lost instanceof BridgeTimeoutError);
  assert.equal(outcomes.answered, "1.2.3");

  // The dialog waits for as long as the user does.
  t.mock.timers.tick(10 * COMMAND_TIMEOUT_MS);
  await settle();
  assert.equal("dialog" in outcomes, false);
  answers[2]!(true);
  await dialog;
  assert.equal(outcomes.dialog, true);
});

test("a listener group waits for every confirmation and fails when one is refused", async () => {
  const confirmations: ((u: () => void) => void)[] = [];
  g.__ovBridge = {
    invoke: async () => null,
    listen: (event) =>
      event === "tone-changed" ? Promise.reject("refused") : new Promise((resolve) => confirmations.push(resolve)),
  };
  let settled = false;
  const group = listenAll({ "recording-started": () => undefined, "recording-stopped": () => undefined }).then(() => {
    settled = true;
  });
  await Promise.resolve();
  confirmations[0]!(() => undefined);
  await new Promise((r) => setImmediate(r));
  assert.equal(settled, false, "one registration is still unconfirmed");
  confirmations[1]!(() => undefined);
  await group;
  assert.equal(settled, true);
  await assert.rejects(listenAll({ "recording-started": () => undefined, "tone-changed": () => undefined }));
});

test("rejection reasons as texts", () => {
  const cases: [unknown, string][] = [
    ["No saved recording rec_1_a", "No saved recording rec_1_a"],
    [new Error("boom"), "boom"],
    [{ code: 1 }, '{"code":1}'],
    [null, ""],
    [undefined, ""],
  ];
  for (const [reason, text] of cases) assert.equal(errorText(reason), text);
});
