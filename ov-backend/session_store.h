#pragma once
// Keeps the signed-in session across runs: one generic password in the
// system keychain, and a private fallback file in the data directory for as
// long as the keychain cannot take it. Every operation first tries to move
// what the fallback file holds into the keychain, so the file exists only
// while the keychain is failing. Nothing here logs a token or session text.

#include <atomic>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "ov-backend/session.h"
#include "ov-core/runtime/pool.h"

namespace ov::backend {

// The keychain item's service: the product's display name.
inline constexpr std::string_view kKeychainService = "Orvane";
inline constexpr std::string_view kFallbackFileName = "supabase-session-v1.json";

struct SecretStoreError {
  enum class Kind {
    Platform,  // the keychain service failed
    NoAccess,  // the storage may not be reached
    Other,     // bad encoding, invalid attribute, several items, …
  };
  Kind kind = Kind::Other;
  std::string message;
};

// "locked", "unavailable", "no access" or "other".
std::string keychain_error_kind(const SecretStoreError& error);

// The keychain as the session store uses it: one generic password per
// account name under the fixed service. A missing item is not a failure.
class SecretStore {
 public:
  virtual ~SecretStore() = default;
  virtual std::expected<std::optional<std::string>, SecretStoreError> get(std::string_view account) = 0;
  virtual std::expected<void, SecretStoreError> set(std::string_view account, std::string_view secret) = 0;
  virtual std::expected<void, SecretStoreError> remove(std::string_view account) = 0;
};

// The fallback file in memory: account name → session text, or none for
// signed out; ordered by the bytes of the names.
using FallbackStore = std::map<std::string, std::optional<std::string>>;

// Compact JSON, keys ascending, values strings or null.
std::string serialize_fallback_store(const FallbackStore& store);
// None when the bytes are not JSON (logged); a non-object gives an empty map;
// members that are neither string nor null are left out.
std::optional<FallbackStore> parse_fallback_store(std::string_view bytes);
// None when the file is missing (silently), unreadable or corrupt (logged).
std::optional<FallbackStore> read_fallback_store(const std::filesystem::path& path);
// Atomic, private (0600) write; false (logged) on failure.
bool write_fallback_store(const std::filesystem::path& path, const FallbackStore& store);

// Moves every entry of the file into the keychain, confirms each by reading
// it back, then deletes the file. True when the file is gone.
bool migrate_fallback_to_keychain(const std::filesystem::path& path, SecretStore& secrets);
// The three operations below return or report whether the keychain served them.
bool save_stored_session(const std::string& account, const std::string& text, const std::filesystem::path& path,
                         SecretStore& secrets, bool keychain_available);
bool remove_stored_session(const std::string& account, const std::filesystem::path& path, SecretStore& secrets,
                           bool keychain_available);
std::optional<std::string> load_stored_session(const std::string& account, const std::filesystem::path& path,
                                               SecretStore& secrets, bool fallback_in_use,
                                               bool* keychain_served = nullptr);

class SessionStore {
 public:
  SessionStore(std::shared_ptr<core::runtime::Runtime> runtime, std::filesystem::path data_dir,
               std::shared_ptr<SecretStore> secrets);

  // Stores `session` for `account`, or marks it signed out when none.
  void save(const std::string& account, const std::optional<Session>& session);
  // The stored session text, or none.
  std::optional<std::string> load(const std::string& account);

  const std::filesystem::path& data_dir() const { return data_dir_; }
  std::filesystem::path fallback_path() const { return data_dir_ / kFallbackFileName; }
  // True after an operation that the keychain served; false after one that
  // fell back to the file or failed in the keychain.
  bool keychain_in_use() const { return keychain_in_use_.load(); }

 private:
  // Runs with lock_ held; true when the fallback file stays in use.
  bool migrate_fallback_if_present();
  // Runs `work` on the blocking pool and waits; none when it crashed (logged).
  template <class F>
  auto run_storage_blocking(F&& work) -> std::optional<decltype(work())>;

  std::shared_ptr<core::runtime::Runtime> runtime_;
  std::filesystem::path data_dir_;
  std::shared_ptr<SecretStore> secrets_;
  std::mutex lock_;
  std::atomic<bool> keychain_in_use_{false};
};

}  // namespace ov::backend
