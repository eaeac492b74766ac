#pragma once
// The language check: when the service picked the language ("auto", or
// "keyboard" with no keyboard language known) and the user keeps two to five
// favourite languages, a transcript heard in another language is not
// inserted. The indicator asks which favourite was meant and the take is
// transcribed again in it. The prompt may be answered, dismissed, superseded
// by a new recording or a new check, or time out after 30 s.
//
// At most one prompt waits, in the slot the recording controller holds. The
// slot's lock is held only to take or check the prompt, never across a wait.

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/indicator/surface.h"
#include "app/recording/records.h"
#include "ov-backend/transcription.h"
#include "ov-core/audio/types.h"
#include "ov-core/runtime/clock.h"

namespace orvane {
class App;
}

namespace orvane::recording {

class RecordingController;

inline constexpr auto kLanguagePromptTimeout = std::chrono::seconds(30);

// What the check found when it must ask.
struct LanguageQuestion {
  std::string heard;
  // The favourites joined with ", ".
  std::string expected;
  bool operator==(const LanguageQuestion&) const = default;
};

// Whether to ask: `favorites` are the distinct favourites (no "auto");
// `keyboard_language` the current keyboard language, if any. None: handle
// the transcript as it is.
std::optional<LanguageQuestion> language_question(std::string_view language_setting,
                                                  const std::optional<std::string>& keyboard_language,
                                                  const std::vector<std::string>& favorites,
                                                  const ov::backend::TranscriptionResult& result);

// The favourites with their English names (the code where the table has none).
std::vector<indicator::LanguageCandidate> language_candidates(const std::vector<std::string>& favorites);

// How long a re-transcription of `audio_bytes` may take.
uint64_t retranscribe_limit_ms(size_t audio_bytes);

// The prompt that waits for the user's answer.
struct PendingLanguagePrompt {
  uint64_t generation = 0;
  // The 30 s timeout; cancelled once the prompt is answered or resolved.
  ov::core::runtime::TimerHandle timeout;
  // Set when the prompt is resolved; a re-transcription in flight carries it
  // as its second cancellation flag, so it inserts nothing afterwards.
  std::shared_ptr<std::atomic<bool>> resolved = std::make_shared<std::atomic<bool>>(false);
  // An answer was accepted and its re-transcription runs.
  bool handling = false;
  DictationContext context;
  std::shared_ptr<const ov::core::audio::Bytes> audio;
  std::vector<indicator::LanguageCandidate> candidates;
};

struct LanguagePromptSlot {
  std::mutex mutex;
  std::optional<PendingLanguagePrompt> prompt;
  // Raised for every prompt, so a late timeout of an older one does nothing.
  std::atomic<uint64_t> counter{0};
};

// Checks the language of a transcript and hands it to the transcript
// handling, or asks the user and returns success (the prompt took over).
// `audio` is the take's whole audio (none when not at hand). Emits
// "transcription-final" first. Blocking.
std::expected<void, DictationFailure> check_language(App& app, RecordingController& controller,
                                                     const DictationContext& context,
                                                     const ov::core::audio::Bytes* audio,
                                                     const ov::backend::TranscriptionResult& result);

// Ends the waiting prompt, if any; with `complete`, its indicator session
// ends with `reason`.
void resolve_language_prompt(App& app, RecordingController& controller, std::string_view reason, bool complete);

// A new recording ends a waiting prompt ("new-recording-started").
void supersede_language_prompt(App& app, RecordingController& controller);

// The indicator page's answer: transcribes the take again in `code` and
// handles that transcript. Ignored for another session, a prompt already
// answered, or when none waits; a code that was not offered is logged and the
// prompt keeps waiting. Blocking.
void language_prompt_selected(App& app, RecordingController& controller, const std::optional<std::string>& session,
                              const std::string& code);

// The indicator page's dismissal of the prompt of `session` (none: whichever
// waits): nothing is inserted.
void language_prompt_dismissed(App& app, RecordingController& controller,
                               const std::optional<std::string>& session = std::nullopt);

}  // namespace orvane::recording
