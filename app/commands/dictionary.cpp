// The main page's dictionary commands: read the whole dictionary, add or
// change one entry, remove one, and test whether an entry as written would
// really change a transcript. A change is written at once, marked for
// preference upload and announced to the main window.

#include "ov-core/dictionary.h"

#include "app/commands/registry.h"
#include "app/speech/dictionary.h"
#include "app/account/sync/prefs_sync.h"
#include "app/ui/window.h"
#include "ov-core/config/rules.h"
#include "ov-core/text.h"

namespace orvane::commands {
namespace {

namespace config = ov::core::config;
namespace dictionary = ov::core::dictionary;

// Any JSON value, null included; only a missing key is refused.
std::expected<Json, std::string> any_arg(std::string_view command, const Json& args, std::string_view key) {
  if (auto it = args.find(key); it != args.end()) return *it;
  return required_arg<Json>(command, args, key);
}

// A fresh copy, taken under the settings lock.
Json dictionary_json(App& app) { return config::dictionary_to_json(app.settings_store->dictionary_config()); }

// After a change reached the file: upload it and show it on the main page.
void announce_dictionary_change(App& app) {
  schedule_preference_upload(app.shared_from_this());
  dictionary_changed(app);
}

CommandResult dictionary_get(App& app, const Json&) { return dictionary_json(app); }

CommandResult dictionary_upsert(App& app, const Json& args) {
  auto entry = any_arg("dictionary_upsert", args, "entry");
  if (!entry) return std::unexpected(entry.error());
  if (!entry->is_object()) return failure_answer("Invalid entry payload");
  // The row as stored: when it was folded into an existing row it carries
  // that row's id, which is the one the page must use to find or remove it.
  auto stored = app.settings_store->upsert_dictionary_entry(*entry);
  if (stored) announce_dictionary_change(app);
  return Json{{"success", stored.has_value()},
              {"entry", stored ? config::dictionary_entry_to_json(*stored) : Json()},
              {"dictionary", dictionary_json(app)}};
}

CommandResult dictionary_remove(App& app, const Json& args) {
  auto id = required_arg<std::string>("dictionary_remove", args, "entryId");
  if (!id) return std::unexpected(id.error());
  if (ov::core::trim_ecmascript_whitespace(*id).empty()) return failure_answer("Invalid entry id");
  bool removed = false;
  {
    // Read, change and write under one hold of the lock. A failed write keeps
    // the shorter list and the dirty mark in memory for the next write.
    auto locked = app.settings_store->lock();
    auto& entries = locked.user().dictionary.entries;
    auto kept = config::entries_except_id(entries, *id);
    if (kept.size() != entries.size()) {
      entries = std::move(kept);
      locked.sync().dictionary_dirty = true;
      removed = locked.save();
    }
  }
  if (removed) announce_dictionary_change(app);
  return Json{{"success", removed}, {"dictionary", dictionary_json(app)}};
}

// Whether the entry would change its own spoken form into its written form
// when applied together with the other stored entries and the built-ins; an
// edited entry is tested in place of its stored version.
bool will_trigger(App& app, const Json& payload) {
  if (!payload.is_object()) return false;
  auto incorrect = payload.find("incorrect");
  auto correction = payload.find("correction");
  if (incorrect == payload.end() || !incorrect->is_string() || correction == payload.end() || !correction->is_string())
    return false;
  auto tested = config::parse_dictionary_entry(payload, config::new_uuid_v4);
  if (!tested) return false;
  auto candidates = config::entries_except_id(app.settings_store->dictionary_config().entries, tested->id);
  candidates.push_back(*tested);
  const auto compiled = dictionary::compile_dictionary(dictionary::effective_dictionary_entries(std::move(candidates)));
  const std::string output = dictionary::apply_compiled_dictionary(compiled, tested->incorrect);
  const std::string written = dictionary::unescape_backslashes(tested->correction);
  return !written.empty() && output.find(written) != std::string::npos;
}

CommandResult dictionary_test(App& app, const Json& args) {
  auto entry = any_arg("dictionary_test", args, "entry");
  if (!entry) return std::unexpected(entry.error());
  return Json{{"willTrigger", will_trigger(app, *entry)}};
}

}  // namespace

void register_dictionary_commands(Registry& registry) {
  registry.add(Command{.name = "dictionary_get", .body = dictionary_get});
  registry.add(Command{.name = "dictionary_upsert", .args = {"entry"}, .body = dictionary_upsert});
  registry.add(Command{.name = "dictionary_remove", .args = {"entryId"}, .body = dictionary_remove});
  registry.add(Command{.name = "dictionary_test", .args = {"entry"}, .body = dictionary_test});
}

}  // namespace orvane::commands
