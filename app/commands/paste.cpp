// The paste section of the settings: the default insertion mode, a mode per
// application and the applications that recently received text. Every change
// answers the whole view read afterwards, so the page never merges itself.

#include "app/commands/registry.h"
#include "app/account/sync/prefs_sync.h"
#include "ov-core/config/rules.h"

namespace orvane::commands {
namespace {

namespace config = ov::core::config;

// Read under the lock, written after it is released.
Json paste_preferences_view(App& app) {
  config::TextInsertionConfig insertion;
  {
    auto locked = app.settings_store->lock();
    insertion = locked.user().text_insertion;
  }
  Json targets = Json::array();
  for (const auto& t : insertion.recent_targets) {
    Json row = Json::object();
    row["id"] = t.id;
    row["name"] = t.name;
    row["lastUsed"] = t.last_used;
    targets.push_back(std::move(row));
  }
  Json view = Json::object();
  view["defaultMode"] = config::paste_mode_to_json(insertion.default_mode);
  view["modeMap"] = config::mode_map_to_json(insertion.mode_map);
  view["recentTargets"] = std::move(targets);
  return view;
}

// A change that was written (or needed no writing) travels with the synced
// preferences, even when it left the settings as they were.
Json change_answer(App& app, bool success) {
  if (success) schedule_preference_upload(app.shared_from_this());
  return Json{{"success", success}, {"preferences", paste_preferences_view(app)}};
}


constexpr std::string_view kInvalidMode = "Invalid paste preference mode";

CommandResult paste_preferences_get(App& app, const Json&) { return paste_preferences_view(app); }

CommandResult paste_preferences_default_set(App& app, const Json& args) {
  auto text = required_arg<std::string>("paste_preferences_default_set", args, "mode");
  if (!text) return std::unexpected(text.error());
  auto mode = config::parse_paste_mode(*text);
  if (!mode) return failure_answer(kInvalidMode);
  return change_answer(app, app.settings_store->set_default_paste_mode(*mode));
}

// The mode is judged before the key, so a bad mode wins over a bad key. The
// key is trimmed and checked by the store, which answers false when it
// refuses it.
CommandResult paste_preferences_set(App& app, const Json& args) {
  auto app_id = required_arg<std::string>("paste_preferences_set", args, "appId");
  if (!app_id) return std::unexpected(app_id.error());
  auto text = required_arg<std::string>("paste_preferences_set", args, "mode");
  if (!text) return std::unexpected(text.error());
  auto mode = config::parse_paste_mode(*text);
  if (!mode) return failure_answer(kInvalidMode);
  return change_answer(app, app.settings_store->set_paste_mode_for_app(*app_id, *mode));
}

// The key is used exactly as received: blanks are part of it.
CommandResult paste_preferences_remove(App& app, const Json& args) {
  auto app_id = required_arg<std::string>("paste_preferences_remove", args, "appId");
  if (!app_id) return std::unexpected(app_id.error());
  if (app_id->empty()) return failure_answer("Invalid app identifier");
  return change_answer(app, app.settings_store->remove_paste_preference(*app_id));
}

}  // namespace

void register_paste_commands(Registry& registry) {
  registry.add(Command{.name = "paste_preferences_get", .body = paste_preferences_get});
  registry.add(
      Command{.name = "paste_preferences_default_set", .args = {"mode"}, .body = paste_preferences_default_set});
  registry.add(Command{.name = "paste_preferences_set", .args = {"appId", "mode"}, .body = paste_preferences_set});
  registry.add(Command{.name = "paste_preferences_remove", .args = {"appId"}, .body = paste_preferences_remove});
}

}  // namespace orvane::commands
