#pragma once
// The simulated login items: a product version, the main-app service with its
// status, and the session login-items list. Tests set the scene and read back
// every call the application made.

#include <map>
#include <mutex>

#include "ov-os/login_items.h"

namespace ov::os::sim {

class SimLoginItems final : public LoginItems, public std::enable_shared_from_this<SimLoginItems> {
 public:
  // macOS "15.5", the service not registered, an empty session list, the
  // bundle at "/Applications/Orvane.app".
  SimLoginItems() = default;

  // ---- Control
  // The bytes the kernel answers; none: the read fails.
  void set_product_version(std::optional<std::string> bytes);
  void set_main_app_status(int64_t status);
  // The next register or unregister call fails with this description (none:
  // without an error object); nullopt clears it.
  void fail_next_service_call(std::optional<std::optional<std::string>> error);
  void set_bundle_location(std::expected<std::string, BundleLocationError> location);
  void set_session_list_available(bool openable, bool readable = true);
  void set_insert_refused(bool refused);
  // Adds an entry to the session list; its id.
  uint64_t add_session_item(std::optional<std::string> resolved_path);
  std::vector<SharedLoginItem> session_items() const;
  // "register", "unregister", "remove <id>", "insert <path> hidden|shown", in order.
  std::vector<std::string> calls() const;

  // ---- LoginItems
  std::optional<std::string> product_version(size_t buffer_size) override;
  int64_t main_app_status() override;
  std::expected<void, std::optional<std::string>> register_main_app() override;
  std::expected<void, std::optional<std::string>> unregister_main_app() override;
  std::expected<std::string, BundleLocationError> main_bundle_location() override;
  std::shared_ptr<SessionLoginItems> open_session_login_items() override;

 private:
  class SessionList;
  std::expected<void, std::optional<std::string>> service_call(std::string_view name, int64_t status_after);

  mutable std::mutex mutex_;
  std::optional<std::string> version_ = std::string("15.5");
  int64_t status_ = kLoginItemNotRegistered;
  std::optional<std::optional<std::string>> service_failure_;
  std::expected<std::string, BundleLocationError> bundle_ = std::string("/Applications/Orvane.app");
  bool list_openable_ = true;
  bool list_readable_ = true;
  bool insert_refused_ = false;
  std::map<uint64_t, SharedLoginItem> items_;
  uint64_t next_id_ = 1;
  std::vector<std::string> calls_;
};

}  // namespace ov::os::sim
