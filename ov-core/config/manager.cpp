/*
 * Implements the settings store: it reads config.json, migrates older versions, sets aside
 * unusable or outdated files, and writes the file back atomically. A change takes the store mutex
 * only long enough to edit user_ or sync_ and draw a revision number. write_through then takes the
 * separate write mutex, snapshots the latest record and writes it once for every revision up to
 * that point. load_settings is the entry point. A missing file yields defaults; an unreadable
 * file, or one with no settings section, yields defaults with a backup owed first; an older
 * version is backed up, merged over the defaults and saved.
 */
#include "ov-core/config/manager.h"

#include <sys/stat.h>

#include <algorithm>

#include "ov-core/config/languages.h"
#include "ov-core/config/model_text.h"
#include "ov-core/config/policy.h"
#include "ov-core/files.h"
#include "ov-core/log.h"
#include "ov-core/memory.h"
#include "ov-core/text.h"

namespace ov::core::config {

namespace {

constexpr std::string_view kTarget = "ov_core::config::manager";
// Takes the place of the .json ending, so config.json is set aside as config.corrupted.json.
constexpr std::string_view kCorruptedSuffix = ".corrupted.json";
// Longest recent-target list kept; past it, the rows with the oldest last use drop off.
constexpr size_t kMaxRecentTargets = 100;

// Keeps only well-formed values. A sync section that is not an object, an updatedAt that is not
// RFC 3339 text, or a dictionaryDirty other than true each leaves that field unset, so a bad stamp
// is dropped and the load goes on.
ConfigSyncState read_sync(const Json& root) {
  ConfigSyncState sync;
  auto it = root.find("sync");
  if (it == root.end() || !it->is_object()) return sync;
  if (auto u = it->find("updatedAt"); u != it->end() && u->is_string()) {
    // Whitespace around the stamp is dropped both for the check and in the text kept.
    std::string_view trimmed = trim_ecmascript_whitespace(u->get_ref<const std::string&>());
    if (is_rfc3339(trimmed)) sync.updated_at = std::string(trimmed);
  }
  if (auto d = it->find("dictionaryDirty"); d != it->end() && d->is_boolean() && d->get<bool>())
    sync.dictionary_dirty = true;
  return sync;
}

// Any other text, such as an unknown code or the empty text, falls back to auto.
std::string normalize_language(std::string_view language) {
  if (language == "keyboard" || is_supported_language_code(language)) return std::string(language);
  return "auto";
}

// The shortest decimal form, without a trailing ".0" (1, 3, 4.5).
std::string version_text(double version) { return fmt::format("{}", version); }

// Removes a .json ending (5 characters) before adding the suffix: config.json with
// ".v3.backup.json" becomes config.v3.backup.json, while a name with another ending just has the
// suffix appended.
std::filesystem::path backup_path(const std::filesystem::path& path, std::string_view suffix) {
  std::string name = path.filename().string();
  if (name.ends_with(".json")) name.resize(name.size() - 5);
  name += suffix;
  return path.parent_path() / name;
}

}  // namespace

// Keys always come in the same order: version, user, then sync holding only the fields that are
// set.
std::string settings_file_text(const UserConfig& user, const ConfigSyncState& sync) {
  std::string text;
  // Roughly the size of a row as written, so the text is not moved as it grows.
  text.reserve(4096 + 256 * user.dictionary.entries.size() + 128 * user.text_insertion.recent_targets.size());
  json::PrettyWriter out(text);
  out.begin_object();
  out.key("version");
  out.number(int64_t{kSettingsFileVersion});
  out.key("user");
  write_user_config(out, user);
  out.key("sync");
  out.begin_object();
  if (sync.updated_at) {
    out.key("updatedAt");
    out.string(*sync.updated_at);
  }
  // Only a pending upload is recorded; a cleared flag leaves the key out.
  if (sync.dictionary_dirty.value_or(false)) {
    out.key("dictionaryDirty");
    out.boolean(true);
  }
  out.end_object();
  out.end_object();
  return text;
}

bool save_settings(const std::filesystem::path& path, const UserConfig& user, const ConfigSyncState& sync) {
  auto written = write_file_atomically(path, settings_file_text(user, sync), FileAccess::Private);
  if (!written) {
    log::error(kTarget, "Could not save settings ({}) [E-CFG-08]", io_error_kind(written.error()));
    return false;
  }
  return true;
}

BackupOutcome back_up_settings_file(const std::filesystem::path& path, std::string_view suffix) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return BackupOutcome::NoFile;
  const auto target = backup_path(path, suffix);
  std::expected<void, std::error_code> copied;
  // Directories go on to the copy below rather than being renamed.
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
    // A link, FIFO or device is never read through; it is moved aside as it
    // is (a link still names its file), so nothing at the name is lost and
    // the settings can be saved again.
    if (::rename(path.c_str(), target.c_str()) != 0) copied = std::unexpected(last_error());
    if (!copied) {
      log::warn(kTarget, "Could not back up settings file ({}) [E-CFG-07]", io_error_kind(copied.error()));
      return BackupOutcome::Failed;
    }
    log::info(kTarget, "Backed up settings file to {}", target.string());
    return BackupOutcome::Done;
  }
  // Written like every other file of ours, so that the copy is on disk before
  // anything may replace the original.
  auto bytes = read_data_file(path, kDataDocumentLimit);
  copied = bytes ? write_file_atomically(target, *bytes, FileAccess::Private)
                 : std::expected<void, std::error_code>(std::unexpected(bytes.error()));
  if (copied) {
    std::error_code ec;
    // The copy takes the original's permission bits (st_mode & 07777, so 0600 stays 0600) in place
    // of those the atomic write gave it. A failure here reports the whole backup as failed even
    // though the copy exists.
    std::filesystem::permissions(target, static_cast<std::filesystem::perms>(st.st_mode & 07777),
                                 std::filesystem::perm_options::replace, ec);
    if (ec) copied = std::unexpected(ec);
  }
  if (!copied) {
    log::warn(kTarget, "Could not back up settings file ({}) [E-CFG-07]", io_error_kind(copied.error()));
    return BackupOutcome::Failed;
  }
  log::info(kTarget, "Backed up settings file to {}", target.string());
  return BackupOutcome::Done;
}

