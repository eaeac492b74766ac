import { test } from "node:test";
import assert from "node:assert/strict";
import { createDebouncer, unwrapCommandData } from "./shared.ts";

test("command data is unwrapped only from successful answers", () => {
  const cases: [unknown, unknown][] = [
    [null, null],
    [false, null],
    [{ success: false, data: 1 }, null],
    [{ success: true, data: { n: 1 } }, { n: 1 }],
    [{ data: [1] }, [1]],
    [{ data: 1, status: 200 }, { data: 1, status: 200 }],
    [{ days: 30 }, { days: 30 }],
    ["text", "text"],
  ];
  for (const [answer, expected] of cases) assert.deepEqual(unwrapCommandData(answer), expected, JSON.stringify(answer));
});

test("a debouncer runs only the last scheduled call, after the delay", async (t) => {
  t.mock.timers.enable({ apis: ["setTimeout"] });
  const ran: string[] = [];
  const d = createDebouncer(1000);
  d.schedule(() => ran.push("a"));
  t.mock.timers.tick(900);
  d.schedule(() => ran.push("b"));
  assert.equal(d.pending, true);
  t.mock.timers.tick(999);
  assert.equal(ran.length, 0);
  t.mock.timers.tick(1);
  assert.deepEqual(ran, ["b"]);
  assert.equal(d.pending, false);
  d.schedule(() => ran.push("c"));
  d.cancel();
  t.mock.timers.tick(2000);
  assert.deepEqual(ran, ["b"]);
});
