/*
 * Reads the frontmost application's selection by clearing the clipboard, sending the copy command
 * and reading back what lands there. It tries at most three times and restores the user's
 * clipboard snapshot after each attempt.
 */
#include "app/recording/selection.h"

#include "ov-core/log.h"

namespace orvane::recording {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kTarget = "orvane_lib::recording::selection";

}  // namespace

std::expected<std::string, SelectionError> read_selection(ov::platform::Platform& platform,
                                                          ov::core::runtime::Clock& clock) {
  constexpr uint32_t kAttempts = 3;
  // attempt counts from 1, and the loop ends only through a return.
  for (uint32_t attempt = 1;; ++attempt) {
    const auto snapshot = platform.snapshot_pasteboard();
    std::optional<ov::platform::PlatformError> error;
    std::string text;
    // The clipboard is cleared first so leftover text is not taken for the selection.
    if (auto cleared = platform.write_pasteboard_text(""); !cleared) {
      error = ov::platform::into_platform_error(cleared.error());
    } else {
      clock.sleep_for(25ms);
      if (auto copied = platform.copy_selection(); !copied) {
        error = copied.error();
      } else {
        // The wait before reading grows with each attempt: 90, 180, then 270 ms.
        clock.sleep_for(std::chrono::milliseconds(90 * attempt));
        text = platform.read_pasteboard_text();
      }
    }
    // The clipboard is restored even after a failed copy; a failed restore only logs a warning.
    if (snapshot && !platform.restore_pasteboard(*snapshot)) {
      ov::core::log::warn(kTarget, "Couldn't restore the clipboard after reading the selection [E-SEL-04]");
    }
    if (!error) {
      if (!text.empty()) return text;
      // An empty read is retried, while missing accessibility permission ends at once with its
      // attempt number. Other copy errors end after the third attempt.
      if (attempt == kAttempts) return std::unexpected(SelectionError{"E-SEL-01", "empty", kAttempts});
    } else if (error->kind() == ov::platform::PlatformError::Kind::AccessibilityRequired) {
      return std::unexpected(SelectionError{"E-SEL-02", "no-permission", attempt});
    } else if (attempt == kAttempts) {
      return std::unexpected(SelectionError{"E-SEL-03", "copy-failed", kAttempts});
    }
    clock.sleep_for(500ms);
  }
}

}  // namespace orvane::recording
