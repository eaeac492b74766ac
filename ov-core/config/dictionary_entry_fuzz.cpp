// A dictionary row comes from the page (add, change, test) and from preference
// sync. Whatever the document, the reader answers a row or none; a row has a
// trimmed, non-empty spoken form, the written form exactly as given and never
// empty, and an id (the given one unless it is blank); both forms of the
// reader agree, and a row written out reads back to the same row and key
// without a new id.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "ov-core/config/rules.h"
#include "ov-core/json.h"
#include "ov-core/fuzz.h"
#include "ov-core/text.h"

namespace {

constexpr std::string_view kNewId = "00000000-0000-4000-8000-000000000000";

}  // namespace

using ov::core::fuzz::fuzz_expect;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ov::core::config;
  namespace json = ov::core::json;
  auto document = json::parse_document(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!document) return 0;
  int ids = 0;
  const IdSource new_id = [&ids] {
    ++ids;
    return std::string(kNewId);
  };

  const auto entry = parse_dictionary_entry(*document, new_id);
  fuzz_expect(parse_dictionary_entry(Json(*document), new_id) == entry);
  if (!entry) return 0;
  const auto* incorrect = json::string_member(*document, "incorrect");
  const auto* correction = json::string_member(*document, "correction");
  fuzz_expect(incorrect && !entry->incorrect.empty() &&
              entry->incorrect == ov::core::trim_ecmascript_whitespace(*incorrect));
  fuzz_expect(correction && entry->correction == *correction && !correction->empty());
  const auto* id = json::string_member(*document, "id");
  const bool given_id = id && !ov::core::trim_ecmascript_whitespace(*id).empty();
  fuzz_expect(entry->id == (given_id ? *id : std::string(kNewId)));

  const int before = ids;
  const auto again = parse_dictionary_entry(dictionary_entry_to_json(*entry), new_id);
  fuzz_expect(again == entry && ids == before && dictionary_entry_key(*again) == dictionary_entry_key(*entry));
  return 0;
}
