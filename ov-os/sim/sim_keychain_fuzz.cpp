// The simulated keychain reads its file back at every start. Whatever the
// bytes, the reader answers items or a reason; items it accepts are exactly
// the file's: one per listed entry, each password the base64 text as written
// (nothing dropped, merged or normalised), and written out they read again to
// the same items.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "ov-core/json.h"
#include "ov-core/minisign.h"
#include "ov-os/sim/sim_keychain.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto items = ov::os::sim::parse_keychain_file(text);
  if (!items) return 0;

  const auto document = ov::core::json::parse(text);
  if (!document) __builtin_trap();
  const auto* list = ov::core::json::member(*document, "items");
  if (!list || !list->is_array() || list->size() != items->size()) __builtin_trap();
  for (const auto& entry : *list) {
    const auto* service = ov::core::json::string_member(entry, "service");
    const auto* account = ov::core::json::string_member(entry, "account");
    const auto* password = ov::core::json::string_member(entry, "password");
    if (!service || !account || !password) __builtin_trap();
    const auto found = items->find({*service, *account});
    if (found == items->end() || ov::core::minisign::base64_encode(found->second) != *password) __builtin_trap();
  }

  auto again = ov::os::sim::parse_keychain_file(ov::os::sim::keychain_file_text(*items));
  if (!again || *again != *items) __builtin_trap();
  return 0;
}
