// The share sheet: three cards made from the period's statistics, an editable
// caption, and the ways out (X, LinkedIn, Instagram, copy, save). The cards are
// rasterised in the page; the core copies or saves the PNG.
import { errorText, invoke } from "../../bridge/bridge.ts";
import { icon, iconButton } from "../icons.ts";
import { drawKeyCaps } from "../keys.ts";
import { isMacPlatform } from "../platform.ts";
import { byId, h } from "../shared.ts";
import {
  FORMAT_HINTS,
  INNER_RING,
  OUTER_RING,
  PRODUCT_ADDRESS,
  SHARE_STYLES,
  buildShareCardData,
  composeUrl,
  savedName,
  type ShareCardData,
  type ShareStyle,
} from "./data.ts";
import { nextFrame, rasterizeElement } from "./raster.ts";

export const SHARE_OUTPUT_WIDTH = 1080;
const FLASH_MS = 2000;
const SVG_NS = "http://www.w3.org/2000/svg";
const WAVE_HEIGHTS = [18, 30, 52, 76, 95, 70, 44, 60, 88, 100, 72, 50, 34, 55, 80, 64, 42, 68, 90, 58, 38, 26, 46, 72, 54, 32, 20];

/** A failure whose message is meant for the user as it is. */
export class ShareError extends Error {
  constructor(message: string) {
    super(message);
    this.name = "ShareError";
  }
}

export interface ShareContext {
  stats(): Record<string, unknown> | null;
  days(): number;
  streak(): number;
  storedTypingWpm(): unknown;
}

function s(tag: string, attrs: Record<string, string | number> = {}, ...children: Node[]): SVGElement {
  const el = document.createElementNS(SVG_NS, tag);
  for (const [k, v] of Object.entries(attrs)) el.setAttribute(k, String(v));
  el.append(...children);
  return el;
}

const slot = (name: string, tag: keyof HTMLElementTagNameMap = "span", cls = ""): HTMLElement => h(tag, { "data-slot": name, ...(cls ? { class: cls } : {}) });
const logoSlot = (): HTMLElement => h("span", { class: "share-logo", "data-logo": "" });

function receiptRow(label: string, slotName: string): HTMLElement {
  return h("div", { class: "receipt-row" }, h("span", { class: "receipt-label" }, label), h("span", { class: "receipt-leader" }), slot(slotName, "span", "receipt-value"));
}

function foot(): HTMLElement {
  return h("footer", { class: "share-foot" }, logoSlot(), h("span", { class: "share-brand" }, "Orvane"), h("span", { class: "share-address" }, PRODUCT_ADDRESS));
}

function buildReceipt(): HTMLElement {
  const barcode = h("div", { class: "receipt-barcode", "aria-hidden": "true" });
  for (let i = 0; i < 42; i++) barcode.append(h("i", { style: `width:${1 + ((i * 7) % 4)}px` }));
  return h(
    "article",
    { class: "share-card share-card--receipt", "data-style": "receipt" },
    h("header", { class: "receipt-head" }, logoSlot(), h("span", { class: "share-brand" }, "Orvane")),
    h("div", { class: "receipt-title" }, "TIME RECEIPT"),
    slot("receipt.meta", "div", "receipt-meta"),
    receiptRow("WORDS SPOKEN", "receipt.words"),
    receiptRow("DICTATIONS", "receipt.dictations"),
    receiptRow("SPEAKING PACE", "receipt.pace"),
    h("hr", { class: "receipt-rule" }),
    receiptRow("TYPING IT INSTEAD", "receipt.typing"),
    receiptRow("SAYING IT OUT LOUD", "receipt.speaking"),
    h("div", { class: "receipt-total" }, h("div", { class: "receipt-row" }, h("span", { class: "receipt-label" }, "SAVED BY TALKING"), h("span", { class: "receipt-leader" }), slot("receipt.total", "span", "receipt-value")), slot("receipt.note", "div", "receipt-note")),
    h("div", { class: "receipt-thanks" }, "THANK YOU FOR NOT TYPING"),
    barcode,
    slot("receipt.code", "div", "receipt-code"),
    h("div", { class: "receipt-address" }, PRODUCT_ADDRESS.toUpperCase()),
  );
}