// Linear search per item, first occurrence kept: ["auto", "de", "de", "fr"] gives ["de", "fr"].
std::vector<std::string> distinct_favorite_languages(const std::vector<std::string>& languages) {
  std::vector<std::string> out;
  for (const auto& l : languages)
    if (l != "auto" && std::find(out.begin(), out.end(), l) == out.end()) out.push_back(l);
  return out;
}

std::vector<DictionaryEntry> entries_except_id(const std::vector<DictionaryEntry>& entries, std::string_view id) {
  std::vector<DictionaryEntry> out;
  for (const auto& e : entries)
    if (e.id != id) out.push_back(e);
  return out;
}

// Starts from the current section, serialised through a holder that has only that section set, so
// the result has the file's JSON shape. Only the named fields are overwritten, so recentTargets
// and the other fields keep their current values. A patch that is not an object returns the
// current section unchanged.
Json merge_text_insertion_patch(const TextInsertionConfig& current, const Json& patch) {
  UserConfig holder;
  holder.text_insertion = current;
  Json out = user_config_to_json(holder)["textInsertion"];
  if (!patch.is_object()) return out;
  if (auto it = patch.find("tonePreset"); it != patch.end()) out["tonePreset"] = *it;
  if (auto paste = patch.find("paste"); paste != patch.end() && paste->is_object()) {
    // A defaultMode that is not a paste mode is ignored, and the current mode stays.
    if (auto mode = paste->find("defaultMode"); mode != paste->end() && parse_paste_mode_value(*mode))
      out["paste"]["defaultMode"] = *mode;
    if (auto map = paste->find("modeMap"); map != paste->end() && map->is_object()) out["paste"]["modeMap"] = *map;
  }
  return out;
}

