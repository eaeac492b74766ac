/*
 * Routes system hot-key registrar events to the most recently published HotkeyService, and keeps
 * that service's swallow table, which maps each registrar number to the roles claiming it.
 * Registrar callbacks only queue events on a process-wide channel; a detached thread drains the
 * channel and looks up the current service afresh for each event. A hotkey is registered on the
 * main thread only when its first role claims it, and unregistered only when its last role leaves;
 * both calls wait at most kMainThreadWait. Table hits become gesture presses, releases or a
 * repaste, and while the keyboard monitor runs only elevated targets are served here.
 */
#include "ov-hotkey/service/swallow.h"

#include <algorithm>
#include <cctype>
#include <condition_variable>

#include "ov-core/runtime/channel.h"
#include "ov-core/runtime/completion.h"
#include "ov-hotkey/service/hotkey_service.h"
#include "ov-hotkey/service/keys.h"

namespace ov::hotkey::service {
namespace {

struct RegistrarEvent {
  std::uint32_t number;
  bool pressed;
};

// One per process, like the system's hot-key event target; never destroyed,
// so its thread may outlive every service.
struct SwallowEvents {
  std::mutex mutex;
  std::weak_ptr<HotkeyService> current;
  core::runtime::Channel<RegistrarEvent> events;
  bool thread_started = false;
};

SwallowEvents& swallow_events() {
  // The function-local static is initialised once, thread-safely, so every caller and the drain
  // thread share one hub.
  static auto* hub = new SwallowEvents();
  return *hub;
}

void run_swallow_events() {
  auto& hub = swallow_events();
  // Runs for as long as recv yields events; because the service is looked up per event, a newly
  // published service takes over without restarting the thread.
  while (auto event = hub.events.recv()) {
    std::shared_ptr<HotkeyService> service;
    {
      std::lock_guard lock(hub.mutex);
      // lock() gives null once the published service has been destroyed, and the check below then
      // drops the event.
      service = hub.current.lock();
    }
    if (!service || !service->has_registrar()) continue;
    service->on_registrar_event(event->number, event->pressed);
  }
}

bool registrar_key(KeyCode code) {
  const auto name = key_name(code);
  if (!name) return false;
  if (name->size() == 1) return true;  // letters, digits, the eleven punctuation keys
  // Example: "F12" has front 'F', size 3 and a digit at index 1, so it passes; a name like "Foo"
  // fails the digit test.
  if (name->front() == 'F' && name->size() <= 3 && std::isdigit(static_cast<unsigned char>((*name)[1]))) {
    return true;  // F1 to F24: the key table has nothing beyond
  }
  static constexpr std::string_view kNamed[] = {"Escape", "Tab",  "Backspace", "Delete",   "Insert",
                                                "Home",   "End",  "PageUp",    "PageDown", "Up",
                                                "Down",   "Left", "Right",     "Space",    "Enter"};
  for (auto n : kNamed) {
    if (n == *name) return true;
  }
  return false;
}

}  // namespace

std::optional<backend::macos::RegistrarHotkey> to_registrar_hotkey(const Binding& binding) {
  if (!binding.key || !registrar_key(*binding.key)) return std::nullopt;
  backend::macos::RegistrarHotkey hotkey{0, *binding.key};
  for (const auto& m : binding.modifiers) {
    // One side-specific modifier rejects the whole binding, because the registrar flags below
    // carry no side.
    if (m.side != ModifierSide::Any) return std::nullopt;
    switch (m.kind) {
      case ModifierKind::Control:
        hotkey.modifiers |= backend::macos::kRegistrarControl;
        break;
      case ModifierKind::Shift:
        hotkey.modifiers |= backend::macos::kRegistrarShift;
        break;
      case ModifierKind::Alt:
        hotkey.modifiers |= backend::macos::kRegistrarAlt;
        break;
      case ModifierKind::Meta:
        hotkey.modifiers |= backend::macos::kRegistrarSuper;
        break;
    }
  }
  return hotkey;
}

void publish_current_service(const std::shared_ptr<HotkeyService>& service) {
  auto& hub = swallow_events();
  std::lock_guard lock(hub.mutex);
  hub.current = service;
  // The current service is replaced on every call, but the thread is started only once.
  if (hub.thread_started) return;
  // Without the thread registrar events are not acted on; listen-only
  // delivery stays.
  if (auto thread = try_spawn_thread("ov-hotkey-swallow-events", run_swallow_events)) {
    // If spawning fails, thread_started stays false, so the next publish tries again.
    thread->detach();
    hub.thread_started = true;
  }
}

backend::macos::RegistrarEventSink swallow_event_sink() {
  // The sink only queues, so a registrar callback never waits on a service lock; events wait in
  // the channel until the thread drains them.
  return [](std::uint32_t number, bool pressed) { swallow_events().events.send({number, pressed}); };
}

// ------------------------------------------------------------ the swallow table

namespace {

// The outcome of a main-thread registration, shared between the task and
// its waiter. A waiter that gives up marks it abandoned under the same lock,
// so a task that runs later registers nothing.
struct MainThreadCall {
  std::mutex mutex;
  std::condition_variable cv;
  std::optional<std::expected<void, backend::macos::RegistrarFailure>> outcome;
  bool abandoned = false;