function ring(r: number, circumference: number, gradient: string, which: string): SVGElement[] {
  const base = { cx: 100, cy: 100, r, fill: "none", "stroke-width": 13, transform: "rotate(-90 100 100)" };
  return [
    s("circle", { ...base, class: "share-ring-track" }),
    s("circle", { ...base, class: "share-ring", "data-ring": which, stroke: `url(#${gradient})`, "stroke-linecap": "round", "stroke-dasharray": `0 ${circumference}` }),
  ];
}

function buildRings(): HTMLElement {
  const gradient = (id: string, a: string, b: string) =>
    s("linearGradient", { id, x1: 0, y1: 0, x2: 1, y2: 1 }, s("stop", { offset: 0, "stop-color": a }), s("stop", { offset: 1, "stop-color": b }));
  const dial = s(
    "svg",
    { class: "rings-dial", viewBox: "0 0 200 200", "aria-hidden": "true" },
    s("defs", {}, gradient("shareRingOuter", "#d9c2f7", "#8921e4"), gradient("shareRingInner", "#c9a2f2", "#6a16b8")),
    ...ring(84, OUTER_RING, "shareRingOuter", "outer"),
    ...ring(61, INNER_RING, "shareRingInner", "inner"),
  );
  return h(
    "article",
    { class: "share-card share-card--rings", "data-style": "rings" },
    h("div", { class: "rings-dial-wrap" }, dial, h("div", { class: "rings-centre" }, slot("rings.figure", "span", "rings-figure"), slot("rings.unit", "span", "rings-unit"))),
    slot("range", "div", "share-range"),
    h("h3", { class: "rings-headline" }, slot("rings.headline"), h("br"), "Just by ", h("em", {}, "talking.")),
    slot("rings.line", "p", "rings-line"),
    foot(),
  );
}

function buildStory(): HTMLElement {
  const wave = h("div", { class: "story-wave", "aria-hidden": "true" });
  WAVE_HEIGHTS.forEach((height, i) => {
    const share = ((i / 26) * 100).toFixed(1);
    wave.append(h("i", { style: `height:${height}%;background:color-mix(in srgb, var(--waveform-lilac) ${share}%, var(--waveform-violet))` }));
  });
  return h(
    "article",
    { class: "share-card share-card--story", "data-style": "story" },
    h("header", { class: "story-head" }, logoSlot(), slot("range", "span", "share-range")),
    h("p", { class: "story-lead" }, "I talk"),
    slot("story.figure", "div", "story-figure"),
    h("p", { class: "story-tail" }, slot("story.tail"), " ", h("em", { "data-slot": "story.end" })),
    wave,
    h("div", { class: "story-stats", "data-story-stats": "" }),
    foot(),
  );
}

function logoTemplate(): SVGElement {
  const bars = [
    [14, 27, 10],
    [22, 20, 24],
    [30, 14, 36],
    [38, 22, 20],
    [46, 28, 8],
  ].map(([x, y, height]) => s("rect", { x: x!, y: y!, width: 5, height: height!, rx: 2.5, fill: "var(--ov-c)" }));
  return s(
    "svg",
    { viewBox: "0 0 64 64", width: 22, height: 22, "aria-hidden": "true" },
    s("rect", { width: 64, height: 64, rx: 15, fill: "var(--ov-a)" }),
    s("rect", { x: 6, y: 6, width: 52, height: 52, rx: 11, fill: "var(--ov-b)", opacity: 0.35 }),
    ...bars,
  );
}

/**
 * Deterministic pictures kept in the script: a soft evening sky and two grains.
 * The sky stays pale from top to bottom, since the receipt's dark ink lies on
 * all of it.
 */