void set_mode_map_entry(OrderedMap<PasteMode>& mode_map, std::string_view key, PasteMode mode) {
  ordered_map_put(mode_map, key, mode);
}

// Linear search with exact comparison; only the first match is removed, and erase keeps the rest
// in order.
std::optional<PasteMode> remove_mode_map_entry(OrderedMap<PasteMode>& mode_map, std::string_view key) {
  for (auto it = mode_map.begin(); it != mode_map.end(); ++it) {
    if (it->first == key) {
      PasteMode removed = it->second;
      mode_map.erase(it);
      return removed;
    }
  }
  return std::nullopt;
}

// A null clock falls back to the system clock and an empty writer to save_settings, so a caller
// may pass either empty.
ConfigManager::ConfigManager(std::filesystem::path path, std::string app_version, UserConfig user, ConfigSyncState sync,
                             std::shared_ptr<runtime::Clock> clock, Writer writer)
    : path_(std::move(path)),
      app_version_(std::move(app_version)),
      clock_(clock ? std::move(clock) : runtime::SystemClock::instance()),
      writer_(writer ? std::move(writer) : Writer(save_settings)),
      user_(std::move(user)),
      sync_(std::move(sync)) {}

// written_ >= revision means a later write already carried this change, so the call returns true
// at once. The write mutex stays held through the disk work, so a second caller waits and then
// usually finds its revision already covered. For example, with changes 3 and 4 made while
// revision 2 is being written, the caller for 3 writes latest = 4, and the caller for 4 then sees
// written_ = 4 and returns.
bool ConfigManager::write_through(uint64_t revision) {
  std::lock_guard write_lock(write_mutex_);
  if (written_ >= revision) return true;
  // The record as it is now, which holds every change made so far: one write
  // serves all of them. Copying it shares the dictionary's rows.
  UserConfig user;
  ConfigSyncState sync;
  uint64_t latest = 0;
  bool backup = false;
  {
    Locked locked = lock();
    user = clone_user_config(user_);
    sync = sync_;
    latest = revision_;
    backup = backup_pending_;
  }
  if (backup) {
    // While a backup is owed, every write fails and the unusable file stays in place; each later
    // write tries the backup again.
    if (back_up_settings_file(path_, kCorruptedSuffix) == BackupOutcome::Failed) {
      log::error(kTarget, "Could not save settings ({}) [E-CFG-08]", "unreadable settings file not yet backed up");
      return false;
    }
    Locked locked = lock();
    // Cleared only once the backup exists, and under the store mutex because backup_pending_ is
    // read under it.
    backup_pending_ = false;
  }
  const bool saved = writer_(path_, user, sync);
  // The file's JSON form was about as large as the file: its pages go back.
  memory::release_free_memory();
  if (!saved) return false;
  // Advances to the snapshot's revision rather than the caller's, since that write held every
  // change up to it. Only touched under the write mutex.
  written_ = latest;
  return true;
}

Json ConfigManager::settings_snapshot_json() {
  auto locked = lock();
  Json out = Json::object();
  out["user"] = user_config_to_json(user_);
  return out;
}

UserConfig ConfigManager::user_config() {
  auto locked = lock();
  return clone_user_config(user_);
}

std::string ConfigManager::language() {
  auto locked = lock();
  return user_.language;
}

bool ConfigManager::set_language(std::string_view language) {
  // Normalised before the lock; the update writes only when the value actually changed.
  std::string value = normalize_language(language);
  return update_user([&](UserConfig& u) { u.language = std::move(value); });
}

