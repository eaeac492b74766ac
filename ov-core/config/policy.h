#pragma once
// The tolerant reader of settings documents. A wrong-typed or unrecognised
// value never fails a load: values are clamped, defaulted or dropped, and only
// a top-level key of the wrong JSON type refuses the document it is in.

#include <expected>
#include <string>

#include "ov-core/config/model.h"
#include "ov-core/config/rules.h"

namespace ov::core::config {

// Reads a JSON object into a complete record; keys that do not occur take
// their defaults. Fails (with a diagnostic text no caller shows) when a
// top-level key holds a value its rule refuses. New hook ids come from
// `new_id` (random UUIDs by default).
std::expected<UserConfig, std::string> user_config_from_json(const Json& object, const IdSource& new_id = new_uuid_v4);

// Applies each member of `incoming` onto `current` on its own, so that one bad
// key (logged, E-CFG-03) never costs the others; settings not named keep their
// values. Never fails.
UserConfig merge_settings_tolerantly(UserConfig current, const Json& incoming);
// The same, taking texts out of `incoming` instead of copying them.
UserConfig merge_settings_tolerantly(UserConfig current, Json&& incoming);

}  // namespace ov::core::config
