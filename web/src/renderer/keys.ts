// Hotkeys drawn as keys: the settings displays and the key caps of the help
// page, the shortcuts sheet and the companion strip.
import { isMacPlatform } from "./platform.ts";

const MAC_GLYPHS: Readonly<Record<string, string>> = {
  ctrl: "\u2303",
  control: "\u2303",
  cmd: "\u2318",
  command: "\u2318",
  meta: "\u2318",
  super: "\u2318",
  win: "\u229e",
  alt: "\u2325",
  opt: "\u2325",
  option: "\u2325",
  shift: "\u21e7",
};

function keyParts(accelerator: string): string[] {
  return accelerator
    .split("+")
    .map((p) => p.trim())
    .filter((p) => p !== "");
}

export function macGlyph(part: string): string | undefined {
  return MAC_GLYPHS[part.toLowerCase()];
}

/** A settings display: keys separated by "+" marks. */
export function drawHotkeyDisplay(element: HTMLElement, displayText: string, mac = isMacPlatform()): void {
  element.replaceChildren();
  keyParts(displayText).forEach((part, i) => {
    if (i > 0) {
      const plus = document.createElement("span");
      plus.className = "keyplus";
      plus.textContent = "+";
      element.append(plus);
    }
    const key = document.createElement("span");
    key.className = "key";
    key.dataset.key = part.toLowerCase();
    key.textContent = (mac ? macGlyph(part) : undefined) ?? part;
    element.append(key);
  });
}

/** The text of one key cap. */
export function keyCapText(part: string, glyphs: boolean): string {
  const glyph = glyphs ? macGlyph(part) : undefined;
  if (glyph) return glyph;
  if (part.length > 1) return part[0]!.toUpperCase() + part.slice(1).toLowerCase();
  return part;
}

/** Key caps without separators, one span per key. */
export function drawKeyCaps(element: HTMLElement, accelerator: string, className: string | null, glyphs: boolean): void {
  element.replaceChildren(
    ...keyParts(accelerator).map((part) => {
      const cap = document.createElement("span");
      if (className) cap.className = className;
      cap.textContent = keyCapText(part, glyphs);
      return cap;
    }),
  );
}