std::string ConfigManager::effective_transcription_language() {
  auto locked = lock();
  // keyboard uses the detected keyboard language when one is known. Otherwise keyboard and auto
  // both resolve to the single distinct favourite: ["auto", "fr", "fr"] gives fr, while no
  // favourites or two of them give auto.
  if (user_.language == "keyboard" && keyboard_language_) return *keyboard_language_;
  if (user_.language == "auto" || user_.language == "keyboard") {
    auto favourites = distinct_favorite_languages(user_.favorite_languages);
    return favourites.size() == 1 ? favourites.front() : "auto";
  }
  return user_.language;
}

std::vector<std::string> ConfigManager::favorite_languages() {
  auto locked = lock();
  return user_.favorite_languages;
}

std::string ConfigManager::input_device() {
  auto locked = lock();
  return user_.input_device.value_or("");
}

void ConfigManager::set_input_device(std::string_view device) {
  (void)update_user([&](UserConfig& u) {
    // Stores no value rather than an empty text; input_device turns it back into the empty text.
    if (device.empty())
      u.input_device = std::nullopt;
    else
      u.input_device = std::string(device);
  });
}

TonePreset ConfigManager::tone_preset() {
  auto locked = lock();
  return user_.text_insertion.tone_preset;
}

void ConfigManager::set_tone_preset(TonePreset preset) {
  (void)update_user([&](UserConfig& u) { u.text_insertion.tone_preset = preset; });
}

bool ConfigManager::set_paste_mode_for_app(std::string_view app_key, PasteMode mode) {
  auto key = sanitize_app_key(app_key);
  // A refused key returns false with nothing changed or written.
  if (!key) return false;
  // Stored as the reader would read it back: that key means the default mode.
  if (*key == kWaylandGenericAppKey) return set_default_paste_mode(mode);
  return update_user([&](UserConfig& u) { set_mode_map_entry(u.text_insertion.mode_map, *key, mode); });
}

bool ConfigManager::set_default_paste_mode(PasteMode mode) {
  return update_user([&](UserConfig& u) { u.text_insertion.default_mode = mode; });
}

bool ConfigManager::remove_paste_preference(std::string_view app_key) {
  // app_key is compared as given, without sanitize_app_key, so it must equal the stored key
  // exactly. The mode and every recent-target row with that id go in one update and one write.
  return update_user([&](UserConfig& u) {
    (void)remove_mode_map_entry(u.text_insertion.mode_map, app_key);
    std::erase_if(u.text_insertion.recent_targets, [&](const RecentTarget& t) { return t.id == app_key; });
  });
}

HooksConfig ConfigManager::hooks_config() {
  auto locked = lock();
  return user_.hooks;
}

DictionaryConfig ConfigManager::dictionary_config() {
  auto locked = lock();
  return user_.dictionary;
}

