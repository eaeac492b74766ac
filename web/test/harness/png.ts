// PNG screenshots read back into pixels, and images compared as a reader would
// see them: area by area, so a pixel of font smoothing is no difference.
import { inflateSync } from "node:zlib";

/** An RGBA image decoded from a PNG screenshot (8-bit, not interlaced, as the browser writes them). */
export interface Pixels {
  width: number;
  height: number;
  data: Uint8Array;
}

export function decodePng(png: Buffer): Pixels {
  if (png.readUInt32BE(12) !== 0x49484452) throw new Error("not a PNG");
  const width = png.readUInt32BE(16);
  const height = png.readUInt32BE(20);
  const depth = png[24]!;
  const type = png[25]!;
  if (depth !== 8 || (type !== 6 && type !== 2) || png[28] !== 0) throw new Error(`unsupported PNG (depth ${depth}, type ${type})`);
  const channels = type === 6 ? 4 : 3;
  const chunks: Buffer[] = [];
  for (let at = 8; at < png.length; ) {
    const length = png.readUInt32BE(at);
    const kind = png.toString("ascii", at + 4, at + 8);
    if (kind === "IDAT") chunks.push(png.subarray(at + 8, at + 8 + length));
    at += 12 + length;
  }
  const raw = inflateSync(Buffer.concat(chunks));
  const stride = width * channels;
  const out = new Uint8Array(width * height * 4);
  const prev = new Uint8Array(stride);
  const line = new Uint8Array(stride);
  for (let y = 0; y < height; y++) {
    const filter = raw[y * (stride + 1)]!;
    const src = raw.subarray(y * (stride + 1) + 1, (y + 1) * (stride + 1));
    for (let i = 0; i < stride; i++) {
      const a = i >= channels ? line[i - channels]! : 0;
      const b = prev[i]!;
      const c = i >= channels ? prev[i - channels]! : 0;
      let v = src[i]!;
      if (filter === 1) v += a;
      else if (filter === 2) v += b;
      else if (filter === 3) v += (a + b) >> 1;
      else if (filter === 4) {
        const p = a + b - c;
        const pa = Math.abs(p - a);
        const pb = Math.abs(p - b);
        const pc = Math.abs(p - c);
        v += pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
      }
      line[i] = v & 0xff;
    }
    for (let x = 0; x < width; x++) {
      const o = (y * width + x) * 4;
      out[o] = line[x * channels]!;
      out[o + 1] = line[x * channels + 1]!;
      out[o + 2] = line[x * channels + 2]!;
      out[o + 3] = channels === 4 ? line[x * channels + 3]! : 255;
    }
    prev.set(line);
  }
  return { width, height, data: out };
}

/**
 * The mean colour of each cell of a grid laid over the image (any size maps to
 * the same cells), read `dx`, `dy` pixels away (clamped to the image).
 */
function cellMeans(p: Pixels, cols: number, rows: number, dx = 0, dy = 0): Float64Array {
  const out = new Float64Array(cols * rows * 3);
  const at = (v: number, size: number) => Math.min(size - 1, Math.max(0, v));
  for (let r = 0; r < rows; r++) {
    for (let c = 0; c < cols; c++) {
      const x0 = Math.floor((c * p.width) / cols);
      const x1 = Math.floor(((c + 1) * p.width) / cols);
      const y0 = Math.floor((r * p.height) / rows);
      const y1 = Math.floor(((r + 1) * p.height) / rows);
      let n = 0;
      let red = 0;
      let green = 0;
      let blue = 0;
      for (let y = y0; y < y1; y++) {
        for (let x = x0; x < x1; x++) {
          const o = (at(y + dy, p.height) * p.width + at(x + dx, p.width)) * 4;
          red += p.data[o]!;
          green += p.data[o + 1]!;
          blue += p.data[o + 2]!;
          n++;
        }
      }
      out.set([red, green, blue].map((v) => v / Math.max(1, n)), (r * cols + c) * 3);
    }
  }
  return out;
}

/**
 * The largest difference (0-255) between the mean colours of matching cells,
 * `cols` across, of two images of the same aspect; and where it lies. With
 * `slack`, each cell of `b` may be read up to that many pixels away in either
 * direction (its best match counts): text that two renderers round to
 * neighbouring pixels is no difference, a box moved further still is.
 */
export function largestCellDifference(a: Pixels, b: Pixels, cols: number, slack = 0): { difference: number; x: number; y: number } {
  const rows = Math.max(1, Math.round((cols * a.height) / a.width));
  const ma = cellMeans(a, cols, rows);
  const best = new Float64Array(cols * rows).fill(Infinity);
  for (let dy = -slack; dy <= slack; dy++) {
    for (let dx = -slack; dx <= slack; dx++) {
      const mb = cellMeans(b, cols, rows, dx, dy);
      for (let cell = 0; cell < best.length; cell++) {
        let d = 0;
        for (let k = cell * 3; k < cell * 3 + 3; k++) d = Math.max(d, Math.abs(ma[k]! - mb[k]!));
        best[cell] = Math.min(best[cell]!, d);
      }
    }
  }
  let worst = { difference: 0, x: 0, y: 0 };
  for (let cell = 0; cell < best.length; cell++) {
    if (best[cell]! > worst.difference) worst = { difference: best[cell]!, x: (cell % cols) / cols, y: Math.floor(cell / cols) / rows };
  }
  return worst;
}
