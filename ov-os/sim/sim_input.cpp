/*
 * Serves simulated event taps and the hot-key service behind one mutex. Each Tap is a queue with
 * its own lock: offer and disable push entries, and whichever thread calls run_loop pops them and
 * runs the callback outside that lock until invalidate. SimInput holds taps and hot-key handlers
 * only through weak pointers, so dropping the caller's pointer removes them. hot_key_transition
 * records consumed presses in consumed_down_ by key code so that the matching repeats and release
 * are consumed too, and fire calls handlers only after mutex_ is released.
 */
#include "ov-os/sim/sim_input.h"

#include <algorithm>
#include <condition_variable>
#include <deque>

namespace ov::os::sim {

// One tap with its own run loop: a queue served by whichever thread runs it.
class SimInput::Tap final : public EventTap {
 public:
  Tap(uint64_t mask, TapCallback callback, bool source_fails)
      : mask_(mask), callback_(std::move(callback)), source_fails_(source_fails) {}

  bool create_run_loop_source() override {
    std::lock_guard lock(mutex_);
    if (source_fails_) return false;
    has_source_ = true;
    return true;
  }
  // Taps start disabled, so offer drops events until this is called with true; an invalidated tap
  // stays disabled.
  void set_enabled(bool enabled) override {
    std::lock_guard lock(mutex_);
    enabled_ = enabled && !invalidated_;
  }
  bool is_enabled() const override {
    std::lock_guard lock(mutex_);
    return enabled_;
  }
  // Returns at once unless create_run_loop_source succeeded; otherwise blocks until invalidate,
  // running the callback unlocked so it may call set_enabled or is_enabled on this tap.
  void run_loop() override {
    std::unique_lock lock(mutex_);
    if (!has_source_) return;
    for (;;) {
      cv_.wait(lock, [&] { return invalidated_ || !queue_.empty(); });
      if (invalidated_) return;
      auto [type, event] = queue_.front();
      queue_.pop_front();
      lock.unlock();
      callback_(type, event);
      lock.lock();
    }
  }
  // Wakes a blocked run_loop so it returns; entries still queued are dropped without reaching the
  // callback.
  void invalidate() override {
    std::lock_guard lock(mutex_);
    invalidated_ = true;
    enabled_ = false;
    queue_.clear();
    cv_.notify_all();
  }

  bool live() const {
    std::lock_guard lock(mutex_);
    return !invalidated_;
  }
  // An event the system saw; dropped while the tap is disabled.
  void offer(TapEventType type, const TapEvent& event) {
    std::lock_guard lock(mutex_);
    // Entries outside the mask are dropped even while the tap is enabled.
    if (!enabled_ || (mask_ & tap_event_mask_bit(type)) == 0) return;
    queue_.emplace_back(type, event);
    cv_.notify_all();
  }
  // Unlike offer, this ignores the mask and the current state: the reason is queued with an empty
  // event, so the callback learns of it.
  void disable(TapEventType reason) {
    std::lock_guard lock(mutex_);
    if (invalidated_) return;
    enabled_ = false;
    queue_.emplace_back(reason, TapEvent{});
    cv_.notify_all();
  }

 private:
  const uint64_t mask_;
  const TapCallback callback_;
  const bool source_fails_;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::pair<TapEventType, TapEvent>> queue_;
  bool has_source_ = false;
  bool enabled_ = false;
  bool invalidated_ = false;
};

// Holds the only strong reference to the handler; destroying it lets the weak entry in handlers_
// expire, so fire skips it.
class SimInput::HandlerRef final : public HotKeyHandlerRef {
 public:
  explicit HandlerRef(std::shared_ptr<HotKeyEventHandler> handler) : handler_(std::move(handler)) {}

