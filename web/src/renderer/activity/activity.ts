// The Activity page: loading and caching the usage statistics, the manual
// refresh limit, the headline figures and the four charts.
import { errorText, invoke } from "../../bridge/bridge.ts";
import type { UsageStats, User } from "../../bridge/commands.ts";
import { prefersReducedMotion, rollDigits, rollText } from "../../motion/motion.ts";
import {
  WEEKDAY_LETTERS,
  buildActivityCalendar,
  buildPaceSeries,
  buildTimeSavedSeries,
  buildWeekdaySeries,
  comparisonChips,
  figure,
  grouped,
  periodName,
  refreshLimitText,
  refreshWait,
  startOfDay,
  timeSavedLabels,
  workdaysText,
  type ActivityCalendar,
} from "./data.ts";
import { drawBarChart, drawLineChart, showChartMessage, type Readout } from "./charts.ts";
import { formatDuration } from "../duration.ts";
import { byId } from "../shared.ts";

export const LOAD_FAILED_TEXT = "Unable to refresh usage right now. Existing stats were kept.";

export interface ActivityContext {
  isAuthenticated(): boolean;
  currentUser(): User | null;
  authGeneration(): number;
  activityShown(): boolean;
  /** After each display of statistics: the typing line and the share button follow. */
  statsShown(): void;
}

function sameJson(a: unknown, b: unknown): boolean {
  return JSON.stringify(a) === JSON.stringify(b);
}

export class ActivityStats {
  currentUsageDays = 30;
  isUsageStatsLoading = false;
  private loadingDays: number | null = null;
  _usageCache: { days: number; stats: UsageStats } | null = null;
  _usageRequestToken = 0;
  usageManualRefreshTimestamps: number[] = [];
  usageRefreshCooldownTimer: ReturnType<typeof setTimeout> | null = null;
  _lastUsageStats: Record<string, unknown> | null = null;
  _lastDailyActivity: unknown[] = [];
  /** Days shown on screen, for going back after a failed load. */
  private shownDays: number | null = null;
  private _sparklineDataCoverage: { covered: number; firstDay: Date | null } | null = null;
  private calendarKey = "";
  private resizeObserver: ResizeObserver | null = null;
  private resizeFrame: number | null = null;
  private failed = false;

  private readonly page = byId("usagePage");
  private readonly tabs = Array.from(document.querySelectorAll<HTMLButtonElement>("#usagePage .period-tab"));
  private readonly refreshButton = byId<HTMLButtonElement>("usageRefreshButton");
  private readonly status = byId("usageRefreshStatusText");

  constructor(private readonly ctx: ActivityContext) {}

  wire(): void {
    for (const tab of this.tabs) {
      tab.addEventListener("click", () => {
        const days = Number(tab.dataset.days);
        if (!(days > 0)) return;
        if (this.isUsageStatsLoading && this.loadingDays === days) return;
        void this.loadUsageStats(days);
      });
    }
    this.refreshButton?.addEventListener("click", () => this.handleManualUsageRefresh());
    window.addEventListener("beforeunload", () => this.stopCooldown());
  }

  /** Forgets the cached statistics (another user, signed out, a new typing speed). */
  dropCache(): void {
    this._usageCache = null;
  }

  /** A sign-in change: older answers no longer reach the screen. */
  resetForUser(): void {
    this._usageRequestToken += 1;
    this._usageCache = null;
    if (this.isUsageStatsLoading) this.setUsageStatsLoading(false, false);
    this.loadingDays = null;
    this.page?.removeAttribute("data-stale");
  }

  async loadUsageStats(requested?: number): Promise<void> {
    const days = requested ?? this.currentUsageDays ?? 30;
    if (this.isUsageStatsLoading && this.loadingDays === days) return;
    this.currentUsageDays = days;
    this.updateUsagePeriodButtons(days);
    this.updateUsageContext(days);
    if (!this.ctx.isAuthenticated()) return;

    const userId = this.ctx.currentUser()?.id ?? null;
    const generation = this.ctx.authGeneration();
    const cache = this._usageCache;
    if (cache && cache.days === days) {
      this.populateUsageStats(cache.stats);
      if ((this.ctx.currentUser()?.id ?? null) !== userId || this.ctx.authGeneration() !== generation) return;
    }
    const token = ++this._usageRequestToken;
    const previousDays = this.shownDays;
    this.loadingDays = days;
    this.setUsageStatsLoading(true, this._usageCache === null);
    const stale = this._usageCache !== null && this._usageCache.days !== days;
    this.page?.toggleAttribute("data-stale", stale);
    this.failed = false;
    try {
      const stats = await invoke("get_usage_stats", { query: { days, include: ["comparison"] } });
      if (token !== this._usageRequestToken) return;
      if (stats === null || typeof stats !== "object") throw new Error("no statistics");
      const held = this._usageCache;
      if (!(held && held.days === days && sameJson(held.stats, stats))) this.populateUsageStats(stats, days);
      this._usageCache = { days, stats };
    } catch (err) {
      if (token !== this._usageRequestToken) return;
      console.warn("Failed to load usage statistics:", errorText(err));
      this.failed = true;
      if (previousDays !== null && previousDays !== days) {
        this.currentUsageDays = previousDays;
        this.updateUsagePeriodButtons(previousDays);
        this.updateUsageContext(previousDays);
      }
    } finally {
      if (token === this._usageRequestToken) {
        this.page?.removeAttribute("data-stale");
        this.loadingDays = null;
        this.setUsageStatsLoading(false, false);
      }
    }
  }

