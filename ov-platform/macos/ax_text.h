#pragma once
// Accessibility reads of the focused text element: a handle on the focused
// element of the frontmost application, its length, pieces of its text and its
// selection, all counted in UTF-16 units. Every message to another
// application is bounded by a 0.25 s timeout, so a hanging application cannot
// stall the caller for long.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "ov-os/accessibility.h"
#include "ov-platform/platform.h"

namespace ov::platform::macos {

inline constexpr std::chrono::milliseconds kAxMessagingTimeout{250};
// The longest text read when an element does not report its length.
inline constexpr size_t kCharacterCountFallbackUnits = 50'000;
inline constexpr int kRangeSearchSteps = 12;

class AxText {
 public:
  explicit AxText(std::shared_ptr<ov::os::Accessibility> accessibility);

  // The focused element; nothing without trust, for a password field, or when
  // it cannot be read. A failed read for an application wakes that
  // application's accessibility: the first failure probes it, the second asks
  // it to expose its tree (applications built on web engines wait for that),
  // later ones do nothing.
  std::unique_ptr<FocusedText> focused_element(std::optional<int32_t> pid);

 private:
  std::shared_ptr<ov::os::AxElement> system_wide();
  void wake_application(int32_t pid);

  std::shared_ptr<ov::os::Accessibility> accessibility_;
  std::mutex system_wide_mutex_;
  std::shared_ptr<ov::os::AxElement> system_wide_;
  // Process id -> whether manual accessibility has been set for it. Only grows.
  std::mutex manual_mutex_;
  std::map<int32_t, bool> manual_accessibility_;
};

}  // namespace ov::platform::macos
