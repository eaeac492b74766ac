#pragma once
// Test helper: a desktop session of its own for tests that open real windows:
// a virtual X server (Xvfb, software rendering) on a display number it picks
// itself and, where dbus-daemon exists, a private session bus. While it lives,
// DISPLAY and DBUS_SESSION_BUS_ADDRESS of this process name them (children
// inherit them); both servers are stopped when it goes.

#include <sys/types.h>

#include <expected>
#include <memory>
#include <string>

namespace ov::core::testing {

class DesktopSession {
 public:
  // `screen`: the virtual screen's width x height x depth.
  static std::expected<std::unique_ptr<DesktopSession>, std::string> start(const std::string& screen = "1440x900x24");
  ~DesktopSession();
  DesktopSession(const DesktopSession&) = delete;
  DesktopSession& operator=(const DesktopSession&) = delete;

  // ":<n>"
  const std::string& display() const { return display_; }
  // Empty when no session bus could be started.
  const std::string& bus_address() const { return bus_address_; }

 private:
  DesktopSession() = default;
  pid_t xvfb_ = -1;
  pid_t bus_ = -1;
  std::string display_;
  std::string bus_address_;
};

}  // namespace ov::core::testing
