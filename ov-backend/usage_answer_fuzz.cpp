// The usage statistics answer comes from outside and its data goes to the
// page as it is. Whatever the bytes, the reader answers the statistics or a
// failure's text; it answers statistics only for one whole JSON object whose
// "success" is true, and then exactly its "data" (null when absent); a failure
// always has a text, the answer's own error when it gives one.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "ov-backend/api.h"
#include "ov-core/json.h"
#include "ov-core/fuzz.h"

using ov::core::fuzz::fuzz_expect;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ov::backend;
  namespace json = ov::core::json;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const json::Json body = api_answer_body(text);
  const auto document = json::parse(text);
  // Text that is not JSON travels on as a string.
  fuzz_expect(document ? body == *document : body == json::Json(std::string(text)));
  const auto stats = read_usage_answer(body);
  if (!stats) {
    const auto* error = json::string_member(body, "error");
    fuzz_expect(!stats.error().empty());
    fuzz_expect(stats.error() == (error && !error->empty() ? *error : std::string(kUsageFailedText)));
    return 0;
  }
  fuzz_expect(text.find('\0') == std::string_view::npos && body.is_object());
  fuzz_expect(json::bool_member(body, "success") == true);
  const auto* given = json::member(body, "data");
  fuzz_expect(given ? *stats == *given : stats->is_null());
  return 0;
}
