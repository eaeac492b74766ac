#pragma once
// Records of the floating-panel and pointer operations of a backend.

#include <cstdint>

namespace ov::webview {

// What taking a window over as a non-activating panel achieved.
enum class PanelConversion : uint8_t {
  Converted,
  // The panel class could not be made; the window is unchanged.
  ClassUnavailable,
  // The window object cannot be taken over; it is unchanged.
  Incompatible,
  // Converted, but the system has no call that stops the activation on click.
  NoActivationPrevention,
};

// A pointer position in physical pixels of the desktop.
struct PointerPosition {
  double x = 0;
  double y = 0;
  bool operator==(const PointerPosition&) const = default;
};

inline constexpr uint32_t kLeftMouseButton = 1u << 0;

}  // namespace ov::webview
