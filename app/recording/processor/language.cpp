/*
 * Runs the language check after a transcription and carries a wrong-language prompt from asking to
 * its end. check_language emits the result, reads the settings and asks language_question; when
 * there is a question, `ask` puts a PendingLanguagePrompt with a fresh generation and a timeout
 * into the controller's slot and posts the prompt surface to the indicator. The prompt then ends
 * in one of four ways: an answer (language_prompt_selected transcribes the take again and hands
 * the result to handle_transcript), a dismissal, a timeout, or a supersession. Each of these takes
 * or checks the prompt under the slot's mutex and does its blocking or indicator work after
 * releasing it. The generation lets timers and cleanup tell their own prompt from a newer one.
 */
#include "app/recording/processor/language.h"

#include <algorithm>

#include "app/app.h"
#include "app/indicator/indicator.h"
#include "app/recording/controller.h"
#include "app/recording/processor/insertion.h"
#include "app/recording/processor/processor.h"
#include "app/recording/processor/transcript.h"
#include "ov-core/config/languages.h"
#include "ov-core/config/manager.h"
#include "ov-core/log.h"
#include "ov-core/unicode.h"

namespace orvane::recording {
namespace {

constexpr std::string_view kLog = "orvane_lib::recording::processor";
// Reason given to the indicator's own language-confirm timer, armed each time a prompt or pending
// surface is shown.
constexpr std::string_view kFailsafeReason = "language-confirm-failsafe-timeout";

// Shows the language choice on the indicator and arms the indicator's failsafe timer; this timer
// is separate from the slot's kLanguagePromptTimeout.
void post_prompt(App& app, const std::string& session, std::vector<indicator::LanguageCandidate> candidates) {
  (void)indicator_sender(app).post([session, candidates = std::move(candidates)](indicator::Indicator& i) {
    // The post runs later on the indicator; by then another session may be current, and this
    // prompt must not take over its panel.
    if (i.session_state.current_session_id != session) return;
    // Clears the session's earlier timers so that none of them ends the session while the prompt
    // is showing.
    i.clear_indicator_timers();
    (void)i.show_surface(indicator::IndicatorSurface::LanguageConfirm,
                         indicator::visual::LanguageConfirm{session, {candidates}});
    i.arm_indicator_timer(indicator::IndicatorTimer::LanguageConfirm, indicator::kLanguageConfirmFailsafe, session,
                          std::string(kFailsafeReason));
  });
}

// Replaces the prompt with the pending surface while the re-transcription runs, and re-arms the
// failsafe with the same reason.
void post_pending(App& app, const std::string& session, std::string language_name) {
  (void)indicator_sender(app).post([session, language_name = std::move(language_name)](indicator::Indicator& i) {
    if (i.session_state.current_session_id != session) return;
    i.clear_indicator_timers();
    (void)i.show_surface(indicator::IndicatorSurface::LanguageConfirmPending,
                         indicator::visual::LanguageConfirmPending{session, language_name});
    i.arm_indicator_timer(indicator::IndicatorTimer::LanguageConfirm, indicator::kLanguageConfirmFailsafe, session,
                          std::string(kFailsafeReason));
  });
}

// Timer callback: weak pointers keep the timer from holding the app or the controller alive, and
// it returns when either one is gone.
void language_prompt_timed_out(const std::weak_ptr<App>& weak_app,
                               const std::weak_ptr<RecordingController>& weak_controller, uint64_t generation) {
  auto app = weak_app.lock();
  auto controller = weak_controller.lock();
  if (!app || !controller) return;
  {
    auto& slot = *controller->language_prompts;
    std::lock_guard lock(slot.mutex);
    // An empty slot, or a prompt with another generation, means this timer belongs to a prompt
    // that has already ended or been replaced.
    if (!slot.prompt || slot.prompt->generation != generation) return;
  }
  ov::core::log::info(kLog, "Wrong-language prompt timed out; discarding audio, inserting nothing");
  // complete=true ends the indicator session with the timeout reason; the stored audio is dropped
  // unused when the prompt leaves the slot.
  resolve_language_prompt(*app, *controller, "language-confirm-timeout", true);
}

// Precondition: context.indicator_session is set and `audio` is not empty, because check_language
// calls this only in that case.
void ask(App& app, RecordingController& controller, const DictationContext& context,
         const ov::core::audio::Bytes& audio, const LanguageQuestion& question,
         const std::vector<std::string>& favorites) {
  auto candidates = language_candidates(favorites);
  ov::core::log::info(kLog, "Asked user to confirm language (heard {}, expected {})", question.heard,
                      question.expected);
  // An earlier prompt ends without touching its indicator session.
  resolve_language_prompt(app, controller, "language-confirm-superseded", false);
  auto& slot = *controller.language_prompts;
  // fetch_add returns the old value, so the first prompt gets generation 1 (counter 0 → 1); the
  // default generation 0 is never handed out.
  const uint64_t generation = slot.counter.fetch_add(1) + 1;
  PendingLanguagePrompt prompt;
  prompt.generation = generation;
  // The callback captures only weak pointers and the generation, not the prompt, so a prompt that
  // has been replaced or cleared makes the callback a no-op.
  prompt.timeout = app.clock().schedule_after(
      kLanguagePromptTimeout, [weak_app = app.weak_from_this(), weak_controller = controller.weak_from_this(),
                               generation] { language_prompt_timed_out(weak_app, weak_controller, generation); });
  prompt.context = context;
  // The audio is copied once into a shared const buffer; the selection path shares it under the
  // lock and reads it after releasing the lock.
  prompt.audio = std::make_shared<const ov::core::audio::Bytes>(audio);
  prompt.candidates = candidates;
  {
    std::lock_guard lock(slot.mutex);
    // A prompt that another check stored since the resolve above is overwritten here, so its timer
    // is cancelled first.
    if (slot.prompt) slot.prompt->timeout.cancel();
    slot.prompt = std::move(prompt);
  }
  post_prompt(app, *context.indicator_session, std::move(candidates));
}

}  // namespace

// One slot per controller; every prompt function reaches it through controller.language_prompts.
std::shared_ptr<LanguagePromptSlot> make_language_prompt_slot() { return std::make_shared<LanguagePromptSlot>(); }

std::optional<LanguageQuestion> language_question(std::string_view language_setting,
                                                  const std::optional<std::string>& keyboard_language,
                                                  const std::vector<std::string>& favorites,
                                                  const ov::backend::TranscriptionResult& result) {
  // A fixed language, or one taken from the keyboard, was what the service
  // was asked for.
  const bool service_chose =
      language_setting == "auto" || (language_setting == "keyboard" && !keyboard_language.has_value());
  if (!service_chose) return std::nullopt;
  // One favourite was already sent as the language; six or more are too many to offer.
  if (favorites.size() < 2 || favorites.size() > 5) return std::nullopt;
  // No detected language, or a transcript that is only whitespace, leaves nothing to ask about.
  if (!result.detected_language || ov::core::unicode::trim_unicode_white_space(result.text).empty()) {
    return std::nullopt;
  }
  const std::string& heard = *result.detected_language;
  // Comparison is exact: "FR" is not the favourite "fr", so it is asked about.
  if (std::ranges::find(favorites, heard) != favorites.end()) return std::nullopt;
  std::string expected;
  // Example: {"en", "fr"} gives "en, fr".
  for (const auto& code : favorites) {
    if (!expected.empty()) expected += ", ";
    expected += code;
  }
  return LanguageQuestion{heard, std::move(expected)};
}

std::vector<indicator::LanguageCandidate> language_candidates(const std::vector<std::string>& favorites) {
  std::vector<indicator::LanguageCandidate> out;
  out.reserve(favorites.size());
  for (const auto& code : favorites) {
    // Keeps the order of the favourites; a code that has no name in the table is shown as itself.
    const auto name = ov::core::config::language_name(code);
    out.push_back({code, name ? std::string(*name) : code});
  }
  return out;
}

// Converts the byte count to the take's duration and reuses the whole-take limit; 320 000 bytes
// (10 s) gives 41 000 ms.
uint64_t retranscribe_limit_ms(size_t audio_bytes) { return whole_take_limit_ms(take_audio_ms(audio_bytes)); }

std::expected<void, DictationFailure> check_language(App& app, RecordingController& controller,
                                                     const DictationContext& context,
                                                     const ov::core::audio::Bytes* audio,
                                                     const ov::backend::TranscriptionResult& result) {
  // Emitted before any other check, even for a cancelled dictation.
  emit_transcription_result(app, context.start_ms, result);
  // A cancelled dictation ends its indicator session and reports success with nothing inserted.
  if (context.cancelled()) {
    complete_indicator_session(app, context);
    return {};
  }
  std::string language;
  std::optional<std::string> keyboard_language;
  std::vector<std::string> favorites;
  {
    // Copies the settings out under their lock, so the lock is not held during the blocking work
    // below.
    auto settings = app.settings_store->lock();
    language = settings.user().language;
    keyboard_language = settings.keyboard_language();
    favorites = ov::core::config::distinct_favorite_languages(settings.user().favorite_languages);
  }
  if (auto question = language_question(language, keyboard_language, favorites, result)) {
    // Asking needs an indicator session to show the prompt and audio to transcribe again; without
    // them the transcript is inserted as it was heard, with a warning.
    if (context.indicator_session && audio && !audio->empty()) {
      ask(app, controller, context, *audio, *question, favorites);
      return {};
    }
    ov::core::log::warn(kLog, "Language check couldn't ask; inserted as-is (heard {}, expected {}) [E-LNG-01]",
                        question->heard, question->expected);
  }
  // No chosen language on this path, and the language setting is passed through; the selection
  // path passes the chosen code in both positions.
  return handle_transcript(app, controller, context, std::nullopt, result.text, language, result);
}

namespace {

// Marks a prompt taken out of the slot as resolved and ends it.
void end_language_prompt(App& app, PendingLanguagePrompt& prompt, std::string_view reason, bool complete) {
  // Set first, so a re-transcription that carries this flag as its second cancellation sees the
  // cancellation before the session ends.
  prompt.resolved->store(true);
  prompt.timeout.cancel();
  if (complete) complete_indicator_session(app, prompt.context, reason);
}

}  // namespace

// Takes the prompt out under the lock and ends it after releasing it, so the indicator is
// completed without the slot mutex held; an empty slot does nothing.
void resolve_language_prompt(App& app, RecordingController& controller, std::string_view reason, bool complete) {
  std::optional<PendingLanguagePrompt> prompt;
  {
    auto& slot = *controller.language_prompts;
    std::lock_guard lock(slot.mutex);
    prompt = std::exchange(slot.prompt, std::nullopt);
  }
  if (prompt) end_language_prompt(app, *prompt, reason, complete);
}

void supersede_language_prompt(App& app, RecordingController& controller) {
  resolve_language_prompt(app, controller, "new-recording-started", true);
}

void language_prompt_dismissed(App& app, RecordingController& controller, const std::optional<std::string>& session) {
  std::optional<PendingLanguagePrompt> prompt;
  {
    // Checked and taken under one lock: a prompt that replaced the one asked
    // about in the meantime is never the one dismissed. A late answer for an
    // older session, or for a prompt already resolved, does nothing.
    auto& slot = *controller.language_prompts;
    std::lock_guard lock(slot.mutex);
    if (!slot.prompt || slot.prompt->resolved->load()) return;
    // With a session given, only the prompt shown in that session can be dismissed.
    if (session && slot.prompt->context.indicator_session != session) return;
    prompt = std::exchange(slot.prompt, std::nullopt);
  }
  ov::core::log::info(kLog, "Wrong-language prompt dismissed; inserting nothing");
  end_language_prompt(app, *prompt, "language-confirm-dismiss", true);
}

// The prompt stays in the slot while its re-transcription runs, so a dismissal, a new recording or
// a new check can still resolve it and cancel the insertion.
void language_prompt_selected(App& app, RecordingController& controller, const std::optional<std::string>& session,
                              const std::string& code) {
  auto& slot = *controller.language_prompts;
  DictationContext context;
  std::shared_ptr<const ov::core::audio::Bytes> audio;
  std::shared_ptr<std::atomic<bool>> resolved;
  uint64_t generation = 0;
  std::string name;
  {
    std::lock_guard lock(slot.mutex);
    // `handling` makes a second answer to the same prompt do nothing.
    if (!slot.prompt || slot.prompt->handling) return;
    auto& prompt = *slot.prompt;
    if (session && session != prompt.context.indicator_session) return;
    ov::core::log::info(kLog, "Wrong-language prompt selection received ({})", code);
    // Matches by code among the candidates that were offered, so the code is also the one the
    // prompt displayed.
    const auto chosen = std::ranges::find(prompt.candidates, code, &indicator::LanguageCandidate::code);
    if (chosen == prompt.candidates.end()) {
      ov::core::log::warn(kLog, "Language answer not in the expected set; ignored ({}) [E-LNG-02]", code);
      return;
    }
    // Taken under the lock: the timeout is cancelled and the prompt is marked as taken before
    // anything blocking runs.
    prompt.handling = true;
    prompt.timeout.cancel();
    context = prompt.context;
    audio = prompt.audio;
    resolved = prompt.resolved;
    generation = prompt.generation;
    name = chosen->name;
  }
  // While the app quits, nothing is transcribed and the prompt stays in the slot.
  if (app.quitting.load()) return;
  if (context.cancelled()) {
    resolve_language_prompt(app, controller, "language-confirm-cancelled", true);
    return;
  }
  if (context.indicator_session) post_pending(app, *context.indicator_session, name);
  // A resolution from now on (dismissal, new recording, a new prompt)
  // cancels this dictation before it inserts anything.
  context.second_cancel = resolved;
  // Without audio the limit is computed for 0 bytes and empty audio is sent.
  const uint64_t limit = retranscribe_limit_ms(audio ? audio->size() : 0);
  const auto outcome =
      ov::backend::transcribe_recording(app.backend, build_transcribe_options(app, code),
                                        audio ? *audio : ov::core::audio::Bytes{}, std::chrono::milliseconds(limit));
  bool handled = false;
  if (!outcome) {
    ov::core::log::warn(kLog, "Re-transcribing in {} failed ({}) [E-TRX-08]", name,
                        recording::transcription_error_label(outcome.error()));
  } else if (outcome->kind == ov::backend::TranscriptionReply::Kind::ServiceFailed) {
    ov::core::log::warn(kLog, "Re-transcribing in {} failed (service) [E-TRX-08]", name);
  } else if (outcome->kind == ov::backend::TranscriptionReply::Kind::Transcribed && outcome->result) {
    const auto& result = *outcome->result;
    emit_transcription_result(app, context.start_ms, result);
    // Checked again after the blocking call; by now the dictation may have been cancelled,
    // including through `resolved`.
    if (!context.cancelled()) {
      // Focus may have moved while the prompt was showing; a failed refocus is only logged.
      if (auto focused = activate_focus_target(app, context.focus, context.target_app); !focused) {
        ov::core::log::warn(kLog, "Couldn't refocus the target app before inserting; inserting anyway [E-FOC-03]");
      }
      auto handling = handle_transcript(app, controller, context, code, result.text, code, result);
      if (handling) {
        handled = true;
      } else {
        ov::core::log::warn(kLog, "Re-transcribing in {} failed ({}) [E-TRX-08]", name,
                            failure_label(handling.error()));
      }
    }
  }
  {
    std::lock_guard lock(slot.mutex);
    // Clears the slot only if it still holds this prompt; a newer prompt with another generation
    // stays.
    if (slot.prompt && slot.prompt->generation == generation) slot.prompt.reset();
  }
  // When `resolved` is set, whoever resolved the prompt has already dealt with the session, so no
  // failure is shown.
  if (!handled && !resolved->load() && context.indicator_session) {
    // The failure shows for its time and then ends the session as the
    // prompt's own outcome, not as an insertion that failed.
    const std::string_view ended = context.cancelled() ? "language-confirm-cancelled" : "language-confirm-failed";
    indicator::InsertionFailurePayload payload{
        .kind = indicator::InsertionFailureKind::Generic,
        .title = "Couldn't transcribe",
        .body = "We couldn't re-transcribe that recording. Nothing was inserted.",
        .duration_ms = 3500,
        .action = std::nullopt,
    };
    (void)indicator_sender(app).post([session = *context.indicator_session, payload, ended](indicator::Indicator& i) {
      i.show_insertion_failure(session, payload, ended);
    });
  }
}

}  // namespace orvane::recording
