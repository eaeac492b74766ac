#pragma once
// The exclusive hot-key registrar: claims key combinations through the
// system-wide hot-key service so that the focused application never sees
// them, and reports their presses and releases by number.
//
// A hot key's number is its modifier flags in the upper half and its key code
// in the lower half, so every combination has one number and the events of a
// hot key carry the same number as its description. Register and unregister
// only on the main thread; events arrive on whichever thread the system
// reports them.

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <variant>

#include "ov-hotkey/service/types.h"
#include "ov-os/hotkey_registrar.h"

namespace ov::hotkey::backend::macos {

// Modifier flags of a registrar hot key.
inline constexpr std::uint32_t kRegistrarControl = 0x1;
inline constexpr std::uint32_t kRegistrarShift = 0x2;
inline constexpr std::uint32_t kRegistrarAlt = 0x4;
inline constexpr std::uint32_t kRegistrarSuper = 0x8;

struct RegistrarHotkey {
  std::uint32_t modifiers = 0;
  service::KeyCode key = 0;
  std::uint32_t number() const { return (modifiers << 16) | key; }
  friend bool operator==(const RegistrarHotkey&, const RegistrarHotkey&) = default;
};

// The combination is already registered (by another application, or earlier).
struct Taken {
  friend bool operator==(const Taken&, const Taken&) = default;
};
// Taken, or the registrar's error text.
using RegistrarFailure = std::variant<Taken, std::string>;

using RegistrarEventSink = std::function<void(std::uint32_t number, bool pressed)>;

class HotkeyRegistrar {
 public:
  // Installs the handler for hot-key pressed and released events; the error
  // text when the system refuses it.
  static std::expected<std::unique_ptr<HotkeyRegistrar>, std::string> create(
      std::shared_ptr<os::HotKeyRegistrar> system, RegistrarEventSink sink);
  HotkeyRegistrar(const HotkeyRegistrar&) = delete;
  HotkeyRegistrar& operator=(const HotkeyRegistrar&) = delete;

  std::expected<void, RegistrarFailure> register_hotkey(const RegistrarHotkey& hotkey);
  std::expected<void, std::string> unregister_hotkey(const RegistrarHotkey& hotkey);

 private:
  explicit HotkeyRegistrar(std::shared_ptr<os::HotKeyRegistrar> system) : system_(std::move(system)) {}

  std::shared_ptr<os::HotKeyRegistrar> system_;
  std::unique_ptr<os::HotKeyHandlerRef> handler_;
  std::mutex mutex_;
  std::map<std::uint32_t, os::HotKeyRef> registered_;  // by number
};

}  // namespace ov::hotkey::backend::macos
