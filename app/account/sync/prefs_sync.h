#pragma once
// Preference synchronisation: the chosen settings (language, dictionary, tone,
// paste modes and a few more) follow the user between computers through the
// API server. The newer side wins; local dictionary edits not yet uploaded
// are never lost to a download.

#include <memory>
#include <optional>
#include <string>

#include "app/app.h"

namespace orvane {

inline constexpr auto kPreferenceUploadQuietTime = std::chrono::milliseconds(750);

// Compares the server's record with the local one, then applies or uploads.
// Blocking (network); runs on the blocking pool. Holds the sync lock throughout.
void download_preferences(App& app);

// Sends the local record. The caller holds `App::prefs_sync.prefs_upload_lock`. With
// `report` on, a failure (or nobody signed in) is returned as its text.
std::optional<std::string> upload_preferences(App& app, bool report);

// After a local change of a synchronised setting: stamps the record now and
// uploads it once no further change came for 750 ms.
void schedule_preference_upload(const std::shared_ptr<App>& app);

// Fills App's preference-sync slot, through which the tray and the commands
// schedule uploads.
void install_preference_sync(const std::shared_ptr<App>& app);

// Tells the tray, the main window and the indicator about applied settings.
void apply_synced_preferences(App& app);

// The server's record in a download's answer (at data.preferences), when it
// is one: an object whose own data is an object.
const Json* remote_record(const Json& answer);

// `user` with a downloaded record's data applied: only the synchronised
// settings and textInsertion's tone and paste modes change; with `dirty` the
// local dictionary is kept, since its edits are not uploaded yet.
ov::core::config::UserConfig with_remote_preferences(ov::core::config::UserConfig user, Json data, bool dirty);

// The upload body {"preferences": {version, updatedAt, data}} of the settings
// (the caller holds the settings lock through `locked`).
Json preference_upload_body(ov::core::config::ConfigManager::Locked& locked, const std::string& updated_at);

}  // namespace orvane
