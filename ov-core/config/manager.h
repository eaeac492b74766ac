#pragma once
// The settings store: the one live copy of the user's settings, their
// synchronisation stamps and the settings file config.json. Every reader and
// writer goes through one mutex, held only while the record in memory is read
// or changed. A change is written to the file after that mutex is released,
// by the caller that made it, which returns once the file holds its change or
// the write failed: readers (the dictation among them) never wait for a
// write. Writes of the file never overlap, and changes made while a write is
// under way share the next one, so a burst of changes costs one or two
// writes; each is the atomic replacement of write_file_atomically, so a crash
// leaves the old file or the new one. Getters return copies (the dictionary's
// rows shared, not copied). Setters write only when the record changed,
// except the patch merge, the dictionary upsert and the sync stamp, which
// always write.

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ov-core/config/model.h"
#include "ov-core/config/rules.h"
#include "ov-core/config/sync.h"
#include "ov-core/runtime/clock.h"

namespace ov::core::config {

inline constexpr int kSettingsFileVersion = 5;

// Writes config.json ({"version": 5, "user": ..., "sync": ...}, two-space
// indent, no final newline) atomically. Logs E-CFG-08 and returns false on
// failure. Takes no lock: the store calls it one write at a time.
bool save_settings(const std::filesystem::path& path, const UserConfig& user, const ConfigSyncState& sync);

// The file's bytes as save_settings writes them.
std::string settings_file_text(const UserConfig& user, const ConfigSyncState& sync);

// A settings file's text as the store reads it, without the disk: the
// settings section migrated to the current version (still to be merged over
// the defaults), the sync stamps, and the version the file states (1 when it
// states none).
struct SettingsFileContent {
  double version = 1;
  Json user;
  ConfigSyncState sync;
};
struct SettingsFileFault {
  // Unreadable (E-CFG-05) with its reason: "invalid JSON", "invalid data" or
  // the read's failure; or no settings section (E-CFG-06).
  enum class Kind { Unreadable, NoSettingsSection };
  Kind kind = Kind::Unreadable;
  std::string reason;
};
std::expected<SettingsFileContent, SettingsFileFault> read_settings_file_text(std::string_view bytes);

enum class BackupOutcome { Done, NoFile, Failed };

// Copies the settings file (content and permission bits) to its name with
// ".json" replaced by `suffix`, e.g. config.corrupted.json; a link, FIFO or
// device in the file's place is moved to that name instead. Logs the outcome;
// nothing is done or logged when nothing is at the name.
BackupOutcome back_up_settings_file(const std::filesystem::path& path, std::string_view suffix);

// The list without "auto" and without repeats, first occurrences kept.
std::vector<std::string> distinct_favorite_languages(const std::vector<std::string>& languages);

// Copies of every entry whose id differs from `id`, in order.
std::vector<DictionaryEntry> entries_except_id(const std::vector<DictionaryEntry>& entries, std::string_view id);

// The textInsertion value a patch makes: tonePreset as given, paste.defaultMode
// only when it is a paste mode, paste.modeMap replaced when it is an object;
// the recent targets always stay the current ones.
Json merge_text_insertion_patch(const TextInsertionConfig& current, const Json& patch);

// Puts (key, mode) into the map: in place for a present key, appended otherwise.
void set_mode_map_entry(OrderedMap<PasteMode>& mode_map, std::string_view key, PasteMode mode);
// Removes the key (exact comparison), keeping the others' order; the removed mode.
std::optional<PasteMode> remove_mode_map_entry(OrderedMap<PasteMode>& mode_map, std::string_view key);

class ConfigManager {
 public:
  // Exclusive access to the live settings for operations other subsystems
  // compose themselves (preference sync, account reset, paste preferences).
  // Holds the store's mutex until destroyed; do not call the store's own
  // operations while holding it (the lock is not re-entrant).
  class Locked {
   public:
    UserConfig& user() { return store_->user_; }
    ConfigSyncState& sync() { return store_->sync_; }
    std::optional<std::string>& keyboard_language() { return store_->keyboard_language_; }
    // Releases the lock, then writes the file from the record as it is by
    // then (with this change in it); the write's result. Ends the access:
    // nothing may be read or changed through this object afterwards.
    bool save() {
      const uint64_t revision = store_->note_change_locked();
      lock_.unlock();
      return store_->write_through(revision);
    }

   private:
    friend class ConfigManager;
    explicit Locked(ConfigManager* store) : store_(store), lock_(store->mutex_) {}
    ConfigManager* store_;
    std::unique_lock<std::mutex> lock_;
  };

  // Writes the settings file: save_settings, or what a caller gives instead
  // (a test that holds a write up, or makes it fail).
  using Writer = std::function<bool(const std::filesystem::path&, const UserConfig&, const ConfigSyncState&)>;

  // Use load_settings; exposed for construction through make_shared.
  ConfigManager(std::filesystem::path path, std::string app_version, UserConfig user, ConfigSyncState sync,
                std::shared_ptr<runtime::Clock> clock, Writer writer = save_settings);
  ConfigManager(const ConfigManager&) = delete;
  ConfigManager& operator=(const ConfigManager&) = delete;

