/*
 * Simulates a login keychain of generic passwords keyed by (service, account), kept in memory and,
 * when file_ is set, in a JSON file whose passwords are base64. The constructor loads that file: a
 * missing file means an empty keychain, and an unreadable one is renamed aside. Find, set and
 * delete each take mutex_, ask take_failure_locked for a locked keychain, a load failure or an
 * injected failure, and log the call; set and delete then write through commit_locked, which saves
 * the file before replacing items_, so memory never gets ahead of disk.
 */
#include "ov-os/sim/sim_keychain.h"

#include <stdexcept>

#include "ov-core/files.h"
#include "ov-core/json.h"
#include "ov-core/minisign.h"
#include "ov-core/text.h"

namespace ov::os::sim {

namespace {

namespace json = ov::core::json;
using json::Json;

KeychainError locked_error() { return KeychainError{KeychainError::Kind::Platform, "The keychain is locked."}; }

KeychainError file_error(std::string_view what, const std::error_code& ec) {
  return KeychainError{KeychainError::Kind::Platform,
                       "The keychain file could not be " + std::string(what) + " (" + ov::core::io_error_kind(ec) + ")."};
}

// Services and accounts go to the file as JSON text, which holds UTF-8 only.
bool valid_attributes(std::string_view service, std::string_view account) {
  return ov::core::is_valid_utf8(service) && ov::core::is_valid_utf8(account);
}

KeychainError invalid_attribute_error() {
  return KeychainError{KeychainError::Kind::Other, "The service or account is not valid UTF-8."};
}

}  // namespace

std::filesystem::path keychain_file_in(const std::filesystem::path& home) {
  return home / "Library" / "Keychains" / "login-keychain.json";
}

// Passwords are base64 because they may hold any bytes, while JSON text holds only UTF-8.
std::string keychain_file_text(const KeychainItems& items) {
  Json list = Json::array();
  for (const auto& [key, password] : items) {
    list.push_back(Json{{"service", key.first},
                        {"account", key.second},
                        {"password", ov::core::minisign::base64_encode(password)}});
  }
  return json::pretty(Json{{"items", std::move(list)}});
}

// Accepts only {"items": [...]} with each item having exactly three string members; any other
// shape, bad UTF-8, bad base64 or a repeated (service, account) pair fails the whole file.
std::expected<KeychainItems, std::string> parse_keychain_file(std::string_view text) {
  // The items are objects in an array in the outermost object: depth 3.
  auto document = json::parse_document(text, {.unique_keys_depth = 3});
  if (!document) return std::unexpected(document.error());
  if (!document->is_object() || document->size() != 1) return std::unexpected("not an object with only \"items\"");
  const Json* list = json::member(*document, "items");
  if (!list || !list->is_array()) return std::unexpected("\"items\" is not a list");
  KeychainItems items;
  for (const Json& item : *list) {
    const std::string* service = json::string_member(item, "service");
    const std::string* account = json::string_member(item, "account");
    const std::string* password = json::string_member(item, "password");
    if (!service || !account || !password || item.size() != 3)
      return std::unexpected("an item is not three texts: service, account and password");
    if (!valid_attributes(*service, *account)) return std::unexpected("a service or account is not UTF-8");
    auto bytes = ov::core::minisign::base64_decode(*password);
    if (!bytes) return std::unexpected("a password is not base64");
    if (!items.emplace(std::pair(*service, *account), std::move(*bytes)).second)
      return std::unexpected("an item is given twice");
  }
  return items;
}

SimKeychain::SimKeychain(std::filesystem::path file) : file_(std::move(file)) {
  // The keychain's own file: never read through a link or waited on.
  auto text = ov::core::read_data_file(*file_, ov::core::kDataDocumentLimit);
  if (!text) {
    // A missing file is an empty keychain with no error; any other read error sets unreadable_, so
    // find, set, delete and put fail from then on.
    if (text.error() != std::errc::no_such_file_or_directory) unreadable_ = file_error("read", text.error());
    return;
  }
  if (auto items = parse_keychain_file(*text)) {
    items_ = std::move(*items);
    return;
  }
  // Kept for whoever wants to look at it; the next change writes a new file.
  std::error_code ec;
  // If the rename succeeds, the keychain starts empty with no error and the next commit writes a
  // fresh file; if it fails, the file stays and find, set, delete and put fail.
  std::filesystem::rename(*file_, file_->string() + ".unreadable", ec);
  if (ec) unreadable_ = file_error("set aside", ec);
}

// Caller holds mutex_. With no file_, only memory changes.
std::expected<void, KeychainError> SimKeychain::commit_locked(KeychainItems items) {
  if (file_) {
    // Checked again here because put skips take_failure_locked.
    if (unreadable_) return std::unexpected(*unreadable_);
    // The folder is the user's alone, as the Mac's is.
    auto written = ov::core::create_private_dir(file_->parent_path());
    // A directory failure skips the write; either failure is reported as not saved, and items_
    // stays as it was.
    if (written) written = ov::core::write_file_atomically(*file_, keychain_file_text(items), ov::core::FileAccess::Private);
    if (!written) return std::unexpected(file_error("saved", written.error()));
  }
  items_ = std::move(items);
  return {};
}

// Order: locked, then a load failure, then an injected failure; the first two use up no count.
// Example: times 2 fails two calls, then the entry is erased; with no count, calls fail until the
// entry is cleared.
std::optional<KeychainError> SimKeychain::take_failure_locked(Operation op) {
  if (locked_) return locked_error();
  if (unreadable_) return unreadable_;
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
  // An absent item is a success holding no value, not an error.
  if (it == items_.end()) return std::optional<std::string>();
  std::string bytes = it->second;
  // Changes only the returned copy: "abc" comes back as "abb" ('c' xor 1), and an empty password
  // comes back as "x".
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
  // Checked only after the failure check and logging, so the call is recorded even when its
  // attributes are refused.
  if (!valid_attributes(service, account)) return std::unexpected(invalid_attribute_error());
  // Changes go to a copy, so a failed commit leaves items_ untouched.
  KeychainItems items = items_;
  items[Key(service, account)] = std::string(password);
  return commit_locked(std::move(items));
}

std::expected<void, KeychainError> SimKeychain::delete_generic_password(std::string_view service,
                                                                        std::string_view account) {
  std::lock_guard lock(mutex_);
  auto failure = take_failure_locked(Operation::Delete);
  record_locked(Operation::Delete, service, account, failure.has_value());
  if (failure) return std::unexpected(std::move(*failure));
  // Deleting an absent item succeeds without writing the file.
  if (!items_.contains(Key(service, account))) return {};
  KeychainItems items = items_;
  items.erase(Key(service, account));
  return commit_locked(std::move(items));
}

void SimKeychain::fail(Operation op, KeychainError error, std::optional<size_t> times) {
  std::lock_guard lock(mutex_);
  // A count of zero removes the injection; with no count, calls fail until recover.
  if (times && *times == 0) {
    failures_.erase(op);
    return;
  }
  failures_[op] = Injected{std::move(error), times};
}

void SimKeychain::fail_all(KeychainError error) {
  for (auto op : {Operation::Find, Operation::Set, Operation::Delete}) fail(op, error);
}

// Clears injected failures only; the locked state and the read-back mismatch stay.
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

// Setup helper: skips the lock, injected failures, the UTF-8 check and the call log, but throws
// when the file can't be saved or failed to load.
void SimKeychain::put(std::string_view service, std::string_view account, std::string_view password) {
  std::lock_guard lock(mutex_);
  KeychainItems items = items_;
  items[Key(service, account)] = std::string(password);
  if (auto stored = commit_locked(std::move(items)); !stored) throw std::runtime_error(stored.error().message);
}

// Reads items_ as stored: no lock check, no mismatch, no log.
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
