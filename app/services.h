#pragma once
// What the application shell calls on the subsystems that App holds in its
// set-once slots. Each subsystem implements its interface and fills its slot;
// until then the slot is empty and the shell's steps that need it are skipped.

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>  // platform.h uses std::exchange

#include "app/indicator/sender.h"
#include "ov-platform/platform.h"

namespace orvane {

// The speaker-mute state of the recording controller.
struct SpeakerMuteState {
  // Taken for every mute or restore; the exit clean-up only tries it.
  std::mutex lock;
  // Whether the application silenced the speakers; read without the lock.
  std::atomic<bool> muted{false};
  // What undoes the last silencing; guarded by `lock`.
  std::optional<ov::platform::SavedOutputState> restore;
};

// The recording service as the shell uses it (quit, page loads).
class RecordingController {
 public:
  virtual ~RecordingController() = default;
  virtual bool is_recording() const = 0;
  // A recording, a start in progress, or a dictation still in processing.
  virtual bool dictation_in_progress() const { return is_recording(); }
  virtual SpeakerMuteState& mute_state() = 0;
  // Stops a running recording without transcription.
  virtual void force_stop_recording() = 0;
  virtual void set_cancel_hotkey_active(bool active) = 0;
  // Back to idle: nothing in processing, no start in progress, no automatic
  // retry, no pending clipboard restore, recording state stopped.
  virtual void reset_to_idle() = 0;
  // The first-run capture flag, cleared when a main page load finishes.
  virtual std::atomic<bool>& first_run_capture() = 0;
  // The microphone stopped delivering audio mid-take: tells the user and stops
  // the recording normally, so that what was captured is processed. The
  // capture runs it as a task, never on the capture thread.
  virtual void on_microphone_disconnected() = 0;
};

// What the capture reports to the recording indicator. Each call posts a job
// to the indicator's thread and returns at once (false when the indicator no
// longer takes jobs); the capture thread never waits on the indicator.
class CaptureIndicator {
 public:
  virtual ~CaptureIndicator() = default;
  // Emits "audio-levels" to the indicator page with the level as a number,
  // or null when it is not finite.
  virtual bool emit_audio_levels(double level) = 0;
  // While the current session shows recording or thinking, shows thinking
  // when paused and recording when speech resumed (same session and start
  // time); in any other state nothing is shown.
  virtual bool post_capture_paused(bool paused) = 0;
};

// The handle of the recording indicator, owned by its own thread.
class IndicatorHandle : public CaptureIndicator {
 public:
  virtual ~IndicatorHandle() = default;
  // Each posts a job to the indicator thread; false when it no longer takes jobs.
  virtual bool post_window_creation() = 0;
  virtual bool post_interaction_reset() = 0;
  virtual bool emit_retry_state(bool retrying, uint32_t attempt, uint32_t max_retries) = 0;
  // Where the pipeline, capture, commands and correction learning post their
  // indicator jobs; a sender that drops everything when there is no thread.
  virtual indicator::IndicatorSender job_sender() const { return {}; }
  // The session counter shared by the pipeline and the indicator.
  virtual std::shared_ptr<std::atomic<uint64_t>> session_counter() const { return nullptr; }
};

// The hotkey service as the shell uses it: a second launch with "--toggle",
// and the recording controller's temporary cancel key.
class HotkeyService {
 public:
  virtual ~HotkeyService() = default;
  // Decides as a toggle-mode press of the recording hotkey would, then wakes
  // the service's timer thread. Blocking; runs on the blocking pool.
  virtual void toggle_press() = 0;
  // Stops the service's threads (a service that was not kept).
  virtual void shut_down() = 0;
  // Binds the cancel key while a dictation is active and unbinds it after.
  // Blocking (it may wait for the keyboard monitor to start).
  virtual void set_transient_cancel_hotkey(bool on) = 0;
  // The page allows a system permission prompt for the hotkeys from now on.
  virtual void allow_permission_prompt() {}
};

// The tray icon's menu, kept once the icon exists.
class TrayMenu {
 public:
  virtual ~TrayMenu() = default;
};

// The recording kept after a transcription failed, as the tray offers it.
struct KeptRecordingInfo {
  // Unix milliseconds.
  int64_t created_at_ms = 0;
  uint64_t audio_bytes = 0;
};

class KeptRecordings {
 public:
  virtual ~KeptRecordings() = default;
  // Read under the kept-recording lock; none when nothing is kept.
  virtual std::optional<KeptRecordingInfo> kept_recording_info() = 0;
  // Takes the kept recording for a retry, discarding one that is too old or
  // too large; the returned job transcribes it again (blocking, the caller
  // runs it on a background task). Empty when there is nothing to retry.
  virtual std::function<void()> take_kept_recording_for_retry() = 0;
  // Drops the kept recording and refreshes the tray.
  virtual void discard_kept_recording() = 0;
  // Called by the account layer after a sign-in: a take kept because the
  // session had ended is transcribed again at once, when nothing is being
  // recorded, processed or retried. Returns at once.
  virtual void resume_kept_take() {}
};

// Upload of the synchronised preferences after a local change.
class PreferenceSync {
 public:
  virtual ~PreferenceSync() = default;
  virtual void schedule_preferences_upload() = 0;
};

}  // namespace orvane