function makeImages(): { field: string; grainDark: string; grainLight: string } | null {
  const canvas = document.createElement("canvas");
  const ctx = canvas.getContext("2d");
  if (!ctx) return null;
  canvas.width = 432;
  canvas.height = 540;
  const sky = ctx.createLinearGradient(0, 0, 0, 540);
  sky.addColorStop(0, "#cdbfea");
  sky.addColorStop(0.55, "#e4d2ef");
  sky.addColorStop(1, "#f7d5c6");
  ctx.fillStyle = sky;
  ctx.fillRect(0, 0, 432, 540);
  const glow = ctx.createRadialGradient(300, 430, 10, 300, 430, 260);
  glow.addColorStop(0, "rgba(255, 226, 196, 0.55)");
  glow.addColorStop(1, "rgba(255, 226, 196, 0)");
  ctx.fillStyle = glow;
  ctx.fillRect(0, 0, 432, 540);
  const field = canvas.toDataURL("image/png");
  const grain = (alpha: number, light: boolean): string => {
    canvas.width = 96;
    canvas.height = 96;
    const image = ctx.createImageData(96, 96);
    let seed = light ? 7 : 3;
    for (let i = 0; i < image.data.length; i += 4) {
      seed = (seed * 1103515245 + 12345) & 0x7fffffff;
      const v = light ? 0 : 255;
      image.data[i] = v;
      image.data[i + 1] = v;
      image.data[i + 2] = v;
      image.data[i + 3] = (seed >> 16) % Math.round(255 * alpha);
    }
    ctx.putImageData(image, 0, 0);
    return canvas.toDataURL("image/png");
  };
  return { field, grainDark: grain(0.08, false), grainLight: grain(0.06, true) };
}

export class ShareSheet {
  private data: ShareCardData | null = null;
  private style: ShareStyle = "receipt";
  private captionEdited = false;
  private exporting = false;
  private backdropsPainted = false;
  private madeInert: HTMLElement[] = [];
  private readonly flashTimers = new Map<HTMLElement, ReturnType<typeof setTimeout>>();
  private modal: HTMLElement | null = null;
  private readonly shareButton = byId<HTMLButtonElement>("usageShareButton");
  private caption: HTMLTextAreaElement | null = null;
  private status: HTMLElement | null = null;
  private panel: HTMLElement | null = null;

  constructor(private readonly ctx: ShareContext) {}

  get isOpen(): boolean {
    return this.modal?.classList.contains("open") ?? false;
  }

  get isExporting(): boolean {
    return this.exporting;
  }

