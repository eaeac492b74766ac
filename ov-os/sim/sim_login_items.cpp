/*
 * Implements the simulated login items. One mutex guards all the scene state that the control
 * setters write and the LoginItems overrides read. Register and unregister both go through
 * service_call, which logs the call name and either spends a one-shot failure or moves the status.
 * An opened session list is a SessionList that holds a shared_ptr to its owner and locks the
 * owner's mutex, so it acts on the same item map and call log. Because it is created with
 * shared_from_this, the SimLoginItems must itself be owned by a shared_ptr.
 */
#include "ov-os/sim/sim_login_items.h"

namespace ov::os::sim {

// The shared_ptr to the owner keeps the owner alive for as long as any opened list exists.
class SimLoginItems::SessionList final : public SessionLoginItems {
 public:
  explicit SessionList(std::shared_ptr<SimLoginItems> owner) : owner_(std::move(owner)) {}

  std::optional<std::vector<SharedLoginItem>> snapshot() override {
    std::lock_guard lock(owner_->mutex_);
    // An unreadable list gives nullopt, which differs from an empty vector. The map is ordered by
    // id, and ids only grow, so the snapshot is in insertion order.
    if (!owner_->list_readable_) return std::nullopt;
    std::vector<SharedLoginItem> items;
    for (const auto& [id, item] : owner_->items_) items.push_back(item);
    return items;
  }
  bool remove(uint64_t id) override {
    std::lock_guard lock(owner_->mutex_);
    // The remove is logged before the erase, so removing an unknown id is still recorded, and then
    // it returns false.
    owner_->calls_.push_back("remove " + std::to_string(id));
    return owner_->items_.erase(id) > 0;
  }
  bool insert_last(std::string_view path, bool hidden) override {
    std::lock_guard lock(owner_->mutex_);
    // The insert is logged even when it is refused, so tests see the attempt. Inserted ids come
    // from the same counter as add_session_item.
    owner_->calls_.push_back(std::string("insert ") + std::string(path) + (hidden ? " hidden" : " shown"));
    if (owner_->insert_refused_) return false;
    const uint64_t id = owner_->next_id_++;
    owner_->items_[id] = SharedLoginItem{id, std::string(path)};
    return true;
  }

 private:
  std::shared_ptr<SimLoginItems> owner_;
};

void SimLoginItems::set_product_version(std::optional<std::string> bytes) {
  std::lock_guard lock(mutex_);
  version_ = std::move(bytes);
}

void SimLoginItems::set_main_app_status(int64_t status) {
  std::lock_guard lock(mutex_);
  status_ = status;
}

void SimLoginItems::fail_next_service_call(std::optional<std::optional<std::string>> error) {
  std::lock_guard lock(mutex_);
  service_failure_ = std::move(error);
}

void SimLoginItems::set_bundle_location(std::expected<std::string, BundleLocationError> location) {
  std::lock_guard lock(mutex_);
  bundle_ = std::move(location);
}

void SimLoginItems::set_session_list_available(bool openable, bool readable) {
  std::lock_guard lock(mutex_);
  list_openable_ = openable;
  list_readable_ = readable;
}

void SimLoginItems::set_insert_refused(bool refused) {
  std::lock_guard lock(mutex_);
  insert_refused_ = refused;
}

uint64_t SimLoginItems::add_session_item(std::optional<std::string> resolved_path) {
  std::lock_guard lock(mutex_);
  const uint64_t id = next_id_++;
  items_[id] = SharedLoginItem{id, std::move(resolved_path)};
  return id;
}

std::vector<SharedLoginItem> SimLoginItems::session_items() const {
  std::lock_guard lock(mutex_);
  std::vector<SharedLoginItem> items;
  for (const auto& [id, item] : items_) items.push_back(item);
  return items;
}

std::vector<std::string> SimLoginItems::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

std::optional<std::string> SimLoginItems::product_version(size_t buffer_size) {
  std::lock_guard lock(mutex_);
  if (!version_) return std::nullopt;
  // The kernel refuses a buffer that cannot take the value with its NUL.
  if (version_->size() + 1 > buffer_size) return std::nullopt;
  std::string bytes = *version_;
  // The answer carries the trailing NUL, as the kernel's bytes would.
  bytes.push_back('\0');
  return bytes;
}

int64_t SimLoginItems::main_app_status() {
  std::lock_guard lock(mutex_);
  return status_;
}

std::expected<void, std::optional<std::string>> SimLoginItems::service_call(std::string_view name,
                                                                            int64_t status_after) {
  std::lock_guard lock(mutex_);
  calls_.emplace_back(name);
  // A failure is one-shot: it is reset here, and the status stays as it was.
  if (service_failure_) {
    auto error = std::move(*service_failure_);
    service_failure_.reset();
    return std::unexpected(std::move(error));
  }
  status_ = status_after;
  return {};
}

std::expected<void, std::optional<std::string>> SimLoginItems::register_main_app() {
  return service_call("register", kLoginItemEnabled);
}

std::expected<void, std::optional<std::string>> SimLoginItems::unregister_main_app() {
  return service_call("unregister", kLoginItemNotRegistered);
}

std::expected<std::string, BundleLocationError> SimLoginItems::main_bundle_location() {
  std::lock_guard lock(mutex_);
  return bundle_;
}

std::shared_ptr<SessionLoginItems> SimLoginItems::open_session_login_items() {
  {
    std::lock_guard lock(mutex_);
    // When the list cannot be opened the result is nullptr, not an empty list.
    if (!list_openable_) return nullptr;
  }
  return std::make_shared<SessionList>(shared_from_this());
}

}  // namespace ov::os::sim