std::optional<DictionaryEntry> ConfigManager::upsert_dictionary_entry(const Json& value, const IdSource& new_id) {
  auto parsed = parse_dictionary_entry(value, new_id);
  // A value that does not parse returns none, with nothing changed or written.
  if (!parsed) return std::nullopt;
  const std::string key = dictionary_entry_key(*parsed);
  // The new list is worked out from a snapshot without the lock and swapped
  // in if nobody changed the list meanwhile (else worked out again): the lock
  // is held only for the swap, whatever the dictionary's size.
  std::optional<DictionaryEntry> stored;
  uint64_t revision = 0;
  for (;;) {
    DictionaryEntries base;
    {
      Locked locked = lock();
      // Copying shares the rows. base is kept so that the swap can tell whether another writer
      // replaced the list in the meantime.
      base = user_.dictionary.entries;
    }
    std::vector<DictionaryEntry> entries = base.rows();
    // Each row's key is worked out once, for the search, the pass and the answer.
    std::vector<std::string> keys;
    keys.reserve(entries.size() + 1);
    for (const auto& e : entries) keys.push_back(dictionary_entry_key(e));
    // A match by id comes before a match by key, so an edit of a known row replaces it whole, new
    // key included.
    auto same_id = std::find_if(entries.begin(), entries.end(), [&](const auto& e) { return e.id == parsed->id; });
    if (same_id != entries.end()) {
      *same_id = *parsed;
      keys[static_cast<size_t>(same_id - entries.begin())] = key;
    } else if (auto same_key = std::find(keys.begin(), keys.end(), key); same_key != keys.end()) {
      // Its key stays the same: the row takes exactly what made up the key.
      auto& row = entries[static_cast<size_t>(same_key - keys.begin())];
      // The row keeps its own id and other fields and the parsed id is dropped, which is why
      // stored can differ from parsed.
      row.incorrect = parsed->incorrect;
      row.correction = parsed->correction;
      row.case_sensitive = parsed->case_sensitive;
      row.match_mode = parsed->match_mode;
    } else {
      // Appended together with its key, so keys stays index-aligned with entries.
      entries.push_back(*parsed);
      keys.push_back(key);
    }
    DictionaryEntries changed = deduplicate_dictionary_entries(std::move(entries), keys);
    // Keys are unique after the pass, so exactly one row holds the new entry;
    // it may carry an older row's id, which is what later removals must use.
    stored = parsed;
    // When no key matches, stored stays the parsed value.
    for (size_t i = 0; i < keys.size(); ++i)
      if (keys[i] == key) stored = changed[i];
    Locked locked = lock();
    // The list changed since the snapshot: the work is redone on the newer list rather than
    // overwriting that change.
    if (!user_.dictionary.entries.shares_rows_with(base)) continue;
    user_.dictionary.entries = std::move(changed);
    // The dictionary is marked for upload, and the write follows even when the rows came out the
    // same.
    sync_.dictionary_dirty = true;
    revision = note_change_locked();
    break;
  }
  // On failure the change stays in memory with its revision unwritten, so the next successful
  // write carries it.
  if (!write_through(revision)) return std::nullopt;
  return stored;
}

WaveformGradient ConfigManager::waveform_gradient() {
  auto locked = lock();
  return user_.indicator.waveform_gradient;
}

bool ConfigManager::magic_formatter_diff_expanded() {
  auto locked = lock();
  return user_.indicator.magic_formatter_diff_expanded;
}

bool ConfigManager::set_magic_formatter_diff_expanded(bool expanded) {
  return update_user([&](UserConfig& u) { u.indicator.magic_formatter_diff_expanded = expanded; });
}

bool ConfigManager::magic_formatter_silent() {
  auto locked = lock();
  return user_.realtime_transcription.magic_formatter_silent.value_or(false);
}

uint8_t ConfigManager::pause_sensitivity() {
  auto locked = lock();
  return user_.pause_sensitivity;
}

bool ConfigManager::mute_system_audio_during_recording() {
  auto locked = lock();
  return user_.mute_system_audio_during_recording;
}

bool ConfigManager::toggle_recording_hotkey() {
  auto locked = lock();
  return user_.toggle_recording_hotkey;
}

std::string ConfigManager::hotkey() {
  auto locked = lock();
  return user_.hotkey;
}

std::optional<std::string> ConfigManager::secondary_hotkey() {
  auto locked = lock();
  return user_.secondary_hotkey;
}

std::string ConfigManager::cancel_transcription_hotkey() {
  auto locked = lock();
  return user_.cancel_transcription_hotkey;
}

std::string ConfigManager::repaste_transcription_hotkey() {
  auto locked = lock();
  return user_.repaste_transcription_hotkey;
}

bool ConfigManager::launch_at_startup() {
  auto locked = lock();
  return user_.launch_at_startup;
}

bool ConfigManager::set_launch_at_startup(bool enabled) {
  return update_user([&](UserConfig& u) { u.launch_at_startup = enabled; });
}

