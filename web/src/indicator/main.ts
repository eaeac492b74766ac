// The recording indicator's script.
console.log("[Indicator] recording-indicator-canvas.js loaded", document.visibilityState);