  handleManualUsageRefresh(): void {
    const { kept, waitMs } = refreshWait(this.usageManualRefreshTimestamps, Date.now());
    this.usageManualRefreshTimestamps = kept;
    if (!this.ctx.isAuthenticated() || this.isUsageStatsLoading || waitMs > 0) {
      this.syncUsageRefreshButtonState();
      return;
    }
    this.usageManualRefreshTimestamps.push(Date.now());
    this.syncUsageRefreshButtonState();
    void this.loadUsageStats(this.currentUsageDays);
  }

  private stopCooldown(): void {
    if (this.usageRefreshCooldownTimer !== null) clearTimeout(this.usageRefreshCooldownTimer);
    this.usageRefreshCooldownTimer = null;
  }

  syncUsageRefreshButtonState(): void {
    const { kept, waitMs } = refreshWait(this.usageManualRefreshTimestamps, Date.now());
    this.usageManualRefreshTimestamps = kept;
    const waiting = waitMs > 0;
    if (this.refreshButton) {
      this.refreshButton.disabled = this.isUsageStatsLoading || waiting;
      this.refreshButton.setAttribute("aria-label", this.isUsageStatsLoading ? "Refreshing…" : "Refresh");
    }
    this.stopCooldown();
    if (waiting) {
      this.setStatus(refreshLimitText(waitMs));
      this.usageRefreshCooldownTimer = setTimeout(() => {
        this.usageRefreshCooldownTimer = null;
        this.syncUsageRefreshButtonState();
      }, Math.min(1000, waitMs));
    } else {
      this.setStatus(this.failed && !this.isUsageStatsLoading ? LOAD_FAILED_TEXT : null);
    }
  }

  private setStatus(text: string | null): void {
    if (!this.status) return;
    this.status.textContent = text ?? "";
    this.status.classList.toggle("hidden", text === null);
  }

  setUsageStatsLoading(loading: boolean, placeholders: boolean): void {
    this.isUsageStatsLoading = loading;
    if (loading && placeholders) {
      for (const id of ["timeSavedValue", "totalWordsSpokenValue", "totalRequestsValue", "avgWordsPerMinValue", "workdaysReclaimedValue", "wpmTrendPeakValue"]) {
        const el = byId(id);
        if (el) el.textContent = "…";
      }
      this.setText("wpmTrendStartLabel", "-");
      this.setText("wpmTrendEndLabel", "Today");
      byId("usageEquivalent")?.replaceChildren();
      for (const id of ["usageSparkline", "wpmTrendChart"]) {
        const chart = byId(id);
        if (chart) showChartMessage(chart, "Loading trend...");
      }
    }
    this.syncUsageRefreshButtonState();
  }

  private setText(id: string, text: string): void {
    const el = byId(id);
    if (el) el.textContent = text;
  }

  updateUsagePeriodButtons(days: number): void {
    for (const tab of this.tabs) {
      const active = Number(tab.dataset.days) === days;
      tab.classList.toggle("active", active);
      tab.setAttribute("aria-pressed", String(active));
      tab.setAttribute("aria-selected", String(active));
    }
  }

  updateUsageContext(days: number): void {
    this.setText("usageTimeSavedLabel", `in the last ${this.getPeriodShortLabel(days)}`);
    this.setText("usagePeriodContext", `for the last ${this.getPeriodShortLabel(days)}`);
    const coverage = this._sparklineDataCoverage;
    if (coverage && this._lastUsageStats) {
      const [start, end] = timeSavedLabels(days, Math.min(days, coverage.covered), coverage.firstDay, startOfDay(new Date()));
      this.setText("sparklineStartLabel", start);
      this.setText("sparklineEndLabel", end);
      this.setText("sparklineGranularity", days === 365 ? "Monthly" : days === 180 ? "Weekly" : "Daily");
    }
  }

  getPeriodShortLabel(days: number): string {
    return periodName(days);
  }

  get hasStats(): boolean {
    return this._lastUsageStats !== null;
  }

