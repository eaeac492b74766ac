// A page that puts the shared page modules within reach of page tests.
import * as bridge from "../../src/bridge/bridge.ts";
import * as diff from "../../src/diff/word-diff.ts";
import * as motion from "../../src/motion/motion.ts";
import * as wave from "../../src/wave/wave.ts";

const lab = { bridge, diff, motion, wave };
export type Lab = typeof lab;

(window as unknown as { __lab: Lab }).__lab = lab;
