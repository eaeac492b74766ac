#pragma once
// The simulated desktop's keychain: generic passwords, with controls for tests
// to make it fail (as a whole or per operation, for a number of calls or until
// recovered), to lock it, and to hand back bytes that differ from what was
// stored.
//
// Like the Mac's, a keychain of the simulated system outlives the process: it
// keeps its items in a private file (0600) that it reads when it is made and
// replaces atomically after every change, so a later run of the application
// with the same home finds what an earlier one stored. A change that cannot be
// written fails and leaves the items as they were. A file that cannot be read
// makes every operation fail; one that is not a keychain file is set aside as
// "<file>.unreadable" and the keychain starts empty. Without a file the items
// live in memory only.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ov-os/keychain.h"

namespace ov::os::sim {

// The keychain file of the simulated system under a home folder.
std::filesystem::path keychain_file_in(const std::filesystem::path& home);

// The items of a keychain file: (service, account) → password bytes.
using KeychainItems = std::map<std::pair<std::string, std::string>, std::string>;
// Pretty JSON: {"items": [{"service", "account", "password"}, ...]}, the
// password bytes in standard base64.
std::string keychain_file_text(const KeychainItems& items);
// The items of a keychain file's text, or why it is not one: not JSON, a
// member missing or of another type, a password that is not canonical base64,
// an item given twice, or an unknown member.
std::expected<KeychainItems, std::string> parse_keychain_file(std::string_view text);

class SimKeychain final : public Keychain {
 public:
  enum class Operation { Find, Set, Delete };

  // In memory only.
  SimKeychain() = default;
  // Kept in `file`, starting with what it holds.
  explicit SimKeychain(std::filesystem::path file);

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

  // Stores an item as set_generic_password would, past every injected
  // failure and the lock; throws std::runtime_error when the file cannot
  // take it.
  void put(std::string_view service, std::string_view account, std::string_view password);
  std::optional<std::string> password(std::string_view service, std::string_view account) const;
  size_t item_count() const;
  std::vector<Call> calls() const;
  void clear_calls();

 private:
  using Key = KeychainItems::key_type;
  struct Injected {
    KeychainError error;
    std::optional<size_t> remaining;
  };

  // Consumes one injected failure of `op`, if any applies.
  std::optional<KeychainError> take_failure_locked(Operation op);
  void record_locked(Operation op, std::string_view service, std::string_view account, bool failed);
  // Makes `items` the keychain's: written to the file first, when there is
  // one; on a failed write nothing changes.
  std::expected<void, KeychainError> commit_locked(KeychainItems items);

  mutable std::mutex mutex_;
  std::optional<std::filesystem::path> file_;
  // Why the file could not be read: every operation fails with it.
  std::optional<KeychainError> unreadable_;
  KeychainItems items_;
  std::map<Operation, Injected> failures_;
  bool locked_ = false;
  bool mismatch_ = false;
  std::vector<Call> calls_;
};

}  // namespace ov::os::sim