  setupShareStats(): void {
    const radios = SHARE_STYLES.map((style) =>
      h("label", { class: "share-choice" }, h("input", { type: "radio", name: "share-style", value: style }), style[0]!.toUpperCase() + style.slice(1)),
    );
    const destination = (id: string, name: string, text: string) =>
      h("li", { class: "share-destination", "data-destination": id }, h("button", { type: "button", class: "share-destination-button", "data-share": id }, name), h("p", { class: "share-destination-text" }, text), h("ol", { class: "share-steps" }));
    this.caption = h("textarea", { id: "shareCaption", class: "share-caption", rows: "4", "aria-label": "Caption" }) as HTMLTextAreaElement;
    this.status = h("p", { id: "shareStatus", class: "share-status", role: "status" });
    this.panel = h(
      "aside",
      { class: "share-panel", tabindex: "-1" },
      iconButton("x", "Close", { class: "modal-close", id: "shareClose" }),
      slot("title", "h2", "share-title"),
      slot("sub", "p", "share-sub"),
      h("fieldset", { class: "share-styles" }, h("legend", {}, "Card"), ...radios),
      h("p", { class: "share-hint", id: "shareFormatHint" }),
      h("div", { class: "share-caption-head" }, h("label", { for: "shareCaption" }, "Caption"), h("button", { type: "button", class: "link-button hidden", id: "shareCaptionReset" }, "Reset")),
      this.caption,
      h("h3", { class: "share-post-title" }, "Post to"),
      h(
        "ul",
        { class: "share-destinations" },
        destination("x", "X", "Opens X with your caption. You paste the image."),
        destination("linkedin", "LinkedIn", "Opens LinkedIn with your caption. You paste the image."),
        destination("instagram", "Instagram", "Saves the image and copies your caption."),
      ),
      h("div", { class: "share-utilities" }, h("button", { type: "button", class: "btn", id: "shareCopyButton" }, "Copy image"), h("button", { type: "button", class: "btn", id: "shareSaveButton" }, "Save image")),
      this.status,
      h("p", { class: "share-note" }, "Your numbers only. Never your words."),
    );
    const template = h("div", { class: "hidden", id: "shareLogoTemplate" });
    template.append(logoTemplate());
    this.modal = h(
      "div",
      { id: "shareStatsModal", class: "share-sheet theme-dark", role: "dialog", "aria-modal": "true", "aria-label": "Share your activity" },
      h("div", { class: "share-stage" }, buildReceipt(), buildRings(), buildStory()),
      this.panel,
      template,
    );
    document.body.append(this.modal);
    this.copyLogos();

    this.shareButton?.addEventListener("click", () => this.openShareStatsModal());
    byId("shareClose")?.addEventListener("click", () => this.closeShareStatsModal());
    for (const radio of this.modal.querySelectorAll<HTMLInputElement>('input[name="share-style"]')) {
      radio.addEventListener("change", () => this.setShareStyle(radio.value as ShareStyle));
    }
    this.caption.addEventListener("input", () => {
      this.captionEdited = this.caption!.value !== this.defaultCaption();
      this.syncCaptionReset();
    });
    byId("shareCaptionReset")?.addEventListener("click", () => {
      this.setShareCaption(this.defaultCaption());
      this.caption?.focus();
    });
    for (const button of this.modal.querySelectorAll<HTMLButtonElement>("[data-share]")) {
      const id = button.dataset.share;
      button.addEventListener("click", () => {
        if (id === "instagram") void this.handleShareToInstagram();
        else void this.handleShareToNetwork(button, id === "x" ? "x" : "linkedin");
      });
    }
    byId("shareCopyButton")?.addEventListener("click", () => void this.handleShareCopy());
    byId("shareSaveButton")?.addEventListener("click", () => void this.handleShareSave());
    document.addEventListener(
      "keydown",
      (e) => {
        if (e.key !== "Escape" || !this.isOpen) return;
        e.preventDefault();
        e.stopPropagation();
        this.closeShareStatsModal();
      },
      true,
    );
    this.refreshShareButtonState();
  }

  /**
   * The cards' painted backdrops, made when the sheet first opens: three PNG
   * encodings cost the main page tens of milliseconds at every start for a sheet
   * most starts never show.
   */
  private paintBackdrops(modal: HTMLElement): void {
    if (this.backdropsPainted) return;
    this.backdropsPainted = true;
    const images = makeImages();
    if (!images) return;
    modal.style.setProperty("--share-field", `url("${images.field}")`);
    modal.style.setProperty("--share-grain-dark", `url("${images.grainDark}")`);
    modal.style.setProperty("--share-grain-light", `url("${images.grainLight}")`);
  }

  /** Every logo slot gets the template with the colours that apply at its place written out. */
  private copyLogos(): void {
    const template = this.modal?.querySelector("#shareLogoTemplate svg");
    if (!template || !this.modal) return;
    for (const place of Array.from(this.modal.querySelectorAll<HTMLElement>("[data-logo]"))) {
      const copy = template.cloneNode(true) as SVGElement;
      const style = getComputedStyle(place);
      for (const shape of Array.from(copy.querySelectorAll("[fill]"))) {
        const m = /^var\((--ov-[abc])\)$/.exec(shape.getAttribute("fill") ?? "");
        if (m) shape.setAttribute("fill", style.getPropertyValue(m[1]!).trim() || "#8921e4");
      }
      place.replaceChildren(copy);
    }
  }

  refreshShareButtonState(): void {
    if (this.shareButton) this.shareButton.disabled = this.ctx.stats() === null;
  }

  buildShareData(): ShareCardData | null {
    const stats = this.ctx.stats();
    if (!stats) return null;
    return buildShareCardData(stats, this.ctx.days() || 30, this.ctx.streak(), this.ctx.storedTypingWpm(), new Date());
  }