Appearance ConfigManager::appearance() {
  auto locked = lock();
  return user_.appearance;
}

bool ConfigManager::set_appearance(Appearance appearance) {
  return update_user([&](UserConfig& u) { u.appearance = appearance; });
}

bool ConfigManager::release_channel() {
  auto locked = lock();
  return user_.release_channel == ReleaseChannel::Stable;
}

bool ConfigManager::automatic_updates_enabled() {
  auto locked = lock();
  return user_.automatic_updates_enabled;
}

bool ConfigManager::correction_learning_enabled() {
  auto locked = lock();
  return user_.correction_learning_enabled;
}

bool ConfigManager::local_transcription_history_disabled() {
  auto locked = lock();
  return user_.disable_local_transcription_history;
}

bool ConfigManager::save_recordings_locally() {
  auto locked = lock();
  return user_.save_recordings_locally;
}

bool ConfigManager::set_last_seen_release_notes_version(std::string_view version) {
  return update_user([&](UserConfig& u) { u.last_seen_release_notes_version = std::string(version); });
}

ConfigSyncState ConfigManager::sync_updated_at() {
  auto locked = lock();
  return sync_;
}

std::string ConfigManager::touch_updated_at() {
  // The time is read outside the lock. save then releases the lock and writes, so the stamp is
  // returned only after the write finished or failed; the write's result is dropped.
  std::string stamp = format_rfc3339_ms(clock_->wall_now());
  auto locked = lock();
  sync_.updated_at = stamp;
  (void)locked.save();
  return stamp;
}

bool ConfigManager::has_custom_preferences() {
  auto locked = lock();
  const auto& u = user_;
  const auto& rt = u.realtime_transcription;
  // Each field is compared with a default written out here, so these values (50, Formal, Default
  // and the others) must match the real defaults. A user name made only of whitespace counts as
  // unset, and any numeric typing_wpm counts as custom. Fields not listed, such as the hotkeys and
  // the appearance, never make this true.
  const bool all_default =
      u.language == "auto" && u.favorite_languages.empty() && u.spelling.empty() && u.dictionary.entries.empty() &&
      (!u.user_name || trim_ecmascript_whitespace(*u.user_name).empty()) && !u.typing_wpm.is_number() &&
      u.ai_command_modes_enabled && u.correction_learning_enabled && !u.disable_local_transcription_history &&
      u.transcription_history_limit == 50 && rt.enabled && rt.auto_formatter_enabled &&
      !rt.magic_formatter_silent.value_or(false) && !rt.magic_formatter_custom_instructions &&
      rt.magic_formatter_engine == MagicFormatterEngine::Standard && u.indicator.magic_formatter_diff_expanded &&
      u.text_insertion.tone_preset == TonePreset::Formal && u.text_insertion.default_mode == PasteMode::Default &&
      u.text_insertion.mode_map.empty();
  return !all_default;
}

bool ConfigManager::apply_settings_patch(const Json& patch) {
  // The lock is held through the whole merge, then save releases it and writes. Every patch is
  // written, even one that is not an object.
  auto locked = lock();
  if (patch.is_object()) {
    if (auto user = patch.find("user"); user != patch.end() && user->is_object()) {
      // Any dictionary object in the patch marks the dictionary dirty, even one that changes
      // nothing.
      if (auto d = user->find("dictionary"); d != user->end() && d->is_object()) sync_.dictionary_dirty = true;
      // Serialised only when a patch merges into a section.
      std::optional<Json> current;
      Json incoming = Json::object();
      for (const auto& [key, value] : user->items()) {
        // Top-level keys replace their section whole, except textInsertion, indicator and
        // dictionary, which merge key by key over the current values, so a patch that names one
        // indicator key keeps the others.
        if (key == "textInsertion") {
          incoming[key] = merge_text_insertion_patch(user_.text_insertion, value);
        } else if ((key == "indicator" || key == "dictionary") && value.is_object()) {
          // Serialised at most once and shared by both merging sections.
          if (!current) current = user_config_to_json(user_);
          Json merged = (*current)[key];
          for (const auto& [k, v] : value.items()) merged[k] = v;
          incoming[key] = std::move(merged);
        } else {
          incoming[key] = value;
        }
      }
      user_ = merge_settings_tolerantly(std::move(user_), std::move(incoming));
    }
  }
  return locked.save();
}

