// Turns a styled page element into a PNG: the element is cloned with its
// computed styles (pseudo-elements included) and the card fonts embedded,
// wrapped in an SVG image, and drawn onto a canvas of the asked width.

const XHTML_NS = "http://www.w3.org/1999/xhtml";

/** The faces the cards use, as served beside the page. */
const CARD_FONTS: readonly { family: string; style: string; weight: string; url: string }[] = [
  { family: "Inter", style: "normal", weight: "100 900", url: "fonts/inter/Inter-Roman-latin.woff2" },
  { family: "Source Serif 4", style: "normal", weight: "200 900", url: "fonts/source-serif-4/sourceserif4-roman.woff2" },
  { family: "Source Serif 4", style: "italic", weight: "200 900", url: "fonts/source-serif-4/sourceserif4-italic.woff2" },
];

let fontFaces: Promise<string> | null = null;

function toBase64(bytes: Uint8Array): string {
  let binary = "";
  const chunk = 0x8000;
  for (let i = 0; i < bytes.length; i += chunk) binary += String.fromCharCode(...bytes.subarray(i, i + chunk));
  return btoa(binary);
}

/** The card fonts as @font-face rules with embedded data; fetched once per page. */
function embeddedFontFaces(): Promise<string> {
  fontFaces ??= Promise.all(
    CARD_FONTS.map(async (f) => {
      const response = await fetch(f.url);
      if (!response.ok) throw new Error(`font ${f.url}: ${response.status}`);
      const data = toBase64(new Uint8Array(await response.arrayBuffer()));
      return `@font-face{font-family:"${f.family}";font-style:${f.style};font-weight:${f.weight};src:url(data:font/woff2;base64,${data}) format("woff2");}`;
    }),
  ).then(
    (rules) => rules.join(""),
    (err) => {
      fontFaces = null;
      throw err;
    },
  );
  return fontFaces;
}

const defaults = new Map<string, Map<string, string>>();

/**
 * The computed style of a fresh element of this kind under nothing but initial
 * values and the browser's own styles: what the copy gets inside the image,
 * where the page's stylesheet does not apply. The probe sits in a shadow tree,
 * which the page's rules (such as its universal box-sizing) do not reach.
 */
function defaultStyle(source: Element): Map<string, string> {
  const key = `${source.namespaceURI}|${source.localName}`;
  let found = defaults.get(key);
  if (found) return found;
  const sandbox = document.createElement("div");
  sandbox.setAttribute("style", "all: initial; position: fixed; left: -10000px; top: 0");
  const shadow = sandbox.attachShadow({ mode: "open" });
  document.body.append(sandbox);
  const probe = document.createElementNS(source.namespaceURI, source.localName);
  shadow.append(probe);
  const style = getComputedStyle(probe);
  found = new Map();
  for (let i = 0; i < style.length; i++) {
    const name = style.item(i);
    found.set(name, style.getPropertyValue(name));
  }
  sandbox.remove();
  defaults.set(key, found);
  return found;
}

/**
 * Inherited properties that `all: initial` leaves to the page, so the probe
 * shows the page's value rather than the image's: `direction` is outside
 * `all`, and WebKit computes `font-family: initial` as the parent's family.
 * The copy's root always names them; without the family, the image falls back
 * to the engine's standard font.
 */
const LEFT_TO_THE_PAGE = new Set(["direction", "font-family"]);

/**
 * Writes the computed properties the copy needs: those that differ from the
 * element kind's default, and those a differing parent would otherwise pass on.
 */
function copyStyle(source: Element, from: CSSStyleDeclaration, parent: CSSStyleDeclaration | null, to: CSSStyleDeclaration): void {
  const initial = defaultStyle(source);
  for (let i = 0; i < from.length; i++) {
    const name = from.item(i);
    // Custom properties are already resolved into the real ones.
    if (name.startsWith("--")) continue;
    const value = from.getPropertyValue(name);
    const fallback = initial.get(name);
    const pinned = parent === null && LEFT_TO_THE_PAGE.has(name);
    if (!pinned && value === fallback && (parent === null || parent.getPropertyValue(name) === fallback)) continue;
    to.setProperty(name, value, from.getPropertyPriority(name));
  }
}

