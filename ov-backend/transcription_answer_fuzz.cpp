// The transcription service's answer to an upload: a status and a body, from
// outside. Whatever they are, the reader decides one outcome. A transcript
// comes only from a 2xx answer that is one whole JSON object of type
// "transcription" with a text that is not blank; the text it hands on is that
// text trimmed (never empty, nothing added); no speech and service failures
// come only from 2xx answers; 401 signs out and 413 refuses the take; every
// failure carries a text to show.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "ov-backend/transcription.h"
#include "ov-core/json.h"
#include "ov-core/fuzz.h"
#include "ov-core/unicode.h"

namespace {

bool trimmed_and_not_empty(std::string_view text) {
  return !text.empty() && ov::core::unicode::trim_unicode_white_space(text) == text;
}

}  // namespace

using ov::core::fuzz::fuzz_expect;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ov::backend;
  namespace json = ov::core::json;
  const auto fuzzed = ov::core::fuzz::fuzzed_answer(data, size);
  if (!fuzzed) return 0;
  const auto [status, text] = *fuzzed;
  const json::Json body = json::parse(text).value_or(json::Json());
  const auto outcome = read_transcription_answer(status, body);
  const bool success = status >= 200 && status <= 299;

  if (!outcome) {
    const auto& error = outcome.error();
    fuzz_expect(error.kind != TranscriptionError::Kind::SignedOut || status == 401);
    fuzz_expect(error.kind != TranscriptionError::Kind::Refused || status == 413);
    fuzz_expect(error.kind == TranscriptionError::Kind::SignedOut || !error.text.empty());
    return 0;
  }
  fuzz_expect(success && status != 401 && status != 413);
  const auto* type = json::string_member(body, "type");
  switch (outcome->kind) {
    case TranscriptionReply::Kind::Transcribed: {
      fuzz_expect(text.find('\0') == std::string_view::npos && type && *type == "transcription");
      const auto& result = *outcome->result;
      const auto* given = json::string_member(body, "text");
      fuzz_expect(given && trimmed_and_not_empty(result.text) && result.text.size() <= given->size());
      fuzz_expect(given->find(result.text) != std::string::npos);
      fuzz_expect(!result.ai_mode || *result.ai_mode == "autoformat");
      fuzz_expect(!result.detected_language || trimmed_and_not_empty(*result.detected_language));
      fuzz_expect(!result.original_transcription || trimmed_and_not_empty(*result.original_transcription));
      break;
    }
    case TranscriptionReply::Kind::NoSpeech:
      fuzz_expect(type && (*type == "transcription" || *type == "transcription_failed"));
      break;
    case TranscriptionReply::Kind::ServiceFailed:
      fuzz_expect(!outcome->message.empty() && !outcome->result);
      break;
  }
  return 0;
}
