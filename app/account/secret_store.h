#pragma once
// The session store's keychain in the application: generic passwords of the
// product's service in the system keychain, addressed by account name.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "ov-backend/session_store.h"
#include "ov-os/keychain.h"

namespace orvane {

class KeychainSecretStore final : public ov::backend::SecretStore {
 public:
  explicit KeychainSecretStore(std::shared_ptr<ov::os::Keychain> keychain);

  std::expected<std::optional<std::string>, ov::backend::SecretStoreError> get(std::string_view account) override;
  std::expected<void, ov::backend::SecretStoreError> set(std::string_view account, std::string_view secret) override;
  std::expected<void, ov::backend::SecretStoreError> remove(std::string_view account) override;

 private:
  std::shared_ptr<ov::os::Keychain> keychain_;
};

}  // namespace orvane
