#pragma once
// Keys pressed on the user's behalf: the copy, cut and paste shortcuts and the
// typing of arbitrary text as Unicode keyboard events. Every event carries the
// application's marker so its own event tap lets it pass. The operations block
// (they pause between events) on the injected clock.

#include <memory>
#include <string_view>
#include <vector>

#include "ov-core/runtime/clock.h"
#include "ov-os/accessibility.h"
#include "ov-os/keyboard.h"
#include "ov-platform/macos/layout.h"
#include "ov-platform/platform.h"

namespace ov::platform::macos {

// Longest run of UTF-16 units one typing event carries.
inline constexpr size_t kTypingChunkUnits = 20;
inline constexpr std::chrono::milliseconds kTypingChunkGap{16};
inline constexpr std::chrono::milliseconds kShortcutKeyGap{8};
inline constexpr std::chrono::milliseconds kCopySettleTime{25};

// Cuts UTF-16 text into chunks of at most 20 units, never between the two
// halves of a surrogate pair.
std::vector<std::u16string_view> typing_chunks(std::u16string_view units);

// "macOS Accessibility permission required to <action>. ..." for the action.
std::string accessibility_required_text(std::string_view action);

class Keystrokes {
 public:
  Keystrokes(std::shared_ptr<ov::os::Keyboard> keyboard, std::shared_ptr<ov::os::Accessibility> accessibility,
             std::shared_ptr<LayoutWatcher> layouts, std::shared_ptr<ov::core::runtime::Clock> clock);

  std::expected<void, PlatformError> paste(InsertMode kind);
  std::expected<void, PlatformError> cut();
  std::expected<void, PlatformError> copy_selection();
  std::expected<void, PlatformError> type_text(std::string_view text);

 private:
  std::expected<void, PlatformError> require_trust(std::string_view action);
  std::expected<void, PlatformError> post_shortcut(ShortcutLetter letter, uint64_t flags);
  std::expected<void, PlatformError> post_key_event(const ov::os::EventSource& source, uint16_t key_code,
                                                    ov::os::KeyDirection direction, uint64_t flags);

  std::shared_ptr<ov::os::Keyboard> keyboard_;
  std::shared_ptr<ov::os::Accessibility> accessibility_;
  std::shared_ptr<LayoutWatcher> layouts_;
  std::shared_ptr<ov::core::runtime::Clock> clock_;
};

}  // namespace ov::platform::macos
