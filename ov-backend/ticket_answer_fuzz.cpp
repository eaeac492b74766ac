// The transcription ticket travels in a header of every upload, and the
// service's answer that carries it comes from outside. Whatever the bytes, the
// reader answers a ticket or none; it takes one only from one whole JSON
// document whose "ticket" is text without control characters (which could
// split the header) and whose "expiresAt" is a number, and the expiry it keeps
// is that number, saturated to the 64-bit range.
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string_view>

#include "ov-backend/transcription.h"
#include "ov-core/json.h"
#include "ov-core/fuzz.h"

using ov::core::fuzz::fuzz_expect;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace json = ov::core::json;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto answer = ov::backend::read_ticket_answer(text);
  if (!answer) return 0;
  fuzz_expect(text.find('\0') == std::string_view::npos);
  const auto document = json::parse(text);
  fuzz_expect(document.has_value());
  const auto* ticket = json::string_member(*document, "ticket");
  fuzz_expect(ticket && *ticket == answer->ticket);
  for (const unsigned char c : answer->ticket) fuzz_expect(c >= 0x20 && c != 0x7F);
  const auto* expires = json::member(*document, "expiresAt");
  fuzz_expect(expires && expires->is_number());
  if (expires->is_number_unsigned()) {
    const auto value = expires->get<uint64_t>();
    fuzz_expect(answer->expires_at == (value > uint64_t(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(value)));
  } else if (expires->is_number_integer()) {
    fuzz_expect(answer->expires_at == expires->get<int64_t>());
  } else {
    // A fraction is cut towards zero, a number out of range saturates.
    const double value = expires->get<double>();
    fuzz_expect(value < 0 ? answer->expires_at <= 0 : answer->expires_at >= 0);
    if (value > -9e18 && value < 9e18) fuzz_expect(answer->expires_at == static_cast<int64_t>(value));
  }
  return 0;
}