  void finish(std::expected<void, backend::macos::RegistrarFailure> value) {
    std::lock_guard lock(mutex);
    // The first outcome wins, so the guard's later "did not run" never overwrites a result the
    // task already set.
    if (!outcome) outcome = std::move(value);
    cv.notify_all();
  }
};

// Reports "did not run" when the task is destroyed without being called.
struct NotRunGuard {
  std::shared_ptr<MainThreadCall> call;
  explicit NotRunGuard(std::shared_ptr<MainThreadCall> c) : call(std::move(c)) {}
  NotRunGuard(NotRunGuard&&) = default;
  ~NotRunGuard() {
    if (call) call->finish(std::unexpected(backend::macos::RegistrarFailure(std::string(kMainThreadDidNotRun))));
  }
};

}  // namespace

std::expected<void, backend::macos::RegistrarFailure> HotkeyService::register_on_main_thread(
    const RegistrarHotkey& hotkey) {
  auto call = std::make_shared<MainThreadCall>();
  auto* registrar = registrar_.get();
  handler_->run_on_main_thread([guard = NotRunGuard(call), registrar, hotkey]() mutable {
    // Moving the pointer out empties the guard, so its destructor stays silent once the task has
    // run.
    auto call = std::move(guard.call);
    std::lock_guard lock(call->mutex);
    // Under the mutex, abandoning and registering cannot interleave: a waiter that timed out is
    // never followed by a registration.
    if (!call->abandoned && !call->outcome) call->outcome = registrar->register_hotkey(hotkey);
    call->cv.notify_all();
  });
  std::unique_lock lock(call->mutex);
  // Bounded: a main thread that waits on something this caller holds must
  // not hang both.
  deps_.clock->wait_until(lock, call->cv, deps_.clock->now() + kMainThreadWait,
                          [&] { return call->outcome.has_value(); });
  if (call->outcome) return *call->outcome;
  // The lock from the wait is still held here, so the task sees this flag before it can register.
  call->abandoned = true;
  return std::unexpected(backend::macos::RegistrarFailure(std::string(kMainThreadDidNotRun)));
}

std::expected<void, backend::macos::RegistrarFailure> HotkeyService::swallow_add(SwallowRole role,
                                                                                 const RegistrarHotkey& hotkey) {
  std::lock_guard lock(swallow_mutex_);
  // If another role already holds this number, the role is appended without registering again; the
  // same role can be appended twice, and each swallow_remove call takes out one entry.
  if (auto it = swallow_table_.find(hotkey.number()); it != swallow_table_.end()) {
    it->second.push_back(role);
    return {};
  }
  if (!registrar_) return std::unexpected(backend::macos::RegistrarFailure(std::string(kNotClaimableError)));
  // swallow_mutex_ stays held across the main-thread wait, so concurrent adds run one after
  // another and each can take up to kMainThreadWait.
  auto registered = register_on_main_thread(hotkey);
  if (!registered) return registered;
  // The entry is created only after registration succeeded, so a failed claim leaves the table
  // unchanged.
  swallow_table_.emplace(hotkey.number(), std::vector<SwallowRole>{role});
  return {};
}

void HotkeyService::swallow_remove(SwallowRole role, const RegistrarHotkey& hotkey) {
  std::lock_guard lock(swallow_mutex_);
  auto it = swallow_table_.find(hotkey.number());
  if (it == swallow_table_.end()) return;
  auto& roles = it->second;
  auto found = std::find(roles.begin(), roles.end(), role);
  // Removing a role that holds no entry for this number does nothing.
  if (found == roles.end()) return;
  roles.erase(found);
  if (!roles.empty()) return;
  swallow_table_.erase(it);
  // The registrar is released only after the last role has left.
  unregister_on_main_thread(hotkey);
}

void HotkeyService::unregister_on_main_thread(const RegistrarHotkey& hotkey) {
  if (!registrar_) return;
  auto done = std::make_shared<core::runtime::Completion<bool>>();
  auto* registrar = registrar_.get();
  handler_->run_on_main_thread([registrar, hotkey, done] {
    (void)registrar->unregister_hotkey(hotkey);
    done->set(true);
  });
  (void)done->wait_for(*deps_.clock, kMainThreadWait);
}

std::map<std::uint32_t, std::vector<SwallowRole>> HotkeyService::swallow_table() const {
  std::lock_guard lock(swallow_mutex_);
  return swallow_table_;
}

void HotkeyService::on_registrar_event(std::uint32_t number, bool pressed) {
  if (shutdown_.load()) return;
  std::vector<SwallowRole> roles;
  {
    std::lock_guard lock(swallow_mutex_);
    auto it = swallow_table_.find(number);
    if (it == swallow_table_.end()) return;
    // The roles are copied so that handler and gesture calls run without swallow_mutex_ held.
    roles = it->second;
  }
  for (SwallowRole role : roles) {
    const bool monitor_running = running_monitor() != nullptr;
    // Repaste also maps to Recording here, but both branches below handle Repaste before this
    // value is used.
    const auto hotkey = role == SwallowRole::Secondary ? RecordingHotkey::Secondary : RecordingHotkey::Recording;
    if (monitor_running) {
      // The event tap sees this key too and drives the gestures; this path
      // only covers targets that keep keys from the tap.
      if (!pressed || role == SwallowRole::Repaste) continue;
      // A key the gesture controller already holds down was seen through the tap, so it is not
      // driven twice.
      if (gestures_->key_down()) continue;
      if (!handler_->target_is_elevated()) continue;
      // While a recording is active or starting, a full press and release pair is sent at once,
      // because releases are skipped on this path.
      if (handler_->is_recording() || handler_->is_starting() || handler_->is_processing()) {
        gestures_->recording_hotkey_pressed(hotkey);
        gestures_->recording_hotkey_released(hotkey);
      } else {
        handler_->check_elevated_target();
      }
      continue;
    }
    // With no monitor, this path is the only delivery: repaste fires on press alone, and the
    // recording roles pass both edges to the gestures.
    if (role == SwallowRole::Repaste) {
      if (pressed) handler_->repaste();
    } else if (pressed) {
      gestures_->recording_hotkey_pressed(hotkey);
    } else {
      gestures_->recording_hotkey_released(hotkey);
    }
  }
}

}  // namespace ov::hotkey::service
