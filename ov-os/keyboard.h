#pragma once
// Synthesized keyboard events and the state of the physical keys.

#include <cstdint>
#include <expected>
#include <memory>
#include <string>

namespace ov::os {

// The tag every keyboard event this application synthesizes carries in its
// source user-data field ("OVKY"), so the application's own event tap can
// tell its own keystrokes from the user's.
inline constexpr int64_t kSyntheticEventMarker = 0x4F564B59;

// Quartz event flag masks.
inline constexpr uint64_t kFlagShift = 0x20000;
inline constexpr uint64_t kFlagOption = 0x80000;
inline constexpr uint64_t kFlagCommand = 0x100000;

enum class KeyDirection { Down, Up };

// One keyboard event before it is posted. A null `source` stands for events
// created without an event source.
struct KeyEvent {
  uint16_t key_code = 0;
  KeyDirection direction = KeyDirection::Down;
  uint64_t flags = 0;
  // The characters the event types, overriding what the key would produce.
  std::u16string unicode;
  // The source user-data field.
  int64_t user_data = 0;
  // Keyboard type of the event's source; 0 when created without a source.
  uint32_t keyboard_type = 0;
  bool from_private_source = false;
};

// An event source whose state is private: keys the user physically holds do
// not mix into its events.
class EventSource {
 public:
  virtual ~EventSource() = default;
  virtual void set_keyboard_type(uint32_t keyboard_type) = 0;
  virtual uint32_t keyboard_type() const = 0;
};

enum class KeyboardError { CannotCreate };

class Keyboard {
 public:
  virtual ~Keyboard() = default;
  virtual std::expected<std::unique_ptr<EventSource>, KeyboardError> create_private_source() = 0;
  // `source` may be null.
  virtual std::expected<KeyEvent, KeyboardError> create_key_event(const EventSource* source, uint16_t key_code,
                                                                  KeyDirection direction) = 0;
  // Posts at the HID level, as if typed on the keyboard.
  virtual void post(const KeyEvent& event) = 0;
  // Whether the combined session state reports the key as down.
  virtual bool key_is_down(uint16_t key_code) const = 0;
};

}  // namespace ov::os