void ConfigManager::set_keyboard_language(std::optional<std::string> code) {
  auto locked = lock();
  keyboard_language_ = std::move(code);
}

std::optional<std::string> ConfigManager::keyboard_language() {
  auto locked = lock();
  return keyboard_language_;
}

bool ConfigManager::remember_recent_target(std::string_view app_key, std::string_view name) {
  auto key = sanitize_app_key(app_key);
  // The reader drops that key, so it is never recorded.
  if (!key || *key == kWaylandGenericAppKey) return false;
  // A clock set before the epoch gives a last use of 0.
  const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(clock_->wall_now().time_since_epoch());
  RecentTarget entry;
  entry.id = *key;
  std::string_view trimmed = trim_ecmascript_whitespace(name);
  entry.name = trimmed.empty() ? std::string(kUnknownApplication) : std::string(trimmed);
  entry.last_used = now.count() < 0 ? 0 : static_cast<uint64_t>(now.count());
  Locked locked = lock();
  auto& current = user_.text_insertion.recent_targets;
  std::vector<RecentTarget> list;
  list.reserve(current.size() + 1);
  // The new entry goes first and older rows with the same key are dropped. The stable sort by
  // last_used, newest first, keeps it ahead of ties; if the clock went back, rows with later times
  // stay ahead of it. The list is then cut to kMaxRecentTargets.
  list.push_back(std::move(entry));
  for (const auto& t : current)
    if (t.id != *key) list.push_back(t);
  std::stable_sort(list.begin(), list.end(),
                   [](const RecentTarget& a, const RecentTarget& b) { return a.last_used > b.last_used; });
  if (list.size() > kMaxRecentTargets) list.resize(kMaxRecentTargets);
  // No change, such as the same application used again in the same millisecond, returns false and
  // owes no write.
  if (list == current) return false;
  current = std::move(list);
  return true;
}

void ConfigManager::record_recent_target(std::string_view app_key, std::string_view name) {
  // The lock is dropped between the two calls; lock().save() takes it again only to draw a
  // revision, then writes.
  if (remember_recent_target(app_key, name)) (void)lock().save();
}

std::expected<SettingsFileContent, SettingsFileFault> read_settings_file_text(std::string_view bytes) {
  using Kind = SettingsFileFault::Kind;
  // A parsed document is well-formed UTF-8 throughout, so the text is
  // checked only when it did not parse.
  auto root = json::parse(bytes);
  // Parse failures are reported as invalid JSON for valid UTF-8 text and as invalid data
  // otherwise.
  if (!root)
    return std::unexpected(SettingsFileFault{Kind::Unreadable, is_valid_utf8(bytes) ? "invalid JSON" : "invalid data"});
  Json* user_section = nullptr;
  if (root->is_object()) {
    if (auto it = root->find("user"); it != root->end() && it->is_object()) user_section = &*it;
  }
  if (!user_section) return std::unexpected(SettingsFileFault{Kind::NoSettingsSection, {}});

  SettingsFileContent content;
  // A missing or non-numeric version leaves 1, so such a file counts as the oldest and gets every
  // migration.
  if (auto v = root->find("version"); v != root->end() && v->is_number()) content.version = v->get<double>();
  content.sync = read_sync(*root);
  content.user = std::move(*user_section);
  Json& user = content.user;
  // Migrations run in version order on the user section only. Before v3, the old repaste hotkey,
  // compared after trimming, becomes F8; any other value stays.
  if (content.version < 3) {
    if (auto it = user.find("repasteTranscriptionHotkey");
        it != user.end() && it->is_string() &&
        trim_ecmascript_whitespace(it->get_ref<const std::string&>()) == "CommandOrControl+Alt+V")
      *it = "F8";
  }
  // Before v4 the realtime section is rebuilt with only enabled and autoFormatterEnabled. enabled
  // stays true unless it was the boolean false, so a missing or non-boolean value counts as true,
  // and any other keys in the section are dropped.
  if (content.version < 4) {
    bool enabled = true;
    if (auto it = user.find("realtimeTranscription"); it != user.end() && it->is_object()) {
      auto e = it->find("enabled");
      enabled = !(e != it->end() && e->is_boolean() && !e->get<bool>());
    }
    user["realtimeTranscription"] = Json{{"enabled", enabled}, {"autoFormatterEnabled", true}};
  }
  return content;
}

