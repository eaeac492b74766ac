#pragma once
// Spoken AI commands: a transcript that begins with a command phrase ("Rewrite
// …", "Reply …", in any of the table's languages) is an instruction for the
// AI service, which rewrites the selected text or answers the clipboard's.
//
// The matcher is pure and cheap; reading the selection and sending the
// request block (they sleep, post keystrokes and wait on the network), so
// callers run them on the blocking pool. Every pause goes through the clock.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/recording/records.h"
#include "app/recording/selection.h"
#include "ov-backend/api.h"
#include "ov-core/json.h"
#include "ov-core/runtime/clock.h"
#include "ov-platform/platform.h"

namespace orvane {
class App;
}

namespace orvane::recording {

class RecordingController;
struct ProcessorState;

inline constexpr std::string_view kCommandsLog = "orvane_lib::recording::processor";

enum class CommandMode { Rewrite, Reply };
// "rewrite" or "reply".
std::string_view command_mode_text(CommandMode mode);

struct CommandMatch {
  // What the user asked for: the transcript after the command phrase, trimmed.
  std::string instruction;
  // Rewrite: filled once the selection was read.
  std::optional<std::string> selected_text;
  // Reply: the clipboard's plain text (possibly empty).
  std::optional<std::string> clipboard_content;
  std::optional<std::string> user_name;
  CommandMode mode = CommandMode::Rewrite;
  bool operator==(const CommandMatch&) const = default;
};

// One language's command words, lower case.
struct CommandPhrases {
  std::string_view code;
  std::vector<std::string> rewrite;
  std::vector<std::string> reply;
};
// The 38 languages in the order they are tried after the user's and English.
const std::vector<CommandPhrases>& command_phrases();

// The command a transcript starts with, or none for ordinary dictation.
// Matching is on the lower-cased transcript; the instruction is cut from the
// transcript as dictated (its case kept). The clipboard content of a reply is
// left for the caller to fill.
std::optional<CommandMatch> match_command_phrase(std::string_view transcript, std::string_view language_setting);

// Longest clipboard content sent with a reply, in characters.
inline constexpr size_t kMaxClipboardCharacters = 100'000;
// `text` cut to at most `max_characters` characters (code points, never
// splitting one); the flag says whether anything was cut.
std::pair<std::string, bool> cap_characters(std::string_view text, size_t max_characters);

struct AiFailure {
  enum class Kind { SessionEnded, Cancelled, Other };
  Kind kind = Kind::Other;
  // SessionEnded: the service client's text; Other: the user text.
  std::string text;
  bool operator==(const AiFailure&) const = default;
};

// The request body of /api/ai/process-ai; absent options are left out.
ov::core::json::Json process_ai_body(const CommandMatch& command, std::string_view transcript);
// "AI processing failed: {error}", or without the detail when the answer has
// no non-empty "error" text.
AiFailure ai_error_text(const ov::core::json::Json& body);
// The user-facing failure of a request that gave no answer.
AiFailure ai_failure_for(const ov::backend::ApiError& error);

inline constexpr uint32_t kAiMaxRetries = 3;
// The pause before retry `count` + 1: 200, 400, 800 ms, at most 2 s.
std::chrono::milliseconds ai_retry_delay(uint32_t count);

// Sends the command with up to three retries after a network failure or a
// 502/503/504, telling the client's retry observer. The answer's
// "/data/response" text (none when the answer has none), or the failure.
// Cancelling `cancel` aborts an exchange and cuts a retry wait short.
// Blocking.
std::expected<std::optional<std::string>, AiFailure> send_ai_command(
    ov::backend::BackendClient& client, const CommandMatch& command, std::string_view transcript,
    const std::shared_ptr<ov::backend::CancelToken>& cancel);

// Session ended → signed out; cancelled → "Request aborted by user"; other →
// a command failure with its text.
DictationFailure command_failure(const AiFailure& failure);

// Runs a matched command: reads the selection for a rewrite, sends the
// request, announces the answer as "transcription-complete" and inserts it.
// Ends or hands over the indicator session, except for a returned failure,
// which the caller reports. Blocking.
std::expected<void, DictationFailure> run_command_mode(App& app, RecordingController& controller,
                                                       const DictationContext& context, CommandMatch command,
                                                       const std::string& transcript);

// Inserts a command's answer (trimmed) into the context's target, reports a
// failure and ends the indicator session. True when something was inserted.
// Blocking.
bool insert_task_variant(const std::string& answer, CommandMode mode, uint64_t command_start_ms,
                         ProcessorState& processor, App& app, const DictationContext& context);

}  // namespace orvane::recording
