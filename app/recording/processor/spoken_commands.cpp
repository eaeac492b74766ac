/*
 * Recognises a spoken AI command at the start of a transcript and carries it out.
 * match_command_phrase lower-cases the transcript and finds a command word through match_prefix,
 * which tries the language table in a fixed order and then the English phrases. It then cuts the
 * instruction from the transcript as dictated, using the offset map. run_command_mode reads the
 * selection for a rewrite, checks sign-in, and sends the request through send_ai_command, which
 * retries transient failures with pauses that a cancel can cut short. Failures become dictation
 * failures through ai_failure_for and command_failure; an answer is announced to the main window
 * and inserted by insert_task_variant, which ends the indicator session.
 */
#include "app/recording/processor/spoken_commands.h"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <mutex>

#include "app/app.h"
#include "app/speech/dictation.h"
#include "app/recording/controller.h"
#include "app/recording/processor/insertion.h"
#include "app/recording/processor/processor.h"
#include "app/recording/processor/transcript.h"
#include "app/recording/state.h"
#include "app/ui/window.h"
#include "ov-backend/auth.h"
#include "ov-core/json.h"
#include "ov-core/line_tidy.h"
#include "ov-core/log.h"
#include "ov-core/text.h"
#include "ov-core/unicode.h"

namespace orvane::recording {
namespace {

using Json = ov::core::json::Json;
using namespace std::chrono_literals;

// Order matters in kEnglishPhrases. "make this clearer: " comes before the form without a colon so
// the colon is cut with the prefix, and "respond with " comes before "respond " so "with" does not
// start the instruction. Every entry ends in a space, and the body is trimmed, so a phrase spoken
// with nothing after it never matches.
struct EnglishPhrase {
  std::string_view text;
  CommandMode mode;
};
// Tried only when no table word matched, in this order; each includes what
// must follow it.
constexpr std::array<EnglishPhrase, 12> kEnglishPhrases{{
    {"make this clearer: ", CommandMode::Rewrite},
    {"make this clearer ", CommandMode::Rewrite},
    {"re-phrase ", CommandMode::Rewrite},
    {"re phrase ", CommandMode::Rewrite},
    {"rephrase ", CommandMode::Rewrite},
    {"improve ", CommandMode::Rewrite},
    {"polish ", CommandMode::Rewrite},
    {"compose a reply ", CommandMode::Reply},
    {"write a reply ", CommandMode::Reply},
    {"draft a reply ", CommandMode::Reply},
    {"respond with ", CommandMode::Reply},
    {"respond ", CommandMode::Reply},
}};

// The language code before any "_" or "-", lower case.
std::string base_language(std::string_view setting) {
  // For example, "en-US" and "EN_us" both give "en". A setting with no separator is kept whole,
  // lower-cased, and an empty setting gives an empty string.
  std::string lower = ov::core::unicode::to_lower(setting);
  const auto cut = lower.find_first_of("_-");
  if (cut != std::string::npos) lower.resize(cut);
  return lower;
}

// This is a linear scan of the static table, so the returned pointer stays valid for the life of
// the program. It returns nullptr for any code without a row.
const CommandPhrases* phrases_for(std::string_view code) {
  for (const auto& row : command_phrases()) {
    if (row.code == code) return &row;
  }
  return nullptr;
}

struct PrefixMatch {
  std::string prefix;
  CommandMode mode;
};

// Languages are tried in a set order: the user's base language first, then "en", then every other
// table code in table order, with none tried twice. For example, "de-AT" gives de, en, hi, es and
// so on. Within each language, rewrite words are tried before reply words.
std::optional<PrefixMatch> match_prefix(std::string_view body, std::string_view language_setting) {
  std::vector<std::string_view> order;
  const std::string base = base_language(language_setting);
  // An empty base language is skipped, so the order starts at "en".
  if (!base.empty()) order.push_back(base);
  if (std::ranges::find(order, std::string_view("en")) == order.end()) order.push_back("en");
  for (const auto& row : command_phrases()) {
    if (std::ranges::find(order, row.code) == order.end()) order.push_back(row.code);
  }
  for (auto code : order) {
    const auto* row = phrases_for(code);
    if (row == nullptr) continue;  // "auto", "keyboard" and codes outside the table
    if (auto word = ov::core::dictionary::match_leading_word(row->rewrite, body)) {
      return PrefixMatch{std::move(*word), CommandMode::Rewrite};
    }
    if (auto word = ov::core::dictionary::match_leading_word(row->reply, body)) {
      return PrefixMatch{std::move(*word), CommandMode::Reply};
    }
  }
  // The English phrases are tried only after every table language has failed, so a table word such
  // as "rewrite" or "reply" always wins over them.
  for (const auto& phrase : kEnglishPhrases) {
    if (body.starts_with(phrase.text)) return PrefixMatch{std::string(phrase.text), phrase.mode};
  }
  return std::nullopt;
}

// Sleeps `delay` on the clock, waking early when `cancel` fires.
void wait_or_cancel(ov::core::runtime::Clock& clock, ov::core::runtime::Duration delay,
                    const std::shared_ptr<ov::backend::CancelToken>& cancel) {
  if (!cancel) {
    clock.sleep_for(delay);
    return;
  }
  struct Waker {
    std::mutex mutex;
    std::condition_variable cv;
    bool fired = false;
  };
  auto waker = std::make_shared<Waker>();
  // The callback holds its own shared pointer to the Waker, so the state stays alive even if the
  // callback runs after this frame has begun to unwind.
  const auto id = cancel->on_cancel([waker] {
    std::lock_guard lock(waker->mutex);
    waker->fired = true;
    waker->cv.notify_all();
  });
  {
    std::unique_lock lock(waker->mutex);
    clock.wait_for(lock, waker->cv, delay, [&] { return waker->fired; });
  }
  // The callback is unregistered so that a later cancel of the same token no longer reaches this
  // wait.
  cancel->remove(id);
}

}  // namespace

// Any mode other than Reply reads "rewrite".
std::string_view command_mode_text(CommandMode mode) { return mode == CommandMode::Reply ? "reply" : "rewrite"; }

const std::vector<CommandPhrases>& command_phrases() {
  // The table is built once, on the first call, as a function-local static. Its words are lower
  // case because match_command_phrase matches against the lower-cased transcript.
  static const std::vector<CommandPhrases> table{
      {"en", {"rewrite", "re-write", "re write"}, {"reply"}},
      {"hi", {"फिर से लिखो", "पुनर्लेखन", "सुधारो"}, {"उत्तर दो", "जवाब दो"}},
      {"es", {"reescribe"}, {"responde", "contesta"}},
      {"fr", {"réécris", "réécrire"}, {"réponds", "répondre"}},
      {"ar", {"أعد الصياغة", "أعد الكتابة"}, {"أجب", "رد"}},
      {"de", {"umschreiben"}, {"antworten", "antworte"}},
      {"pt", {"reescreve", "reescrever"}, {"responde", "responder"}},
      {"it", {"riscrivi", "riscrivere"}, {"rispondi", "rispondere"}},
      {"tr", {"yeniden yaz", "tekrar yaz"}, {"cevapla", "yanıtla"}},
      {"vi", {"viết lại", "diễn đạt lại"}, {"trả lời", "hồi đáp"}},
      {"pl", {"przepisz", "przeredaguj"}, {"odpowiedz", "odpisz"}},
      {"uk", {"перепиши", "перефразуи", "переформулюй"}, {"відповідай", "дай відповідь"}},
      {"nl", {"herschrijf", "herformuleer"}, {"antwoord", "reageer"}},
      {"id", {"tulis ulang", "ulang tulisan"}, {"balas", "jawab"}},
      {"th", {"เขียนใหม่", "แก้ไขคำพูด"}, {"ตอบกลับ", "ตอบ"}},
      {"he", {"כתוב מחדש", "ניסוח מחדש"}, {"ענה", "השב"}},
      {"sv", {"skriv om", "omformulera"}, {"svara", "återkoppla"}},
      {"cs", {"přepiš", "přeformuluj"}, {"odpověz", "reaguj"}},
      {"el", {"ξαναγράψε", "αναδιατύπωσε"}, {"απάντησε", "δώσε απάντηση"}},
      {"da", {"omskriv", "skriv om"}, {"svar", "besvar"}},
      {"fi", {"kirjoita uudelleen", "muotoile uudelleen"}, {"vastaa", "anna vastaus"}},
      {"no", {"skriv om", "omformuler"}, {"svar", "besvar"}},
      {"hu", {"írd át", "fogalmazd újra"}, {"válaszolj", "felelj"}},
      {"ru", {"перепиши", "перефразируй"}, {"ответь", "ответить"}},
      {"bg", {"препиши", "преформулирай"}, {"отговори", "дай отговор"}},
      {"ro", {"rescrie", "reformulează"}, {"răspunde", "dă răspuns"}},
      {"sk", {"prepíš", "preformuluj"}, {"odpovedz", "reaguj"}},
      {"hr", {"prepiši", "preformuliraj"}, {"odgovori", "daj odgovor"}},
      {"sr", {"препиши", "преформулиши"}, {"одговори", "дај одговор"}},
      {"ca", {"reescriu", "reformula"}, {"respon", "contesta"}},
      {"ms", {"tulis semula", "ulang tulis"}, {"balas", "jawab"}},
      {"ta", {"மறுபடி எழுதவும்", "மறு வடிவமை"}, {"பதில் அளி", "மறுமொழி அளி"}},
      {"ur", {"دوبارہ لکھو", "پھر سے لکھو"}, {"جواب دو", "جواب دیں"}},
      {"fa", {"دوباره بنویس", "بازنویسی کن"}, {"پاسخ بده", "جواب بده"}},
      {"bn", {"পুনরায় লেখো", "আবার লেখো"}, {"উত্তর দাও", "জবাব দাও"}},
      {"ja", {"書き直して", "言い換えて"}, {"返信して", "返事して"}},
      {"ko", {"다시 작성해", "다시 써 줘"}, {"답장해", "답변해"}},
      {"zh", {"重写", "改写"}, {"回复", "回答"}},
  };
  return table;
}

std::optional<CommandMatch> match_command_phrase(std::string_view transcript, std::string_view language_setting) {
  // The lowered result keeps the source text and a map from lower-case byte offsets back to source
  // offsets. The map is needed because lower-casing can change byte lengths.
  const auto lowered = ov::core::unicode::to_lower_mapped(transcript);
  const std::string_view lower = lowered.lower;
  // The prefix is matched against the trimmed body, but offsets are later measured from the start
  // of the untrimmed lower-case text.
  const std::string_view body = ov::core::trim_ecmascript_whitespace(lower);
  auto found = match_prefix(body, language_setting);
  if (!found) return std::nullopt;
  // Cut the transcript as dictated where the matched prefix ends in the
  // lower-cased text, through the offset map.
  const size_t lower_end = static_cast<size_t>(body.data() - lower.data()) + found->prefix.size();
  // For example, in "  Rewrite THIS" the body starts 2 bytes in and the prefix "rewrite" is 7
  // bytes, so lower_end is 9. The map takes lower-case byte 9 back to its byte in the source, the
  // rest is " THIS", and the instruction becomes "THIS".
  const size_t source_end = lowered.source_offsets[lower_end];
  const std::string_view rest = std::string_view(lowered.source).substr(source_end);
  CommandMatch match;
  match.instruction = std::string(ov::core::trim_ecmascript_whitespace(rest));
  // Selected text, clipboard content and user name stay empty here; the caller fills them in.
  match.mode = found->mode;
  return match;
}

// Each step advances by the byte length of one decoded code point, so the cut never splits a
// character. For example, "héllo" capped at 2 gives "hé" (3 bytes) and true. An empty text gives
// "" and false, while a cap of 0 on non-empty text gives "" and true.
std::pair<std::string, bool> cap_characters(std::string_view text, size_t max_characters) {
  size_t pos = 0;
  size_t count = 0;
  while (pos < text.size() && count < max_characters) {
    pos += ov::core::decode_utf8(text, pos).second;
    ++count;
  }
  return {std::string(text.substr(0, pos)), pos < text.size()};
}

// The body is {"text": transcript, "options": {...}}. mode and prompt are always sent;
// selectedText, clipboardContent and userName are sent only when set.
Json process_ai_body(const CommandMatch& command, std::string_view transcript) {
  Json options = Json::object();
  options["mode"] = command_mode_text(command.mode);
  options["prompt"] = command.instruction;
  if (command.selected_text) options["selectedText"] = *command.selected_text;
  if (command.clipboard_content) options["clipboardContent"] = *command.clipboard_content;
  if (command.user_name) options["userName"] = *command.user_name;
  Json body = Json::object();
  body["text"] = std::string(transcript);
  body["options"] = std::move(options);
  return body;
}

// Both branches give kind Other; only the text depends on whether the answer carries a non-empty
// "error" string.
AiFailure ai_error_text(const Json& body) {
  const std::string* error = ov::core::json::string_member(body, "error");
  if (error && !error->empty()) return AiFailure{AiFailure::Kind::Other, "AI processing failed: " + *error};
  return AiFailure{AiFailure::Kind::Other, "AI processing failed"};
}

// An ended session keeps the client's text and a cancel carries no text. Only an HTTP error goes
// on to the checks on status and CDN blocking.
AiFailure ai_failure_for(const ov::backend::ApiError& error) {
  using K = ov::backend::ApiError::Kind;
  switch (error.kind) {
    case K::SessionEnded:
      return AiFailure{AiFailure::Kind::SessionEnded, error.text};
    case K::Cancelled:
      return AiFailure{AiFailure::Kind::Cancelled, {}};
    case K::Network:
      return AiFailure{AiFailure::Kind::Other,
                       "Connection failed. Please check your internet connection and try again."};
    case K::Http:
      break;
  }
  // When the error carries no HTTP details, a default-built failure is examined in their place.
  // The static keeps the reference valid after the function returns.
  static const ov::backend::HttpFailure kNone;
  const auto& http = error.http ? *error.http : kNone;
  // The CDN check comes before the status checks, so a blocked request gets the VPN advice
  // whatever its status code.
  if (ov::backend::is_blocked_by_cdn(http)) {
    return AiFailure{AiFailure::Kind::Other,
                     "Cloudflare blocked this request. This usually happens when using a VPN or a network with "
                     "suspicious activity. Please disable the VPN or switch networks and try again."};
  }
  if (http.status == 408) {
    return AiFailure{AiFailure::Kind::Other, "AI processing timed out. Try a shorter or simpler request."};
  }
  if (http.status >= 502 && http.status <= 504) {
    return AiFailure{AiFailure::Kind::Other, "Backend service temporarily unavailable. Please try again."};
  }
  return ai_error_text(http.body);
}

std::chrono::milliseconds ai_retry_delay(uint32_t count) {
  // Count 0 to 3 gives 200, 400, 800 and 1600 ms, and any count of 4 or more gives 2000 ms. The
  // count >= 4 test also keeps the shift small, since a shift of 64 or more on uint64_t would be
  // undefined.
  const uint64_t ms = count >= 4 ? 2000 : std::min<uint64_t>(200ull << count, 2000);
  return std::chrono::milliseconds(ms);
}

std::expected<std::optional<std::string>, AiFailure> send_ai_command(
    ov::backend::BackendClient& client, const CommandMatch& command, std::string_view transcript,
    const std::shared_ptr<ov::backend::CancelToken>& cancel) {
  auto request = ov::backend::ApiRequest::to(ov::backend::endpoints::kProcessAi);
  request.body = process_ai_body(command, transcript);
  request.cancel = cancel;
  auto& clock = client.runtime->clock();
  // count is the number of retries already made; with kAiMaxRetries at 3 there are at most four
  // attempts in all.
  uint32_t count = 0;
  std::expected<Json, ov::backend::ApiError> answer = std::unexpected(ov::backend::ApiError::cancelled());
  for (;;) {
    // Cancellation is checked before each attempt, including the first, so a token cancelled
    // during a retry wait ends the loop without another request.
    if (cancel && cancel->cancelled()) {
      client.report_retry(false, count, kAiMaxRetries);
      return std::unexpected(AiFailure{AiFailure::Kind::Cancelled, {}});
    }
    if (count > 0) client.report_retry(false, count, kAiMaxRetries);
    answer = ov::backend::api_request(client, request);
    if (answer) break;
    const auto& error = answer.error();
    // Only a network failure or an HTTP 502, 503 or 504 is retried; every other error, including a
    // cancel, is returned at once.
    const bool transient = error.kind == ov::backend::ApiError::Kind::Network ||
                           (error.kind == ov::backend::ApiError::Kind::Http && error.http &&
                            error.http->status >= 502 && error.http->status <= 504);
    if (!transient || count >= kAiMaxRetries) {
      client.report_retry(false, count, kAiMaxRetries);
      return std::unexpected(ai_failure_for(error));
    }
    // The observer is told of the next retry (true, count + 1) before the pause. Each exit path
    // instead reports false with the retries made so far.
    client.report_retry(true, count + 1, kAiMaxRetries);
    wait_or_cancel(clock, ai_retry_delay(count), cancel);
    ++count;
  }
  // "success" must be exactly true; a false or missing value turns the answer into an AI failure
  // built from its "error" text.
  if (ov::core::json::bool_member(*answer, "success") != true) return std::unexpected(ai_error_text(*answer));
  const Json* data = ov::core::json::member(*answer, "data");
  const std::string* response = data ? ov::core::json::string_member(*data, "response") : nullptr;
  // A successful answer without a "data.response" string is still a success, holding no text,
  // which run_command_mode treats as empty.
  if (response) return std::optional<std::string>(*response);
  return std::optional<std::string>();
}

DictationFailure command_failure(const AiFailure& failure) {
  switch (failure.kind) {
    case AiFailure::Kind::SessionEnded:
      return DictationFailure{DictationFailure::Kind::SignedOut, failure.text};
    case AiFailure::Kind::Cancelled:
      // A cancel reaching this point becomes a Command failure with a fixed text, not a silent
      // end.
      return DictationFailure{DictationFailure::Kind::Command, "Request aborted by user"};
    case AiFailure::Kind::Other:
      break;
  }
  return DictationFailure{DictationFailure::Kind::Command, failure.text};
}

bool insert_task_variant(const std::string& answer, CommandMode mode, uint64_t command_start_ms,
                         ProcessorState& processor, App& app, const DictationContext& context) {
  // A dictation cancelled before insertion inserts nothing and only ends the indicator session.
  if (context.cancelled()) {
    complete_indicator_session(app, context);
    return false;
  }
  const std::string text(ov::core::unicode::trim_unicode_white_space(answer));
  remember_last_text(processor, text);
  if (context.stats) {
    // The stats are shared with other threads of the dictation, so insert_start is written under
    // their mutex.
    std::lock_guard lock(context.stats->mutex);
    context.stats->value.insert_start = wall_ms(app.clock());
  }
  const bool reply = mode == CommandMode::Reply;
  const InsertOutcome outcome = app.inserter->insert_text(text, context.target_app, reply, reply);
  if (!outcome.inserted) {
    // A failed insertion without its own code is summarised as E-INS-01. The session is ended here
    // only when insertion_failed_notice returns false.
    dictation_summary(context.stats, outcome.code.value_or("E-INS-01"), wall_ms(app.clock()));
    if (!insertion_failed_notice(app, outcome.failure, context)) complete_indicator_session(app, context);
    return false;
  }
  note_insertion(context, outcome, wall_ms(app.clock()));
  // The summary counts the inserted text in code points, not bytes.
  command_summary("ok", command_mode_text(mode), ov::core::code_point_count(text), command_start_ms,
                  wall_ms(app.clock()), std::string_view(outcome.mode_label));
  emit_main(app, "paste-preferences-updated");
  complete_indicator_session(app, context);
  return true;
}

std::expected<void, DictationFailure> run_command_mode(App& app, RecordingController& controller,
                                                       const DictationContext& context, CommandMatch command,
                                                       const std::string& transcript) {
  // A dictation cancelled before the command starts ends quietly and reports no failure.
  if (context.cancelled()) {
    complete_indicator_session(app, context);
    return {};
  }
  const uint64_t start_ms = wall_ms(app.clock());
  if (command.mode == CommandMode::Rewrite) {
    // The selection is read on the blocking pool and joined, so this call waits for it. The task
    // captures the platform object and the clock pointer by value.
    auto read = app.runtime
                    ->spawn_blocking([platform = app.platform_object, clock = app.runtime->clock_ptr()] {
                      return read_selection(*platform, *clock);
                    })
                    .join();
    // If the task gave no result at all, it is treated as the E-SEL-03 copy failure with 0
    // attempts.
    const auto selection =
        read
            ? std::move(*read)
            : std::expected<std::string, SelectionError>(std::unexpected(SelectionError{"E-SEL-03", "copy-failed", 0}));
    // A rewrite with no selection is logged and summarised, and the session is ended. It returns
    // success, so the caller shows no failure notice for it.
    if (!selection) {
      const auto& error = selection.error();
      ov::core::log::error(kCommandsLog, "Rewrite needs selected text; none captured in {} ({}, {} attempts) [{}]",
                           context.target_app ? context.target_app->name : std::string("an unknown app"), error.kind,
                           error.attempts, error.code);
      dictation_summary(context.stats, error.code, wall_ms(app.clock()));
      complete_indicator_session(app, context);
      return {};
    }
    command.selected_text = *selection;
  }
  // Sign-in is checked only after the selection read and before any request. A signed-out failure
  // is returned for the caller to report, with the session still open.
  if (!ov::backend::is_signed_in(app.auth())) {
    return std::unexpected(
        DictationFailure{DictationFailure::Kind::SignedOut, "Your session expired. Please sign in again."});
  }
  const auto answer = send_ai_command(*app.backend, command, transcript, context.cancel);
  if (!answer) {
    const AiFailure& failure = answer.error();
    // A Cancelled failure counts as an abort only when this dictation's token is itself cancelled.
    // Otherwise it becomes the "Request aborted by user" Command failure.
    const bool aborted = failure.kind == AiFailure::Kind::Cancelled && context.cancel && context.cancel->cancelled();
    if (context.cancelled() || aborted) {
      command_summary("cancelled", command_mode_text(command.mode), 0, start_ms, wall_ms(app.clock()), std::nullopt);
      complete_indicator_session(app, context);
      return {};
    }
    const DictationFailure dictation_failure = command_failure(failure);
    // A signed-out failure is returned without an error log; every other command failure is logged
    // with its label and code.
    if (dictation_failure.kind != DictationFailure::Kind::SignedOut) {
      ov::core::log::error(kCommandsLog, "Dictation failed ({}) [{}]", failure_label(dictation_failure),
                           failure_code(dictation_failure));
    }
    return std::unexpected(dictation_failure);
  }
  const std::optional<std::string>& response = *answer;
  // A missing or empty answer inserts nothing and announces nothing; it only records an "empty"
  // summary and ends the session.
  if (!response || response->empty()) {
    command_summary("empty", command_mode_text(command.mode), 0, start_ms, wall_ms(app.clock()), std::nullopt);
    complete_indicator_session(app, context);
    return {};
  }
  // Cancellation is checked again because the request may have taken a while, and a cancelled
  // dictation must not announce or insert the answer.
  if (context.cancelled()) {
    command_summary("cancelled", command_mode_text(command.mode), 0, start_ms, wall_ms(app.clock()), std::nullopt);
    complete_indicator_session(app, context);
    return {};
  }
  // Without saved audio, a default SavedAudio supplies the audio fields. takeId ties the event to
  // the take through the dictation's start time.
  const SavedAudio saved = context.saved_audio ? context.saved_audio->read() : SavedAudio{};
  Json payload = Json::object();
  payload["text"] = *response;
  payload["originalTranscription"] = transcript;
  payload["aiMode"] = command_mode_text(command.mode);
  payload["takeId"] = context.start_ms;
  add_audio_fields(payload, saved);
  emit_main(app, "transcription-complete", std::move(payload));
  (void)insert_task_variant(*response, command.mode, start_ms, controller.processor, app, context);
  return {};
}

}  // namespace orvane::recording
