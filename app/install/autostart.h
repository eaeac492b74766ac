#pragma once
// Launch at login: brings the system's registration in line with the
// setting. Reports only through the log; the caller stores the setting.

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "ov-os/login_items.h"

namespace orvane {

// The system's product version as the start-up record shows it: the kernel's
// answer for a 32-byte buffer, trailing NULs removed, invalid UTF-8 replaced;
// empty when the read fails or the value does not fit.
std::string product_version_text(ov::os::LoginItems& items);

class LaunchAtLogin {
 public:
  explicit LaunchAtLogin(std::shared_ptr<ov::os::LoginItems> items) : items_(std::move(items)) {}

  // Synchronous; takes no application lock. macOS 13 and later register the
  // main-app login item, earlier systems edit the session login-items list.
  // Logs "Launch at login: on|off" on success, E-SYS-03 on failure.
  void set_launch_at_login(bool enabled);

  // The major number of the system's version, read once.
  int os_major_version();

 private:
  std::shared_ptr<ov::os::LoginItems> items_;
  std::once_flag version_once_;
  int major_ = 0;
};

}  // namespace orvane
