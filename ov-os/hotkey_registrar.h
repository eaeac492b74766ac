#pragma once
// The system-wide hot-key service: a combination registered here is consumed
// before any application sees it, and its presses and releases are reported
// to the handler installed on the application's event target instead.
// Registration and unregistration belong on the main thread.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>

namespace ov::os {

// Modifier bits of a hot key.
inline constexpr uint32_t kHotKeyCommand = 0x100;
inline constexpr uint32_t kHotKeyShift = 0x200;
inline constexpr uint32_t kHotKeyOption = 0x800;
inline constexpr uint32_t kHotKeyControl = 0x1000;

enum class HotKeyEventKind { Pressed, Released };

// Status codes the service answers with.
enum class HotKeyError : int32_t {
  AlreadyRegistered = -9878,  // this combination is held, by this or another application
  Invalid = -9879,
  ParameterError = -50,
};

// Called with the id given at registration.
using HotKeyEventHandler = std::function<void(uint32_t id, HotKeyEventKind kind)>;

// An installed event handler; removed when released.
class HotKeyHandlerRef {
 public:
  virtual ~HotKeyHandlerRef() = default;
};

// A registered hot key.
using HotKeyRef = uint64_t;

class HotKeyRegistrar {
 public:
  virtual ~HotKeyRegistrar() = default;
  // Null when the handler cannot be installed.
  virtual std::unique_ptr<HotKeyHandlerRef> install_handler(HotKeyEventHandler handler) = 0;
  virtual std::expected<HotKeyRef, HotKeyError> register_hot_key(uint16_t mac_key_code, uint32_t modifiers,
                                                                 uint32_t id) = 0;
  virtual std::expected<void, HotKeyError> unregister_hot_key(HotKeyRef ref) = 0;
};

}  // namespace ov::os
