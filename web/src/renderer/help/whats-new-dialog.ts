// The "What's new" dialog: shown once after each update and on request from
// the Help page.
import { invoke } from "../../bridge/bridge.ts";
import type { SettingsDocument } from "../../bridge/commands.ts";
import { closeModal, openModal } from "../dialogs.ts";
import { byId, wireDialogClose } from "../shared.ts";
import {
  KIND_LABELS,
  WHATS_NEW_RELEASES,
  compareVersions,
  longReleaseDate,
  releasesNewestFirst,
  shortReleaseDate,
  shouldAutoShow,
  splitCode,
  type Release,
} from "./whats-new.ts";

function element(tag: string, className: string, text?: string): HTMLElement {
  const el = document.createElement(tag);
  if (className) el.className = className;
  if (text !== undefined) el.textContent = text;
  return el;
}

/** A typed line with its backtick parts as code. */
function fillTypedLine(target: HTMLElement, line: string): void {
  for (const part of splitCode(line)) {
    if (part.code) target.append(element("code", "", part.text));
    else target.append(document.createTextNode(part.text));
  }
}

export class WhatsNewDialog {
  private runningVersion: string | null = null;
  private wired = false;
  private readonly overlay = byId("whatsNewModal");
  private readonly historyToggle = byId<HTMLButtonElement>("whatsNewHistoryToggle");
  private readonly history = byId("whatsNewHistory");

  constructor(private readonly table: Readonly<Record<string, Release>> = WHATS_NEW_RELEASES) {}

  get available(): boolean {
    return this.wired;
  }

  /** Reads the running and the last-seen version; shows the notes when this version's were not seen. */
  async load(): Promise<void> {
    let version: string;
    let config: SettingsDocument;
    try {
      [version, config] = await Promise.all([invoke("get_app_version"), invoke("get_config")]);
    } catch {
      return;
    }
    this.wire();
    this.runningVersion = typeof version === "string" ? version.trim() : "";
    const lastSeen = config?.user?.lastSeenReleaseNotesVersion;
    const entry = this.entryFor(this.runningVersion);
    if (entry && shouldAutoShow(entry.version, lastSeen, this.table)) this.show(false);
  }

  private entryFor(version: string): Release | undefined {
    return Object.values(this.table).find((r) => compareVersions(r.version, version) === 0);
  }

  private wire(): void {
    if (this.wired) return;
    this.wired = true;
    wireDialogClose(this.overlay, () => this.hide(), [byId("whatsNewClose"), byId("whatsNewGotIt")]);
    this.historyToggle?.addEventListener("click", () => {
      const open = this.historyToggle!.getAttribute("aria-expanded") !== "true";
      this.historyToggle!.setAttribute("aria-expanded", String(open));
      this.history?.classList.toggle("hidden", !open);
    });
  }

  /** Automatic: the running version's notes. On request: the newest notes of the table. */
  show(requested: boolean): void {
    if (!this.wired) return;
    const newest = releasesNewestFirst(this.table)[0];
    const entry = requested ? newest : this.entryFor(this.runningVersion ?? "");
    if (!entry) return;
    this.render(entry);
    if (!requested) {
      invoke("set_last_seen_release_notes_version", { version: this.runningVersion ?? entry.version }).catch(() => undefined);
    }
    openModal(this.overlay, byId("whatsNewGotIt"));
    byId("whatsNewBox")?.scrollTo({ top: 0 });
  }

  hide(): void {
    closeModal(this.overlay);
  }

  private render(entry: Release): void {
    const date = longReleaseDate(entry.date);
    byId("whatsNewEyebrow")!.textContent = ["What's new", `Version ${entry.version}`, ...(date ? [date] : [])].join(" · ");
    byId("whatsNewTitle")!.textContent = entry.headline;
    const lead = byId("whatsNewLead")!;
    lead.textContent = entry.lead ?? "";
    lead.classList.toggle("hidden", !entry.lead);

    const demo = byId("whatsNewDemo")!;
    demo.classList.toggle("hidden", !entry.demo);
    if (entry.demo) {
      byId("whatsNewSay")!.textContent = `\u201c${entry.demo.say}\u201d`;
      const typed = byId("whatsNewTyped")!;
      typed.replaceChildren();
      if (entry.demo.typed.length > 1) {
        const list = element("ol", "whats-new-typed-list");
        for (const line of entry.demo.typed) {
          const li = element("li", "");
          fillTypedLine(li, line);
          list.append(li);
        }
        typed.append(list);
      } else {
        const p = element("p", "whats-new-typed-line");
        fillTypedLine(p, entry.demo.typed[0] ?? "");
        typed.append(p);
      }
      const caption = byId("whatsNewCaption")!;
      caption.textContent = entry.demo.caption ?? "";
      caption.classList.toggle("hidden", !entry.demo.caption);
    }

    byId("whatsNewAlso")!.classList.toggle("hidden", !(entry.demo && entry.items.length > 0));
    byId("whatsNewItems")!.replaceChildren(
      ...entry.items.map((item) => {
        const li = element("li", "whats-new-item");
        const label = KIND_LABELS[item.kind] ?? item.kind;
        li.append(element("span", `whats-new-kind kind-${item.kind}`, `${label}: `), document.createTextNode(item.text));
        return li;
      }),
    );

    const others = releasesNewestFirst(this.table).filter((r) => r !== entry);
    this.history!.replaceChildren(
      ...others.map((r) => {
        const li = element("li", "whats-new-history-row");
        li.append(
          element("span", "whats-new-history-version", r.version),
          element("span", "whats-new-history-headline", r.headline),
          element("span", "whats-new-history-date", shortReleaseDate(r.date)),
        );
        return li;
      }),
    );
    this.history!.classList.add("hidden");
    this.historyToggle!.setAttribute("aria-expanded", "false");
    this.historyToggle!.classList.toggle("hidden", others.length === 0);
  }
}
