/*
 * Drives one dictation take from the start request to a stop or cancel. It checks microphone
 * permission and sign-in, may run before-start hooks, and opens the microphone on a blocking task,
 * muting the speakers first if that is set. It then marks the shared recording state as started
 * and opens a live upload on another task. Captured audio flows from the capture sink into a
 * LiveChunkBuffer, which queues chunks until the upload attaches and then forwards them directly.
 * The starting, start_cancelled and processing_count atomics and the mutex-guarded session fields
 * are shared by the start path and the cancel, stop and disconnect paths, which can run on other
 * threads at any point of a start. app_controller_links builds the ports that tie the controller
 * to the capture session, the indicator thread, the hotkey service and the tray.
 */
#include "app/recording/controller.h"

#include <thread>

#include "app/app.h"
#include "app/ui/dialogs.h"
#include "app/indicator/indicator.h"
#include "app/speech/keyboard.h"
#include "app/recording/capture.h"
#include "app/recording/mute.h"
#include "app/recording/processor/language.h"
#include "app/ui/tray.h"
#include "app/ui/window.h"
#include "ov-backend/auth.h"
#include "ov-core/config/rules.h"
#include "ov-core/hooks.h"
#include "ov-core/log.h"
#include "ov-core/runtime/thread.h"

namespace orvane::recording {
namespace {

constexpr std::string_view kTarget = "orvane_lib::recording";
// Seconds of margin given to fresh_session at each start; a failed refresh is only logged, and the
// sign-in check that follows decides whether the start goes on.
constexpr uint64_t kStartSessionMarginSecs = 330;
// Minimum gap between the close of one sign-in prompt and the next; a request inside the gap, or
// while a prompt is open, is dropped.
constexpr uint64_t kAuthPromptDebounceMs = 2000;
constexpr std::string_view kMicrophoneSettingsUrl =
    "x-apple.systempreferences:com.apple.preference.security?Privacy_Microphone";
// The stop's timer kind: the panel turns to processing unless something
// newer was shown within the delay.
constexpr uint8_t kProcessingRevealTimer = 0;
constexpr auto kProcessingRevealDelay = std::chrono::milliseconds(300);
// 20 ms of 16 kHz 16-bit silence, sent for a keep-alive once the upload runs.
constexpr size_t kKeepAliveBytes = 640;

// Maps the platform authorization status to a word for the log. Any value other than 0, 1 or 2
// reads as granted here, though run_start lets only 3 through.
std::string_view permission_name(int status) {
  switch (status) {
    case 0:
      return "not-determined";
    case 1:
      return "restricted";
    case 2:
      return "denied";
    default:
      return "granted";
  }
}

}  // namespace

// Classifies a start error text into a short log id: exact match with the mute failure text first,
// then substring matches in order. The first match wins, and anything unmatched is "other".
std::string_view start_error_id(std::string_view error) {
  if (error == kMuteFailedText) return "mute-failed";
  if (error.find("No microphone found") != std::string_view::npos) return "no-mic";
  if (error.find("Permission denied") != std::string_view::npos) return "permission";
  if (error.find("being used by another application") != std::string_view::npos) return "mic-busy";
  return "other";
}

// Blocks until the audio start task ends; a join that yields no value becomes a Failed result with
// a fixed text, so callers always get an AudioStart.
AudioStart await_audio_start(const AudioStartSlot& slot) {
  auto result = slot.join();
  if (!result) return AudioStart{AudioStart::Kind::Failed, 0, "Audio start did not finish"};
  return *result;
}

// --- the live chunk buffer -------------------------------------------------------

void LiveChunkBuffer::on_message(ov::core::audio::LiveSinkMessage message) {
  // One lock covers both queue_ and upload_, so a chunk cannot land in the queue after attach has
  // drained it and switched to direct forwarding.
  std::lock_guard lock(mutex_);
  if (auto* audio = std::get_if<ov::core::audio::LiveSinkMessage::Audio>(&message.value)) {
    // Once an upload is attached, audio goes straight to it; before that, chunks queue in arrival
    // order.
    if (upload_) {
      ov::backend::push_chunk(*upload_, std::move(audio->bytes));
    } else {
      queue_.push_back(std::move(audio->bytes));
    }
    return;
  }
  // Before the upload runs there is nobody to keep alive.
  if (upload_) ov::backend::push_chunk(*upload_, ov::backend::AudioBytes(kKeepAliveBytes, 0));
}

// Drains the queue into the new upload in order, then stores it, all under the lock, so later
// audio can never overtake earlier audio. A null upload discards the backlog and sets upload_ back
// to null, so further audio queues again.
void LiveChunkBuffer::attach(std::shared_ptr<ov::backend::LiveUpload> upload) {
  std::lock_guard lock(mutex_);
  if (upload) {
    while (!queue_.empty()) {
      ov::backend::push_chunk(*upload, std::move(queue_.front()));
      queue_.pop_front();
    }
  }
  // Already empty after a drain; with a null upload, this is what drops the queued chunks.
  queue_.clear();
  upload_ = std::move(upload);
}

std::shared_ptr<ov::backend::LiveUpload> LiveChunkBuffer::upload() const {
  std::lock_guard lock(mutex_);
  return upload_;
}

size_t LiveChunkBuffer::queued() const {
  std::lock_guard lock(mutex_);
  return queue_.size();
}

// restricted selects the system-policy wording, used for status 1; any other refusal gets the
// generic text.
MicrophonePrompt microphone_permission_prompt(bool restricted) {
  return MicrophonePrompt{
      .title = "Microphone access required",
      .message = restricted ? "Microphone access is restricted by system policy on this Mac."
                            : "Orvane cannot record without microphone access.",
      .detail = "Open System Settings › Privacy & Security › Microphone and enable Orvane, then restart the app.",
  };
}

// --- the controller ------------------------------------------------------------------

std::shared_ptr<RecordingController> RecordingController::create(std::weak_ptr<App> app, ControllerLinks links) {
  // The clock comes from the app's runtime while the app is alive, else from the system clock, so
  // the state can still be built once the app is gone.
  auto locked = app.lock();
  auto clock = locked ? locked->runtime->clock_ptr()
                      : std::static_pointer_cast<ov::core::runtime::Clock>(ov::core::runtime::SystemClock::instance());
  // The controller must be owned by a shared_ptr, since its tasks capture weak_from_this and
  // shared_from_this.
  return std::shared_ptr<RecordingController>(
      new RecordingController(std::move(app), std::move(links), std::make_shared<RecordingState>(clock)));
}

RecordingController::RecordingController(std::weak_ptr<App> app, ControllerLinks links,
                                         std::shared_ptr<RecordingState> state)
    : state(std::move(state)), app_(std::move(app)), links_(std::move(links)) {}

std::optional<std::string> RecordingController::indicator_session_id() const {
  std::lock_guard lock(mutex_);
  return indicator_session_id_;
}
// Before a target is captured, or after run_start resets it, this yields a default FocusTarget.
FocusTarget RecordingController::focus_target() const {
  std::lock_guard lock(mutex_);
  return focus_target_.value_or(FocusTarget{});
}
std::optional<ov::platform::TargetApp> RecordingController::target_app() const {
  std::lock_guard lock(mutex_);
  return target_app_;
}

// Only a real change reaches the link, and the link is called after the lock is released, so
// mutex_ is not held while the hotkey service works.
void RecordingController::set_cancel_hotkey_active(bool active) {
  {
    std::lock_guard lock(mutex_);
    if (cancel_hotkey_active_ == active) return;
    cancel_hotkey_active_ = active;
  }
  if (links_.cancel_hotkey) links_.cancel_hotkey(active);
}

void RecordingController::set_tray_recording(bool recording) {
  if (links_.tray_recording) links_.tray_recording(recording);
}

// The id is taken out under the lock, so when two ends race only one of them gets it; the hide
// still runs, with nullopt, when no session was open.
void RecordingController::end_indicator_session(std::string_view reason) {
  std::optional<std::string> id;
  {
    std::lock_guard lock(mutex_);
    id = std::exchange(indicator_session_id_, std::nullopt);
  }
  if (links_.indicator) links_.indicator->hide_for_session(id, reason);
}

// Unlike end_indicator_session, this keeps the id, since the take is still processing under it. It
// clears that session's timers first, so a pending processing reveal cannot show the panel again
// after the hide.
void RecordingController::end_processing_indicator(std::string_view reason) {
  auto id = indicator_session_id();
  if (!links_.indicator) return;
  if (id) links_.indicator->clear_timers_for(*id);
  links_.indicator->hide_for_session(id, reason);
}

// Created on first use and then reused, so every cancel of the current processing sees the same
// token.
std::shared_ptr<ov::backend::CancelToken> RecordingController::processing_cancel_token() {
  std::lock_guard lock(mutex_);
  if (!processing_cancel_) processing_cancel_ = std::make_shared<ov::backend::CancelToken>();
  return processing_cancel_;
}

void RecordingController::run_after_stop_hooks() {
  // The exchange lets the hooks run at most once per arming, even when the cancel, failure and
  // stop paths all reach here.
  if (!after_stop_hooks_armed.exchange(false)) return;
  auto app = app_.lock();
  if (!app) return;
  // The settings as they are now: a hook edited during the take applies.
  for (auto& job : ov::core::hooks::after_stop_jobs(app->settings_store->hooks_config())) {
    // Each job runs on its own detached thread with a shared clock, so a slow hook never holds up
    // the stop path.
    ov::core::runtime::spawn_thread("", [job = std::move(job), clock = app->runtime->clock_ptr()] {
      ov::core::hooks::after_stop_hook(job, *clock);
    }).detach();
  }
}

void RecordingController::restore_speakers_now() {
  auto app = app_.lock();
  if (!app || !app->platform_object) return;
  restore_speakers(mute, *app->platform_object);
}

void RecordingController::spawn_restore_speakers() {
  // Skips the task when nothing is muted; the restore runs on a blocking task, off the caller's
  // thread.
  if (!mute.muted.load()) return;
  auto app = app_.lock();
  if (!app) return;
  app->runtime->spawn_blocking([weak = weak_from_this()] {
    if (auto self = weak.lock()) self->restore_speakers_now();
  });
}

void RecordingController::emit_cancelled() { emit_recording_stopped(app_, DictationOutcome::Cancelled, std::nullopt); }

// Used by the state's forced-stop callback: the take is cleared, not transcribed. It does nothing
// unless recording is on, so a late call after another stop changes nothing.
void RecordingController::force_stop_recording() {
  if (!state->recording.load()) return;
  state->clear();
  set_tray_recording(false);
  end_indicator_session("force-stop-recording");
  spawn_restore_speakers();
  if (links_.capture) links_.capture->stop_capture();
  run_after_stop_hooks();
  emit_cancelled();
}

// Cancels a start or recording in progress; if neither is running, it cancels the processing of a
// finished take.
void RecordingController::cancel_dictation(std::string_view source) {
  const bool was_starting = starting.load();
  if (was_starting || state->recording.load()) {
    // Tells the start task to undo itself; run_start checks start_cancelled at several steps.
    if (was_starting) start_cancelled.store(true);
    ov::core::log::info(kTarget, "Recording cancelled by {} during {}", source, was_starting ? "startup" : "recording");
    if (auto app = app_.lock()) ov::backend::detach_live_upload(*app->backend);
    std::shared_ptr<LiveChunkBuffer> buffer;
    {
      std::lock_guard lock(processor.mutex);
      // Taking the buffer out lets start_live_upload see that it was replaced and cancel an upload
      // it is still opening.
      buffer = std::exchange(processor.buffer, nullptr);
    }
    if (auto upload = buffer ? buffer->upload() : nullptr) ov::backend::cancel_live_upload(*upload);
    if (links_.capture) links_.capture->set_live_sink({});
    state->clear();
    set_tray_recording(false);
    end_indicator_session("cancel-active-recording");
    // A start undoes its own muting when it sees the cancel.
    if (!was_starting) spawn_restore_speakers();
    if (links_.capture) links_.capture->stop_capture();
    bool emit = true;
    {
      std::lock_guard lock(mutex_);
      // During a start, cancel_startup may emit cancelled too, and stopped_emitted_ lets only one
      // of them do so. Example: a cancel while starting finds the flag false, sets it to true and
      // emits; the start's cancel_startup then finds it true and stays quiet.
      if (was_starting && stopped_emitted_) {
        emit = false;
      } else {
        stopped_emitted_ = was_starting;
      }
    }
    if (emit) emit_cancelled();
    run_after_stop_hooks();
    // The cancel hotkey stays on while an earlier take is still processing, so that processing can
    // still be cancelled.
    if (processing_count.load() == 0) set_cancel_hotkey_active(false);
    return;
  }
  // Processing cancel: the token carries the signal, and the indicator is ended but keeps its
  // session id.
  if (processing_count.load() > 0) {
    auto token = processing_cancel_token();
    // A repeated cancel of the same processing returns here with nothing done.
    if (token->cancelled()) return;
    token->cancel();
    if (auto app = app_.lock()) ov::backend::detach_live_upload(*app->backend);
    end_processing_indicator("cancel-processing");
    ov::core::log::info(kTarget, "Processing cancelled by {}", source);
  }
}

// During recording, the audio so far is kept and stopped through the normal path; during a start,
// the start is only undone.
void RecordingController::on_microphone_disconnected() {
  auto app = app_.lock();
  if (!app) return;
  if (state->recording.load()) {
    show_notification(*app->app_handle, "Microphone disconnected",
                      "Orvane saved the audio it captured and will process it now.");
    (void)request_stop();
  } else if (starting.load()) {
    start_cancelled.store(true);
    cancel_startup();
  }
}

void RecordingController::reset_to_idle() {
  {
    // The automatic retry stops; the kept take itself stays.
    std::lock_guard lock(mutex_);
    if (retry_timer_) retry_timer_->cancel();
    retry_timer_.reset();
    ++retry_generation_;
    retrying_ = false;
  }
  // Unlike cancel_dictation, nothing is stopped, emitted or unmuted here: the counters are zeroed
  // and the state is marked stopped.
  processing_count.store(0);
  starting.store(false);
  state->mark_stopped();
}

// --- starting ------------------------------------------------------------------------------

bool RecordingController::claim_start() {
  if (state->recording.load()) {
    ov::core::log::info(kTarget, "Recording already in progress, ignoring start request");
    return false;
  }
  // The exchange lets only one of two racing callers claim the start; the loser returns false and
  // changes nothing.
  if (starting.exchange(true)) return false;
  // A stop asked for from here on belongs to this start.
  start_cancelled.store(false);
  return true;
}

void RecordingController::spawn_begin_recording(StartSource source) {
  auto app = app_.lock();
  if (!app) return;
  // Claimed before the task runs, so that a second tap that comes first sees
  // a start under way and asks it to stop, rather than being taken for a
  // second start and lost.
  if (!claim_start()) return;
  // An interface start has no physical key, so it counts as held; otherwise the key_held checks in
  // run_start would cancel it.
  if (source == StartSource::Interface) state->key_held.store(true);
  app->runtime->spawn_blocking([weak = weak_from_this()] {
    if (auto self = weak.lock()) (void)self->run_claimed_start();
  });
}

// Synchronous form: claims the start and runs it on the caller's thread.
bool RecordingController::begin_recording() {
  if (!claim_start()) return false;
  return run_claimed_start();
}

// Returns false only when the app is gone; otherwise it returns true whether or not recording
// began. Either way, it resets the per-start flags so the next claim starts clean.
bool RecordingController::run_claimed_start() {
  auto app = app_.lock();
  if (!app) {
    starting.store(false);
    start_cancelled.store(false);
    return false;
  }
  const uint64_t t0 = wall_ms(app->clock());
  const bool started = run_start(*app, t0);
  if (!started) {
    // A failed start marks itself cancelled so the audio task stops early, then waits for that
    // task so no microphone opens behind it, then unmutes.
    start_cancelled.store(true);
    std::optional<AudioStartSlot> pending;
    {
      std::lock_guard lock(mutex_);
      pending = audio_start_;
    }
    if (pending) (void)await_audio_start(*pending);
    if (mute.muted.load()) restore_speakers_now();
  }
  {
    std::lock_guard lock(mutex_);
    audio_start_.reset();
    stopped_emitted_ = false;
    startup_undone_ = false;
  }
  // starting is cleared only after the cleanup, so a new claim cannot begin while this start is
  // still being undone.
  starting.store(false);
  start_cancelled.store(false);
  return true;
}

bool RecordingController::run_start(App& app, uint64_t t0) {
  // A cancel hotkey left on from an earlier take is turned off, unless that take is still
  // processing.
  if (processing_count.load() == 0) set_cancel_hotkey_active(false);
  // Stays disarmed until hooks have run or recording has begun; a start that fails before that
  // runs no after-stop hooks.
  after_stop_hooks_armed.store(false);
  {
    std::lock_guard lock(mutex_);
    stopped_emitted_ = false;
    startup_undone_ = false;
    focus_target_.reset();
  }
  supersede_language_prompt(app, *this);

  auto& platform = *app.platform_object;
  int status = platform.microphone_authorization_status();
  // Status 0 means the user has not been asked yet: the request waits on a blocking task. A yes
  // counts as 3; otherwise the status is read again, and a still-undecided 0 becomes 2.
  if (status == 0) {
    if (links_.show_main_window) links_.show_main_window("microphone-permission");
    auto granted =
        app.runtime->spawn_blocking([p = app.platform_object] { return p->request_microphone_permission(); }).join();
    status = granted && *granted ? 3 : platform.microphone_authorization_status();
    if (status == 0) status = 2;  // no answer counts as a refusal
  }
  // Only status 3 lets the start go on; status 1 gets the system-policy wording in the prompt.
  if (status != 3) {
    ov::core::log::warn(kTarget, "Recording not started: mic permission {} [E-AUD-04]", permission_name(status));
    notify_microphone_permission(app, microphone_permission_prompt(status == 1));
    return false;
  }
  // Checked after the permission wait, which can be long, so a release or cancel during the wait
  // ends the start.
  if (start_cancelled.load()) {
    ov::core::log::info(kTarget, "Recording not started: stopped early");
    return false;
  }

  const auto hooks = app.settings_store->hooks_config();
  const bool has_before_start =
      !ov::core::config::hooks_for_trigger(hooks.hooks, ov::core::config::HookTrigger::BeforeStart).empty();
  const bool mute_setting = app.settings_store->mute_system_audio_during_recording();
  uint64_t recording_start = wall_ms(app.clock());

  std::optional<AudioStartSlot> audio;
  // Without before-start hooks, the microphone opens at once, in parallel with the sign-in check;
  // with hooks, it opens only after they finish.
  if (!has_before_start) audio = spawn_audio_start(app, mute_setting);

  auto& auth = *app.backend->auth;
  if (auto fresh = ov::backend::fresh_session(auth, kStartSessionMarginSecs); !fresh) {
    ov::core::log::warn(kTarget, "Session refresh failed before recording ({}) [E-AUTH-17]",
                        fresh.error().kind == ov::backend::RefreshError::Kind::Expired ? "expired" : "other");
  }
  if (!ov::backend::is_signed_in(auth) || !ov::backend::current_access_token(auth)) {
    ov::core::log::info(kTarget, "Recording blocked: user not authenticated");
    // The audio task may already be opening the microphone: it is told to stop and is awaited, and
    // whatever it opened is stopped and unhooked from the sink.
    start_cancelled.store(true);
    if (audio) {
      (void)await_audio_start(*audio);
      if (links_.capture) {
        links_.capture->stop_capture();
        links_.capture->set_live_sink({});
      }
    }
    show_auth_required("Sign in required", "Please sign in to use voice recording.");
    return false;
  }

  if (has_before_start) {
    // A start with hooks needs the key to still be held both before and after the hooks run.
    if (!(state->key_held.load() && still_starting())) {
      log_start_cancelled(t0, "");
      return false;
    }
    // Armed before the hooks run, so any undo after this point runs the after-stop hooks to pair
    // with them.
    after_stop_hooks_armed.store(true);
    const auto& clock = app.clock();
    const auto hooks_started = clock.now();
    (void)app.runtime
        ->spawn_blocking([list = hooks.hooks, timeout = hooks.timeout_ms, clock = app.runtime->clock_ptr()] {
          // Runs on a blocking task that is joined at once, with the configured timeout passed to
          // the hooks.
          ov::core::hooks::run_before_start_hooks(list, timeout, *clock);
        })
        .join();
    if (!(state->key_held.load() && still_starting())) {
      log_start_cancelled(t0, " (during start hook)");
      cancel_startup();
      return false;
    }
    // The elapsed time is clamped at zero for the log, in case the clock reports a negative span.
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(clock.now() - hooks_started).count();
    ov::core::log::info(kTarget, "Start hook finished in {} ms", took > 0 ? took : 0);
    audio = spawn_audio_start(app, mute_setting);
  }

  auto self = shared_from_this();
  // The focus target and the frontmost app are captured while the microphone opens; each task
  // stores its result under mutex_ and holds only weak references.
  auto focus_task = app.runtime->spawn_blocking([weak = weak_from_this(), wapp = app_]() -> FocusTarget {
    auto s = weak.lock();
    auto a = wapp.lock();
    if (!s || !a) return {};
    auto target = capture_focus_target(*a->platform_object, a->focus_memory);
    std::lock_guard lock(s->mutex_);
    s->focus_target_ = target;
    return target;
  });
  auto frontmost_task = app.runtime->spawn_blocking([weak = weak_from_this(), p = app.platform_object] {
    auto s = weak.lock();
    if (!s) return;
    auto front = p->frontmost_app();
    std::lock_guard lock(s->mutex_);
    s->target_app_ = std::move(front);
  });

  // Both branches above set audio, so a slot is present here.
  const AudioStart result = await_audio_start(*audio);
  if (result.kind == AudioStart::Kind::Failed) {
    // A failure that arrives after a cancel is logged as a cancellation, not shown as an error.
    if (!still_starting()) {
      late_cancellation(t0);
    } else {
      start_failure(app, result.error);
    }
    return false;
  }
  // The recording start becomes the time the microphone began opening, when known; otherwise it
  // stays at the time taken before the sign-in check.
  if (result.kind == AudioStart::Kind::Open && result.opened_at_ms != 0) recording_start = result.opened_at_ms;
  if (!still_starting()) {
    late_cancellation(t0);
    return false;
  }

  if (links_.indicator) {
    // The indicator session is keyed by the recording start time, so the panel times the take from
    // the moment the microphone opened.
    auto id = links_.indicator->new_indicator_session_id(static_cast<double>(recording_start));
    std::lock_guard lock(mutex_);
    indicator_session_id_ = std::move(id);
  }
  std::weak_ptr<RecordingController> weak = self;
  // Both callbacks hop to a blocking task and hold the controller weakly. The first stops
  // normally, and the second clears the take through force_stop_recording without transcribing it.
  state->mark_started(
      [weak] {
        // The normal stop, so a take that reaches the cap is transcribed.
        if (auto s = weak.lock()) {
          if (auto a = s->app_.lock()) {
            a->runtime->spawn_blocking([weak] {
              if (auto c = weak.lock()) (void)c->request_stop();
            });
          }
        }
      },
      [weak] {
        if (auto s = weak.lock()) {
          if (auto a = s->app_.lock()) {
            a->runtime->spawn_blocking([weak] {
              if (auto c = weak.lock()) c->force_stop_recording();
            });
          }
        }
      });
  set_cancel_hotkey_active(true);
  set_tray_recording(true);
  // Checked again after marking started: a key release during the audio start ends the take here.
  if (!state->key_held.load() || start_cancelled.load()) {
    log_start_cancelled(t0, "");
    cancel_startup();
    return false;
  }
  // Armed now that recording has begun, so any stop after this point runs the after-stop hooks.
  after_stop_hooks_armed.store(true);
  // Reads the keyboard language from the system first: blocking work.
  app.runtime->spawn_blocking([weak, wapp = app_] {
    if (auto s = weak.lock()) s->start_live_upload(wapp);
  });
  (void)focus_task.join();
  (void)frontmost_task.join();
  // Final check after the focus tasks are joined, since the key may have been released while they
  // ran.
  if (state->key_held.load() && !start_cancelled.load()) {
    emit_main(app, "recording-started");
    return true;
  }
  log_start_cancelled(t0, "");
  cancel_startup();
  return false;
}

AudioStartSlot RecordingController::spawn_audio_start(App& app, bool mute_speakers_first) {
  // A fresh buffer is installed as the capture sink before the task runs, so audio from the opened
  // microphone is kept even before the upload exists.
  auto buffer = std::make_shared<LiveChunkBuffer>();
  {
    std::lock_guard lock(processor.mutex);
    processor.buffer = buffer;
  }
  if (links_.capture) {
    links_.capture->set_live_sink(
        [buffer](ov::core::audio::LiveSinkMessage message) { buffer->on_message(std::move(message)); });
  }
  auto slot = app.runtime->spawn_blocking([weak = weak_from_this(), wapp = app_, mute_speakers_first]() -> AudioStart {
    auto self = weak.lock();
    auto a = wapp.lock();
    if (!self || !a) return AudioStart{AudioStart::Kind::Failed, 0, "Audio start did not finish"};
    // A cancelled start returns early without muting or opening; the check is repeated after the
    // mute, which can take time.
    if (self->start_cancelled.load()) return AudioStart{};
    if (mute_speakers_first) {
      if (auto muted = mute_speakers(self->mute, *a->platform_object); !muted) {
        return AudioStart{AudioStart::Kind::Failed, 0, muted.error()};
      }
    }
    if (self->start_cancelled.load()) return AudioStart{};
    const std::string device = a->settings_store->input_device();
    // Taken just before the open; on success it becomes the recording start in run_start.
    const uint64_t opened_at = wall_ms(a->clock());
    if (!self->links_.capture)
      return AudioStart{AudioStart::Kind::Failed, 0, "No microphone found. Please connect a microphone and try again."};
    auto opened = self->links_.capture->open_microphone(device);
    if (!opened) return AudioStart{AudioStart::Kind::Failed, 0, opened.error()};
    return AudioStart{AudioStart::Kind::Open, opened_at, {}};
  });
  // Stored so that the failure and cancel paths can await this task.
  std::lock_guard lock(mutex_);
  audio_start_ = slot;
  return slot;
}

void RecordingController::start_live_upload(std::weak_ptr<App> wapp) {
  auto app = wapp.lock();
  if (!app) return;
  std::shared_ptr<LiveChunkBuffer> buffer;
  {
    std::lock_guard lock(processor.mutex);
    buffer = processor.buffer;
  }
  if (!buffer) return;
  // When the language setting is "keyboard", the system keyboard language is read first, before
  // the options are built.
  if (app->settings_store->language() == "keyboard") (void)keyboard_language_task(*app);
  {
    std::lock_guard lock(processor.mutex);
    if (processor.buffer != buffer) return;  // a newer start took over
  }
  // The transcribe options are built here with no explicit language, so the settings decide it.
  auto upload = ov::backend::start_live_upload(app->backend, build_transcribe_options(*app, std::nullopt));
  buffer->attach(upload);
  // A cancel or stop that came while the upload was opening took the buffer
  // away before the upload was there to end; it must not stay open.
  bool orphaned = false;
  {
    std::lock_guard lock(processor.mutex);
    orphaned = processor.buffer != buffer;
  }
  if (orphaned) ov::backend::cancel_live_upload(*upload);
}

// If the key is still held, or the last stop came before this start, the cancel is timed to now;
// otherwise it is timed to the key release. Example: with t0 = 1000 and a stop at 1400 with the
// key up, the log says "key released after 400 ms".
void RecordingController::log_start_cancelled(uint64_t t0, std::string_view suffix) {
  auto app = app_.lock();
  const uint64_t now = app ? wall_ms(app->clock()) : t0;
  const uint64_t stopped = state->stopped_at_ms.load();
  if (state->key_held.load() || stopped < t0) {
    ov::core::log::info(kTarget, "Recording start cancelled after {} ms{}", since(now, t0), suffix);
  } else {
    ov::core::log::info(kTarget, "Recording start cancelled: key released after {} ms{}", since(stopped, t0), suffix);
  }
}

// Undoes the start only when something is left to undo: a start still under way, or a microphone
// still capturing.
void RecordingController::late_cancellation(uint64_t t0) {
  log_start_cancelled(t0, "");
  if (starting.load() || (links_.capture && links_.capture->is_capturing())) cancel_startup();
}

void RecordingController::start_failure(App& app, const std::string& error) {
  ov::core::log::error(kTarget, "Recording failed to start: {} [E-AUD-02]", start_error_id(error));
  // Marks the start cancelled, so an audio task still running stops before doing more.
  start_cancelled.store(true);
  if (links_.capture) links_.capture->stop_capture();
  std::optional<AudioStartSlot> pending;
  {
    std::lock_guard lock(mutex_);
    pending = audio_start_;
  }
  // Waits for the audio task, so the unmute below sees its final muting state.
  if (pending) (void)await_audio_start(*pending);
  state->clear();
  set_tray_recording(false);
  end_indicator_session("start-recording-error");
  if (mute.muted.load()) restore_speakers_now();
  run_after_stop_hooks();
  (void)app.runtime->spawn_blocking([handle = app.app_handle, error] {
    (void)show_message_dialog(*handle, MessageDialogRequest{.title = "Recording error",
                                                            .message = error,
                                                            .kind = DialogKind::Error,
                                                            .buttons = DialogButtons::one("OK")});
  });
}

void RecordingController::cancel_startup() {
  std::optional<AudioStartSlot> pending;
  {
    std::lock_guard lock(mutex_);
    // Runs at most once per start: startup_undone_ is set at the end and is reset by run_start and
    // run_claimed_start.
    if (startup_undone_) return;
    pending = audio_start_;
  }
  start_cancelled.store(true);
  // A microphone still opening is open before it is stopped.
  if (pending) (void)await_audio_start(*pending);
  state->clear();
  set_tray_recording(false);
  end_indicator_session("cancel-startup");
  if (auto app = app_.lock()) ov::backend::detach_live_upload(*app->backend);
  if (links_.capture) {
    links_.capture->stop_capture();
    links_.capture->set_live_sink({});
  }
  bool already;
  {
    std::lock_guard lock(mutex_);
    // Paired with cancel_dictation through stopped_emitted_, so the cancelled event is emitted
    // only once per start.
    already = std::exchange(stopped_emitted_, true);
  }
  if (!already) emit_cancelled();
  if (processing_count.load() == 0) set_cancel_hotkey_active(false);
  if (mute.muted.load()) restore_speakers_now();
  run_after_stop_hooks();
  std::lock_guard lock(mutex_);
  startup_undone_ = true;
}

void RecordingController::notify_microphone_permission(App& app, const MicrophonePrompt& prompt) {
  // Notifies at once and raises the main window; the dialog that offers the settings runs on a
  // blocking task.
  show_notification(*app.app_handle, prompt.title, prompt.message + "\n\n" + prompt.detail);
  if (links_.show_main_window) links_.show_main_window("microphone-permission");
  app.runtime->spawn_blocking([handle = app.app_handle, platform = app.platform_object, prompt] {
    open_microphone_settings(*handle, *platform, prompt);
  });
}

void open_microphone_settings(ov::webview::Application& handle, ov::platform::Platform& platform,
                              const MicrophonePrompt& prompt) {
  auto answer = show_message_dialog(
      handle, MessageDialogRequest{.title = prompt.title,
                                   .message = prompt.message,
                                   .detail = prompt.detail,
                                   .kind = DialogKind::Warning,
                                   .buttons = DialogButtons::two("Open System Settings", "Cancel")});
  // Answer 0 is "Open System Settings"; a failure to open the settings is only logged.
  if (answer == 0 && !platform.open_url(kMicrophoneSettingsUrl)) {
    ov::core::log::warn(kTarget, "Couldn't open the OS microphone settings [E-AUD-06]");
  }
}

void RecordingController::show_auth_required(std::string_view title, std::string_view message) {
  auto app = app_.lock();
  if (!app) return;
  {
    std::lock_guard lock(mutex_);
    const uint64_t now = wall_ms(app->clock());
    // Example: a prompt closed at 10000 ms blocks new prompts until 12000 ms; any request made
    // while a prompt is open is dropped.
    if (auth_prompt_open_ || since(now, last_auth_prompt_ms_) < kAuthPromptDebounceMs) return;
    auth_prompt_open_ = true;
  }
  if (links_.show_main_window) links_.show_main_window("auth-required");
  app->runtime->spawn_blocking([weak = weak_from_this(), wapp = app_, title = std::string(title),
                                message = std::string(message)] {
    auto a = wapp.lock();
    if (!a) return;
    auto answer =
        show_message_dialog(*a->app_handle, MessageDialogRequest{.title = title,
                                                                 .message = message,
                                                                 .kind = DialogKind::Info,
                                                                 .buttons = DialogButtons::two("Sign in", "Cancel")});
    // Answer 0 is "Sign in", which asks the main window to show the sign-in modal.
    if (answer == 0) emit_main(*a, "show-otp-modal");
    if (auto s = weak.lock()) {
      std::lock_guard lock(s->mutex_);
      // The debounce counts from the dialog's close, not from its opening.
      s->last_auth_prompt_ms_ = wall_ms(a->clock());
      s->auth_prompt_open_ = false;
    }
  });
}

// --- the indicator at a stop ------------------------------------------------------

void post_session_stopped(const indicator::IndicatorSender& sender, const std::string& session,
                          std::shared_ptr<ov::core::runtime::Clock> clock) {
  (void)sender.post([session, clock = std::move(clock)](indicator::Indicator& i) {
    // Runs on the indicator thread; a session that has already been replaced is ignored.
    if (i.session_state.current_session_id != session) return;
    i.clear_indicator_timers();
    // A fresh generation is stored under the reveal timer, so a later clear or a newer timer makes
    // this reveal stale.
    const uint64_t generation = i.next_generation();
    i.session_state.timers[kProcessingRevealTimer] = generation;
    // The timer lives on that clock: a strong hold of it from there would keep
    // the clock, and all its pending work, alive for good.
    (void)i.post_after(kProcessingRevealDelay, [session, generation, weak_clock = std::weak_ptr(clock)](
                                                   indicator::Indicator& later) {
      // A newer timer or an emptied set cancels the reveal.
      auto it = later.session_state.timers.find(kProcessingRevealTimer);
      if (it == later.session_state.timers.end() || it->second != generation) return;
      later.session_state.timers.erase(it);
      if (later.session_state.current_session_id != session) return;
      // A hidden panel is first shown as the pill, and if that show fails, the reveal is dropped.
      if (!later.shown() && !later.show_surface(indicator::IndicatorSurface::Pill)) return;
      auto clock = weak_clock.lock();
      if (!clock) return;
      later.emit_visual_state(indicator::visual::Processing{session, static_cast<double>(wall_ms(*clock))});
    });
  });
}

// --- links ---------------------------------------------------------------------------------

namespace {

// Adapts the app's CaptureSession to CapturePort; most calls pass straight through to the session.
class SessionCapture final : public CapturePort {
 public:
  SessionCapture(std::shared_ptr<CaptureSession> session, std::weak_ptr<App> app)
      : session_(std::move(session)), app_(std::move(app)) {}
  std::expected<void, std::string> open_microphone(const std::string& device) override {
    // An empty device name becomes nullopt, leaving the choice of device to the session.
    return session_->open_microphone(device.empty() ? std::nullopt : std::optional<std::string>(device));
  }
  // Stops through the free function, which also gets the app, rather than through the session
  // alone.
  void stop_capture() override { orvane::recording::stop_capture(*session_, app_); }
  bool is_capturing() const override { return session_->is_capturing(); }
  std::optional<ov::core::audio::Take> finish_capture() override { return session_->finish_capture(); }
  void set_live_sink(std::function<void(ov::core::audio::LiveSinkMessage)> sink) override {
    session_->set_live_sink(std::move(sink));
  }
  std::optional<ov::core::audio::TakeStats> take_stats() override { return session_->take_stats(); }
  InputInfo input_info() const override { return session_->input_info(); }
  bool stall_reported() const override { return session_->stall_reported(); }

