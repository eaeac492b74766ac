#pragma once
// Starting the application at login, as the system offers it: the main-app
// login item of the service-management framework (macOS 13 and later) and the
// session's shared login-items list (earlier systems), plus the system's
// product version, which decides between them.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ov::os {

// The raw status values of the main-app service.
inline constexpr int64_t kLoginItemNotRegistered = 0;
inline constexpr int64_t kLoginItemEnabled = 1;
inline constexpr int64_t kLoginItemRequiresApproval = 2;
inline constexpr int64_t kLoginItemNotFound = 3;

// One entry of the session login-items list.
struct SharedLoginItem {
  uint64_t id = 0;
  // The entry's resolved location (without mounting volumes); none when it
  // does not resolve.
  std::optional<std::string> resolved_path;
};

// An opened session login-items list.
class SessionLoginItems {
 public:
  virtual ~SessionLoginItems() = default;
  // None when the list cannot be read.
  virtual std::optional<std::vector<SharedLoginItem>> snapshot() = 0;
  // False when the entry could not be removed.
  virtual bool remove(uint64_t id) = 0;
  // Appends an entry for `path`; `hidden`: the application starts hidden.
  // False when nothing was added.
  virtual bool insert_last(std::string_view path, bool hidden) = 0;
};

enum class BundleLocationError { NoBundle, NoPath };

class LoginItems {
 public:
  virtual ~LoginItems() = default;

  // "kern.osproductversion" as the kernel answers it for a buffer of
  // `buffer_size` bytes: none when the read fails or needs a larger buffer.
  // The bytes are not checked: they may hold trailing NULs or invalid UTF-8.
  virtual std::optional<std::string> product_version(size_t buffer_size) = 0;

  // The main-app service: its raw status (any value a newer system may add),
  // and registering or unregistering it; a failure carries the error's
  // description, or none when the call gave no error object.
  virtual int64_t main_app_status() = 0;
  virtual std::expected<void, std::optional<std::string>> register_main_app() = 0;
  virtual std::expected<void, std::optional<std::string>> unregister_main_app() = 0;

  // The running application bundle's file-system path.
  virtual std::expected<std::string, BundleLocationError> main_bundle_location() = 0;
  // The session login-items list; null when it cannot be opened.
  virtual std::shared_ptr<SessionLoginItems> open_session_login_items() = 0;
};

}  // namespace ov::os