  const std::filesystem::path& path() const { return path_; }
  const std::string& app_version() const { return app_version_; }

  Locked lock() { return Locked(this); }

  // The locked update: applies `change`, writes when the record changed.
  // True when unchanged or saved.
  template <class F>
  bool update_user(F&& change) {
    uint64_t revision = 0;
    {
      Locked locked = lock();
      UserConfig before = clone_user_config(user_);
      change(user_);
      if (user_config_eq(user_, before)) return true;
      revision = note_change_locked();
    }
    return write_through(revision);
  }

  // {"user": <settings>}, without version or sync.
  Json settings_snapshot_json();
  UserConfig user_config();

  std::string language();
  // "keyboard" and table codes are kept; any other text becomes "auto".
  bool set_language(std::string_view language);
  std::string effective_transcription_language();
  std::vector<std::string> favorite_languages();
  // The empty text when the system default input is meant.
  std::string input_device();
  // The empty text clears the device.
  void set_input_device(std::string_view device);
  TonePreset tone_preset();
  void set_tone_preset(TonePreset preset);
  // False when the key is refused or the save failed.
  bool set_paste_mode_for_app(std::string_view app_key, PasteMode mode);
  bool set_default_paste_mode(PasteMode mode);
  // Forgets one application (exact key): its mode and its recent-target rows.
  bool remove_paste_preference(std::string_view app_key);
  HooksConfig hooks_config();
  DictionaryConfig dictionary_config();
  // Reads, inserts or merges one dictionary row, marks the dictionary dirty
  // and always writes. Returns the row as stored (with the id it kept), or
  // none when the value is not a usable row or the save failed.
  std::optional<DictionaryEntry> upsert_dictionary_entry(const Json& value, const IdSource& new_id = new_uuid_v4);
  WaveformGradient waveform_gradient();
  bool magic_formatter_diff_expanded();
  bool set_magic_formatter_diff_expanded(bool expanded);
  bool magic_formatter_silent();
  uint8_t pause_sensitivity();
  bool mute_system_audio_during_recording();
  bool toggle_recording_hotkey();
  std::string hotkey();
  std::optional<std::string> secondary_hotkey();
  std::string cancel_transcription_hotkey();
  std::string repaste_transcription_hotkey();
  bool launch_at_startup();
  bool set_launch_at_startup(bool enabled);
  Appearance appearance();
  bool set_appearance(Appearance appearance);
  // True for the stable channel, false for beta.
  bool release_channel();
  bool automatic_updates_enabled();
  bool correction_learning_enabled();
  bool local_transcription_history_disabled();
  bool save_recordings_locally();
  bool set_last_seen_release_notes_version(std::string_view version);
  ConfigSyncState sync_updated_at();
  // Stamps updatedAt with the current UTC time, always writes; the stamp.
  std::string touch_updated_at();
  // True when any synchronised setting differs from its default.
  bool has_custom_preferences();
  // Merges {"user": {...}} into the settings; always writes. The save's result.
  bool apply_settings_patch(const Json& patch);
  void set_keyboard_language(std::optional<std::string> code);
  std::optional<std::string> keyboard_language();
  // Puts the application first in the recent targets and saves.
  void record_recent_target(std::string_view app_key, std::string_view name);
  // The same without the save, for a caller that writes the file later, off
  // its own path; true when the list changed and a save is owed.
  bool remember_recent_target(std::string_view app_key, std::string_view name);

 private:
  friend std::shared_ptr<ConfigManager> load_settings(const std::filesystem::path&, std::string,
                                                      std::shared_ptr<runtime::Clock>);
  // With the mutex held: the revision of a change just made, owed to the file.
  uint64_t note_change_locked() { return ++revision_; }
  // Without the mutex: returns once the file holds `revision` or later (true)
  // or a write failed (false). Writes the latest record unless a write since
  // that change already did. Refuses while an unusable file still awaits its
  // backup.
  bool write_through(uint64_t revision);

  const std::filesystem::path path_;
  const std::string app_version_;
  const std::shared_ptr<runtime::Clock> clock_;
  const Writer writer_;
  std::mutex mutex_;
  UserConfig user_;
  ConfigSyncState sync_;
  std::optional<std::string> keyboard_language_;
  // Set when an unusable settings file could not be backed up: that file is
  // the only copy of the user's settings and must not be replaced before a
  // backup succeeds.
  bool backup_pending_ = false;
  // Changes made (under the mutex) and the last one the file holds (under the
  // write mutex). The write mutex is never taken with the mutex held.
  uint64_t revision_ = 0;
  std::mutex write_mutex_;
  uint64_t written_ = 0;
};

// Reads (and, for older versions, migrates) the settings file in `data_dir`.
// Never fails: every problem ends in defaults and a log line.
std::shared_ptr<ConfigManager> load_settings(const std::filesystem::path& data_dir, std::string app_version,
                                             std::shared_ptr<runtime::Clock> clock = runtime::SystemClock::instance());

}  // namespace ov::core::config
