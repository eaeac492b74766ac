/*
 * Finishes a transcript that passed the language check. handle_transcript reads the command
 * setting and the user name under the settings lock. It then runs the command matcher on a
 * blocking task, and a match goes to run_command_mode. Otherwise it applies the dictionary and the
 * tone, picks display and insertion texts with choose_output_text, and sends the payload built by
 * transcription_complete_payload. It then inserts the text and chooses how the indicator session
 * ends.
 */
#include "app/recording/processor/transcript.h"

#include "app/app.h"
#include "app/correction/service.h"
#include "app/indicator/indicator.h"
#include "app/recording/processor/spoken_commands.h"
#include "app/recording/controller.h"
#include "app/recording/processor/insertion.h"
#include "app/recording/processor/processor.h"
#include "app/speech/dictionary.h"
#include "app/ui/window.h"
#include "ov-core/dictionary.h"
#include "ov-core/log.h"
#include "ov-core/text.h"
#include "ov-core/tone.h"
#include "ov-core/unicode.h"

namespace orvane::recording {
namespace {

using Json = ov::core::json::Json;

// An absent value is written as JSON null, so the key is present in every case, for example
// "aiMode":null.
Json optional_text(const std::optional<std::string>& value) { return value ? Json(*value) : Json(nullptr); }

}  // namespace

std::optional<MagicFormatPair> magic_format_pair(std::string_view transcript,
                                                 const std::optional<ov::backend::TranscriptionResult>& result) {
  // The mode must be exactly "autoformat"; case matters.
  if (!result || result->ai_mode != "autoformat") return std::nullopt;
  const auto formatted = ov::core::unicode::trim_unicode_white_space(transcript);
  // The trimmed view points into this text, which must outlive it.
  const std::string original_text = result->original_transcription.value_or(std::string());
  const auto original = ov::core::unicode::trim_unicode_white_space(original_text);
  // Both sides are trimmed before comparing, so whitespace-only differences give no pair, for
  // example " Same text " against "Same text".
  if (formatted.empty() || original.empty() || formatted == original) return std::nullopt;
  return MagicFormatPair{std::string(original), std::string(formatted)};
}

OutputTexts choose_output_text(std::string_view transcript, std::string_view dictionary_text,
                               std::string_view toned_text,
                               const std::optional<ov::backend::TranscriptionResult>& result) {
  const bool toned_blank = ov::core::trim_ecmascript_whitespace(toned_text).empty();
  const std::string_view chosen = toned_blank ? dictionary_text : toned_text;
  OutputTexts out;
  out.display = std::string(chosen);
  const auto trimmed = ov::core::trim_ecmascript_whitespace(chosen);
  // For example, "Hi there!\n" gives "Hi there! ". A blank chosen text leaves the insertion empty.
  if (!trimmed.empty()) out.insertion = std::string(trimmed) + " ";
  // An empty original counts as missing and falls back to the raw transcript.
  out.original_transcription = result && result->original_transcription && !result->original_transcription->empty()
                                   ? *result->original_transcription
                                   : std::string(transcript);
  if (result) out.ai_mode = result->ai_mode;
  return out;
}

void add_audio_fields(Json& value, const SavedAudio& audio) {
  // A non-object or a missing recording id leaves the value unchanged. Otherwise the three keys
  // are added after the existing members.
  if (!value.is_object() || !audio.recording_id) return;
  value["audioFile"] = *audio.recording_id;
  value["audioLowVolume"] = audio.low;
  value["audioClipping"] = audio.clipped;
}

void emit_transcription_result(App& app, uint64_t take_id,
                               const ov::backend::TranscriptionResult& result) {
  // Nothing is sent while the app is quitting.
  if (app.quitting.load()) return;
  Json payload = Json::object();
  payload["text"] = apply_user_dictionary(app, result.text);
  // Without an original, the service's own text, before the dictionary, stands in.
  payload["originalTranscription"] = result.original_transcription.value_or(result.text);
  payload["aiMode"] = optional_text(result.ai_mode);
  payload["detectedLanguage"] = optional_text(result.detected_language);
  payload["takeId"] = take_id;
  emit_main(app, "transcription-final", std::move(payload));
}

Json transcription_complete_payload(const OutputTexts& output,
                                    const std::optional<ov::backend::TranscriptionResult>& result, uint64_t take_id,
                                    const SavedAudio& audio) {
  Json payload = Json::object();
  payload["text"] = output.display;
  payload["originalTranscription"] = output.original_transcription;
  payload["aiMode"] = optional_text(output.ai_mode);
  // detectedLanguage is null when there is no result at all.
  payload["detectedLanguage"] = result ? optional_text(result->detected_language) : Json(nullptr);
  payload["takeId"] = take_id;
  add_audio_fields(payload, audio);
  return payload;
}

indicator::IndicatorSender indicator_sender(App& app) {
  auto handle = app.indicator_handle.get();
  return handle ? handle->job_sender() : indicator::IndicatorSender();
}

void post_magic_format(App& app, const std::string& session, const MagicFormatPair& pair, bool diff_expanded) {
  (void)indicator_sender(app).post([session, pair, diff_expanded](indicator::Indicator& i) {
    if (i.session_state.current_session_id != session) return;
    i.clear_indicator_timers();
    if (!i.show_surface(indicator::IndicatorSurface::Pill)) return;
    const auto size = diff_expanded ? indicator::kMagicFormatExpandedSize : indicator::kMagicFormatCollapsedSize;
    i.place_indicator(size.width, size.height);
    i.emit_visual_state(indicator::visual::MagicFormatted{
        session, indicator::MagicFormattedPayload{pair.original, pair.formatted, diff_expanded}});
    i.arm_indicator_timer(indicator::IndicatorTimer::MagicFormat, indicator::kMagicFormatFailsafe, session,
                          "magic-format-failsafe-timeout");
  });
}

namespace {

// The command a transcript starts with, with what the matcher fills in: the
// clipboard of a reply (capped, so a huge clipboard never makes a huge
// request). Blocking: the pasteboard is read here.
std::optional<CommandMatch> match_command(App& app, const std::string& transcript, const std::string& language) {
  auto match = match_command_phrase(transcript, language);
  // Only a reply reads the clipboard; a rewrite match, or no match, is returned as the matcher
  // gave it.
  if (!match || match->mode != CommandMode::Reply) return match;
  auto [clipboard, cut] = cap_characters(app.platform_object->read_pasteboard_text(), kMaxClipboardCharacters);
  if (cut) {
    ov::core::log::info(kCommandsLog, "Clipboard content cut to {} characters for the reply", kMaxClipboardCharacters);
  }
  match->clipboard_content = std::move(clipboard);
  return match;
}

void post_dictionary_suggestion(App& app, const std::string& session,
                                const ov::core::correction::WordSubstitution& pair) {
  (void)indicator_sender(app).post(
      [session, payload = indicator::DictionarySuggestionPayload{pair.original, pair.corrected}](
          indicator::Indicator& i) { i.show_dictionary_suggestion(session, payload); });
}

}  // namespace

std::expected<void, DictationFailure> handle_transcript(App& app, RecordingController& controller,
                                                        const DictationContext& context,
                                                        std::optional<std::string> language_override,
                                                        const std::string& transcript,
                                                        const std::string& language_setting,
                                                        const std::optional<ov::backend::TranscriptionResult>& result) {
  // During quit the transcript is dropped with success.
  if (app.quitting.load()) return {};
  bool commands_enabled = false;
  std::optional<std::string> user_name;
  {
    // The settings lock is held only for these two reads, not across the blocking work below.
    auto settings = app.settings_store->lock();
    commands_enabled = settings.user().ai_command_modes_enabled;
    user_name = settings.user().user_name;
  }
  if (commands_enabled) {
    // Reading the pasteboard blocks, so matching runs on a blocking task. The transcript and
    // language are copied into it, and join waits for the answer.
    auto matched = app.runtime
                       ->spawn_blocking([&app, transcript, language_setting] {
                         return match_command(app, transcript, language_setting);
                       })
                       .join();
    // A matcher that failed counts as no command.
    if (matched && *matched) {
      CommandMatch command = std::move(**matched);
      // The user name is attached after matching, for the command's request.
      command.user_name = std::move(user_name);
      return run_command_mode(app, controller, context, std::move(command), transcript);
    }
  }
  // This check applies only to dictation; a matched command has already returned above.
  if (context.cancelled()) {
    complete_indicator_session(app, context);
    return {};
  }
  if (context.stats) {
    std::lock_guard lock(context.stats->mutex);
    context.stats->value.lang = result ? result->detected_language : std::nullopt;
  }
  // The comparison is built from the raw transcript, before the dictionary and the tone.
  const auto pair = magic_format_pair(transcript, result);
  auto& settings = *app.settings_store;
  const std::string dictionary_text = apply_user_dictionary(app, transcript);
  // "auto" counts as no override, so the tone uses the effective transcription language from
  // settings.
  if (language_override == "auto") language_override.reset();
  const std::string tone_language =
      language_override ? *language_override : settings.effective_transcription_language();
  const std::string toned = ov::core::tone::apply_tone(dictionary_text, settings.tone_preset(), tone_language);
  const OutputTexts output = choose_output_text(transcript, dictionary_text, toned, result);
  // Without saved audio the default SavedAudio has no recording id, so the payload gets no audio
  // fields.
  const SavedAudio saved = context.saved_audio ? context.saved_audio->read() : SavedAudio{};
  // context.start_ms serves as the take id.
  emit_main(app, "transcription-complete", transcription_complete_payload(output, result, context.start_ms, saved));

  // The indicator would only be hidden around the insertion on a Wayland
  // desktop, which this application never runs on: the task runs directly.
  const InsertTaskResult delivered = insert_task(output.insertion, controller.processor, app, context);
  switch (delivered.kind) {
    case InsertTaskResult::Kind::Handled:
      break;
    case InsertTaskResult::Kind::Failed:
      // When the failure notice is not shown, the session is ended here instead.
      if (!insertion_failed_notice(app, delivered.failure, context)) complete_indicator_session(app, context);
      break;
    case InsertTaskResult::Kind::Inserted:
      // The endings come in order: the magic-format comparison, then a dictionary suggestion, then
      // a plain completion. A suggestion is only looked up when there is no comparison.
      if (pair) {
        // The session ends with the comparison's own timer, or silently.
        if (settings.magic_formatter_silent()) {
          indicator::hide_indicator_for_session(indicator_sender(app), context.indicator_session,
                                                "post-processing-silent");
        } else if (context.indicator_session) {
          post_magic_format(app, *context.indicator_session, *pair, settings.magic_formatter_diff_expanded());
        }
      } else if (auto suggestion = correction::suggestion_for_dictation_end(app)) {
        if (context.indicator_session) post_dictionary_suggestion(app, *context.indicator_session, *suggestion);
      } else {
        complete_indicator_session(app, context);
      }
      break;
  }
  return {};
}

}  // namespace orvane::recording
