#pragma once
// Pure rules over single settings values: application keys, paste modes,
// dictionary rows and their identity, recent targets, waveform colours and
// the choice of hooks for a run. No state, no lock, no logging.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ov-core/config/model.h"
#include "ov-core/uuid.h"

namespace ov::core::config {

// Makes a fresh identifier for a dictionary row or hook.
using IdSource = std::function<std::string()>;

using core::new_uuid_v4;

// Trimmed key; none when empty or "__proto__", "prototype" or "constructor"
// (exact case), which the pages would otherwise treat as object internals.
std::optional<std::string> sanitize_app_key(std::string_view text);

// Exactly "default", "paste", "plainText" or "type".
std::optional<PasteMode> parse_paste_mode(std::string_view text);
// As parse_paste_mode, also accepting an object with exactly one such member
// whose value is null; anything else is none.
std::optional<PasteMode> parse_paste_mode_value(const Json& value);

// Reads one dictionary row; none when the value is not a usable row.
std::optional<DictionaryEntry> parse_dictionary_entry(const Json& value, const IdSource& new_id);
// The same, taking the texts out of `value` instead of copying them.
std::optional<DictionaryEntry> parse_dictionary_entry(Json&& value, const IdSource& new_id);

// "<matchMode>|<1|0>|<incorrect, fully lower-cased unless case-sensitive>";
// two entries with the same key are the same dictionary row.
std::string dictionary_entry_key(const DictionaryEntry& entry);

// Merges every later row into the first row with the same key: the first
// keeps its id and place and takes the later row's text, correction, case flag
// and match mode. Linear in the number of rows.
std::vector<DictionaryEntry> deduplicate_dictionary_entries(std::vector<DictionaryEntry> entries);
// The same with each row's key already known: keys[i] is the key of
// entries[i]. On return `keys` holds the kept rows' keys, in their order.
std::vector<DictionaryEntry> deduplicate_dictionary_entries(std::vector<DictionaryEntry> entries,
                                                            std::vector<std::string>& keys);

// The application key an older release used for what is really the default
// paste mode; it never names an application of its own.
inline constexpr std::string_view kWaylandGenericAppKey = "wayland-generic";

// Reads one element of recentTargets; none when it is skipped (a key that
// sanitize_app_key refuses, or kWaylandGenericAppKey).
std::optional<RecentTarget> parse_recent_target(const Json& value);

// "#" followed by exactly six hexadecimal digits (either case).
bool is_valid_waveform_color(std::string_view text);

// The enabled darwin hooks with this trigger and a non-blank command, in order.
std::vector<Hook> hooks_for_trigger(const std::vector<Hook>& hooks, HookTrigger trigger);

}  // namespace ov::core::config
