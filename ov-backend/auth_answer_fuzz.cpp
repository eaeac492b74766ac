// The sign-in service's answers (a verified code's session, a renewed token,
// or a failure) come from outside as a status and a body. Whatever they are,
// the reader gives a session, no session, or a failure. A session comes only
// from a 2xx answer that is one whole JSON object naming no member twice, with
// a non-empty access token and a user id, and tokens that cannot split a
// header; it is stored and restored unchanged. A failure keeps its status,
// passes by itself only for 502, 503 and 504, and takes its code only from a
// text member.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "ov-backend/auth.h"
#include "ov-core/json.h"
#include "ov-core/fuzz.h"

namespace {

bool header_safe(std::string_view text) { return text.find_first_of(std::string_view("\r\n\0", 3)) == text.npos; }

}  // namespace

using ov::core::fuzz::fuzz_expect;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ov::backend;
  namespace json = ov::core::json;
  const auto fuzzed = ov::core::fuzz::fuzzed_answer(data, size);
  if (!fuzzed) return 0;
  const auto [status, text] = *fuzzed;
  const auto answer = read_auth_answer(status, text);
  if (!answer) {
    const auto& error = answer.error();
    fuzz_expect(status < 200 || status > 299);
    fuzz_expect(error.status == status && error.transient == (status == 502 || status == 503 || status == 504));
    if (error.code) {
      const auto document = json::parse(text);
      const auto* code = document ? json::string_member(*document, "error_code") : nullptr;
      if (!code && document) code = json::string_member(*document, "code");
      fuzz_expect(code && *code == *error.code);
    }
    return 0;
  }
  fuzz_expect(status >= 200 && status <= 299);
  const ov::core::runtime::WallTime now{std::chrono::seconds(1'700'000'000)};
  const auto session = parse_token_response(*answer, now);
  if (!session) return 0;
  fuzz_expect(text.find('\0') == std::string_view::npos);
  const auto document = json::parse_document(text, {.unique_keys_depth = 1});
  fuzz_expect(document && document->is_object());
  const auto* access = json::string_member(*document, "access_token");
  const auto* refresh = json::string_member(*document, "refresh_token");
  const auto* user = json::member(*document, "user");
  const auto* id = user ? json::string_member(*user, "id") : nullptr;
  fuzz_expect(access && *access == session->access_token && !access->empty() && header_safe(*access));
  fuzz_expect(refresh && *refresh == session->refresh_token && header_safe(*refresh));
  fuzz_expect(id && *id == session->user.id && !id->empty());
  fuzz_expect(session_from_text(session_to_text(*session)) == session);
  return 0;
}