 private:
  std::shared_ptr<CaptureSession> session_;
  std::weak_ptr<App> app_;
};

// The indicator as the controller uses it: jobs posted to its thread. The
// handle is looked up at each call, since setup starts the indicator after
// the controller.
class AppIndicator final : public IndicatorPort {
 public:
  AppIndicator(std::weak_ptr<App> app, std::shared_ptr<ov::core::runtime::Clock> clock)
      : app_(std::move(app)), clock_(std::move(clock)) {}
  std::string new_indicator_session_id(double started_at_ms) override {
    auto handle = this->handle();
    auto counter = handle ? handle->session_counter() : nullptr;
    // Ids come from the indicator's counter when the indicator is running, otherwise from
    // own_counter_, so an id can still be made before setup starts the indicator.
    std::string session = indicator::take_indicator_session_id(counter ? *counter : own_counter_);
    // begin_recording_session is posted only when the indicator exists; otherwise the id is
    // returned with no session begun.
    if (handle) {
      (void)handle->job_sender().post(
          [session, started_at_ms](indicator::Indicator& i) { i.begin_recording_session(session, started_at_ms); });
    }
    return session;
  }
  void hide_for_session(const std::optional<std::string>& session, std::string_view reason) override {
    if (auto handle = this->handle()) indicator::hide_indicator_for_session(handle->job_sender(), session, reason);
  }
  void clear_timers_for(const std::string& session) override {
    if (auto handle = this->handle()) {
      (void)handle->job_sender().post([session](indicator::Indicator& i) {
        if (i.session_state.current_session_id == session) i.clear_indicator_timers();
      });
    }
  }
  void session_stopped(const std::string& session) override {
    if (auto handle = this->handle()) post_session_stopped(handle->job_sender(), session, clock_);
  }

