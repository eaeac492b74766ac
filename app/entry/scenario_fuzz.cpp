// Scenario files drive the executable from outside. Whatever the document,
// the reader answers the scenario or why it cannot run; it accepts only an
// object, keeps every step it lists with its members, bounds the run between
// 1 s and an hour, and bounds every time a step gives (start, wait, hold,
// time limit) by the run's own, so no wait can overflow the clock.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "app/entry/scenario.h"
#include "ov-core/json.h"
#include "ov-core/fuzz.h"

using ov::core::fuzz::fuzz_expect;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace json = ov::core::json;
  const auto document = json::parse_document(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!document) return 0;
  const auto scenario = orvane::scenario::parse_scenario(*document);
  if (!scenario) {
    fuzz_expect(!scenario.error().empty());
    return 0;
  }
  using namespace std::chrono_literals;
  fuzz_expect(document->is_object() && scenario->timeout >= 1s && scenario->timeout <= 3600s);
  const auto* steps = json::member(*document, "steps");
  fuzz_expect(steps && steps->is_array() && steps->size() == scenario->steps.size());
  const auto limit = static_cast<uint64_t>(scenario->timeout.count());
  for (size_t i = 0; i < scenario->steps.size(); ++i) {
    const auto& step = scenario->steps[i];
    fuzz_expect(step.args == (*steps)[i] && json::string_member(step.args, "do") &&
                *json::string_member(step.args, "do") == step.kind);
    for (std::string_view name : {"atMs", "ms", "holdMs", "timeoutMs"}) {
      const auto* time = json::member(step.args, name);
      fuzz_expect(!time || (time->is_number_unsigned() && time->get<uint64_t>() <= limit));
    }
    fuzz_expect(!step.at || static_cast<uint64_t>(step.at->count()) <= limit);
    if (step.kind == "keyDown" || step.kind == "keyUp" || step.kind == "tap")
      fuzz_expect(orvane::scenario::key_codes_for(step.args["keys"].get<std::string>()).has_value());
  }
  return 0;
}
