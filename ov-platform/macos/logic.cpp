#include "ov-platform/macos/logic.h"

#include <fmt/format.h>

#include "ov-core/unicode.h"

namespace ov::platform::macos {

using ov::os::KeyDirection;

namespace {

constexpr uint64_t kPlainPasteFlags = ov::os::kFlagCommand | ov::os::kFlagOption | ov::os::kFlagShift;

PlatformError failed_to_create(std::string_view what) {
  return PlatformError::failed(fmt::format("[macOS] Failed to create {}", what));
}

}  // namespace

std::vector<std::u16string_view> typing_chunks(std::u16string_view units) {
  std::vector<std::u16string_view> chunks;
  const size_t total = units.size();
  size_t start = 0;
  while (start < total) {
    size_t end = std::min(start + kTypingChunkUnits, total);
    if (start + kTypingChunkUnits < total && ov::core::unicode::is_high_surrogate(units[end - 1]) && end - 1 >= start + 2) {
      --end;
    }
    chunks.push_back(units.substr(start, end - start));
    start = end;
  }
  return chunks;
}

std::string accessibility_required_text(std::string_view action) {
  return fmt::format(
      "macOS Accessibility permission required to {}. Open System Settings -> Privacy & Security -> "
      "Accessibility -> enable Orvane.",
      action);
}

Keystrokes::Keystrokes(std::shared_ptr<ov::os::Keyboard> keyboard, std::shared_ptr<ov::os::Accessibility> accessibility,
                       std::shared_ptr<LayoutWatcher> layouts, std::shared_ptr<ov::core::runtime::Clock> clock)
    : keyboard_(std::move(keyboard)),
      accessibility_(std::move(accessibility)),
      layouts_(std::move(layouts)),
      clock_(std::move(clock)) {}

std::expected<void, PlatformError> Keystrokes::require_trust(std::string_view action) {
  if (accessibility_->is_trusted(ov::os::TrustPrompt::No)) return {};
  return std::unexpected(PlatformError::accessibility_required(accessibility_required_text(action)));
}

std::expected<void, PlatformError> Keystrokes::paste(InsertMode kind) {
  if (auto trusted = require_trust("paste"); !trusted) return trusted;
  return post_shortcut(ShortcutLetter::V, kind == InsertMode::PlainPaste ? kPlainPasteFlags : ov::os::kFlagCommand);
}

std::expected<void, PlatformError> Keystrokes::cut() {
  if (auto trusted = require_trust("cut"); !trusted) return trusted;
  return post_shortcut(ShortcutLetter::X, ov::os::kFlagCommand);
}

std::expected<void, PlatformError> Keystrokes::copy_selection() {
  if (auto trusted = require_trust("copy selected text"); !trusted) return trusted;
  auto posted = post_shortcut(ShortcutLetter::C, ov::os::kFlagCommand);
  // Gives the application time to fill the pasteboard.
  if (posted) clock_->sleep_for(kCopySettleTime);
  return posted;
}

std::expected<void, PlatformError> Keystrokes::post_shortcut(ShortcutLetter letter, uint64_t flags) {
  auto source = keyboard_->create_private_source();
  if (!source) return std::unexpected(failed_to_create("private keyboard event source"));
  const KeyboardLayoutKeys keys = layouts_->layout_keys();
  (*source)->set_keyboard_type(keys.keyboard_type);
  const uint16_t key_code = keys.key_for(letter);
  // Modifiers travel only as flags on the letter's own events.
  if (auto down = post_key_event(**source, key_code, KeyDirection::Down, flags); !down) return down;
  clock_->sleep_for(kShortcutKeyGap);
  return post_key_event(**source, key_code, KeyDirection::Up, flags);
}

std::expected<void, PlatformError> Keystrokes::post_key_event(const ov::os::EventSource& source, uint16_t key_code,
                                                              KeyDirection direction, uint64_t flags) {
  auto event = keyboard_->create_key_event(&source, key_code, direction);
  if (!event) return std::unexpected(failed_to_create("keyboard event"));
  event->flags = flags;
  event->user_data = ov::os::kSyntheticEventMarker;
  keyboard_->post(*event);
  return {};
}

std::expected<void, PlatformError> Keystrokes::type_text(std::string_view text) {
  if (text.empty()) return {};
  if (auto trusted = require_trust("type text"); !trusted) return trusted;
  const std::u16string units = ov::core::unicode::to_utf16(text);
  const auto chunks = typing_chunks(units);
  for (size_t i = 0; i < chunks.size(); ++i) {
    if (i > 0) clock_->sleep_for(kTypingChunkGap);
    auto down = keyboard_->create_key_event(nullptr, 0, KeyDirection::Down);
    if (!down) return std::unexpected(failed_to_create("unicode keydown event"));
    auto up = keyboard_->create_key_event(nullptr, 0, KeyDirection::Up);
    if (!up) return std::unexpected(failed_to_create("unicode keyup event"));
    down->unicode = std::u16string(chunks[i]);
    for (auto* event : {&*down, &*up}) {
      event->flags = 0;
      event->user_data = ov::os::kSyntheticEventMarker;
    }
    keyboard_->post(*down);
    keyboard_->post(*up);
  }
  return {};
}

}  // namespace ov::platform::macos
