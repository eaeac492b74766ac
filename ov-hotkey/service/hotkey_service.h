#pragma once
// The one object through which the application gets global hotkeys. It owns
// the gesture controller, the keyboard monitor (dispatcher and event-tap
// threads), the exclusive hot-key registrar with its swallow table, and the
// registration state of the four roles.
//
// Threads: "ov-hotkey-dispatch" per started monitor, "ov-hotkey-eventtap" per
// start that passes the permission check, "ov-hotkey-timers" per service and
// "ov-hotkey-swallow-events" once per process. Threads hold the service
// weakly; shutdown() (also run by the destructor) ends and joins the first
// three kinds.
//
// Lock order: bindings lock, then swallow lock, then monitor lock and the
// keyboard-state lock. Concurrent starts are serialised by a start lock taken
// before any of them, so at most one event-tap thread ever runs.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "ov-core/runtime/clock.h"
#include "ov-hotkey/backend/macos/registrar.h"
#include "ov-hotkey/service/accelerators.h"
#include "ov-hotkey/service/bindings.h"
#include "ov-hotkey/service/controller.h"
#include "ov-hotkey/service/handler.h"
#include "ov-hotkey/service/roles.h"
#include "ov-os/accessibility.h"
#include "ov-os/event_tap.h"
#include "ov-os/hotkey_registrar.h"
#include "ov-os/keyboard.h"
#include "ov-os/services.h"

namespace ov::hotkey::service {

enum class BackendKind : std::uint8_t { MacEventTap = 0, WindowsHook = 1, X11 = 2, Evdev = 3, Portal = 4 };
std::string_view backend_name(BackendKind kind);          // "MacEventTap"
std::string_view backend_display_name(BackendKind kind);  // "macOS"

struct HotkeyError {
  enum class Kind : std::uint8_t { InvalidHotkey, PermissionNeeded, Unsupported, Backend };
  Kind kind = Kind::Backend;
  std::string text;  // for Unsupported: the hotkey
  BackendKind backend = BackendKind::MacEventTap;

  static HotkeyError permission_needed(std::string text) { return {Kind::PermissionNeeded, std::move(text)}; }
  static HotkeyError backend_failed(std::string text) { return {Kind::Backend, std::move(text)}; }
  std::string display() const;
  friend bool operator==(const HotkeyError&, const HotkeyError&) = default;
};

inline constexpr std::string_view kInputMonitoringDenied =
    "allow Orvane under System Settings > Privacy & Security > Accessibility";
inline constexpr std::string_view kTapCreateFailed = "CGEventTapCreate failed; check Accessibility";
inline constexpr std::string_view kRunLoopSourceFailed = "CFMachPortCreateRunLoopSource failed";
inline constexpr std::string_view kMainThreadDidNotRun = "the main thread did not run the registration";
// How long a registration waits for the main thread before it gives up.
inline constexpr std::chrono::seconds kMainThreadWait{2};

// The short reason put in parentheses into hotkey log lines.
std::string short_reason(std::string_view text);

// One running keyboard monitor.
struct HotkeyMonitor {
  std::shared_ptr<KeyboardState> keyboard;
  BackendKind kind = BackendKind::MacEventTap;
};
using MonitorPtr = std::shared_ptr<const HotkeyMonitor>;

struct StillStarting {};
// A running monitor, a start still under way, or the failure text.
using EnsureMonitorResult = std::variant<MonitorPtr, StillStarting, std::string>;

// What the service needs of the system, and its clock.
struct HotkeyServiceDeps {
  std::shared_ptr<os::EventTaps> event_taps;
  std::shared_ptr<os::Keyboard> keyboard;  // the combined session key state
  std::shared_ptr<os::Accessibility> accessibility;
  std::shared_ptr<os::HotKeyRegistrar> hot_keys;  // null: no exclusive delivery
  std::shared_ptr<core::runtime::Clock> clock;
  // Where the clash probe reads the preference files; none: the home folder's.
  std::optional<std::filesystem::path> preferences_dir;

  static HotkeyServiceDeps from(const os::Services& services, std::shared_ptr<core::runtime::Clock> clock) {
    return HotkeyServiceDeps{services.event_taps, services.keyboard, services.accessibility, services.hot_keys,
                             std::move(clock), std::nullopt};
  }
};

// What a settings change leaves to re-register.
struct DueRegistrations {
  bool recording = false;
  bool cancel = false;
  bool repaste = false;
  friend bool operator==(const DueRegistrations&, const DueRegistrations&) = default;
};

class HotkeyService : public std::enable_shared_from_this<HotkeyService> {
 public:
  // Builds the service, starts its timer thread and starts monitoring; a
  // failed start is logged and does not fail creation.
  static std::expected<std::shared_ptr<HotkeyService>, HotkeyError> create(std::shared_ptr<HotkeyHandler> handler,
                                                                           HotkeySettings settings,
                                                                           HotkeyServiceDeps deps);
  HotkeyService(const HotkeyService&) = delete;
  HotkeyService& operator=(const HotkeyService&) = delete;
  ~HotkeyService();