  populateUsageStats(stats: UsageStats, days = this.currentUsageDays): void {
    const s = (stats && typeof stats === "object" ? stats : {}) as Record<string, unknown>;
    this._lastUsageStats = s;
    this._lastDailyActivity = Array.isArray(s.dailyActivity) ? s.dailyActivity : [];
    this.shownDays = days;
    this.initActivityChartResize();

    this.drawHeadline(figure(s.timeSaved));
    const roll = (id: string, value: number) => {
      const el = byId(id);
      if (el) rollDigits(el, Math.round(value), (n) => grouped(n));
    };
    roll("totalRequestsValue", figure(s.totalRequests));
    roll("avgWordsPerMinValue", figure(s.avgWordsPerMinute));
    roll("totalWordsSpokenValue", figure(s.totalWordsSpoken));
    const workdays = byId("workdaysReclaimedValue");
    if (workdays) rollText(workdays, workdaysText(figure(s.timeSaved)), "end");

    this.updateSparkline(this._lastDailyActivity);
    this.updateWpmTrend(this._lastDailyActivity);
    this.updateActivityCalendar(this._lastDailyActivity);
    this.updateWeekdayChart(this._lastDailyActivity);
    this.updateComparisonHighlights(s.comparison);
    this.ctx.statsShown();
  }

  private drawHeadline(timeSaved: number): void {
    const el = byId("timeSavedValue");
    if (!el) return;
    const parts = formatDuration(timeSaved).split(" ");
    const units = parts.map((p) => p.slice(-1)).join(" ");
    if (el.dataset.units !== units || el.querySelectorAll(".activity-figure").length !== parts.length) {
      el.replaceChildren();
      el.dataset.units = units;
      parts.forEach((part, i) => {
        if (i > 0) el.append(document.createTextNode(" "));
        const fig = document.createElement("span");
        fig.className = "activity-figure";
        fig.textContent = part.slice(0, -1);
        const unit = document.createElement("span");
        unit.className = "u";
        unit.textContent = part.slice(-1);
        el.append(fig, unit);
      });
      return;
    }
    const figures = Array.from(el.querySelectorAll<HTMLElement>(".activity-figure"));
    parts.forEach((part, i) => rollText(figures[i]!, part.slice(0, -1)));
  }

  updateComparisonHighlights(comparison: unknown): void {
    const line = byId("usageEquivalent");
    if (!line) return;
    const chips = comparisonChips(comparison);
    if (chips.length === 0) {
      line.replaceChildren();
      return;
    }
    const nodes: Node[] = [document.createTextNode("That puts you in the ")];
    chips.forEach((chip, i) => {
      if (i > 0) nodes.push(document.createTextNode(" and the "));
      const b = document.createElement("strong");
      b.className = "usage-chip";
      b.textContent = chip;
      nodes.push(b);
    });
    nodes.push(document.createTextNode(" across Orvane."));
    line.replaceChildren(...nodes);
  }

  /** The chart element ready for a drawing, or null after showing the empty text in its place. */
  private chartFor(id: string, empty: boolean, emptyText: string): HTMLElement | null {
    const chart = byId(id);
    if (!chart) return null;
    if (empty) {
      showChartMessage(chart, emptyText);
      return null;
    }
    if (chart.querySelector(".chart-message")) chart.replaceChildren();
    return chart;
  }

  private readout(id: string, own: () => string): Readout {
    const element = byId(id);
    return {
      element,
      text: own,
      show: (text) => {
        if (element) rollText(element, text, "end");
      },
    };
  }

  updateSparkline(daily: unknown[]): void {
    const period = this.currentUsageDays;
    const series = buildTimeSavedSeries(daily, period, new Date());
    this._sparklineDataCoverage = { covered: series.covered, firstDay: series.firstDay };
    this.setText("sparklineStartLabel", series.startLabel);
    this.setText("sparklineEndLabel", series.endLabel);
    const readout = this.readout("sparklineGranularity", () => series.granularity);
    readout.show(series.granularity);
    const chart = this.chartFor("usageSparkline", series.empty, "No activity data yet");
    if (!chart) return;
    drawBarChart(
      chart,
      { values: series.bars.map((b) => b.value), max: series.maxSeconds, axis: series.axis, tips: series.bars.map((b) => b.tip), label: "Time saved per period" },
      readout,
    );
  }

  updateWpmTrend(daily: unknown[]): void {
    const series = buildPaceSeries(daily, this.currentUsageDays, new Date());
    this.setText("wpmTrendStartLabel", series.startLabel);
    this.setText("wpmTrendEndLabel", series.endLabel);
    const own = series.empty ? "Peak -" : `Peak ${series.peak} WPM`;
    const readout = this.readout("wpmTrendPeakValue", () => own);
    readout.show(own);
    const chart = this.chartFor("wpmTrendChart", series.empty, "No WPM data yet");
    if (!chart) return;
    drawLineChart(
      chart,
      { values: series.points.map((p) => p.value), min: 0, max: series.max, axis: series.axis, tips: series.points.map((p) => p.tip), label: "Line chart showing words per minute over time" },
      readout,
    );
  }

