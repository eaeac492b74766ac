#pragma once
// Keyboard layouts and input sources.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ov::os {

// The character data of one keyboard layout.
class KeyLayoutData {
 public:
  virtual ~KeyLayoutData() = default;
  // The UTF-16 units a key-down of `key_code` produces with no modifiers and
  // without dead-key composition; nullopt when translation fails.
  virtual std::optional<std::u16string> translate(uint16_t key_code, uint32_t keyboard_type) const = 0;
};

class KeyboardLayouts {
 public:
  virtual ~KeyboardLayouts() = default;
  // The physical keyboard's type.
  virtual uint32_t keyboard_type() const = 0;
  // The selected layout's character data; null when there is no selected
  // layout or it has no (or empty) character data.
  virtual std::shared_ptr<const KeyLayoutData> current_layout_data() const = 0;
};

class InputSources {
 public:
  virtual ~InputSources() = default;
  // The languages of the selected keyboard input source, as the system writes
  // them ("en", "pt-BR"); nullopt when there is no selected input source.
  virtual std::optional<std::vector<std::string>> current_languages() const = 0;
  // Calls `observer` after every change of the selected keyboard input
  // source, for as long as the process lives. False when change
  // notifications are unavailable (nothing is registered then).
  virtual bool add_change_observer(std::function<void()> observer) = 0;
};

}  // namespace ov::os