 private:
  std::shared_ptr<HotKeyEventHandler> handler_;  // the registrar holds it weakly
};

SimInput::SimInput(std::function<bool()> trusted) : trusted_(std::move(trusted)) {}

SimInput::~SimInput() {
  for (const auto& tap : live_taps_locked()) tap->invalidate();
}

ListenAccess SimInput::check_listen_access() {
  std::lock_guard lock(mutex_);
  return listen_access_;
}

std::shared_ptr<EventTap> SimInput::create_tap(TapLocation, TapPlacement, TapOptions, uint64_t event_mask,
                                               TapCallback callback) {
  // Listening to other applications needs either answer of the system.
  const bool trusted = trusted_();
  // trusted_ ran before locking, so that callback never runs under mutex_.
  std::lock_guard lock(mutex_);
  // Granted allows creation with or without trust, while Denied or Unknown need trust;
  // fail_tap_creation_ overrides both. Location, placement and options are not used.
  if (fail_tap_creation_ || (listen_access_ != ListenAccess::Granted && !trusted)) return nullptr;
  // fail_run_loop_source_ is read now, so later changes leave existing taps as they were.
  auto tap = std::make_shared<Tap>(event_mask, std::move(callback), fail_run_loop_source_);
  std::erase_if(taps_, [](const auto& weak) { return weak.expired(); });
  taps_.push_back(tap);
  ++taps_created_;
  return tap;
}

// Caller holds mutex_; live() takes each tap's lock inside it, so the lock order is SimInput, then
// Tap.
std::vector<std::shared_ptr<SimInput::Tap>> SimInput::live_taps_locked() const {
  std::vector<std::shared_ptr<Tap>> out;
  for (const auto& weak : taps_) {
    if (auto tap = weak.lock(); tap && tap->live()) out.push_back(std::move(tap));
  }
  return out;
}

void SimInput::set_listen_access(ListenAccess access) {
  std::lock_guard lock(mutex_);
  listen_access_ = access;
}

void SimInput::fail_tap_creation(bool fail) {
  std::lock_guard lock(mutex_);
  fail_tap_creation_ = fail;
}

void SimInput::fail_run_loop_source(bool fail) {
  std::lock_guard lock(mutex_);
  fail_run_loop_source_ = fail;
}

void SimInput::inject_tap_event(TapEventType type, const TapEvent& event) {
  std::vector<std::shared_ptr<Tap>> taps;
  {
    std::lock_guard lock(mutex_);
    taps = live_taps_locked();
  }
  for (const auto& tap : taps) tap->offer(type, event);
}

void SimInput::disable_taps(TapEventType reason) {
  std::vector<std::shared_ptr<Tap>> taps;
  {
    std::lock_guard lock(mutex_);
    taps = live_taps_locked();
  }
  for (const auto& tap : taps) tap->disable(reason);
}

size_t SimInput::live_taps() const {
  std::lock_guard lock(mutex_);
  return live_taps_locked().size();
}

size_t SimInput::taps_created() const {
  std::lock_guard lock(mutex_);
  return taps_created_;
}

// True when no tap is live, since all_of over an empty range is true.
bool SimInput::all_taps_enabled() const {
  std::lock_guard lock(mutex_);
  const auto taps = live_taps_locked();
  return std::all_of(taps.begin(), taps.end(), [](const auto& tap) { return tap->is_enabled(); });
}

std::unique_ptr<HotKeyHandlerRef> SimInput::install_handler(HotKeyEventHandler handler) {
  std::lock_guard lock(mutex_);
  if (fail_handler_install_) return nullptr;
  auto shared = std::make_shared<HotKeyEventHandler>(std::move(handler));
  std::erase_if(handlers_, [](const auto& weak) { return weak.expired(); });
  handlers_.push_back(shared);
  return std::make_unique<HandlerRef>(std::move(shared));
}

std::expected<HotKeyRef, HotKeyError> SimInput::register_hot_key(uint16_t mac_key_code, uint32_t modifiers,
                                                                 uint32_t id) {
  std::lock_guard lock(mutex_);
  // An injected error wins over duplicate detection.
  if (registration_error_) return std::unexpected(*registration_error_);
  const Combination combination{mac_key_code, modifiers};
  // A pair held by another application is refused the same way as one already registered here.
  if (registered_.contains(combination) || held_elsewhere_.contains(combination)) {
    return std::unexpected(HotKeyError::AlreadyRegistered);
  }
  // Refs count up from 1 and are never reused, so a ref that was already unregistered gives
  // Invalid.
  const HotKeyRef ref = next_ref_++;
  registered_.emplace(combination, Registration{ref, id});
  return ref;
}

std::expected<void, HotKeyError> SimInput::unregister_hot_key(HotKeyRef ref) {
  std::lock_guard lock(mutex_);
  auto it = std::find_if(registered_.begin(), registered_.end(), [&](const auto& e) { return e.second.ref == ref; });
  if (it == registered_.end()) return std::unexpected(HotKeyError::Invalid);
  registered_.erase(it);
  return {};
}

void SimInput::hold_elsewhere(uint16_t mac_key_code, uint32_t modifiers) {
  std::lock_guard lock(mutex_);
  held_elsewhere_.insert({mac_key_code, modifiers});
}

void SimInput::fail_handler_install(bool fail) {
  std::lock_guard lock(mutex_);
  fail_handler_install_ = fail;
}

void SimInput::fail_registrations(std::optional<HotKeyError> error) {
  std::lock_guard lock(mutex_);
  registration_error_ = error;
}

std::vector<std::pair<uint16_t, uint32_t>> SimInput::registered_hot_keys() const {
  std::lock_guard lock(mutex_);
  std::vector<std::pair<uint16_t, uint32_t>> out;
  for (const auto& [combination, registration] : registered_) out.push_back(combination);
  return out;
}

// A release is consumed only if its press was, and it reports the id saved then, even if the hot
// key was unregistered since. A repeat follows its press but reports nothing. A press needs an
// exact (key, modifiers) match.
bool SimInput::hot_key_transition(uint16_t mac_key_code, uint32_t modifiers, bool down, bool repeat) {
  std::optional<uint32_t> report;
  HotKeyEventKind kind = HotKeyEventKind::Pressed;
  {
    std::lock_guard lock(mutex_);
    if (!down) {
      auto it = consumed_down_.find(mac_key_code);
      if (it == consumed_down_.end()) return false;
      report = it->second;
      kind = HotKeyEventKind::Released;
      consumed_down_.erase(it);
    } else if (repeat) {
      return consumed_down_.contains(mac_key_code);
    } else {
      const Combination combination{mac_key_code, modifiers};
      if (auto it = registered_.find(combination); it != registered_.end()) {
        report = it->second.id;
      } else if (!held_elsewhere_.contains(combination)) {
        return false;
      }
      // Keyed by key code alone, so the release matches whatever modifiers are held at that point.
      consumed_down_[mac_key_code] = report;
    }
  }
  // Called outside mutex_, so a handler may register or unregister hot keys.
  if (report) fire(*report, kind);
  return true;
}

void SimInput::fire(uint32_t id, HotKeyEventKind kind) {
  std::vector<std::shared_ptr<HotKeyEventHandler>> handlers;
  {
    std::lock_guard lock(mutex_);
    for (const auto& weak : handlers_) {
      if (auto handler = weak.lock()) handlers.push_back(std::move(handler));
    }
  }
  for (const auto& handler : handlers) (*handler)(id, kind);
}

}  // namespace ov::os::sim
