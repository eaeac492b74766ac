// The stored session (a keychain item or the fallback file's entry) is read
// back at start, whatever another program left there. Whatever the bytes,
// the reader answers a session or none; it takes one only from one whole JSON
// object (nothing after it, not even past a NUL byte) whose tokens, expiry and
// user are all given with their types, and a session it takes is stored
// again as the same text's session.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "ov-backend/session.h"
#include "ov-core/json.h"
#include "ov-core/fuzz.h"

using ov::core::fuzz::fuzz_expect;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ov::backend;
  namespace json = ov::core::json;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (const auto user = user_from_json_text(text)) {
    fuzz_expect(text.find('\0') == std::string_view::npos);
    fuzz_expect(user_from_json_text(serialize_user(*user)) == user);
  }
  const auto session = session_from_text(text);
  if (!session) return 0;
  fuzz_expect(text.find('\0') == std::string_view::npos);
  const auto document = json::parse(text);
  fuzz_expect(document && document->is_object());
  const auto* expires = json::member(*document, "expires_at");
  fuzz_expect(expires && expires->is_number_integer());
  fuzz_expect(expires->is_number_unsigned() ? expires->get<uint64_t>() == uint64_t(session->expires_at)
                                            : expires->get<int64_t>() == session->expires_at);
  const auto* access = json::string_member(*document, "access_token");
  fuzz_expect(access && *access == session->access_token);
  fuzz_expect(session_from_text(session_to_text(*session)) == session);
  return 0;
}
