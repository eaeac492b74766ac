// The image comparison the page tests rely on: a cell's mean colour, and the
// one-pixel slack that separates renderer rounding from a moved box.
import { test } from "node:test";
import assert from "node:assert/strict";
import { largestCellDifference, type Pixels } from "./harness/png.ts";

/** 100 × 100 black with a white bar 10 px high from row `top`. */
function bar(top: number): Pixels {
  const data = new Uint8Array(100 * 100 * 4);
  for (let y = 0; y < 100; y++) {
    for (let x = 0; x < 100; x++) {
      const o = (y * 100 + x) * 4;
      data.fill(y >= top && y < top + 10 ? 255 : 0, o, o + 3);
      data[o + 3] = 255;
    }
  }
  return { width: 100, height: 100, data };
}

test("a bar one pixel off passes only with slack; one moved further fails either way", () => {
  const cases: [number, number, (d: number) => boolean][] = [
    [0, 0, (d) => d === 0],
    [1, 0, (d) => d > 20],
    [1, 1, (d) => d === 0],
    [-1, 1, (d) => d === 0],
    [4, 1, (d) => d > 70],
  ];
  for (const [moved, slack, holds] of cases) {
    const worst = largestCellDifference(bar(40), bar(40 + moved), 10, slack);
    assert.ok(holds(worst.difference), `moved ${moved}, slack ${slack}: ${worst.difference}`);
  }
  // The worst cell is reported where the bar left.
  assert.deepEqual(largestCellDifference(bar(40), bar(44), 10, 1), { difference: 255 * 0.3, x: 0, y: 0.4 });
});
