#pragma once
// The simulated desktop's keychain: generic passwords kept in memory, with
// controls for tests to make it fail (as a whole or per operation, for a
// number of calls or until recovered), to lock it, and to hand back bytes that
// differ from what was stored.

#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ov-os/keychain.h"

namespace ov::os::sim {

class SimKeychain final : public Keychain {
 public:
  enum class Operation { Find, Set, Delete };

  struct Call {
    Operation op;
    std::string service;
    std::string account;
    bool failed;
  };

  std::expected<std::optional<std::string>, KeychainError> find_generic_password(std::string_view service,
                                                                                 std::string_view account) override;
  std::expected<void, KeychainError> set_generic_password(std::string_view service, std::string_view account,
                                                          std::string_view password) override;
  std::expected<void, KeychainError> delete_generic_password(std::string_view service,
                                                             std::string_view account) override;

  // --- control API -------------------------------------------------------

  // Makes `op` fail with `error`: for the next `times` calls, or until
  // recover() when `times` is none.
  void fail(Operation op, KeychainError error, std::optional<size_t> times = std::nullopt);
  // Makes every operation fail with `error` until recover().
  void fail_all(KeychainError error);
  // Ends every injected failure (a lock stays).
  void recover();
  // A locked keychain refuses every operation with a platform failure.
  void set_locked(bool locked);
  // While on, a find returns the stored password with its last byte changed
  // (an empty password comes back as one byte).
  void set_read_back_mismatch(bool on);

  void put(std::string_view service, std::string_view account, std::string_view password);
  std::optional<std::string> password(std::string_view service, std::string_view account) const;
  size_t item_count() const;
  std::vector<Call> calls() const;
  void clear_calls();

 private:
  using Key = std::pair<std::string, std::string>;
  struct Injected {
    KeychainError error;
    std::optional<size_t> remaining;
  };

  // Consumes one injected failure of `op`, if any applies.
  std::optional<KeychainError> take_failure_locked(Operation op);
  void record_locked(Operation op, std::string_view service, std::string_view account, bool failed);

  mutable std::mutex mutex_;
  std::map<Key, std::string> items_;
  std::map<Operation, Injected> failures_;
  bool locked_ = false;
  bool mismatch_ = false;
  std::vector<Call> calls_;
};

}  // namespace ov::os::sim
