#pragma once
// Keyboard and mouse event taps of the login session, and the listen-event
// access answer that decides whether a process may watch other applications'
// input at all.
//
// A tap is created, given a run-loop source, enabled and then served by the
// run loop of one thread: its callback runs on that thread, in event order.
// The system disables a tap that answers too slowly (or on user input) and
// tells the callback so with one of the two "disabled" event types; the tap
// stays disabled, dropping events, until it is enabled again.

#include <cstdint>
#include <functional>
#include <memory>

namespace ov::os {

// Quartz event types a listen-only keyboard tap deals with.
enum class TapEventType : uint32_t {
  KeyDown = 10,
  KeyUp = 11,
  FlagsChanged = 12,
  OtherMouseDown = 25,
  OtherMouseUp = 26,
  DisabledByTimeout = 0xFFFFFFFE,
  DisabledByUserInput = 0xFFFFFFFF,
};

constexpr uint64_t tap_event_mask_bit(TapEventType type) { return uint64_t{1} << static_cast<uint32_t>(type); }

// Device-independent modifier flags of an event.
inline constexpr uint64_t kEventFlagControl = 0x40000;
inline constexpr uint64_t kEventFlagSecondaryFn = 0x800000;

// The fields of one event the tap callback may read.
struct TapEvent {
  uint16_t key_code = 0;     // keyboard event key code field (macOS virtual key code)
  uint64_t flags = 0;        // modifier flags, device-independent and device-dependent bits
  int64_t autorepeat = 0;    // keyboard event auto-repeat field
  int64_t user_data = 0;     // event source user-data field
  int64_t mouse_button = 0;  // mouse event button number field
};

enum class TapLocation { Session };
enum class TapPlacement { HeadInsert };
enum class TapOptions { ListenOnly };

using TapCallback = std::function<void(TapEventType, const TapEvent&)>;

class EventTap {
 public:
  virtual ~EventTap() = default;
  // False when the tap's port can give no run-loop source.
  virtual bool create_run_loop_source() = 0;
  virtual void set_enabled(bool enabled) = 0;
  virtual bool is_enabled() const = 0;
  // Adds the source to the calling thread's run loop and runs that loop,
  // calling the callback on this thread. Returns once the tap is invalidated.
  virtual void run_loop() = 0;
  // Ends the run loop; the callback is not called again.
  virtual void invalidate() = 0;
};

// Answers of the listen-event access check.
enum class ListenAccess : int { Granted = 0, Denied = 1, Unknown = 2 };

class EventTaps {
 public:
  virtual ~EventTaps() = default;
  // Whether this process may listen to input events.
  virtual ListenAccess check_listen_access() = 0;
  // Null when the system refuses the tap (typically: no permission).
  virtual std::shared_ptr<EventTap> create_tap(TapLocation location, TapPlacement placement, TapOptions options,
                                               uint64_t event_mask, TapCallback callback) = 0;
};

}  // namespace ov::os
