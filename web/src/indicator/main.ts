// The recording indicator's script.
import { IndicatorPage } from "./page.ts";

console.log("[Indicator] recording-indicator-canvas.js loaded", document.visibilityState);
IndicatorPage.start();
