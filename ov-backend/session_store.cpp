/*
 * Stores sign-in text in the keychain first, with a private JSON fallback file when the keychain
 * fails. Each SessionStore operation takes its mutex and calls migrate_fallback_if_present, which
 * moves the file's entries into the keychain and reports whether the file is still in use. It then
 * runs save_stored_session, remove_stored_session or load_stored_session with that answer. Both
 * steps run on the blocking pool through run_storage_blocking, and keychain_in_use_ records
 * whether the keychain served the last operation.
 */
#include "ov-backend/session_store.h"

#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#include "ov-core/files.h"
#include "ov-core/log.h"
#include "ov-core/unicode.h"

namespace ov::backend {
namespace fs = std::filesystem;
namespace log = core::log;
using core::json::Json;

namespace {
constexpr std::string_view kTarget = "ov_backend::session_store";

void warn_migration(std::string_view reason) {
  log::warn(kTarget, "Could not move fallback sign-in storage into the system keyring ({}); keeping it [E-AUTH-20]",
            reason);
}

}  // namespace

// Reduces an error to one short word for logs and never passes on its message. Platform and
// NoAccess become "locked" when the lowercased message contains that word, so Platform with
// "Keychain LOCKED" gives "locked" and Platform with "no daemon" gives "unavailable"; Other
// ignores the message.
std::string keychain_error_kind(const SecretStoreError& error) {
  switch (error.kind) {
    case SecretStoreError::Kind::Platform:
      return core::unicode::ascii_lower(error.message).find("locked") != std::string::npos ? "locked" : "unavailable";
    case SecretStoreError::Kind::NoAccess:
      return core::unicode::ascii_lower(error.message).find("locked") != std::string::npos ? "locked" : "no access";
    case SecretStoreError::Kind::Other:
      return "other";
  }
  return "other";
}

std::string serialize_fallback_store(const FallbackStore& store) {
  Json j = Json::object();
  for (const auto& [account, text] : store) j[account] = text ? Json(*text) : Json(nullptr);
  return core::json::compact(j);
}

// Only text that is not JSON gives none. A JSON array or number gives an empty store, and members
// that are neither strings nor null are dropped, so {"a":1} also reads as empty.
std::optional<FallbackStore> parse_fallback_store(std::string_view bytes) {
  auto j = core::json::parse(bytes);
  if (!j) {
    log::warn(kTarget, "Fallback sign-in storage is corrupt; ignoring it [E-AUTH-14]");
    return std::nullopt;
  }
  FallbackStore store;
  if (!j->is_object()) return store;
  for (const auto& [key, value] : j->items()) {
    if (value.is_string())
      store[key] = value.get<std::string>();
    else if (value.is_null())
      store[key] = std::nullopt;
  }
  return store;
}

std::optional<FallbackStore> read_fallback_store(const fs::path& path) {
  auto bytes = core::read_data_file(path, core::kDataDocumentLimit);
  if (!bytes) {
    if (bytes.error() != std::errc::no_such_file_or_directory) {
      log::warn(kTarget, "Could not read fallback sign-in storage ({}) [E-AUTH-13]",
                core::io_error_kind(bytes.error()));
    }
    return std::nullopt;
  }
  return parse_fallback_store(*bytes);
}

// If creating the private directory fails, the write is skipped and that error is the one logged.
// The atomic replace leaves an earlier file as it was when writing fails.
bool write_fallback_store(const fs::path& path, const FallbackStore& store) {
  std::error_code ec;
  if (auto made = core::create_private_dir(path.parent_path()); !made) ec = made.error();
  if (!ec) {
    auto written = core::write_file_atomically(path, serialize_fallback_store(store), core::FileAccess::Private);
    if (written) return true;
    ec = written.error();
  }
  log::warn(kTarget, "Could not write fallback sign-in storage ({}) [E-AUTH-15]", core::io_error_kind(ec));
  return false;
}

// Returns true only when the file is gone. A failed read, including a missing file, returns false
// without logging, so only the caller's later fallback read reports it.
bool migrate_fallback_to_keychain(const fs::path& path, SecretStore& secrets) {
  auto bytes = core::read_data_file(path, core::kDataDocumentLimit);
  if (!bytes) return false;
  auto store = parse_fallback_store(*bytes);
  std::error_code ec;
  if (!store) {
    // Unreadable content cannot be recovered; dropping it lets the keychain take over.
    fs::remove(path, ec);
    return !ec;
  }
  size_t saved = 0;
  size_t signed_out = 0;
  // Entries go in map order and the loop stops at the first failure; the kept file still holds
  // every entry for the next attempt.
  for (const auto& [account, text] : *store) {
    auto written = text ? secrets.set(account, *text) : secrets.remove(account);
    if (!written) {
      warn_migration(keychain_error_kind(written.error()));
      return false;
    }
    auto read_back = secrets.get(account);
    if (!read_back) {
      warn_migration(keychain_error_kind(read_back.error()));
      return false;
    }
    // Comparing optionals means a signed-out entry passes only when the keychain now reports no
    // item, and a saved one only when the same text comes back.
    if (*read_back != text) {
      warn_migration("did not read back");
      return false;
    }
    ++(text ? saved : signed_out);
  }
  fs::remove(path, ec);
  if (ec) {
    warn_migration(core::io_error_kind(ec));
    return false;
  }
  log::info(kTarget, "Moved fallback sign-in storage into the system keyring ({} saved, {} signed out)", saved,
            signed_out);
  return true;
}

// Returns true only when the keychain took the text, and false even after a successful file write.
// Otherwise the file is updated by read-modify-write, which keeps other accounts' entries; a
// missing, unreadable or corrupt file is replaced by one holding this entry alone.
bool save_stored_session(const std::string& account, const std::string& text, const fs::path& path,
                         SecretStore& secrets, bool keychain_available) {
  if (keychain_available) {
    auto r = secrets.set(account, text);
    if (r) return true;
    log::warn(kTarget, "Could not save sign-in to the system keyring ({}); using fallback storage [E-AUTH-08]",
              keychain_error_kind(r.error()));
  }
  FallbackStore store = read_fallback_store(path).value_or(FallbackStore{});
  store[account] = text;
  if (!write_fallback_store(path, store)) {
    log::error(kTarget, "Could not save sign-in to any storage (keyring available: {}) [E-AUTH-09]",
               keychain_available);
  }
  return false;
}

// The fallback entry becomes null rather than being erased, so a later migration removes the
// account's keychain item.
bool remove_stored_session(const std::string& account, const fs::path& path, SecretStore& secrets,
                           bool keychain_available) {
  if (keychain_available) {
    auto r = secrets.remove(account);
    if (r) return true;
    log::warn(kTarget,
              "Could not remove sign-in from the system keyring ({}); marked signed out in fallback storage "
              "[E-AUTH-11]",
              keychain_error_kind(r.error()));
  }
  FallbackStore store = read_fallback_store(path).value_or(FallbackStore{});
  store[account] = std::nullopt;
  write_fallback_store(path, store);
  return false;
}

// While the fallback is in use, the answer comes from the file alone, and a missing account or a
// null entry gives none. Otherwise any keychain answer, including no item, sets *keychain_served.
std::optional<std::string> load_stored_session(const std::string& account, const fs::path& path, SecretStore& secrets,
                                               bool fallback_in_use, bool* keychain_served) {
  if (keychain_served) *keychain_served = false;
  if (fallback_in_use) {
    auto store = read_fallback_store(path);
    if (!store) return std::nullopt;
    auto it = store->find(account);
    if (it == store->end()) return std::nullopt;
    return it->second;
  }
  auto r = secrets.get(account);
  if (!r) {
    log::warn(kTarget, "Could not read sign-in from the system keyring ({}) [E-AUTH-07]",
              keychain_error_kind(r.error()));
    return std::nullopt;
  }
  if (keychain_served) *keychain_served = true;
  return *r;
}

// ------------------------------------------------------------ SessionStore

SessionStore::SessionStore(std::shared_ptr<core::runtime::Runtime> runtime, fs::path data_dir,
                           std::shared_ptr<SecretStore> secrets)
    : runtime_(std::move(runtime)), data_dir_(std::move(data_dir)), secrets_(std::move(secrets)) {}

// Blocks the caller until the pool task ends. An exception from work and a join with no value both
// give none and one crash message.
template <class F>
auto SessionStore::run_storage_blocking(F&& work) -> std::optional<decltype(work())> {
  using R = decltype(work());
  auto task = runtime_->spawn_blocking([work = std::forward<F>(work)]() mutable -> std::optional<R> {
    try {
      return work();
    } catch (...) {
      return std::nullopt;
    }
  });
  std::optional<R> result = task.join().value_or(std::nullopt);
  if (!result) log::error(kTarget, "Sign-in storage operation crashed [E-AUTH-12]");
  return result;
}

// Returns false when no file exists or fs::status fails, so the keychain serves. A crashed
// migration counts as the file still in use.
bool SessionStore::migrate_fallback_if_present() {
  std::error_code ec;
  auto status = fs::status(fallback_path(), ec);
  if (ec || !fs::exists(status)) return false;
  auto moved = run_storage_blocking(
      [path = fallback_path(), secrets = secrets_] { return migrate_fallback_to_keychain(path, *secrets); });
  if (!moved) return true;
  return !*moved;
}

void SessionStore::save(const std::string& account, const std::optional<Session>& session) {
  std::optional<std::string> text;
  if (session) text = session_to_text(*session);
  // Held across the migration and the operation, so two calls cannot interleave their
  // read-modify-write of the fallback file.
  std::lock_guard lock(lock_);
  const bool fallback_in_use = migrate_fallback_if_present();
  auto served = run_storage_blocking(
      [account, text = std::move(text), path = fallback_path(), secrets = secrets_, available = !fallback_in_use] {
        return text ? save_stored_session(account, *text, path, *secrets, available)
                    : remove_stored_session(account, path, *secrets, available);
      });
  keychain_in_use_ = served.value_or(false);
}

std::optional<std::string> SessionStore::load(const std::string& account) {
  std::lock_guard lock(lock_);
  const bool fallback_in_use = migrate_fallback_if_present();
  auto loaded = run_storage_blocking([account, path = fallback_path(), secrets = secrets_, fallback_in_use] {
    bool served = false;
    auto text = load_stored_session(account, path, *secrets, fallback_in_use, &served);
    return std::pair{std::move(text), served};
  });
  if (!loaded) {
    keychain_in_use_ = false;
    return std::nullopt;
  }
  keychain_in_use_ = loaded->second;
  return std::move(loaded->first);
}

}  // namespace ov::backend
