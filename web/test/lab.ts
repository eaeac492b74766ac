// Typed access to the lab page's modules inside page.evaluate.
import type { Lab } from "./pages/lab.ts";

declare global {
  interface Window {
    __lab: Lab;
  }
}

export {};