  private fillSlots(data: ShareCardData): void {
    const values: Record<string, string> = {
      title: data.title,
      sub: data.sub,
      range: data.range,
      "receipt.meta": data.receipt.meta,
      "receipt.words": data.receipt.words,
      "receipt.dictations": data.receipt.dictations,
      "receipt.pace": data.receipt.pace,
      "receipt.typing": data.receipt.typing,
      "receipt.speaking": data.receipt.speaking,
      "receipt.total": data.receipt.total,
      "receipt.note": data.receipt.note,
      "receipt.code": data.receipt.code,
      "rings.figure": data.rings.figure,
      "rings.unit": data.rings.unit,
      "rings.headline": data.rings.headline,
      "rings.line": data.rings.line,
      "story.figure": data.story.figure,
      "story.tail": data.story.tail,
      "story.end": data.story.end,
    };
    for (const el of Array.from(this.modal?.querySelectorAll<HTMLElement>("[data-slot]") ?? [])) {
      const v = values[el.dataset.slot ?? ""];
      if (v !== undefined) el.textContent = v;
    }
    const list = this.modal?.querySelector("[data-story-stats]");
    list?.replaceChildren(
      ...data.story.stats.map(([value, label]) => h("div", { class: "story-stat" }, h("span", { class: "story-stat-value" }, value), h("span", { class: "story-stat-label" }, label))),
    );
  }

  openShareStatsModal(): void {
    const data = this.buildShareData();
    if (!data || !this.modal) return;
    this.paintBackdrops(this.modal);
    this.data = data;
    this.fillSlots(data);
    this.captionEdited = false;
    this.setShareStatus("");
    this.modal.classList.add("open");
    this.madeInert = [];
    for (const el of Array.from(document.body.children)) {
      if (el === this.modal || !(el instanceof HTMLElement) || el.inert) continue;
      el.inert = true;
      this.madeInert.push(el);
    }
    this.setShareStyle(this.style, true);
    this.panel?.focus({ preventScroll: true });
  }

  closeShareStatsModal(): void {
    if (this.exporting || !this.modal?.classList.contains("open")) return;
    this.modal.classList.remove("open");
    for (const el of this.madeInert) el.inert = false;
    this.madeInert = [];
    this.clearShareSteps();
    this.emptyRings();
    this.shareButton?.focus({ preventScroll: true });
  }

  private rings(): SVGElement[] {
    return Array.from(this.modal?.querySelectorAll<SVGElement>(".share-ring") ?? []);
  }

  private emptyRings(): void {
    for (const r of this.rings()) {
      const c = r.dataset.ring === "outer" ? OUTER_RING : INNER_RING;
      r.setAttribute("stroke-dasharray", `0 ${c}`);
      r.classList.add("is-empty");
    }
  }

  drawShareRings(data: ShareCardData | null = this.data): void {
    if (!data) return;
    for (const r of this.rings()) {
      const dash = r.dataset.ring === "outer" ? data.rings.outerDash : data.rings.innerDash;
      r.setAttribute("stroke-dasharray", dash);
      r.classList.toggle("is-empty", parseFloat(dash) < 1);
    }
  }

  private defaultCaption(): string {
    return this.data?.captions[this.style] ?? "";
  }

  private syncCaptionReset(): void {
    byId("shareCaptionReset")?.classList.toggle("hidden", !this.caption || this.caption.value === this.defaultCaption());
  }

  setShareCaption(text: string): void {
    if (this.caption) this.caption.value = text;
    this.captionEdited = false;
    this.syncCaptionReset();
  }

  getShareCaption(): string {
    return (this.caption?.value ?? "").trim();
  }

  setShareStyle(style: ShareStyle, force = false): void {
    if (this.exporting && !force) return;
    if (!SHARE_STYLES.includes(style)) return;
    this.style = style;
    for (const card of Array.from(this.modal?.querySelectorAll<HTMLElement>(".share-card") ?? [])) {
      card.classList.toggle("is-active", card.dataset.style === style);
    }
    for (const radio of Array.from(this.modal?.querySelectorAll<HTMLInputElement>('input[name="share-style"]') ?? [])) {
      radio.checked = radio.value === style;
    }
    const hint = byId("shareFormatHint");
    if (hint) hint.textContent = FORMAT_HINTS[style];
    if (!this.captionEdited) this.setShareCaption(this.defaultCaption());
    else this.syncCaptionReset();
    this.clearShareSteps();
    this.setShareStatus("");
    this.emptyRings();
    if (style === "rings") {
      const data = this.data;
      void nextFrame()
        .then(nextFrame)
        .then(() => {
          if (this.style === "rings" && this.isOpen) this.drawShareRings(data);
        });
    }
  }

