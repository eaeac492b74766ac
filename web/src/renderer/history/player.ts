// The recording player of a take: play and pause, a seek track drawn as the
// recording's waveform (played part in the waveform colours), and the times.
import { invoke } from "../../bridge/bridge.ts";
import { drawStillStrip, readPalette } from "../../wave/wave.ts";
import { clockTime, readWavInfo, wavBarLevels, type HistoryEntry } from "./data.ts";
import { icon } from "../icons.ts";
import { h } from "../shared.ts";

/** What the player needs of the pane that shows it. */
export interface PlayerHost {
  /** The recording's bytes arrived: whether the pane still wants them. */
  stillWanted(id: string): boolean;
  /** The object URL now held by the player; the pane releases it when it changes. */
  adoptUrl(url: string): void;
  /** The recording's length read from its header. */
  durationKnown(seconds: number): void;
}

export function buildAudioPlayer(take: HistoryEntry, host: PlayerHost): HTMLElement {
  const audio = h("audio", { preload: "metadata" });
  const play = h("button", { type: "button", class: "history-play", "aria-label": "Play recording" }, icon("play", 14));
  const below = h("canvas", { class: "history-wave-base" });
  const above = h("canvas", { class: "history-wave-played" });
  const track = h("div", { class: "history-track", role: "slider", tabindex: "0", "aria-valuemin": "0", "aria-valuemax": "100", "aria-valuenow": "0" }, below, above);
  const now = h("span", { class: "history-time-now" }, "0:00");
  const total = h("span", { class: "history-time-total" }, "0:00");
  const player = h("div", { class: "history-player", id: "historyPlayer" }, audio, play, track, h("span", { class: "history-times" }, now, " / ", total));
  const badge = take.audioClipping
    ? h("span", { class: "history-badge" }, "Possible clipping, the signal may be distorted")
    : take.audioLowVolume
      ? h("span", { class: "history-badge" }, "Very low signal, check your microphone")
      : null;
  const wrap = h("div", { class: "history-player-wrap" }, player, badge);
  const update = () => {
    const d = Number.isFinite(audio.duration) ? audio.duration : 0;
    now.textContent = clockTime(audio.currentTime);
    total.textContent = clockTime(d);
    const share = d > 0 ? (audio.currentTime / d) * 100 : 0;
    track.style.setProperty("--played", `${share}%`);
    track.setAttribute("aria-valuenow", String(Math.round(share)));
    track.setAttribute("aria-valuetext", `${clockTime(audio.currentTime)} of ${clockTime(d)}`);
  };
  const toggle = () => {
    if (audio.paused) audio.play().catch(() => undefined);
    else audio.pause();
  };
  play.addEventListener("click", toggle);
  audio.addEventListener("play", () => {
    play.setAttribute("aria-label", "Pause recording");
    play.replaceChildren(icon("pause", 14));
  });
  audio.addEventListener("pause", () => {
    play.setAttribute("aria-label", "Play recording");
    play.replaceChildren(icon("play", 14));
  });
  audio.addEventListener("timeupdate", update);
  // While playing, the position follows every frame.
  const follow = () => {
    update();
    if (!audio.paused && wrap.isConnected) requestAnimationFrame(follow);
  };
  audio.addEventListener("playing", () => requestAnimationFrame(follow));
  audio.addEventListener("loadedmetadata", update);
  // Pressing seeks, and so does dragging while pressed.
  let seeking: number | null = null;
  const seekTo = (clientX: number) => {
    const rect = track.getBoundingClientRect();
    if (rect.width > 0 && Number.isFinite(audio.duration)) audio.currentTime = Math.min(1, Math.max(0, (clientX - rect.left) / rect.width)) * audio.duration;
    update();
  };
  track.addEventListener("pointerdown", (e) => {
    if (e.button !== 0) return;
    seeking = e.pointerId;
    track.setPointerCapture(e.pointerId);
    seekTo(e.clientX);
  });
  track.addEventListener("pointermove", (e) => {
    if (seeking === e.pointerId) seekTo(e.clientX);
  });
  const endSeek = (e: PointerEvent) => {
    if (seeking === e.pointerId) seeking = null;
  };
  track.addEventListener("pointerup", endSeek);
  track.addEventListener("pointercancel", endSeek);
  track.addEventListener("keydown", (e) => {
    if (e.key === "ArrowRight" || e.key === "ArrowLeft") {
      e.preventDefault();
      const d = Number.isFinite(audio.duration) ? audio.duration : 0;
      audio.currentTime = Math.min(d, Math.max(0, audio.currentTime + (e.key === "ArrowRight" ? 5 : -5)));
    } else if (e.key === " " || e.key === "Enter") {
      e.preventDefault();
      toggle();
    }
  });
  const id = take.audioFile!;
  invoke("get_recording_audio", { id })
    .catch(() => new ArrayBuffer(0))
    .then((bytes) => {
      if (!host.stillWanted(id) || !wrap.isConnected) return;
      if (!(bytes instanceof ArrayBuffer) || bytes.byteLength === 0) {
        wrap.remove();
        return;
      }
      const url = URL.createObjectURL(new Blob([bytes], { type: "audio/wav" }));
      host.adoptUrl(url);
      audio.src = url;
      const info = readWavInfo(bytes);
      if (!info) return;
      total.textContent = clockTime(info.duration);
      host.durationKnown(info.duration);
      // The levels read the whole recording: once per bar count.
      let read: { bars: number; levels: number[] } | null = null;
      const levels = (bars: number) => (read?.bars === bars ? read : (read = { bars, levels: wavBarLevels(bytes, info, bars) })).levels;
      const draw = () => {
        const text = getComputedStyle(below).color;
        drawStillStrip(below, levels, [text, text]);
        drawStillStrip(above, levels, readPalette(above).pair);
      };
      draw();
      player.classList.add("has-wave");
      // Redrawn for a new size of the track, and for the other colour scheme.
      new ResizeObserver(draw).observe(track);
      const scheme = matchMedia("(prefers-color-scheme: dark)");
      const onScheme = () => (track.isConnected ? draw() : scheme.removeEventListener("change", onScheme));
      scheme.addEventListener("change", onScheme);
    });
  return wrap;
}
