// The previous version's page storage: its web engine kept the main page's
// local values in a LevelDB store under "Local Storage/leveldb" of the data
// directory. The page fetches named values once to carry them over. The store
// is read only through a private copy in the temporary folder, so the old
// files are never written, locked or removed.

#include <leveldb/db.h>
#include <stdlib.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "app/commands/registry.h"
#include "ov-core/text.h"
#include "ov-core/unicode.h"

namespace orvane::commands {
namespace {

namespace fs = std::filesystem;

// Each requested key that has a readable record, under the key as given.
using LegacyValues = std::map<std::string, std::string>;

// The record key of a page key: the origin "_file://", a NUL, then the key in
// one byte per character when every character fits (flag 1), else in
// UTF-16LE (flag 0).
std::string legacy_record_key(std::string_view page_key) {
  std::string record("_file://");
  record.push_back('\0');
  const std::u16string units = ov::core::unicode::to_utf16(page_key);
  const bool narrow = std::all_of(units.begin(), units.end(), [](char16_t u) { return u <= 0xFF; });
  record.push_back(narrow ? '\x01' : '\x00');
  for (char16_t u : units) {
    record.push_back(static_cast<char>(u & 0xFF));
    if (!narrow) record.push_back(static_cast<char>(u >> 8));
  }
  return record;
}

// The text of a record value, or none when it cannot be read: flag 1 and
// Latin-1, or flag 0 and whole UTF-16LE units without an unpaired surrogate.
std::optional<std::string> decode_legacy_value(std::string_view value) {
  if (value.empty()) return std::nullopt;
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(value[i]); };
  std::string text;
  if (byte(0) == 0x01) {
    for (size_t i = 1; i < value.size(); ++i) ov::core::append_utf8(text, byte(i));
    return text;
  }
  if (byte(0) != 0x00 || value.size() % 2 == 0) return std::nullopt;
  std::u16string units;
  for (size_t i = 1; i < value.size(); i += 2) units.push_back(static_cast<char16_t>(byte(i) | (byte(i + 1) << 8)));
  for (size_t i = 0; i < units.size(); ++i) {
    if (ov::core::unicode::is_high_surrogate(units[i])) {
      if (i + 1 == units.size() || !ov::core::unicode::is_low_surrogate(units[i + 1])) return std::nullopt;
      ++i;
    } else if (ov::core::unicode::is_low_surrogate(units[i])) {
      return std::nullopt;
    }
  }
  return ov::core::unicode::from_utf16(units);
}

// Copies the store's regular files (never "LOCK", never a link or folder) into `copy`.
std::expected<void, std::string> copy_store(const fs::path& store, const fs::path& copy) {
  std::error_code ec;
  fs::directory_iterator it(store, ec);
  if (ec) return std::unexpected(ec.message());
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return std::unexpected(ec.message());
    const fs::file_status status = it->symlink_status(ec);
    if (ec) return std::unexpected(ec.message());
    if (!fs::is_regular_file(status) || it->path().filename() == "LOCK") continue;
    fs::copy_file(it->path(), copy / it->path().filename(), ec);
    if (ec) return std::unexpected(ec.message());
  }
  if (ec) return std::unexpected(ec.message());
  return {};
}

std::expected<LegacyValues, std::string> read_copy(const fs::path& copy, const std::vector<std::string>& keys) {
  leveldb::Options options;
  options.create_if_missing = false;
  leveldb::DB* opened = nullptr;
  const leveldb::Status status = leveldb::DB::Open(options, copy.string(), &opened);
  if (!status.ok()) return std::unexpected(status.ToString());
  const std::unique_ptr<leveldb::DB> db(opened);
  leveldb::ReadOptions read;
  read.snapshot = db->GetSnapshot();
  LegacyValues values;
  std::expected<LegacyValues, std::string> result;
  for (const auto& key : keys) {
    std::string value;
    const leveldb::Status found = db->Get(read, legacy_record_key(key), &value);
    if (found.IsNotFound()) continue;
    if (!found.ok()) {
      result = std::unexpected(found.ToString());
      break;
    }
    if (auto text = decode_legacy_value(value)) values.insert_or_assign(key, std::move(*text));
  }
  db->ReleaseSnapshot(read.snapshot);
  if (result) result = std::move(values);
  return result;
}

// None when there is no store; else the values found, or the failure's text.
std::expected<std::optional<LegacyValues>, std::string> read_legacy_local_storage(
    const fs::path& data_dir, const std::vector<std::string>& keys) {
  const fs::path store = data_dir / "Local Storage" / "leveldb";
  std::error_code ec;
  if (!fs::is_directory(fs::status(store, ec)) || ec) return std::optional<LegacyValues>();
  const fs::path temp_root = fs::temp_directory_path(ec);
  if (ec) return std::unexpected(ec.message());
  std::string pattern = (temp_root / ".tmpXXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr)
    return std::unexpected(std::error_code(errno, std::generic_category()).message());
  const fs::path copy = pattern;
  std::expected<std::optional<LegacyValues>, std::string> result;
  if (auto copied = copy_store(store, copy); !copied) {
    result = std::unexpected(copied.error());
  } else if (auto values = read_copy(copy, keys); !values) {
    result = std::unexpected(values.error());
  } else {
    result = std::optional<LegacyValues>(std::move(*values));
  }
  // The store is closed by now; a copy that cannot be removed does not change the answer.
  fs::remove_all(copy, ec);
  return result;
}

CommandResult legacy_local_storage(App& app, const Json& args) {
  auto keys = required_arg<std::vector<std::string>>("legacy_local_storage", args, "keys");
  if (!keys) return std::unexpected(keys.error());
  auto read =
      run_blocking(app, [dir = app.data_dir, keys = std::move(*keys)] { return read_legacy_local_storage(dir, keys); });
  if (!read) return std::unexpected(read.error());
  auto& outcome = *read;
  if (!outcome) return std::unexpected(outcome.error());
  if (!*outcome) return Json();
  // The map's order is the keys' byte order, the order the page expects.
  Json values = Json::object();
  for (auto& [key, text] : **outcome) values[key] = std::move(text);
  return values;
}

}  // namespace

void register_storage_commands(Registry& registry) {
  registry.add(Command{.name = "legacy_local_storage", .args = {"keys"}, .body = legacy_local_storage});
}

}  // namespace orvane::commands
