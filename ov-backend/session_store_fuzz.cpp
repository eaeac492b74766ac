// The fallback sign-in file lives in the data folder and is read whatever it
// holds. Whatever the bytes, the reader answers the accounts' entries or none
// (not one whole JSON document); it keeps exactly the members that are text
// (a stored session) or null (signed out), with their values, and what it
// keeps writes out and reads back the same.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "ov-backend/session_store.h"
#include "ov-core/json.h"
#include "ov-core/fuzz.h"

using ov::core::fuzz::fuzz_expect;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ov::backend;
  namespace json = ov::core::json;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto store = parse_fallback_store(text);
  const auto document = json::parse(text);
  fuzz_expect(store.has_value() == document.has_value());
  if (!store) return 0;
  fuzz_expect(text.find('\0') == std::string_view::npos);
  size_t kept = 0;
  if (document->is_object()) {
    for (const auto& [account, value] : document->items()) {
      if (!value.is_string() && !value.is_null()) continue;
      ++kept;
      const auto it = store->find(account);
      fuzz_expect(it != store->end());
      fuzz_expect(value.is_null() ? !it->second.has_value() : it->second == value.get<std::string>());
    }
  }
  fuzz_expect(store->size() == kept);
  fuzz_expect(parse_fallback_store(serialize_fallback_store(*store)) == store);
  return 0;
}
