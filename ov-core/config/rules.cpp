/*
 * Stateless checks and conversions that turn single settings values from Json into typed records,
 * and that filter or merge those records. Dictionary rows are read by one template shared by a
 * copying overload and a consuming overload. dictionary_entry_key gives each row an identity
 * string; the key-taking deduplication pass merges rows that share a key and compacts the caller's
 * key vector to match. Recent targets run their id through sanitize_app_key. None of the calls
 * depends on another having been made first.
 */
#include "ov-core/config/rules.h"

#include <cstdint>
#include <limits>
#include <unordered_map>

#include "ov-core/text.h"
#include "ov-core/unicode.h"

namespace ov::core::config {

std::optional<std::string> sanitize_app_key(std::string_view text) {
  std::string_view key = trim_ecmascript_whitespace(text);
  // The names are compared after trimming and in exact case, so " prototype " is refused while
  // "Prototype" passes.
  if (key.empty() || key == "__proto__" || key == "prototype" || key == "constructor") return std::nullopt;
  return std::string(key);
}

std::optional<PasteMode> parse_paste_mode(std::string_view text) { return setting_from_text<PasteMode>(text); }

std::optional<PasteMode> parse_paste_mode_value(const Json& value) {
  if (value.is_string()) return parse_paste_mode(value.get_ref<const std::string&>());
  // The object form needs exactly one member whose value is null; that member's key is the mode
  // name. For example, {"type": null} gives Type, while {"type": 1} or two members give none.
  if (value.is_object() && value.size() == 1 && value.begin().value().is_null())
    return parse_paste_mode(value.begin().key());
  return std::nullopt;
}

namespace {

// With kConsume the texts are moved out of `value` (a Json the caller gives
// up) instead of copied; the rules are the same.
template <bool kConsume, class J>
std::optional<DictionaryEntry> read_dictionary_entry(J& value, const IdSource& new_id) {
  // In consume mode this moves the string out of the Json node, so each node may be read through
  // text_of only after every other read of it.
  const auto text_of = [](auto& v) -> std::string {
    if constexpr (kConsume)
      return std::move(v.template get_ref<std::string&>());
    else
      return v.template get_ref<const std::string&>();
  };
  if (!value.is_object()) return std::nullopt;
  DictionaryEntry e;
  if (auto it = value.find("incorrect"); it != value.end() && it->is_string()) {
    const auto& raw = it->template get_ref<const std::string&>();
    const std::string_view trimmed = trim_ecmascript_whitespace(raw);
    // If trimming removed nothing, the whole string is taken through text_of (moved when
    // consuming); otherwise a trimmed copy is made.
    e.incorrect = trimmed.size() == raw.size() ? text_of(*it) : std::string(trimmed);
  }
  // A missing, non-string or all-blank incorrect text all end here.
  if (e.incorrect.empty()) return std::nullopt;
  auto correction = value.find("correction");
  if (correction == value.end() || !correction->is_string() ||
      correction->template get_ref<const std::string&>().empty())
    return std::nullopt;
  // The correction is only required to be non-empty and is kept untrimmed, so " b " stays " b ".
  e.correction = text_of(*correction);
  // A non-blank id is kept as given, so " x " stays " x ". new_id is called only for a row that
  // has already passed the text checks.
  if (auto it = value.find("id"); it != value.end() && it->is_string() &&
                                  !trim_ecmascript_whitespace(it->template get_ref<const std::string&>()).empty()) {
    e.id = text_of(*it);
  } else {
    e.id = new_id();
  }
  e.match_mode = MatchMode::Exact;
  if (auto it = value.find("matchMode"); it != value.end() && it->is_string()) {
    // An unknown name such as "Word" falls back to Exact rather than refusing the row.
    e.match_mode = setting_from_text<MatchMode>(it->template get_ref<const std::string&>()).value_or(MatchMode::Exact);
  }
  auto cs = value.find("caseSensitive");
  // Only a JSON boolean true sets the flag; 1 reads as false.
  e.case_sensitive = cs != value.end() && cs->is_boolean() && cs->template get<bool>();
  return e;
}

}  // namespace

std::optional<DictionaryEntry> parse_dictionary_entry(const Json& value, const IdSource& new_id) {
  return read_dictionary_entry<false>(value, new_id);
}

std::optional<DictionaryEntry> parse_dictionary_entry(Json&& value, const IdSource& new_id) {
  return read_dictionary_entry<true>(value, new_id);
}

std::string dictionary_entry_key(const DictionaryEntry& entry) {
  std::string key(match_mode_text(entry.match_mode));
  key += entry.case_sensitive ? "|1|" : "|0|";
  // For example, "Teh" not case-sensitive in Exact mode gives "exact|0|teh".
  key += entry.case_sensitive ? entry.incorrect : unicode::to_lower(entry.incorrect);
  return key;
}

std::vector<DictionaryEntry> deduplicate_dictionary_entries(std::vector<DictionaryEntry> entries) {
  std::vector<std::string> keys;
  keys.reserve(entries.size());
  for (const auto& e : entries) keys.push_back(dictionary_entry_key(e));
  return deduplicate_dictionary_entries(std::move(entries), keys);
}

std::vector<DictionaryEntry> deduplicate_dictionary_entries(std::vector<DictionaryEntry> entries,
                                                            std::vector<std::string>& keys) {
  std::vector<DictionaryEntry> out;
  out.reserve(entries.size());
  std::vector<size_t> kept;
  kept.reserve(entries.size());
  {
    // The map holds views into `keys`, so `keys` is left untouched until this block ends and the
    // map is gone; only then are the keys moved.
    std::unordered_map<std::string_view, size_t> first_with_key;
    first_with_key.reserve(entries.size());
    for (size_t i = 0; i < entries.size(); ++i) {
      auto& e = entries[i];
      // The value is the new row's index in `out`, so duplicates find their merge target directly.
      // keys[i] must exist for every entry.
      auto [it, inserted] = first_with_key.try_emplace(keys[i], out.size());
      if (inserted) {
        out.push_back(std::move(e));
        kept.push_back(i);
        continue;
      }
      // The first row keeps its id and position and takes the later row's values, e.g. "a"/"Teh"
      // followed by "c"/"TEH" yields "a"/"TEH".
      auto& first = out[it->second];
      first.incorrect = std::move(e.incorrect);
      first.correction = std::move(e.correction);
      first.case_sensitive = e.case_sensitive;
      first.match_mode = e.match_mode;
    }
  }
  // Kept positions only grow, so each key moves towards the front at most once.
  for (size_t k = 0; k < kept.size(); ++k)
    if (kept[k] != k) keys[k] = std::move(keys[kept[k]]);
  keys.resize(kept.size());
  return out;
}

std::optional<RecentTarget> parse_recent_target(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  auto id = value.find("id");
  if (id == value.end() || !id->is_string()) return std::nullopt;
  auto key = sanitize_app_key(id->get_ref<const std::string&>());
  // The check runs after trimming, so " wayland-generic " is refused as well.
  if (!key || *key == kWaylandGenericAppKey) return std::nullopt;
  RecentTarget t;
  t.id = std::move(*key);
  t.name = std::string(kUnknownApplication);
  if (auto name = value.find("name"); name != value.end() && name->is_string()) {
    auto trimmed = trim_ecmascript_whitespace(name->get_ref<const std::string&>());
    if (!trimmed.empty()) t.name = std::string(trimmed);
  }
  if (auto lu = value.find("lastUsed"); lu != value.end() && lu->is_number()) {
    const double x = lu->get<double>();
    // A negative or non-numeric value leaves last_used as RecentTarget initialises it.
    if (x >= 0) {
      // 2^64 as a double; anything at or beyond it saturates.
      constexpr double kLimit = 18446744073709551616.0;
      // The limit check keeps the cast within uint64_t range. Fractions truncate: 1700000000123.9
      // becomes 1700000000123, and 1e30 saturates to the maximum.
      t.last_used = x >= kLimit ? std::numeric_limits<uint64_t>::max() : static_cast<uint64_t>(x);
    }
  }
  return t;
}

bool is_valid_waveform_color(std::string_view text) {
  // The length must be exactly 7, so "#abc", "#8921e4 " and "#8921e4f" all fail here.
  if (text.size() != 7 || text[0] != '#') return false;
  for (char c : text.substr(1)) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

std::vector<Hook> hooks_for_trigger(const std::vector<Hook>& hooks, HookTrigger trigger) {
  std::vector<Hook> out;
  for (const auto& h : hooks) {
    // Blankness uses Unicode White_Space, so U+0085 counts as blank while U+FEFF does not;
    // matching hooks are copied.
    if (h.enabled && h.os == HookOs::Darwin && h.trigger == trigger &&
        !unicode::trim_unicode_white_space(h.command).empty())
      out.push_back(h);
  }
  return out;
}

}  // namespace ov::core::config
