#pragma once
// The table of operations through which the hotkey service acts on the
// application. The service calls it from its own threads; operations 1 to 8 are
// called with the gesture lock held, so they must not block and must never call
// back into the gesture operations.

#include <expected>
#include <functional>
#include <string>

#include "ov-hotkey/service/types.h"

namespace ov::hotkey::service {

// A one-shot unit of work for the main thread. Destroying it without calling it
// is how "the task never ran" is observed by whoever waits on its result.
using MainThreadTask = std::move_only_function<void()>;

class HotkeyHandler {
 public:
  virtual ~HotkeyHandler() = default;

  // Recording-state queries (gesture decisions).
  virtual bool is_recording() = 0;
  virtual bool is_starting() = 0;
  virtual bool is_processing() = 0;

  // Gesture effects.
  virtual void start_recording() = 0;
  virtual void stop_recording() = 0;
  virtual void cancel_recording() = 0;
  virtual void set_key_held(bool held) = 0;
  virtual void set_stop_after_start(bool stop) = 0;
  virtual void repaste() = 0;

  // Notices of registration and monitoring.
  virtual void notify(const std::string& title, const std::string& body) = 0;
  virtual void fallback_used(const std::string& configured, const std::string& fallback,
                             const std::string& message) = 0;
  virtual void hotkeys_unavailable(const std::string& message) = 0;
  virtual void clash(const std::string& hotkey, const std::string& label, ClashKind kind) = 0;
  virtual void cancel_hotkey_available(bool available) = 0;
  // Writes the role's accelerator to the settings; the error text when the
  // write failed.
  virtual std::expected<void, std::string> save_hotkey(HotkeyRole role, const std::string& accelerator) = 0;

  // Environment questions and main-thread work.
  virtual bool from_disk_image() = 0;
  virtual bool target_is_elevated() = 0;
  virtual void check_elevated_target() = 0;
  // When called on the main thread the task must have run before this returns.
  virtual void run_on_main_thread(MainThreadTask task) = 0;
};

}  // namespace ov::hotkey::service
