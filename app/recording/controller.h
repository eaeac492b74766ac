#pragma once
// The recording controller: the dictation pipeline's one shared service. It
// owns the one recording that may run, the flags of a start under way, the
// count of dictations still processing and what a dictation hands between its
// phases (target application, focus capture, indicator session, cancel token).
//
// Operations that wait (starting, undoing a start, restoring the speakers)
// block their thread and run on the runtime's blocking pool. The controller
// lock is held only for short copies, never across a wait or a call into
// another component; the flags and the count are atomics so that the hotkey
// handler and the cancel paths read them without it.

#include <atomic>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "app/recording/capture.h"
#include "app/recording/focus.h"
#include "app/recording/kept.h"
#include "app/recording/records.h"
#include "app/recording/state.h"
#include "app/services.h"
#include "ov-backend/http.h"
#include "ov-backend/transcription.h"
#include "ov-core/audio/types.h"
#include "ov-core/runtime/completion.h"
#include "ov-platform/platform.h"

namespace orvane {
class App;
}

namespace orvane::recording {

// The capture session as the controller uses it.
class CapturePort {
 public:
  virtual ~CapturePort() = default;
  // Opens the microphone (empty: the system default). Blocking. The failure
  // is a user text.
  virtual std::expected<void, std::string> open_microphone(const std::string& device) = 0;
  // Ends the current take without a result and tells the main window.
  virtual void stop_capture() = 0;
  virtual bool is_capturing() const = 0;
  // Stops the stream and hands back the take; none when none was open. Blocking.
  virtual std::optional<ov::core::audio::Take> finish_capture() = 0;
  // Installs the live sink; an empty function clears it.
  virtual void set_live_sink(std::function<void(ov::core::audio::LiveSinkMessage)> sink) = 0;
  // The last finished take's statistics; none without one.
  virtual std::optional<ov::core::audio::TakeStats> take_stats() { return std::nullopt; }
  // The microphone the last open used.
  virtual InputInfo input_info() const { return {}; }
  // Whether the current take's microphone stopped delivering audio.
  virtual bool stall_reported() const { return false; }
};

// The recording indicator as the controller uses it. Every call posts work to
// the indicator's own thread and returns at once.
class IndicatorPort {
 public:
  virtual ~IndicatorPort() = default;
  // The next session id ("indicator-session-{n}"); shows the recording
  // surface for it with that start time.
  virtual std::string new_indicator_session_id(double started_at_ms) = 0;
  // Hides the indicator with `reason` while it still shows `session`.
  virtual void hide_for_session(const std::optional<std::string>& session, std::string_view reason) = 0;
  // Empties the indicator's armed timers while it still shows `session`.
  virtual void clear_timers_for(const std::string& session) = 0;
  // The stop of `session`'s recording: unless a newer session shows, its
  // timers are replaced by the one that turns the panel to processing.
  virtual void session_stopped(const std::string& session) { (void)session; }
};

// What the controller reaches besides App.
struct ControllerLinks {
  std::shared_ptr<CapturePort> capture;
  std::shared_ptr<IndicatorPort> indicator;
  // The hotkey service's temporary cancel key; none until the service exists.
  std::function<void(bool)> cancel_hotkey;
  // The tray's recording look; none without a tray.
  std::function<void(bool)> tray_recording;
  // Brings the main window forward with a reason ("microphone-permission",
  // "auth-required"); none without one.
  std::function<void(std::string_view)> show_main_window;
};

// "mute-failed", "no-mic", "permission", "mic-busy" or "other".
std::string_view start_error_id(std::string_view error);

// The result of one audio start.
struct AudioStart {
  enum class Kind { NoMicrophone, Open, Failed };
  Kind kind = Kind::NoMicrophone;
  uint64_t opened_at_ms = 0;
  std::string error;
};
using AudioStartSlot = ov::core::runtime::Task<AudioStart>;
// The final value; "Audio start did not finish" when its task failed.
AudioStart await_audio_start(const AudioStartSlot& slot);

// Where the captured audio of one take goes: queued until the live upload
// exists, then straight to it, in arrival order.
class LiveChunkBuffer {
 public:
  void on_message(ov::core::audio::LiveSinkMessage message);
  // Pushes the queued chunks to `upload`, then makes it the destination.
  void attach(std::shared_ptr<ov::backend::LiveUpload> upload);
  size_t queued() const;
  std::shared_ptr<ov::backend::LiveUpload> upload() const;

