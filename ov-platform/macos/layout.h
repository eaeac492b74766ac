#pragma once
// Which physical keys give "c", "v" and "x" in the selected keyboard layout,
// the input-source change notification that other parts subscribe to, and the
// selected input source's language.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ov-os/keyboard_layout.h"
#include "ov-platform/platform.h"

namespace ov::platform::macos {

// Virtual key codes of the letters on an ANSI keyboard, used when the layout
// does not say.
inline constexpr uint16_t kAnsiKeyC = 8;
inline constexpr uint16_t kAnsiKeyV = 9;
inline constexpr uint16_t kAnsiKeyX = 7;

enum class ShortcutLetter { C, V, X };

struct KeyboardLayoutKeys {
  uint32_t keyboard_type = 0;
  std::optional<uint16_t> key_c;
  std::optional<uint16_t> key_v;
  std::optional<uint16_t> key_x;

  // The layout's key for the letter, else its ANSI key.
  uint16_t key_for(ShortcutLetter letter) const;
  bool operator==(const KeyboardLayoutKeys&) const = default;
};

// Translates key codes 0 to 127 in order until all three letters are found;
// the first key that gives a letter wins. Without layout data all three are
// absent.
KeyboardLayoutKeys scan_layout(const ov::os::KeyboardLayouts& layouts);

// The layout-keys cache and the input-source subscribers. The cache is filled
// by the first shortcut that needs it and emptied on every input-source
// change; the change observer is registered with the system at most once.
// The cache lock and the subscriber lock are never held together, nor while a
// subscriber runs, so a subscriber may subscribe or unsubscribe.
class LayoutWatcher : public std::enable_shared_from_this<LayoutWatcher> {
 public:
  static std::shared_ptr<LayoutWatcher> create(std::shared_ptr<ov::os::KeyboardLayouts> layouts,
                                               std::shared_ptr<ov::os::InputSources> input_sources);

  KeyboardLayoutKeys layout_keys();
  LayoutSubscription subscribe(std::function<void()> callback);
  // Registers the change observer unless that was done already.
  void ensure_observer();

 private:
  LayoutWatcher(std::shared_ptr<ov::os::KeyboardLayouts> layouts, std::shared_ptr<ov::os::InputSources> input_sources);
  void on_input_source_changed();
  void unsubscribe(uint64_t id);

  std::shared_ptr<ov::os::KeyboardLayouts> layouts_;
  std::shared_ptr<ov::os::InputSources> input_sources_;
  std::once_flag observer_once_;

  std::mutex cache_mutex_;
  std::optional<KeyboardLayoutKeys> cache_;

  struct Subscriber {
    uint64_t id;
    std::shared_ptr<const std::function<void()>> callback;
  };
  std::mutex subscribers_mutex_;
  std::vector<Subscriber> subscribers_;
  std::atomic<uint64_t> next_id_{1};
};

// Reduces an input-source language ("pt-BR", "zh-Hans", "nb") to a code of the
// transcription language table, or nothing.
std::optional<std::string> keyboard_language_code(std::string_view language);

// The selected input source's first language as a transcription language code.
std::optional<std::string> input_source_languages(const ov::os::InputSources& input_sources);

}  // namespace ov::platform::macos