  /** The consistency calendar's content for the current period (also the share card's streak). */
  calendar(daily: unknown[] = this._lastDailyActivity, days = this.currentUsageDays): ActivityCalendar {
    return buildActivityCalendar(daily, days, new Date());
  }

  updateActivityCalendar(daily: unknown[]): void {
    const grid = byId("activityCalendarGrid");
    const rail = byId("activityCalendarRail");
    const readoutLine = byId("activityCalendarReadout");
    if (!grid || !rail) return;
    const cal = this.calendar(daily);
    if (cal.key === this.calendarKey && grid.childElementCount > 0) return;
    const redraw = this.calendarKey !== "";
    this.calendarKey = cal.key;
    if (!cal.rail) {
      const message = document.createElement("div");
      message.className = "chart-message";
      message.textContent = "No activity data yet";
      // One column as wide as the grid: a day's column would wrap it word by word.
      grid.dataset.mode = "empty";
      grid.replaceChildren(message);
      rail.replaceChildren();
      return;
    }
    grid.dataset.mode = cal.mode;
    grid.style.setProperty("--cal-columns", String(cal.columns));
    grid.style.setProperty("--cal-rows", String(cal.rows + (cal.mode === "month" ? 1 : 0)));
    const nodes: HTMLElement[] = [];
    if (cal.mode === "month") {
      WEEKDAY_LETTERS.forEach((letter, i) => {
        const head = document.createElement("span");
        head.className = "cal-head";
        head.textContent = letter;
        head.style.gridColumn = String(i + 1);
        head.style.gridRow = "1";
        nodes.push(head);
      });
    }
    for (const cell of cal.cells) {
      const el = document.createElement("span");
      el.className = "cal-cell";
      el.style.gridColumn = String(cell.column + 1);
      el.style.gridRow = String(cell.row + 1 + (cal.mode === "month" ? 1 : 0));
      el.dataset.readout = cell.readout;
      const dot = document.createElement("i");
      dot.className = cell.today ? "cal-dot is-today" : "cal-dot";
      dot.dataset.level = String(cell.level);
      el.append(dot);
      el.addEventListener("pointerenter", () => readoutLine && rollText(readoutLine, cell.readout, "end"));
      el.addEventListener("pointerleave", () => readoutLine && rollText(readoutLine, "", "end"));
      nodes.push(el);
    }
    grid.replaceChildren(...nodes);
    grid.classList.toggle("is-redrawn", redraw && !prefersReducedMotion());
    const stat = (value: string, label: string) => {
      const box = document.createElement("div");
      box.className = "rail-stat";
      const v = document.createElement("span");
      v.className = "rail-value";
      v.textContent = value;
      const l = document.createElement("span");
      l.className = "rail-label";
      l.textContent = label;
      box.append(v, l);
      return box;
    };
    rail.replaceChildren(
      stat(cal.rail.streak, "current streak"),
      stat(cal.rail.active, "active days"),
      stat(cal.rail.best, "best day"),
    );
  }

  updateWeekdayChart(daily: unknown[]): void {
    const series = buildWeekdaySeries(daily, this.currentUsageDays, new Date());
    const readout = this.readout("weekdayChartCaption", () => series.caption);
    readout.show(series.caption);
    const chart = this.chartFor("weekdayChart", series.empty, "No activity data yet");
    if (!chart) return;
    drawBarChart(
      chart,
      {
        values: series.averages,
        max: series.max,
        axis: series.axis,
        tips: series.tips,
        label: "Average words dictated by weekday",
        letters: WEEKDAY_LETTERS,
        highlight: series.peakIndex,
      },
      readout,
    );
  }

  refitActivityCharts(): void {
    if (!this._lastUsageStats || !this.ctx.activityShown()) return;
    const rect = byId("usageSparkline")?.getBoundingClientRect();
    if (!rect || rect.width < 50 || rect.height < 50) return;
    this.updateSparkline(this._lastDailyActivity);
    this.updateWpmTrend(this._lastDailyActivity);
    this.updateWeekdayChart(this._lastDailyActivity);
  }

  initActivityChartResize(): void {
    if (this.resizeObserver) return;
    this.resizeObserver = new ResizeObserver(() => {
      if (this.resizeFrame !== null) return;
      this.resizeFrame = requestAnimationFrame(() => {
        this.resizeFrame = null;
        this.refitActivityCharts();
      });
    });
    for (const id of ["usageSparkline", "wpmTrendChart", "weekdayChart"]) {
      const el = byId(id);
      if (el) this.resizeObserver.observe(el);
    }
  }
}