 private:
  mutable std::mutex mutex_;
  std::deque<ov::backend::AudioBytes> queue_;
  std::shared_ptr<ov::backend::LiveUpload> upload_;
};

// The processor's state shared by the start and the stop. Nothing here says
// how a dictation ended: that travels with the dictation's own result.
struct ProcessorState {
  std::mutex mutex;
  std::shared_ptr<LiveChunkBuffer> buffer;
  // The last delivered text, for repaste; outlives the dictation.
  std::mutex last_text_mutex;
  std::optional<std::string> last_text;
};

// Where the wrong-language prompt waits; defined with the language check.
struct LanguagePromptSlot;
std::shared_ptr<LanguagePromptSlot> make_language_prompt_slot();

// The microphone prompt's record.
struct MicrophonePrompt {
  std::string title;
  std::string message;
  std::string detail;
};
MicrophonePrompt microphone_permission_prompt(bool restricted);
// The prompt's dialog; "Open System Settings" opens the microphone privacy
// pane. Blocking.
void open_microphone_settings(ov::webview::Application& handle, ov::platform::Platform& platform,
                              const MicrophonePrompt& prompt);

class RecordingController final : public orvane::RecordingController,
                                  public KeptRecordings,
                                  public std::enable_shared_from_this<RecordingController> {
 public:
  static std::shared_ptr<RecordingController> create(std::weak_ptr<App> app, ControllerLinks links);

  // --- the shell's interface
  bool is_recording() const override { return state->recording.load(); }
  bool dictation_in_progress() const override {
    return state->recording.load() || starting.load() || processing_count.load() > 0;
  }
  SpeakerMuteState& mute_state() override { return mute; }
  // Ends a running recording without transcription; nothing when none runs.
  void force_stop_recording() override;
  // Tells the hotkey service only on a change.
  void set_cancel_hotkey_active(bool active) override;
  void reset_to_idle() override;
  std::atomic<bool>& first_run_capture() override { return first_run_capture_; }
  // During a recording: tells the user and stops normally, so the captured
  // audio is transcribed. During a start: undoes it.
  void on_microphone_disconnected() override;

  // --- starting
  // Turns a start request into a running recording, or into nothing. Blocking;
  // false when the request was ignored (one is running or starting).
  bool begin_recording();
  // Takes the start at once (`starting` is set before this returns) and runs
  // it on the blocking pool. A start from the window or the tray has no key to
  // hold: it counts as held, so that a start with beforeStart hooks does not
  // cancel itself.
  enum class StartSource { Hotkey, Interface };
  void spawn_begin_recording(StartSource source);
  // Undoes a start under way; only the first call acts.
  void cancel_startup();
  // The sign-in prompt, one at a time and at most one per 2 s.
  void show_auth_required(std::string_view title, std::string_view message);

  // --- ending
  // The normal stop: the take is finished and transcribed. Blocking; false
  // when no recording ran.
  bool request_stop();
  // Cancels whatever is under way: a start, a recording or processing.
  void cancel_dictation(std::string_view source);
  void end_indicator_session(std::string_view reason);
  void end_processing_indicator(std::string_view reason);
  std::shared_ptr<ov::backend::CancelToken> processing_cancel_token();
  // Starts the afterStop hooks once per start, when armed.
  void run_after_stop_hooks();
  // Restores the speakers on the blocking pool when they are muted.
  void spawn_restore_speakers();
  // Waits for the speaker restore.
  void restore_speakers_now();
  void set_tray_recording(bool recording);

  // --- kept recordings (kept.cpp)
  std::optional<KeptRecordingInfo> kept_recording_info() override;
  // The tray's retry: the kept take, a pause, the focus captured anew.
  std::function<void()> take_kept_recording_for_retry() override;
  // Drops the kept recording, stops the automatic retry, refreshes the tray.
  void discard_kept_recording() override;
  // After a sign-in: retries a take kept because the session had ended, at
  // once and into its own target, unless a dictation is under way.
  void resume_kept_take() override;
  // Replaces the kept recording; a take above the size limit is dropped.
  void keep_for_retry(SharedAudio audio, uint64_t start_ms, uint64_t length_ms, KeepReason reason,
                      std::optional<KeepInfo> keep_info, std::optional<uint64_t> retry_deadline_ms);
  // A copy of the kept recording (the audio shared); one past its limits is
  // discarded and none returned.
  std::optional<KeptRecording> kept_recording();
  void clear_retry_deadline();
  // Asks about the kept recording, by its reason; a dialog that cannot be
  // shown keeps it.
  void retry_notice();
  // The user's answer to the retry dialog about `kept`: retry, sign in, or
  // let that take go; none (the dialog could not be shown) keeps it.
  void retry_notice_answer(const KeptRecording& kept, std::optional<size_t> answer);
  // Offers "Try again" for a failure that was not kept.
  void failure_dialog(const DictationFailure& failure);
  // Blocking: shows the failure dialog and, on "Try again", transcribes the
  // last take again.
  static void run_retry_task(const std::weak_ptr<RecordingController>& weak, const std::weak_ptr<App>& wapp,
                             const MessageDialogRequest& request);
  // Arms the next automatic retry pass, when an offline take waits.
  void schedule_retry();
  // Transcribes a kept take (or the last take) again. Blocking.
  void retry_kept_recording(RetryRequest request);
  bool retrying() const;
  bool auto_retry_armed() const;

  // --- what the phases share
  const std::shared_ptr<RecordingState> state;
  SpeakerMuteState mute;
  ProcessorState processor;
  std::atomic<uint32_t> processing_count{0};
  std::atomic<bool> starting{false};
  std::atomic<bool> start_cancelled{false};
  std::atomic<bool> after_stop_hooks_armed{false};
  // The wrong-language prompt that waits, at most one (language.cpp).
  const std::shared_ptr<LanguagePromptSlot> language_prompts = make_language_prompt_slot();

  std::optional<std::string> indicator_session_id() const;
  FocusTarget focus_target() const;
  std::optional<ov::platform::TargetApp> target_app() const;

 private:
  RecordingController(std::weak_ptr<App> app, ControllerLinks links, std::shared_ptr<RecordingState> state);

  // Takes the `starting` flag unless a recording runs or a start is under way.
  bool claim_start();
  // The start once claimed, with the clean-up every path shares; always
  // releases the claim.
  bool run_claimed_start();
  // One start after the flags were taken; `run_claimed_start` wraps it.
  // Returns whether "recording-started" was sent.
  bool run_start(App& app, uint64_t t0);
  AudioStartSlot spawn_audio_start(App& app, bool mute_speakers);
  void start_live_upload(std::weak_ptr<App> app);
  void log_start_cancelled(uint64_t t0, std::string_view suffix);
  void late_cancellation(uint64_t t0);
  void start_failure(App& app, const std::string& error);
  bool still_starting() const { return starting.load() && !start_cancelled.load(); }
  void notify_microphone_permission(App& app, const MicrophonePrompt& prompt);
  void emit_cancelled();

  void stop_and_process(uint64_t stop_ms, uint64_t start_ms);
  void finish_processing();
  // `take` is null when the capture ended without one.
  DictationResult transcribe_take(App& app, const DictationContext& context, const ov::core::audio::Take* take);
  // A kept take's one whole-take upload and the handling of its transcript.
  DictationResult transcribe_kept_take(App& app, const DictationContext& context, const ov::core::audio::Bytes& audio);
  // Turns the indicator to processing for the stopped session.
  void notify_session_stopped(const std::optional<std::string>& session);
  void auto_retry_pass(uint64_t generation);
  // The kept recording (only when it holds `only_for`, when given) takes
  // `reason`; signed out also loses its deadline.
  void relabel_kept(const SharedAudio* only_for, KeepReason reason);
  // Gives a transcript to the language check and on to its handling; landed
  // unless a spoken command failed. `audio` is the take's whole audio, if at hand.
  DictationResult hand_over_transcript(App& app, const DictationContext& context, const ov::core::audio::Bytes* audio,
                                       const ov::backend::TranscriptionResult& transcript);
  DictationContext retry_context(App& app, const std::optional<KeepInfo>& keep_info, uint64_t start_ms);

  const std::weak_ptr<App> app_;
  const ControllerLinks links_;

  mutable std::mutex mutex_;
  std::optional<ov::platform::TargetApp> target_app_;
  std::optional<std::string> indicator_session_id_;
  // None until the start's focus capture stored one.
  std::optional<FocusTarget> focus_target_;
  std::optional<AudioStartSlot> audio_start_;
  uint64_t last_auth_prompt_ms_ = 0;
  bool auth_prompt_open_ = false;
  std::shared_ptr<ov::backend::CancelToken> processing_cancel_;
  bool stopped_emitted_ = false;
  bool startup_undone_ = false;
  bool cancel_hotkey_active_ = false;
  std::optional<KeptRecording> kept_;
  // The armed pass of the automatic retry; the generation supersedes older passes.
  std::optional<ov::core::runtime::TimerHandle> retry_timer_;
  uint64_t retry_generation_ = 0;
  // Automatic uploads of the kept take so far; they space the passes out.
  uint32_t auto_retry_uploads_ = 0;
  bool retrying_ = false;
  // The most recent take that did not land.
  struct LastTake {
    SharedAudio audio;
    uint64_t start_ms = 0;
  };
  std::optional<LastTake> last_take_;

  std::atomic<bool> first_run_capture_{false};
};

// The length of a take of `bytes` PCM bytes, rounded up.
uint64_t take_audio_ms(size_t bytes);
// How long the stop waits for the live upload's answer.
uint64_t live_finish_wait_ms(uint64_t audio_ms);
// How long a whole-take upload may take.
uint64_t whole_take_limit_ms(uint64_t audio_ms);
// Whether the take ran for the whole time cap.
bool take_is_capped(uint64_t stop_ms, uint64_t start_ms);

// "low": peak below 0.25 and RMS below 0.01; "clipped": at least 0.5 % of the
// samples clipped. Neither without finite statistics.
struct AudioFlags {
  bool low = false;
  bool clipped = false;
};
AudioFlags audio_flags(const std::optional<ov::core::audio::TakeStats>& stats);
// "avg 0.012 peak 0.100 clipped 0.0%".
std::string take_stats_text(const ov::core::audio::TakeStats& stats);
// "level low/clipped (avg …)"; none without statistics or without a flag.
std::optional<std::string> level_description(const std::optional<ov::core::audio::TakeStats>& stats, AudioFlags flags);
// The focus status, and the target application's name in parentheses.
std::string focus_description(FocusStatus status, const std::optional<ov::platform::TargetApp>& target);
// The notes a stop adds, in order: fallback microphone, stalled microphone,
// focus failed or never captured, time cap.
std::vector<std::string> stop_notes(bool fell_back, bool stalled, const std::optional<FocusTarget>& focus,
                                    uint64_t stop_ms, uint64_t start_ms);
// The live upload was abandoned for a whole-take upload.
void note_live_fallback(SharedDictationStats* stats);
// Writes the take as a saved recording and stores its id and flags in the
// slot; the guard is released when it is done. Blocking.
void save_take_to_history(const std::filesystem::path& dir, uint64_t start_ms, const SharedAudio& audio,
                          SavedAudioSlot::Guard guard, AudioFlags flags);
// Brings the target back after the stop; a failure is only logged. Blocking.
void refocus_after_stop(App& app, const FocusTarget& focus, const std::optional<ov::platform::TargetApp>& target);
// The context's target and the saved recording, once its save has finished.
KeepInfo take_keep_info(const DictationContext& context);

// The indicator's job at the stop of `session`: unless a newer session shows,
// its timers are replaced by the one that turns the panel to processing 300 ms
// later.
void post_session_stopped(const indicator::IndicatorSender& sender, const std::string& session,
                          std::shared_ptr<ov::core::runtime::Clock> clock);

// The controller's links in the application: App's capture session and, once
// they exist, the indicator, the hotkey service and the tray.
ControllerLinks app_controller_links(const std::shared_ptr<App>& app);

// The upload options from the settings; `language` replaces the configured one.
ov::backend::TranscribeOptions build_transcribe_options(App& app, std::optional<std::string> language);

}  // namespace orvane::recording
