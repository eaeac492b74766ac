#pragma once
// What becomes of a transcript that passed the language check: a spoken AI
// command, or the dictated text through the personal dictionary and the tone,
// announced to the main window and inserted. After the insertion it decides
// how the indicator session ends: the magic-format comparison, silently, a
// dictionary suggestion, or plainly.
//
// Indicator work is posted as jobs; each checks that its session is still the
// indicator's current one, so a late job never touches a newer dictation.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "app/indicator/sender.h"
#include "app/recording/records.h"
#include "ov-backend/transcription.h"
#include "ov-core/json.h"

namespace orvane {
class App;
}

namespace orvane::recording {

class RecordingController;
struct ProcessorState;

// The transcript before and after the service's clean-up.
struct MagicFormatPair {
  std::string original;
  std::string formatted;
  bool operator==(const MagicFormatPair&) const = default;
};

// Only for an "autoformat" result whose trimmed original and trimmed
// transcript are both non-empty and differ.
std::optional<MagicFormatPair> magic_format_pair(std::string_view transcript,
                                                 const std::optional<ov::backend::TranscriptionResult>& result);

struct OutputTexts {
  // What the main window is told.
  std::string display;
  // What is typed: trimmed plus one blank, so dictations stay apart; empty
  // when there is nothing to type.
  std::string insertion;
  std::string original_transcription;
  std::optional<std::string> ai_mode;
  bool operator==(const OutputTexts&) const = default;
};

// The toned text, or the dictionary text when the tone came out blank.
OutputTexts choose_output_text(std::string_view transcript, std::string_view dictionary_text,
                               std::string_view toned_text,
                               const std::optional<ov::backend::TranscriptionResult>& result);

// Appends "audioFile", "audioLowVolume", "audioClipping" when `value` is an
// object and a recording id is given.
void add_audio_fields(ov::core::json::Json& value, const SavedAudio& audio);

// "transcription-final": the result with the personal dictionary applied.
void emit_transcription_result(App& app, uint64_t take_id,
                               const ov::backend::TranscriptionResult& result);

// The "transcription-complete" payload of a dictation.
ov::core::json::Json transcription_complete_payload(const OutputTexts& output,
                                                    const std::optional<ov::backend::TranscriptionResult>& result,
                                                    uint64_t take_id, const SavedAudio& audio);

// The indicator's job sender; one that drops everything when there is none.
indicator::IndicatorSender indicator_sender(App& app);

// The magic-format comparison for `session`, with its 45 s failsafe.
void post_magic_format(App& app, const std::string& session, const MagicFormatPair& pair, bool diff_expanded);

// Handles a transcript that passed the language check: runs it as a spoken
// command when it starts with one (and commands are on), otherwise applies
// the dictionary and the tone, announces "transcription-complete" and inserts
// it, then ends the indicator session. `language_override` is the language a
// take was transcribed again in ("auto" counts as none). Only a spoken
// command returns a failure, which the caller reports. Blocking.
std::expected<void, DictationFailure> handle_transcript(App& app, RecordingController& controller,
                                                        const DictationContext& context,
                                                        std::optional<std::string> language_override,
                                                        const std::string& transcript,
                                                        const std::string& language_setting,
                                                        const std::optional<ov::backend::TranscriptionResult>& result);

}  // namespace orvane::recording