function pseudoRule(source: Element, selector: string, pseudo: "::before" | "::after"): string {
  const style = getComputedStyle(source, pseudo);
  const content = style.getPropertyValue("content");
  if (!content || content === "none" || content === "normal") return "";
  let body = "";
  for (let i = 0; i < style.length; i++) {
    const name = style.item(i);
    if (name.startsWith("--")) continue;
    body += `${name}:${style.getPropertyValue(name)};`;
  }
  return `${selector}${pseudo}{${body}}`;
}

/** A deep copy whose every element carries its computed style inline. */
function cloneStyled(root: Element): { clone: Element; pseudo: string } {
  const rules: string[] = [];
  let counter = 0;
  const walk = (source: Element, parent: CSSStyleDeclaration | null): Element => {
    const copy = source.cloneNode(false) as Element;
    const computed = getComputedStyle(source);
    if (source instanceof HTMLElement || source instanceof SVGElement) {
      copyStyle(source, computed, parent, (copy as HTMLElement | SVGElement).style);
      const before = pseudoRule(source, "", "::before");
      const after = pseudoRule(source, "", "::after");
      if (before || after) {
        const cls = `ov-r${counter++}`;
        copy.classList.add(cls);
        if (before) rules.push(`.${cls}${before}`);
        if (after) rules.push(`.${cls}${after}`);
      }
    }
    if (source instanceof HTMLTextAreaElement || source instanceof HTMLInputElement) copy.setAttribute("value", source.value);
    for (const child of Array.from(source.childNodes)) {
      if (child instanceof Element) copy.append(walk(child, computed));
      else if (child.nodeType === Node.TEXT_NODE) copy.append(child.cloneNode(false));
    }
    return copy;
  };
  return { clone: walk(root, null), pseudo: rules.join("") };
}

/** The element drawn as an SVG image of its on-screen size. */
export async function elementToSvgDataUrl(element: HTMLElement): Promise<{ url: string; width: number; height: number }> {
  const width = element.offsetWidth;
  const height = element.offsetHeight;
  const faces = await embeddedFontFaces();
  const { clone, pseudo } = cloneStyled(element);
  (clone as HTMLElement).style.setProperty("margin", "0");
  const wrapper = document.createElementNS(XHTML_NS, "div");
  const style = document.createElementNS(XHTML_NS, "style");
  style.textContent = faces + pseudo;
  wrapper.append(style, clone);
  const body = new XMLSerializer().serializeToString(wrapper);
  const svg =
    `<svg xmlns="http://www.w3.org/2000/svg" width="${width}" height="${height}" viewBox="0 0 ${width} ${height}">` +
    `<foreignObject x="0" y="0" width="100%" height="100%">${body}</foreignObject></svg>`;
  return { url: `data:image/svg+xml;charset=utf-8,${encodeURIComponent(svg)}`, width, height };
}

function loadImage(url: string): Promise<HTMLImageElement> {
  return new Promise((resolve, reject) => {
    const image = new Image();
    image.onload = () => resolve(image);
    image.onerror = () => reject(new Error("Card image failed to load"));
    image.src = url;
  });
}

export function nextFrame(): Promise<void> {
  return new Promise((resolve) => requestAnimationFrame(() => resolve()));
}

export function outputHeight(outputWidth: number, width: number, height: number): number {
  return Math.round((outputWidth * height) / width);
}

/** The element as a PNG data address `outputWidth` pixels wide. */
export async function rasterizeElement(element: HTMLElement, outputWidth: number): Promise<string> {
  const svg = await elementToSvgDataUrl(element);
  if (svg.width <= 0 || svg.height <= 0) throw new Error("The card has no size");
  const image = await loadImage(svg.url);
  const canvas = document.createElement("canvas");
  canvas.width = outputWidth;
  canvas.height = outputHeight(outputWidth, svg.width, svg.height);
  const context = canvas.getContext("2d");
  if (!context) throw new Error("No 2D canvas context");
  context.drawImage(image, 0, 0, canvas.width, canvas.height);
  // Embedded fonts can arrive after the first draw: draw again a little later.
  await nextFrame();
  await nextFrame();
  context.clearRect(0, 0, canvas.width, canvas.height);
  context.drawImage(image, 0, 0, canvas.width, canvas.height);
  return canvas.toDataURL("image/png");
}
