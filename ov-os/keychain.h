#pragma once
// The system keychain as the application uses it: generic passwords addressed
// by service and account in the user's default keychain. A missing item is
// not a failure: a find reports none and a delete succeeds.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace ov::os {

struct KeychainError {
  enum class Kind {
    // The keychain service itself failed (locked, not running, …).
    Platform,
    // The process may not reach the keychain's storage.
    NoAccess,
    // Anything else: undecodable password, invalid attribute, duplicate items.
    Other,
  };
  Kind kind = Kind::Other;
  // The platform's own description; its wording is the platform's.
  std::string message;
};

class Keychain {
 public:
  virtual ~Keychain() = default;

  // The password bytes of the item, or none when there is no such item.
  virtual std::expected<std::optional<std::string>, KeychainError> find_generic_password(std::string_view service,
                                                                                         std::string_view account) = 0;
  // Creates the item or replaces its password.
  virtual std::expected<void, KeychainError> set_generic_password(std::string_view service, std::string_view account,
                                                                  std::string_view password) = 0;
  virtual std::expected<void, KeychainError> delete_generic_password(std::string_view service,
                                                                     std::string_view account) = 0;
};

}  // namespace ov::os
