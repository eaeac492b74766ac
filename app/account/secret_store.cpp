/*
 * Adapts the keychain to the session store's SecretStore interface: each operation passes the
 * account to the keychain under the fixed service name, and any keychain error becomes the
 * SecretStoreError of the same kind with its message kept.
 */
#include "app/account/secret_store.h"

#include <utility>

namespace orvane {
namespace {

using ov::backend::SecretStoreError;

SecretStoreError convert(const ov::os::KeychainError& e) {
  switch (e.kind) {
    case ov::os::KeychainError::Kind::Platform:
      return {SecretStoreError::Kind::Platform, e.message};
    case ov::os::KeychainError::Kind::NoAccess:
      return {SecretStoreError::Kind::NoAccess, e.message};
    case ov::os::KeychainError::Kind::Other:
      return {SecretStoreError::Kind::Other, e.message};
  }
  // Reached only for a kind value outside the listed enumerators, which is treated as Other.
  return {SecretStoreError::Kind::Other, e.message};
}

}  // namespace

KeychainSecretStore::KeychainSecretStore(std::shared_ptr<ov::os::Keychain> keychain) : keychain_(std::move(keychain)) {}

std::expected<std::optional<std::string>, SecretStoreError> KeychainSecretStore::get(std::string_view account) {
  auto r = keychain_->find_generic_password(ov::backend::kKeychainService, account);
  if (!r) return std::unexpected(convert(r.error()));
  // A missing item comes back as an empty optional rather than an error and is passed through as
  // it is.
  return std::move(*r);
}

std::expected<void, SecretStoreError> KeychainSecretStore::set(std::string_view account, std::string_view secret) {
  auto r = keychain_->set_generic_password(ov::backend::kKeychainService, account, secret);
  if (!r) return std::unexpected(convert(r.error()));
  return {};
}

std::expected<void, SecretStoreError> KeychainSecretStore::remove(std::string_view account) {
  auto r = keychain_->delete_generic_password(ov::backend::kKeychainService, account);
  if (!r) return std::unexpected(convert(r.error()));
  return {};
}

}  // namespace orvane