  // ---- Monitoring
  std::expected<MonitorPtr, HotkeyError> start();
  MonitorPtr running_monitor() const;
  EnsureMonitorResult ensure_monitor(bool wait);
  // Waits on the service's clock while a monitor start is under way, at most
  // until `deadline`.
  void wait_for_monitor_start(core::runtime::Instant deadline);
  std::string monitor_failure_text(const HotkeyError& error) const;
  void restart_monitoring();
  // Starts monitoring again after it failed (a missing permission that is
  // now granted): waits for a start already under way, starts nothing while
  // monitoring runs, and after a successful start binds the recording,
  // repaste and (when wanted) cancel hotkeys again. True only when this call
  // brought monitoring back.
  bool restart_unavailable_monitoring();
  // A toggle-mode press whatever the mode ("--toggle" from a second launch).
  void toggle();
  // Whether the page has let a system permission prompt for the hotkeys be
  // shown. Set once and never cleared; this system's monitoring starts the
  // same way whatever it holds.
  void allow_prompt() { prompt_allowed_.store(true); }
  bool prompt_allowed() const { return prompt_allowed_.load(); }

  // ---- Roles
  void register_recording_hotkey();
  void register_repaste_hotkey();
  void set_transient_cancel_hotkey(bool on);
  std::expected<void, std::string> update_recording_hotkey(bool secondary, std::string accelerator);
  HotkeySetOutcome validate_and_apply_hotkey(HotkeyRole role, std::string_view accelerator);
  bool monitor_lacks_permission() const;
  std::expected<void, std::string> monitor_ready();
  // Replaces the settings snapshot; the caller then registers the roles that changed.
  void set_hotkey_settings(const HotkeySettings& settings);
  // The same, answering which registrations the change makes due: recording
  // (recording or secondary text, or the toggle flag), cancel (its text, and
  // only while the cancel key is switched on) and repaste (any of the texts).
  DueRegistrations replace_settings(const HotkeySettings& settings);
  HotkeyBindings bindings() const;
  RoleBinding record_recording_hotkey(bool secondary, const std::string& accelerator,
                                      std::optional<SwallowRegistration> swallow, bool registered_with_monitor,
                                      bool exclusive, bool held_by_other_app);

  // ---- Swallowing (exclusive delivery)
  bool has_registrar() const { return registrar_ != nullptr; }
  std::expected<void, backend::macos::RegistrarFailure> swallow_add(SwallowRole role, const RegistrarHotkey& hotkey);
  void swallow_remove(SwallowRole role, const RegistrarHotkey& hotkey);
  std::expected<void, backend::macos::RegistrarFailure> register_on_main_thread(const RegistrarHotkey& hotkey);
  std::map<std::uint32_t, std::vector<SwallowRole>> swallow_table() const;
  // A registrar event, as the swallow-events thread hands it over.
  void on_registrar_event(std::uint32_t number, bool pressed);

  // ---- Gestures
  void on_hotkey_event(const HotkeyEvent& event);
  GestureController& gestures() const { return *gestures_; }

  // Ends the timer, event-tap and dispatcher threads; the service does
  // nothing afterwards.
  void shutdown();

 private:
  HotkeyService(std::shared_ptr<HotkeyHandler> handler, HotkeySettings settings, HotkeyServiceDeps deps);
  using BindingsLock = std::unique_lock<std::mutex>;
  using Notices = std::vector<HotkeyNotice>;

  std::expected<MonitorPtr, HotkeyError> start_once();
  void publish_monitor(std::expected<MonitorPtr, HotkeyError> result);
  void keep_thread(std::thread thread);

  // Registration steps; each runs with the bindings lock held (`lock` proves it).
  std::expected<void, std::string> bind_recording_role(const BindingsLock& lock, bool secondary,
                                                       const std::string& accelerator);
  void bind_second_hotkey(const BindingsLock& lock);
  std::expected<RoleBinding, std::string> bind_transient_role(const BindingsLock& lock, const std::string& accelerator);
  std::expected<RoleBinding, std::string> bind_repaste(const BindingsLock& lock, const std::string& accelerator);
  void unbind_role(const BindingsLock& lock, std::optional<RoleBinding>& slot, BindingId id);
  void add_clash_notice(const BindingsLock& lock, Notices& notices);
  std::expected<void, std::string> claimable_for_repaste(const BindingsLock& lock, std::string_view accelerator);
  void deliver_notices(const Notices& notices);
  // Waits (bounded) for the main thread; an error or a task that never runs is ignored.
  void unregister_on_main_thread(const RegistrarHotkey& hotkey);

  const std::shared_ptr<HotkeyHandler> handler_;
  const HotkeyServiceDeps deps_;
  const KeyNaming naming_ = KeyNaming::Mac;
  std::shared_ptr<GestureController> gestures_;
  std::unique_ptr<backend::macos::HotkeyRegistrar> registrar_;

  std::mutex start_mutex_;
  mutable std::mutex monitor_mutex_;
  std::condition_variable monitor_cv_;
  enum class MonitorState { Starting, Running, Failed };
  MonitorState monitor_state_ = MonitorState::Starting;
  MonitorPtr monitor_;
  std::string monitor_failure_;
  bool permission_failure_ = false;

  mutable std::mutex bindings_mutex_;
  HotkeyBindings bindings_;

  mutable std::mutex swallow_mutex_;
  std::map<std::uint32_t, std::vector<SwallowRole>> swallow_table_;

  std::atomic<bool> cancel_available_reported_{true};
  std::atomic<bool> shutdown_{false};
  std::atomic<bool> prompt_allowed_{false};

  std::mutex threads_mutex_;
  std::vector<std::thread> threads_;
  std::vector<std::shared_ptr<os::EventTap>> taps_;
};

}  // namespace ov::hotkey::service