  setShareStatus(text: string, error = false): void {
    if (!this.status) return;
    this.status.textContent = text;
    this.status.classList.toggle("is-error", error && text !== "");
  }

  clearShareSteps(except?: Element): void {
    for (const dest of Array.from(this.modal?.querySelectorAll<HTMLElement>(".share-destination") ?? [])) {
      if (dest === except) continue;
      dest.querySelector(".share-steps")?.replaceChildren();
      dest.classList.remove("has-steps");
    }
  }

  showShareSteps(destinationId: string, steps: { state: "done" | "failed" | "next"; text: string; keys?: boolean }[]): void {
    const dest = this.modal?.querySelector<HTMLElement>(`.share-destination[data-destination="${destinationId}"]`);
    if (!dest) return;
    this.clearShareSteps(dest);
    const mac = isMacPlatform();
    const items = steps.map((step) => {
      const li = h("li", { class: `share-step is-${step.state}` }, h("span", { class: "share-step-mark" }, step.state === "done" ? icon("check", 13) : step.state === "failed" ? icon("x", 13) : null), h("span", { class: "share-step-text" }, step.text));
      if (step.keys) {
        const caps = h("span", { class: "share-step-keys" });
        drawKeyCaps(caps, mac ? "Command+V" : "Ctrl+V", "kd", mac);
        li.append(caps);
      }
      return li;
    });
    dest.querySelector(".share-steps")?.replaceChildren(...items);
    dest.classList.add("has-steps");
  }

  async renderShareCard(): Promise<{ dataUrl: string; filename: string }> {
    const data = this.data;
    const card = this.modal?.querySelector<HTMLElement>(`.share-card.is-active[data-style="${this.style}"]`);
    if (!data || !card) throw new ShareError("The card is not ready yet. Try again.");
    const freeze = document.createElement("style");
    freeze.textContent = ".share-ring{transition:none!important}.share-card{border-radius:0!important;box-shadow:none!important}";
    document.head.append(freeze);
    try {
      await nextFrame();
      await nextFrame();
      const dataUrl = await rasterizeElement(card, SHARE_OUTPUT_WIDTH);
      return { dataUrl, filename: data.files[this.style] };
    } catch (err) {
      console.warn("Share card render failed:", errorText(err));
      throw new ShareError("Couldn't make the image. Try again.");
    } finally {
      freeze.remove();
    }
  }

  private exportControls(): HTMLButtonElement[] {
    return Array.from(this.modal?.querySelectorAll<HTMLButtonElement>("[data-share], #shareCopyButton, #shareSaveButton") ?? []);
  }

  async runShareExport(button: HTMLElement, task: () => Promise<void>): Promise<void> {
    if (this.exporting) return;
    this.exporting = true;
    const controls = this.exportControls();
    const radios = Array.from(this.modal?.querySelectorAll<HTMLInputElement>('input[name="share-style"]') ?? []);
    for (const c of [...controls, ...radios]) c.disabled = true;
    button.setAttribute("aria-busy", "true");
    const dest = button.closest(".share-destination");
    dest?.classList.add("is-busy");
    const list = this.modal?.querySelector(".share-destinations");
    list?.classList.add("is-busy");
    this.setShareStatus("");
    try {
      await task();
    } catch (err) {
      if (err instanceof ShareError) this.setShareStatus(err.message, true);
      else {
        console.warn("Share failed:", errorText(err));
        this.setShareStatus("Something went wrong. Try again.", true);
      }
    } finally {
      for (const c of [...controls, ...radios]) c.disabled = false;
      button.removeAttribute("aria-busy");
      dest?.classList.remove("is-busy");
      list?.classList.remove("is-busy");
      this.exporting = false;
    }
  }

