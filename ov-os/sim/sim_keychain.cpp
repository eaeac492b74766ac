#include "ov-os/sim/sim_keychain.h"

namespace ov::os::sim {

namespace {
KeychainError locked_error() { return KeychainError{KeychainError::Kind::Platform, "The keychain is locked."}; }
}  // namespace

std::optional<KeychainError> SimKeychain::take_failure_locked(Operation op) {
  if (locked_) return locked_error();
  auto it = failures_.find(op);
  if (it == failures_.end()) return std::nullopt;
  KeychainError error = it->second.error;
  if (it->second.remaining && --*it->second.remaining == 0) failures_.erase(it);
  return error;
}

void SimKeychain::record_locked(Operation op, std::string_view service, std::string_view account, bool failed) {
  calls_.push_back(Call{op, std::string(service), std::string(account), failed});
}

std::expected<std::optional<std::string>, KeychainError> SimKeychain::find_generic_password(std::string_view service,
                                                                                            std::string_view account) {
  std::lock_guard lock(mutex_);
  auto failure = take_failure_locked(Operation::Find);
  record_locked(Operation::Find, service, account, failure.has_value());
  if (failure) return std::unexpected(std::move(*failure));
  auto it = items_.find(Key(service, account));
  if (it == items_.end()) return std::optional<std::string>();
  std::string bytes = it->second;
  if (mismatch_) {
    if (bytes.empty())
      bytes.push_back('x');
    else
      bytes.back() = static_cast<char>(bytes.back() ^ 0x01);
  }
  return std::optional<std::string>(std::move(bytes));
}

std::expected<void, KeychainError> SimKeychain::set_generic_password(std::string_view service, std::string_view account,
                                                                     std::string_view password) {
  std::lock_guard lock(mutex_);
  auto failure = take_failure_locked(Operation::Set);
  record_locked(Operation::Set, service, account, failure.has_value());
  if (failure) return std::unexpected(std::move(*failure));
  items_[Key(service, account)] = std::string(password);
  return {};
}

std::expected<void, KeychainError> SimKeychain::delete_generic_password(std::string_view service,
                                                                        std::string_view account) {
  std::lock_guard lock(mutex_);
  auto failure = take_failure_locked(Operation::Delete);
  record_locked(Operation::Delete, service, account, failure.has_value());
  if (failure) return std::unexpected(std::move(*failure));
  items_.erase(Key(service, account));
  return {};
}

void SimKeychain::fail(Operation op, KeychainError error, std::optional<size_t> times) {
  std::lock_guard lock(mutex_);
  if (times && *times == 0) {
    failures_.erase(op);
    return;
  }
  failures_[op] = Injected{std::move(error), times};
}

void SimKeychain::fail_all(KeychainError error) {
  for (auto op : {Operation::Find, Operation::Set, Operation::Delete}) fail(op, error);
}

void SimKeychain::recover() {
  std::lock_guard lock(mutex_);
  failures_.clear();
}

void SimKeychain::set_locked(bool locked) {
  std::lock_guard lock(mutex_);
  locked_ = locked;
}

void SimKeychain::set_read_back_mismatch(bool on) {
  std::lock_guard lock(mutex_);
  mismatch_ = on;
}

void SimKeychain::put(std::string_view service, std::string_view account, std::string_view password) {
  std::lock_guard lock(mutex_);
  items_[Key(service, account)] = std::string(password);
}

std::optional<std::string> SimKeychain::password(std::string_view service, std::string_view account) const {
  std::lock_guard lock(mutex_);
  auto it = items_.find(Key(service, account));
  if (it == items_.end()) return std::nullopt;
  return it->second;
}

size_t SimKeychain::item_count() const {
  std::lock_guard lock(mutex_);
  return items_.size();
}

std::vector<SimKeychain::Call> SimKeychain::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

void SimKeychain::clear_calls() {
  std::lock_guard lock(mutex_);
  calls_.clear();
}

}  // namespace ov::os::sim