std::shared_ptr<ConfigManager> load_settings(const std::filesystem::path& data_dir, std::string app_version,
                                             std::shared_ptr<runtime::Clock> clock) {
  const auto path = data_dir / "config.json";
  // Defaults set the last-seen release notes to this app version. backup_pending_ is set directly,
  // through the friend declaration, because the constructor takes no such flag.
  auto defaults = [&](bool backup_pending) {
    UserConfig user = default_user_config();
    user.last_seen_release_notes_version = app_version;
    auto store = std::make_shared<ConfigManager>(path, app_version, std::move(user), ConfigSyncState{}, clock);
    store->backup_pending_ = backup_pending;
    return store;
  };
  // An unusable file is set aside first; until that copy exists the file must
  // not be replaced, since it is the only copy of the user's settings.
  auto unusable = [&]() { return defaults(back_up_settings_file(path, kCorruptedSuffix) == BackupOutcome::Failed); };

  struct stat st {};
  // Any stat failure, not only a missing file, gives defaults with no backup owed.
  if (::stat(path.c_str(), &st) != 0) {
    log::info(kTarget, "Config file does not exist, using defaults");
    return defaults(false);
  }
  // A link, FIFO or device in the file's place is refused like an unreadable file.
  auto bytes = read_data_file(path, kDataDocumentLimit);
  auto content =
      bytes ? read_settings_file_text(*bytes)
            : std::unexpected(SettingsFileFault{SettingsFileFault::Kind::Unreadable, io_error_kind(bytes.error())});
  if (!content) {
    if (content.error().kind == SettingsFileFault::Kind::Unreadable) {
      log::error(kTarget, "Settings file unreadable ({}); backed up and reset to defaults [E-CFG-05]",
                 content.error().reason);
    } else {
      log::error(kTarget, "Settings file has no settings section; backed up and reset to defaults [E-CFG-06]");
    }
    return unusable();
  }
  const double version = content->version;
  ConfigSyncState sync = std::move(content->sync);
  Json user = std::move(content->user);
  // An older file is copied, for example to config.v3.backup.json, before the save below replaces
  // it; whether the copy worked is not checked.
  if (version < kSettingsFileVersion) {
    log::info(kTarget, "Migrating config from v{} to v{}", version_text(version), kSettingsFileVersion);
    (void)back_up_settings_file(path, fmt::format(".v{}.backup.json", version_text(version)));
  }
  if (!user.contains("language")) log::warn(kTarget, "Language setting missing; reset to auto [E-CFG-02]");

  // The file's section is merged over fresh defaults.
  UserConfig settings = merge_settings_tolerantly(default_user_config(), std::move(user));
  // Only a migrated file is saved here; a current one stays as read until the first change.
  if (version < kSettingsFileVersion) (void)save_settings(path, settings, sync);
  return std::make_shared<ConfigManager>(path, std::move(app_version), std::move(settings), std::move(sync), clock);
}

}  // namespace ov::core::config
