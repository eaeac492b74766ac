#pragma once
// The simulated desktop's input plumbing below the applications: event taps
// of the login session with their run loops, the listen-event access answer,
// and the system-wide hot-key service with combinations that other
// applications hold. SimDesktop routes every physical key through it: first
// to the taps (they only listen), then to the hot-key service (which may
// consume the key), and only then to the focused application.
//
// Thread-safe. Tap callbacks run on the thread that runs the tap's loop; hot
// key handlers run on the thread that pressed the key (the simulated system),
// never under this object's lock.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "ov-os/event_tap.h"
#include "ov-os/hotkey_registrar.h"

namespace ov::os::sim {

class SimInput final : public EventTaps, public HotKeyRegistrar {
 public:
  // `trusted` answers whether the process has Accessibility trust, which also
  // lets it create listen-only taps.
  explicit SimInput(std::function<bool()> trusted);
  ~SimInput() override;

  // ---- EventTaps
  ListenAccess check_listen_access() override;
  std::shared_ptr<EventTap> create_tap(TapLocation location, TapPlacement placement, TapOptions options,
                                       uint64_t event_mask, TapCallback callback) override;

  // ---- HotKeyRegistrar
  std::unique_ptr<HotKeyHandlerRef> install_handler(HotKeyEventHandler handler) override;
  std::expected<HotKeyRef, HotKeyError> register_hot_key(uint16_t mac_key_code, uint32_t modifiers,
                                                         uint32_t id) override;
  std::expected<void, HotKeyError> unregister_hot_key(HotKeyRef ref) override;

  // ---- Control: taps
  void set_listen_access(ListenAccess access);
  // The next tap creations fail (as without permission) while set.
  void fail_tap_creation(bool fail);
  void fail_run_loop_source(bool fail);
  // Hands an event to every enabled tap whose mask wants it, as if the system
  // had seen it; nothing else (no key state, no hot keys, no application).
  void inject_tap_event(TapEventType type, const TapEvent& event);
  // The system disables every tap and tells each callback with `reason`
  // (DisabledByTimeout or DisabledByUserInput).
  void disable_taps(TapEventType reason);
  // Taps created and not yet invalidated.
  size_t live_taps() const;
  size_t taps_created() const;
  bool all_taps_enabled() const;

  // ---- Control: hot keys
  // Another application holds the combination: registering it fails and its
  // key events are consumed without reaching this application.
  void hold_elsewhere(uint16_t mac_key_code, uint32_t modifiers);
  void fail_handler_install(bool fail);
  // Every registration fails with `error` while set.
  void fail_registrations(std::optional<HotKeyError> error);
  // (mac key code, modifiers) registered by this application.
  std::vector<std::pair<uint16_t, uint32_t>> registered_hot_keys() const;

  // ---- Used by SimDesktop for a physical key transition. Returns whether the
  // hot-key service consumed it; reports the hot key's press or release to
  // the installed handlers before returning.
  bool hot_key_transition(uint16_t mac_key_code, uint32_t modifiers, bool down, bool repeat);

 private:
  class Tap;
  class HandlerRef;
  struct Registration {
    HotKeyRef ref;
    uint32_t id;
  };
  using Combination = std::pair<uint16_t, uint32_t>;

  std::vector<std::shared_ptr<Tap>> live_taps_locked() const;
  void fire(uint32_t id, HotKeyEventKind kind);

  const std::function<bool()> trusted_;
  mutable std::mutex mutex_;
  ListenAccess listen_access_ = ListenAccess::Granted;
  bool fail_tap_creation_ = false;
  bool fail_run_loop_source_ = false;
  std::vector<std::weak_ptr<Tap>> taps_;
  size_t taps_created_ = 0;

  bool fail_handler_install_ = false;
  std::optional<HotKeyError> registration_error_;
  std::vector<std::weak_ptr<HotKeyEventHandler>> handlers_;
  std::map<Combination, Registration> registered_;
  std::set<Combination> held_elsewhere_;
  HotKeyRef next_ref_ = 1;
  // Keys whose press was consumed, with the id to report on release (none
  // when another application holds the combination).
  std::map<uint16_t, std::optional<uint32_t>> consumed_down_;
};

}  // namespace ov::os::sim
