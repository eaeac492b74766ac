// Produces the media files the pages refer to: the fonts (OFL faces from npm,
// standing in under the names the stylesheets use) and small generated
// placeholders for the art, the grain images and the first-run films.
// Run by hand (`npm run assets`); its output is committed.
import { copyFileSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { chromium } from "playwright-core";
import { webRoot } from "./pages.mjs";

const nm = (p) => path.join(webRoot, "node_modules", p);
const out = (p) => {
  const full = path.join(webRoot, p);
  mkdirSync(path.dirname(full), { recursive: true });
  return full;
};

const inter = "@fontsource-variable/inter/files";
for (const subset of ["latin", "latin-ext", "cyrillic", "cyrillic-ext", "greek", "greek-ext", "vietnamese"]) {
  copyFileSync(nm(`${inter}/inter-${subset}-wght-normal.woff2`), out(`fonts/inter/Inter-Roman-${subset}.woff2`));
}
copyFileSync(nm(`${inter}/inter-latin-wght-italic.woff2`), out("fonts/inter/Inter-Italic-latin.woff2"));
const card = "@fontsource/dm-sans/files";
for (const [weight, name] of [["400", "Regular"], ["600", "SemiBold"]]) {
  for (const ext of ["woff2", "woff"]) {
    copyFileSync(nm(`${card}/dm-sans-latin-${weight}-normal.${ext}`), out(`fonts/messina-sans/MessinaSans-${name}.${ext}`));
  }
}
const serif = "@fontsource-variable/source-serif-4";
copyFileSync(nm(`${serif}/files/source-serif-4-latin-wght-normal.woff2`), out("fonts/source-serif-4/sourceserif4-roman.woff2"));
copyFileSync(nm(`${serif}/files/source-serif-4-latin-wght-italic.woff2`), out("fonts/source-serif-4/sourceserif4-italic.woff2"));
copyFileSync(nm(`${serif}/LICENSE`), out("fonts/source-serif-4/OFL.txt"));
copyFileSync(nm("@fontsource-variable/inter/LICENSE"), out("tools/font-licenses/Inter-OFL.txt"));
copyFileSync(nm("@fontsource/dm-sans/LICENSE"), out("tools/font-licenses/DM-Sans-OFL.txt"));

// Everything below is drawn in the browser, which has the image and video encoders.
function drawInPage() {
  let seed = 7;
  const rand = () => ((seed = (seed * 1103515245 + 12345) % 2147483648) / 2147483648);
  const canvas = (w, h) => {
    const c = document.createElement("canvas");
    c.width = w;
    c.height = h;
    return [c, c.getContext("2d")];
  };
  const dataUrl = (c, type, quality) => c.toDataURL(type, quality).split(",")[1];

  const noise = (w, h, period, density, ink) => {
    const [c, g] = canvas(w, h);
    const img = g.createImageData(w, h);
    const row = new Uint8ClampedArray(period * 4);
    for (let y = 0; y < h; y++) {
      for (let x = 0; x < period; x++) {
        const on = rand() < density;
        row.set([ink, ink, ink, on ? 18 + Math.floor(rand() * 40) : 0], x * 4);
      }
      for (let x = 0; x < w; x++) img.data.set(row.subarray((x % period) * 4, (x % period) * 4 + 4), (y * w + x) * 4);
    }
    g.putImageData(img, 0, 0);
    return dataUrl(c, "image/png");
  };

  const scene = (w, h, dark, crop) => {
    const [c, g] = canvas(w, h);
    const px = 6;
    const sky = dark ? ["#0b1030", "#1d2a5c"] : ["#9fd3ff", "#e8f6ff"];
    for (let y = 0; y < h; y += px) {
      const t = y / h;
      g.fillStyle = t < 0.5 ? sky[0] : sky[1];
      g.globalAlpha = 1;
      g.fillRect(0, y, w, px);
    }
    if (dark) {
      g.fillStyle = "#fff6c9";
      for (let i = 0; i < 24; i++) g.fillRect(Math.floor((rand() * w) / px) * px, Math.floor((rand() * h * 0.45) / px) * px, 2, 2);
      g.fillRect(w * 0.72, h * 0.12, px * 3, px * 3);
    }
    const ground = dark ? ["#12305a", "#1c4a80"] : ["#5aa047", "#7cc35e"];
    const base = crop ? 0.45 : 0.6;
    for (let x = 0; x < w; x += px) {
      const top = h * base + Math.sin(x / 37) * 10 + Math.sin(x / 13) * 4;
      g.fillStyle = ground[(x / px) % 2 === 0 ? 0 : 1];
      g.fillRect(x, Math.floor(top / px) * px, px, h);
    }
    return dataUrl(c, "image/webp", 0.7);
  };

  const butterfly = () => {
    const [c, g] = canvas(16, 16);
    g.fillStyle = "#f6a5c0";
    for (const [x, y] of [[3, 4], [4, 4], [3, 5], [4, 5], [5, 5], [11, 4], [12, 4], [10, 5], [11, 5], [12, 5], [4, 9], [5, 9], [10, 9], [11, 9]]) g.fillRect(x, y, 1, 1);
    g.fillStyle = "#3a2a40";
    g.fillRect(7, 4, 2, 7);
    return dataUrl(c, "image/webp", 0.9);
  };

  const filmFrame = (g, w, h, dark, t) => {
    g.fillStyle = dark ? "#141416" : "#f7f6f3";
    g.fillRect(0, 0, w, h);
    g.fillStyle = dark ? "#1d1d20" : "#ffffff";
    g.beginPath();
    g.roundRect(w / 2 - 90, h / 2 - 22, 180, 44, 22);
    g.fill();
    for (let i = 0; i < 23; i++) {
      const env = 1 - Math.pow(Math.abs(i - 11) / 11, 2.5);
      const bh = Math.max(2, 26 * env * (0.5 + 0.5 * Math.sin(t * 9 + i * 0.8)));
      g.fillStyle = `rgb(${137 + i * 3}, ${33 + i * 6}, ${228 + Math.round(i * 0.6)})`;
      g.fillRect(w / 2 - 57 + i * 5, h / 2 - bh / 2, 3, bh);
    }
  };

  const poster = (dark) => {
    const [c, g] = canvas(480, 300);
    filmFrame(g, 480, 300, dark, 0.3);
    return dataUrl(c, "image/jpeg", 0.7);
  };

  const film = async (dark, mime) => {
    const [c, g] = canvas(320, 200);
    const stream = c.captureStream(30);
    const recorder = new MediaRecorder(stream, { mimeType: mime, videoBitsPerSecond: 120000 });
    const chunks = [];
    recorder.ondataavailable = (e) => chunks.push(e.data);
    const done = new Promise((r) => (recorder.onstop = r));
    recorder.start();
    const start = performance.now();
    await new Promise((resolve) => {
      const tick = () => {
        const t = (performance.now() - start) / 1000;
        filmFrame(g, 320, 200, dark, t);
        if (t < 1.2) requestAnimationFrame(tick);
        else resolve();
      };
      tick();
    });
    recorder.stop();
    await done;
    const bytes = new Uint8Array(await new Blob(chunks).arrayBuffer());
    let s = "";
    for (const b of bytes) s += String.fromCharCode(b);
    return btoa(s);
  };

  return (async () => ({
    "art/noise-dark.png": noise(80, 80, 80, 0.5, 255),
    "art/noise-light.png": noise(744, 712, 124, 0.03, 0),
    "art/meadow-pixel-360.webp": scene(360, 202, false, false),
    "art/night-sea-pixel-300.webp": scene(300, 170, true, false),
    "art/night-sea-cropped-pixel-300.webp": scene(300, 120, true, true),
    "art/butterfly-pixel.webp": butterfly(),
    "onboarding/poster-dark.jpg": poster(true),
    "onboarding/poster-light.jpg": poster(false),
    "onboarding/film-dark.webm": await film(true, "video/webm;codecs=vp8"),
    "onboarding/film-light.webm": await film(false, "video/webm;codecs=vp8"),
    "onboarding/film-dark.mp4": await film(true, MediaRecorder.isTypeSupported("video/mp4;codecs=avc1") ? "video/mp4;codecs=avc1" : "video/mp4"),
    "onboarding/film-light.mp4": await film(false, MediaRecorder.isTypeSupported("video/mp4;codecs=avc1") ? "video/mp4;codecs=avc1" : "video/mp4"),
  }))();
}

const profile = mkdtempSync(path.join(tmpdir(), "ov-web-assets-"));
const context = await chromium.launchPersistentContext(profile, {
  executablePath: "/usr/bin/chromium",
  headless: true,
  args: ["--headless", "--no-sandbox", "--disable-gpu", "--no-first-run", "--disable-background-networking", "--disable-component-update", "--disable-sync"],
});
try {
  const page = await context.newPage();
  const files = await page.evaluate(drawInPage);
  for (const [name, base64] of Object.entries(files)) writeFileSync(out(name), Buffer.from(base64, "base64"));
} finally {
  await context.close();
  rmSync(profile, { recursive: true, force: true });
}
