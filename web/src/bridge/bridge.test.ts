import { afterEach, test } from "node:test";
import assert from "node:assert/strict";
import { BridgeUnavailableError, errorText, invoke, listen, listenAll, type HostBridge } from "./bridge.ts";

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
