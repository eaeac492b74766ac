#pragma once
// Test support: the simulated keychain seen through the SecretStore
// interface, so the store's tests can make it fail, lock it or hand back
// other bytes with the simulated desktop's controls.

#include <memory>
#include <utility>

#include "ov-backend/session_store.h"
#include "ov-os/sim/sim_keychain.h"

namespace ov::backend::testing {

class SimSecretStore final : public SecretStore {
 public:
  explicit SimSecretStore(std::shared_ptr<os::sim::SimKeychain> keychain) : keychain_(std::move(keychain)) {}

  std::expected<std::optional<std::string>, SecretStoreError> get(std::string_view account) override {
    auto found = keychain_->find_generic_password(kKeychainService, account);
    if (!found) return std::unexpected(as_store_error(found.error()));
    return std::move(*found);
  }
  std::expected<void, SecretStoreError> set(std::string_view account, std::string_view secret) override {
    return done(keychain_->set_generic_password(kKeychainService, account, secret));
  }
  std::expected<void, SecretStoreError> remove(std::string_view account) override {
    return done(keychain_->delete_generic_password(kKeychainService, account));
  }

 private:
  // The simulated kinds name the same three cases.
  static SecretStoreError as_store_error(const os::KeychainError& e) {
    constexpr SecretStoreError::Kind kinds[] = {SecretStoreError::Kind::Platform, SecretStoreError::Kind::NoAccess,
                                                SecretStoreError::Kind::Other};
    return {kinds[static_cast<int>(e.kind)], e.message};
  }
  static std::expected<void, SecretStoreError> done(const std::expected<void, os::KeychainError>& r) {
    if (!r) return std::unexpected(as_store_error(r.error()));
    return {};
  }

  std::shared_ptr<os::sim::SimKeychain> keychain_;
};

}  // namespace ov::backend::testing