 private:
  // Returns null while the app is gone or before the indicator is set up; every caller then does
  // nothing.
  std::shared_ptr<IndicatorHandle> handle() const {
    auto app = app_.lock();
    return app ? app->indicator_handle.get() : nullptr;
  }
  std::weak_ptr<App> app_;
  std::shared_ptr<ov::core::runtime::Clock> clock_;
  std::atomic<uint64_t> own_counter_{0};
};

}  // namespace

ControllerLinks app_controller_links(const std::shared_ptr<App>& app) {
  ControllerLinks links;
  // Without a capture session the capture link stays empty, and the audio start task then fails
  // with the no-microphone text.
  if (app->capture_session) links.capture = std::make_shared<SessionCapture>(app->capture_session, app);
  links.indicator = std::make_shared<AppIndicator>(app, app->runtime->clock_ptr());
  // Holds the app weakly and does nothing once the app or its hotkey service is gone.
  links.cancel_hotkey = [weak = std::weak_ptr<App>(app)](bool on) {
    auto locked = weak.lock();
    if (auto service = locked ? locked->hotkey_service.get() : nullptr) service->set_transient_cancel_hotkey(on);
  };
  // The icon is changed on the main thread.
  links.tray_recording = [weak = std::weak_ptr<App>(app)](bool recording) {
    auto app = weak.lock();
    if (!app) return;
    (void)app->app_handle->post([weak, recording] {
      if (auto a = weak.lock()) update_tray_icon(*a, recording);
    });
  };
  return links;
}

// --- options -----------------------------------------------------------------------------

ov::backend::TranscribeOptions build_transcribe_options(App& app, std::optional<std::string> language) {
  ov::backend::TranscribeOptions options;
  // An explicit language wins; otherwise the settings' effective transcription language is used.
  options.language = language ? std::move(language) : app.settings_store->effective_transcription_language();
  const auto user = app.settings_store->user_config();
  const auto& realtime = user.realtime_transcription;
  // Formatting off gives none, the Standard engine gives standard, and any other engine gives
  // classic with the custom instructions.
  if (!realtime.auto_formatter_enabled) {
    options.formatter = ov::backend::Formatter::none();
  } else if (realtime.magic_formatter_engine == ov::core::config::MagicFormatterEngine::Standard) {
    options.formatter = ov::backend::Formatter::standard();
  } else {
    options.formatter = ov::backend::Formatter::classic(realtime.magic_formatter_custom_instructions);
  }
  // Only the text of each spelling entry is sent; the keys are dropped.
  for (const auto& [code, text] : user.spelling) options.spelling.push_back(text);
  // Fixed at 16 kHz, the same rate as the keep-alive silence pushed by the chunk buffer.
  options.sample_rate = 16000;
  return options;
}

}  // namespace orvane::recording
