// The learning file is read back from the data folder, whatever is in it.
// Whatever the bytes, the reader answers a state or refuses the whole content;
// it accepts only one whole document (nothing after it, not even past a NUL
// byte) that is an object, keeps every record and suppressed pair it lists
// rather than skipping one, and what it accepts writes out and reads back to
// the same state and the same text.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "ov-core/correction/learning.h"
#include "ov-core/json.h"
#include "ov-core/fuzz.h"

namespace {

size_t listed(const ov::core::json::Json& document, std::string_view key) {
  const auto* list = ov::core::json::member(document, key);
  return list && list->is_array() ? list->size() : 0;
}

}  // namespace

using ov::core::fuzz::fuzz_expect;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ov::core::correction;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto state = parse_learning_state(text);
  if (!state) return 0;
  fuzz_expect(text.find('\0') == std::string_view::npos);
  const auto document = ov::core::json::parse(text);
  fuzz_expect(document && document->is_object());
  fuzz_expect(state->records.size() == listed(*document, "records"));
  fuzz_expect(state->suppressed_pairs.size() == listed(*document, "suppressedPairs"));
  const auto* queued = ov::core::json::member(*document, "queuedSuggestion");
  fuzz_expect(state->queued_suggestion.has_value() == (queued && !queued->is_null()));

  const std::string written = serialize_learning_state(*state);
  auto again = parse_learning_state(written);
  fuzz_expect(again && *again == *state && serialize_learning_state(*again) == written);
  return 0;
}