  flashShareButton(button: HTMLElement, label: string): void {
    const original = button.dataset.label ?? button.textContent ?? "";
    button.dataset.label = original;
    button.textContent = label;
    const running = this.flashTimers.get(button);
    if (running !== undefined) clearTimeout(running);
    this.flashTimers.set(
      button,
      setTimeout(() => {
        this.flashTimers.delete(button);
        button.textContent = original;
      }, FLASH_MS),
    );
  }

  handleShareToNetwork(button: HTMLElement, network: "x" | "linkedin"): Promise<void> {
    return this.runShareExport(button, async () => {
      const name = network === "x" ? "X" : "LinkedIn";
      const caption = this.getShareCaption();
      const { dataUrl } = await this.renderShareCard();
      const copied = await invoke("share_copy_image", { pngDataUrl: dataUrl });
      if (!copied || copied.success !== true) throw new ShareError("Couldn't copy the image. Save it instead and attach the file.");
      let opened = false;
      try {
        const result = await invoke("open_external_url", { url: composeUrl(network, caption) });
        opened = result?.success === true;
      } catch {
        opened = false;
      }
      this.showShareSteps(
        network,
        opened
          ? [
              { state: "done", text: "Image copied" },
              { state: "done", text: `${name} opened with your caption` },
              { state: "next", text: "Paste into the post", keys: true },
            ]
          : [
              { state: "done", text: "Image copied" },
              { state: "failed", text: `Couldn't open ${name}` },
              { state: "next", text: `Start a post on ${name} and paste`, keys: true },
            ],
      );
    });
  }

  handleShareToInstagram(): Promise<void> {
    const button = this.modal?.querySelector<HTMLElement>('[data-share="instagram"]');
    if (!button) return Promise.resolve();
    return this.runShareExport(button, async () => {
      const copyCaption = navigator.clipboard
        ? navigator.clipboard.writeText(this.getShareCaption()).then(
            () => true,
            () => {
              console.warn("Share caption clipboard copy failed");
              return false;
            },
          )
        : Promise.resolve(false);
      const { dataUrl, filename } = await this.renderShareCard();
      const saved = await invoke("share_save_file", { filename, dataBase64: dataUrl.slice(dataUrl.indexOf(",") + 1) });
      if (!saved || saved.success !== true) throw new ShareError("Couldn't save the image to Downloads.");
      const captionCopied = await copyCaption;
      this.showShareSteps("instagram", [
        { state: "done", text: "Saved to Downloads" },
        captionCopied ? { state: "done", text: "Caption copied" } : { state: "failed", text: "Couldn't copy the caption. Copy it from the box above." },
        { state: "next", text: "Upload it to Instagram" },
      ]);
    });
  }

  handleShareCopy(): Promise<void> {
    const button = byId("shareCopyButton");
    if (!button) return Promise.resolve();
    return this.runShareExport(button, async () => {
      const { dataUrl } = await this.renderShareCard();
      const copied = await invoke("share_copy_image", { pngDataUrl: dataUrl });
      if (!copied || copied.success !== true) throw new ShareError("Couldn't copy the image. Save it instead.");
      this.clearShareSteps();
      this.flashShareButton(button, "Copied");
      this.setShareStatus(`Image copied. Paste it anywhere with ${isMacPlatform() ? "\u2318V" : "Ctrl+V"}.`);
    });
  }

  handleShareSave(): Promise<void> {
    const button = byId("shareSaveButton");
    if (!button) return Promise.resolve();
    return this.runShareExport(button, async () => {
      const { dataUrl, filename } = await this.renderShareCard();
      const saved = await invoke("share_save_file", { filename, dataBase64: dataUrl.slice(dataUrl.indexOf(",") + 1) });
      if (!saved || saved.success !== true) throw new ShareError("Couldn't save the image to Downloads.");
      this.clearShareSteps();
      this.flashShareButton(button, "Saved");
      this.setShareStatus(`Saved ${savedName(saved.path, filename)} to Downloads.`);
    });
  }
}
