import { test } from "node:test";
import assert from "node:assert/strict";
import {
  WHATS_NEW_RELEASES,
  compareVersions,
  longReleaseDate,
  releasesNewestFirst,
  shortReleaseDate,
  shouldAutoShow,
  splitCode,
} from "./whats-new.ts";

test("versions compare part by part as numbers", () => {
  const cases: [string, string, number][] = [
    ["1.10.0", "1.9.0", 1],
    ["1.9.0", "1.10.0", -1],
    ["v1.6.5", "1.6.5", 0],
    [" V1.6.5\n", "1.6.5", 0],
    ["1.6", "1.6.0", 0],
    ["1.6.5", "1.6.4", 1],
    ["1.6.5-beta.2", "1.6.5", 1],
    ["1.x.3", "1.0.3", 0],
    ["", "0.0.0", 0],
    ["2", "1.99.99", 1],
  ];
  for (const [a, b, sign] of cases) assert.equal(Math.sign(compareVersions(a, b)), sign, `${a} vs ${b}`);
  assert.equal(compareVersions("1.6.5", "1.6.2"), 3);
});

test("the notes of the running version show on their own only when not seen yet", () => {
  const cases: [string, unknown, boolean][] = [
    ["1.6.5", "1.6.4", true],
    ["1.6.5", "1.6.5", false],
    ["1.6.5", "v1.6.5", false],
    ["1.6.5", "1.7.0", false],
    ["1.6.5", undefined, true],
    ["1.6.5", 165, true],
    ["1.6.3", "1.6.0", false],
    ["1.6.3", undefined, false],
  ];
  for (const [running, seen, expected] of cases) assert.equal(shouldAutoShow(running, seen), expected, `${running} ${String(seen)}`);
});

test("release dates, long and short; malformed dates are not shown", () => {
  const cases: [string, string, string][] = [
    ["2026-11-05", "November 5, 2026", "Nov 5"],
    ["2026-04-23", "April 23, 2026", "Apr 23"],
    ["2026-13-01", "", ""],
    ["2026-00-10", "", ""],
    ["2026-02-32", "", ""],
    ["2026-2-3", "", ""],
    ["Nov 5 2026", "", ""],
  ];
  for (const [date, long, short] of cases) assert.deepEqual([longReleaseDate(date), shortReleaseDate(date)], [long, short], date);
});

test("the release table: 22 releases keyed by version, valid dates, one demo", () => {
  const entries = Object.entries(WHATS_NEW_RELEASES);
  assert.equal(entries.length, 22);
  for (const [key, r] of entries) {
    assert.equal(r.version, key);
    assert.notEqual(longReleaseDate(r.date), "", key);
    assert.ok(r.headline && r.items.length > 0, key);
    for (const item of r.items) assert.ok(["new", "improved", "fixed"].includes(item.kind), key);
  }
  assert.deepEqual(entries.filter(([, r]) => r.demo).map(([k]) => k), ["1.3.7"]);
  assert.equal(WHATS_NEW_RELEASES["1.3.7"]!.demo!.typed.length, 3);
  const order = releasesNewestFirst().map((r) => r.version);
  assert.equal(order[0], "1.6.5");
  assert.equal(order.at(-1), "1.2.3");
  assert.equal(order.indexOf("1.6.0") < order.indexOf("1.5.4"), true);
});

test("text between backticks is code; an unpaired backtick stays as written", () => {
  assert.deepEqual(splitCode("Run `npm install`."), [
    { code: false, text: "Run " },
    { code: true, text: "npm install" },
    { code: false, text: "." },
  ]);
  assert.deepEqual(splitCode("a `b"), [{ code: false, text: "a `b" }]);
  assert.deepEqual(splitCode("plain"), [{ code: false, text: "plain" }]);
});
