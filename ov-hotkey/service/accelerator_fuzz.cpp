// Accelerator texts come from the page (set, format and test a hotkey) and
// from the settings file. Whatever the text, validation answers yes or its
// message, and an accelerator it accepts for any role can be bound: the
// binding reader takes it, with a key unless it is made of modifiers alone,
// which only a recording hotkey may be. Its comparison form is stable.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "ov-core/fuzz.h"
#include "ov-hotkey/service/accelerators.h"
#include "ov-hotkey/service/bindings.h"

using ov::core::fuzz::fuzz_expect;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ov::hotkey::service;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)format_hotkey_display(text, KeyNaming::Mac);
  const std::string normal = normalize_accelerator(text);
  fuzz_expect(normalize_accelerator(normal) == normal);

  const auto binding = parse_binding(text);
  for (const auto naming : {KeyNaming::Mac, KeyNaming::Control}) {
    const bool recording = validate_accelerator(text, naming).has_value();
    const bool transient = validate_transient_accelerator(text, naming).has_value();
    if (!recording && !transient) continue;
    fuzz_expect(binding.has_value());
    fuzz_expect(binding->key.has_value() || (recording && !binding->modifiers.empty()));
    fuzz_expect(!normal.empty());
  }
  return 0;
}
