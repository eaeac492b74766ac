#pragma once
// Reading the selected text of the frontmost application through the
// clipboard, for a spoken rewrite command.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "ov-core/runtime/clock.h"
#include "ov-platform/platform.h"

namespace orvane::recording {

struct SelectionError {
  // "E-SEL-01", "E-SEL-02" or "E-SEL-03".
  std::string_view code;
  // "empty", "no-permission" or "copy-failed".
  std::string_view kind;
  uint32_t attempts = 0;
  bool operator==(const SelectionError&) const = default;
};

// The selected text of the frontmost application, read through the clipboard
// in up to three attempts; the user's clipboard is put back after each.
// Blocking.
std::expected<std::string, SelectionError> read_selection(ov::platform::Platform& platform,
                                                          ov::core::runtime::Clock& clock);

}  // namespace orvane::recording
