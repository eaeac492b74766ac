// Modal dialogs of the main page: while one is open the rest of the page is
// unreachable (inert), and closing gives focus back to what opened it.

const openers = new Map<HTMLElement, Element | null>();

function backgroundParts(): HTMLElement[] {
  return Array.from(document.querySelectorAll<HTMLElement>(".app-toolbar, .app-main, .ready-strip"));
}

function syncInert(): void {
  const anyOpen = document.querySelector(".modal-overlay:not(.hidden)") !== null;
  for (const part of backgroundParts()) part.inert = anyOpen;
}

export function isModalOpen(overlay: HTMLElement | null): boolean {
  return overlay !== null && !overlay.classList.contains("hidden");
}

/** Shows a dialog and moves focus into it. */
export function openModal(overlay: HTMLElement | null, focus?: HTMLElement | null): void {
  if (!overlay) return;
  if (!isModalOpen(overlay)) openers.set(overlay, document.activeElement);
  overlay.classList.remove("hidden");
  syncInert();
  (focus ?? overlay.querySelector<HTMLElement>(".modal-box"))?.focus({ preventScroll: true });
}

/** Hides a dialog; focus returns to the element that opened it. */
export function closeModal(overlay: HTMLElement | null): void {
  if (!overlay || !isModalOpen(overlay)) return;
  overlay.classList.add("hidden");
  syncInert();
  const opener = openers.get(overlay);
  openers.delete(overlay);
  if (opener instanceof HTMLElement && opener.isConnected) opener.focus({ preventScroll: true });
}
