/*
 * Adapts an os::Keychain to the session store's SecretStore. Each call uses a generic password
 * under the fixed kKeychainService, keyed by the account. A keychain error is turned into the
 * SecretStoreError of the same kind with the same message.
 */
#pragma once
// The session store's keychain over an ov-os keychain: generic passwords of
// the product's service, addressed by account name.

#include <memory>
#include <utility>

#include "ov-backend/session_store.h"
#include "ov-os/keychain.h"

namespace ov::backend::testing {

class KeychainSecretStore final : public SecretStore {
 public:
  explicit KeychainSecretStore(std::shared_ptr<os::Keychain> keychain) : keychain_(std::move(keychain)) {}

  std::expected<std::optional<std::string>, SecretStoreError> get(std::string_view account) override {
    auto r = keychain_->find_generic_password(kKeychainService, account);
    // Only the error is converted; a found or missing secret passes through unchanged.
    if (!r) return std::unexpected(convert(r.error()));
    return std::move(*r);
  }
  std::expected<void, SecretStoreError> set(std::string_view account, std::string_view secret) override {
    auto r = keychain_->set_generic_password(kKeychainService, account, secret);
    if (!r) return std::unexpected(convert(r.error()));
    return {};
  }
  std::expected<void, SecretStoreError> remove(std::string_view account) override {
    auto r = keychain_->delete_generic_password(kKeychainService, account);
    if (!r) return std::unexpected(convert(r.error()));
    return {};
  }

 private:
  // Maps each keychain error kind to the matching store kind and keeps the message.
  static SecretStoreError convert(const os::KeychainError& e) {
    switch (e.kind) {
      case os::KeychainError::Kind::Platform:
        return {SecretStoreError::Kind::Platform, e.message};
      case os::KeychainError::Kind::NoAccess:
        return {SecretStoreError::Kind::NoAccess, e.message};
      case os::KeychainError::Kind::Other:
        return {SecretStoreError::Kind::Other, e.message};
    }
    // Reached only for a value outside the listed kinds, which is reported as Other.
    return {SecretStoreError::Kind::Other, e.message};
  }

  std::shared_ptr<os::Keychain> keychain_;
};

}  // namespace ov::backend::testing
