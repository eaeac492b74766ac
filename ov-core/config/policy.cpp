/*
 * Turns a settings JSON object into a UserConfig record by passing each top-level member to
 * read_member, which checks the member's JSON type and then clamps, defaults or drops what is
 * inside. user_config_from_json starts from the default record and stops at the first member
 * read_member refuses, while merge_into applies every member onto an existing record and only logs
 * refusals. Nested objects go to read_realtime, read_dictionary, read_indicator,
 * read_text_insertion and read_hooks, which never fail and fall back to field defaults. When the
 * caller hands over the document as an rvalue, dictionary rows are moved out of it rather than
 * copied.
 */
#include "ov-core/config/policy.h"

#include <cmath>
#include <limits>
#include <type_traits>

#include "ov-core/config/languages.h"
#include "ov-core/log.h"
#include "ov-core/text.h"
#include "ov-core/unicode.h"

namespace ov::core::config {

namespace {

constexpr std::string_view kTarget = "ov_core::config::policy";

using Fail = std::unexpected<std::string>;

// The error text user_config_from_json returns when a rule refuses a value; it names only the key,
// never the value.
Fail wrong(std::string_view key) { return Fail(fmt::format("setting \"{}\" has a value it cannot take", key)); }

// floor(x + 0.5), then forced into [lo, hi].
template <class T>
T round_clamp(double x, T lo, T hi) {
  // Rounds half up before clamping: 2.5 gives 3, 2.49 gives 2, and -4 stays -4 until the clamp
  // lifts it to lo.
  const double r = std::floor(x + 0.5);
  // Written as a negated >= so that a NaN, which fails every comparison, lands on lo instead of
  // reaching the cast.
  if (!(r >= static_cast<double>(lo))) return lo;
  if (r >= static_cast<double>(hi)) return hi;
  // Only reached when lo <= r < hi, so the value fits T.
  return static_cast<T>(r);
}

using json::bool_member;
using json::string_member;

// A string, or an object with exactly one member whose value is null: the text.
std::optional<std::string> enum_text(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  // A one-member object with a null value is the other accepted spelling of an enumerated text, so
  // {"light": null} reads as "light". Two members, a non-null value or an empty object give
  // nullopt.
  if (v.is_object() && v.size() == 1 && v.begin().value().is_null()) return v.begin().key();
  return std::nullopt;
}

// Returns the prefix made of the first n code points, not n bytes: the decoded length steps pos
// over each whole sequence, so sixteen "ä" take 32 bytes.
std::string first_chars(std::string_view text, size_t n) {
  size_t pos = 0;
  for (size_t i = 0; i < n && pos < text.size(); ++i) pos += decode_utf8(text, pos).second;
  return std::string(text.substr(0, pos));
}

// Collapses each run of control characters (C0, DEL, C1) and ECMAScript whitespace into one space,
// and each run of double quotes into one quote, then trims. The result must be 1 to 200 UTF-16
// units, or nullopt is returned.
std::optional<std::string> normalize_custom_instructions(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // Each flag is cleared by the other and by any ordinary character, so only adjacent repeats
  // collapse: `say """hi"" "` becomes `say "hi" "`, because the space keeps the last two quotes
  // apart.
  bool last_space = false;
  bool last_quote = false;
  for (size_t pos = 0; pos < text.size();) {
    auto [cp, len] = decode_utf8(text, pos);
    const bool control = cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F);
    if (control || is_ecmascript_whitespace(cp)) {
      if (!last_space) {
        out += ' ';
        last_space = true;
        last_quote = false;
      }
    } else if (cp == '"') {
      if (!last_quote) {
        out += '"';
        last_quote = true;
        last_space = false;
      }
    } else {
      // Copies the original bytes of the sequence rather than re-encoding cp.
      out.append(text.substr(pos, len));
      last_space = last_quote = false;
    }
    pos += len;
  }
  // Trimming after the collapse removes the single space that a leading or trailing run leaves
  // behind.
  std::string trimmed(trim_ecmascript_whitespace(out));
  // The limit counts UTF-16 units: 99 four-byte characters count 198, so adding "ab" gives 200 and
  // is kept, while "abc" gives 201 and the text is dropped.
  const size_t units = unicode::utf16_length(trimmed);
  if (units < 1 || units > 200) return std::nullopt;
  return trimmed;
}

// Members outside the five known names are kept in extra so that they are written back; switches
// that are missing or not booleans read as true.
RealtimeTranscriptionConfig read_realtime(const Json& obj) {
  static constexpr std::string_view kKnown[] = {"enabled", "autoFormatterEnabled", "magicFormatterSilent",
                                                "magicFormatterCustomInstructions", "magicFormatterEngine"};
  RealtimeTranscriptionConfig r;
  for (const auto& [k, v] : obj.items()) {
    bool known = false;
    for (auto name : kKnown) known = known || k == name;
    if (!known) r.extra.emplace_back(k, v);
  }
  const auto enabled = bool_member(obj, "enabled");
  const auto auto_formatter = bool_member(obj, "autoFormatterEnabled");
  r.enabled = enabled.value_or(true);
  r.auto_formatter_enabled = auto_formatter.value_or(true);
  r.magic_formatter_silent = bool_member(obj, "magicFormatterSilent");
  // A switch that is missing or not a boolean marks an old record: extra members are dropped and
  // an absent silent flag becomes an explicit false. So {"enabled": false, "x": 1} is written back
  // without x but with magicFormatterSilent false.
  if (!enabled || !auto_formatter) {
    // A record from before both switches existed: its other members are stale.
    r.extra.clear();
    // Only an absent flag is replaced; a stored true or false is kept.
    if (!r.magic_formatter_silent) r.magic_formatter_silent = false;
  }
  if (const auto* s = string_member(obj, "magicFormatterCustomInstructions"))
    r.magic_formatter_custom_instructions = normalize_custom_instructions(*s);
  if (auto it = obj.find("magicFormatterEngine"); it != obj.end()) {
    auto t = enum_text(*it);
    // Only Classic is taken from the document. Any other value, spelling or shape leaves the
    // engine at its default, which the tests show written as "standard".
    if (t && setting_from_text<MagicFormatterEngine>(*t) == MagicFormatterEngine::Classic)
      r.magic_formatter_engine = MagicFormatterEngine::Classic;
  }
  return r;
}

// J is Json when the caller gives the document up, so rows take its texts.
template <class J>
DictionaryConfig read_dictionary(J& obj, const IdSource& new_id) {
  DictionaryConfig d;
  // version must be a JSON number; a string such as "4" leaves the default, which the tests show
  // as 1.
  if (auto it = obj.find("version"); it != obj.end() && it->is_number()) {
    const double x = it->template get<double>();
    constexpr double kMax = std::numeric_limits<uint32_t>::max();
    // Truncates toward zero and saturates at both ends: 2.9 gives 2, -3 gives 0.
    d.version = x <= 0 ? 0 : x >= kMax ? std::numeric_limits<uint32_t>::max() : static_cast<uint32_t>(x);
  }
  if (auto it = obj.find("entries"); it != obj.end() && it->is_array()) {
    std::vector<DictionaryEntry> rows;
    rows.reserve(it->size());
    // el is non-const only when J is, so with a given-up document each row's texts can be moved
    // into the entry.
    for (auto& el : *it) {
      std::optional<DictionaryEntry> e;
      if constexpr (std::is_const_v<J>)
        e = parse_dictionary_entry(el, new_id);
      else
        e = parse_dictionary_entry(std::move(el), new_id);
      // A row that parse_dictionary_entry rejects is skipped with no warning.
      if (e) rows.push_back(std::move(*e));
    }
    // Deduplication runs once, over all surviving rows after parsing.
    d.entries = deduplicate_dictionary_entries(std::move(rows));
  }
  return d;
}

IndicatorConfig read_indicator(const Json& obj) {
  IndicatorConfig ind;
  // Every other member is copied to extra in document order, so {"z":1,...,"a":2} is written back
  // with z before a, after the known members.
  for (const auto& [k, v] : obj.items())
    if (k != "magicFormatterDiffExpanded" && k != "waveformGradient") ind.extra.emplace_back(k, v);
  // A non-boolean such as "no" reads as true.
  ind.magic_formatter_diff_expanded = bool_member(obj, "magicFormatterDiffExpanded").value_or(true);
  if (auto it = obj.find("waveformGradient"); it != obj.end() && it->is_object()) {
    auto& g = ind.waveform_gradient;
    g.color1_enabled = bool_member(*it, "color1Enabled").value_or(true);
    g.color2_enabled = bool_member(*it, "color2Enabled").value_or(true);
    // An invalid colour keeps the default rather than failing; the tests show "#abc" and
    // "8921e4aa" both refused.
    if (const auto* c = string_member(*it, "color1"); c && is_valid_waveform_color(*c)) g.color1 = *c;
    if (const auto* c = string_member(*it, "color2"); c && is_valid_waveform_color(*c)) g.color2 = *c;
    // At least one colour stays on: turning both off turns the first back on.
    if (!g.color1_enabled && !g.color2_enabled) g.color1_enabled = true;
  }
  return ind;
}

TextInsertionConfig read_text_insertion(const Json& obj) {
  TextInsertionConfig t;
  if (auto paste = obj.find("paste"); paste != obj.end() && paste->is_object()) {
    if (auto it = paste->find("defaultMode"); it != paste->end())
      t.default_mode = parse_paste_mode_value(*it).value_or(PasteMode::Default);
    if (auto it = paste->find("modeMap"); it != paste->end() && it->is_object()) {
      for (const auto& [k, v] : it->items()) {
        // Keys are sanitized first, so " b.app " and "b.app" both land on b.app and the later
        // value replaces the earlier one. Entries whose key or mode is refused are dropped one by
        // one.
        auto key = sanitize_app_key(k);
        auto mode = parse_paste_mode_value(v);
        if (key && mode) ordered_map_put(t.mode_map, *key, *mode);
      }
    }
    if (auto it = paste->find("recentTargets"); it != paste->end() && it->is_array()) {
      for (const auto& el : *it)
        if (auto target = parse_recent_target(el)) t.recent_targets.push_back(std::move(*target));
    }
    // A per-application entry of an older release that really meant the default.
    for (auto it = t.mode_map.begin(); it != t.mode_map.end(); ++it) {
      // This runs after defaultMode is read, so the generic entry overrides it: the tests show
      // defaultMode "paste" ending as "type". The break after erase stops the loop from advancing
      // an erased iterator.
      if (it->first == kWaylandGenericAppKey) {
        t.default_mode = it->second;
        t.mode_map.erase(it);
        break;
      }
    }
  }
  if (const auto* s = string_member(obj, "tonePreset")) {
    // An unknown preset text keeps the default; the tests show "Casual" left as "formal".
    if (auto tone = setting_from_text<TonePreset>(*s)) t.tone_preset = *tone;
  }
  return t;
}

HooksConfig read_hooks(const Json& obj, const IdSource& new_id) {
  HooksConfig h;
  if (auto it = obj.find("timeoutMs"); it != obj.end() && it->is_number())
    h.timeout_ms = round_clamp<uint64_t>(it->get<double>(), 100, 60000);
  auto list = obj.find("hooks");
  if (list == obj.end() || !list->is_array()) return h;
  for (const auto& el : *list) {
    if (!el.is_object()) continue;
    Hook hook;
    const auto* trigger = string_member(el, "trigger");
    if (!trigger) continue;
    // A trial run's trigger is never stored.
    auto stored_trigger = setting_from_text<HookTrigger>(*trigger);
    // Test parses as a trigger but is refused here, so the hook is dropped just like one with an
    // unknown trigger.
    if (!stored_trigger || *stored_trigger == HookTrigger::Test) continue;
    hook.trigger = *stored_trigger;
    const auto* os = string_member(el, "os");
    if (!os) continue;
    auto hook_os = setting_from_text<HookOs>(*os);
    if (!hook_os) continue;
    hook.os = *hook_os;
    const auto* id = string_member(el, "id");
    // A blank id is replaced from new_id, but a non-blank id is kept as written, spaces included:
    // " d " stays " d ".
    hook.id = id && !trim_ecmascript_whitespace(*id).empty() ? *id : new_id();
    if (const auto* name = string_member(el, "name"); name && !trim_ecmascript_whitespace(*name).empty())
      hook.name = *name;
    if (const auto* command = string_member(el, "command")) hook.command = *command;
    auto enabled = el.find("enabled");
    // Only a literal false disables a hook. A missing key, null, 0 or any other value leaves it
    // enabled.
    hook.enabled = !(enabled != el.end() && enabled->is_boolean() && !enabled->get<bool>());
    h.hooks.push_back(std::move(hook));
  }
  return h;
}

// Maps each boolean setting's key to its field so that read_member can treat them alike. nullptr
// means the key is not one of them.
bool* bool_field(UserConfig& c, std::string_view key) {
  if (key == "muteSystemAudioDuringRecording") return &c.mute_system_audio_during_recording;
  if (key == "toggleRecordingHotkey") return &c.toggle_recording_hotkey;
  if (key == "launchAtStartup") return &c.launch_at_startup;
  if (key == "automaticUpdatesEnabled") return &c.automatic_updates_enabled;
  if (key == "aiCommandModesEnabled") return &c.ai_command_modes_enabled;
  if (key == "correctionLearningEnabled") return &c.correction_learning_enabled;
  if (key == "disableLocalTranscriptionHistory") return &c.disable_local_transcription_history;
  if (key == "saveRecordingsLocally") return &c.save_recordings_locally;
  if (key == "hideLastTranscription") return &c.hide_last_transcription;
  return nullptr;
}

// The three texts that may be null: null clears them, a string sets them, and anything else is
// refused.
std::optional<std::string>* optional_text_field(UserConfig& c, std::string_view key) {
  if (key == "userName") return &c.user_name;
  if (key == "lastSignInEmail") return &c.last_sign_in_email;
  if (key == "lastSeenReleaseNotesVersion") return &c.last_seen_release_notes_version;
  return nullptr;
}

// `owned` is `v` itself when the caller gives the value up, else null.
std::expected<void, std::string> read_member(UserConfig& c, const std::string& key, const Json& v,
                                             const IdSource& new_id, Json* owned = nullptr) {
  // A refusal returns before any field is written, so a refused member leaves the record
  // unchanged.
  if (bool* field = bool_field(c, key)) {
    if (!v.is_boolean()) return wrong(key);
    *field = v.get<bool>();
  } else if (auto* opt = optional_text_field(c, key)) {
    if (v.is_null())
      *opt = std::nullopt;
    else if (v.is_string())
      *opt = v.get<std::string>();
    else
      return wrong(key);
  } else if (key == "language") {
    if (!v.is_string()) return wrong(key);
    const auto& s = v.get_ref<const std::string&>();
    // Case sensitive, so "DE" is unsupported: it is reset to auto with a warning, not refused.
    if (s == "keyboard" || is_supported_language_code(s)) {
      c.language = s;
    } else {
      log::warn(kTarget, "Unsupported language setting \"{}\" reset to auto [E-CFG-01]", first_chars(s, 16));
      c.language = "auto";
    }
  } else if (key == "favoriteLanguages") {
    if (!v.is_array()) return wrong(key);
    // The list is replaced, not merged. Accepted codes keep their order and duplicates; each
    // rejected element is logged as compact JSON, so "xx" appears quoted and 7 does not.
    c.favorite_languages.clear();
    for (const auto& el : v) {
      if (el.is_string() && is_supported_language_code(el.get_ref<const std::string&>())) {
        c.favorite_languages.push_back(el.get<std::string>());
      } else {
        log::warn(kTarget, "Removed unsupported favourite language {} [E-CFG-04]", json::compact(el));
      }
    }
  } else if (key == "spelling") {
    // Cleared first, so a non-object value yields an empty map instead of failing.
    c.spelling.clear();
    if (v.is_object()) {
      for (const auto& [code, tag] : v.items()) {
        if (!is_supported_language_code(code) || !tag.is_string()) continue;
        const auto& t = tag.get_ref<const std::string&>();
        // The tag must be the code followed by '-': "en-GB" is kept under "en", but "enGB" is
        // dropped, and so is "pt" given "en-US". Nothing after the dash is checked, so
        // "zh-Hant-TW" is kept.
        if (t.size() > code.size() && t.starts_with(code) && t[code.size()] == '-')
          ordered_map_put(c.spelling, code, t);
      }
    }
  } else if (key == "inputDevice") {
    if (v.is_null())
      c.input_device = std::nullopt;
    else if (!v.is_string())
      return wrong(key);
    else if (v.get_ref<const std::string&>().find(':') != std::string::npos)
      c.input_device = v.get<std::string>();
    else
      c.input_device = std::nullopt;
  } else if (key == "pauseSensitivity") {
    if (!v.is_number()) return wrong(key);
    c.pause_sensitivity = round_clamp<uint8_t>(v.get<double>(), 1, 5);
  } else if (key == "hotkey") {
    if (!v.is_string()) return wrong(key);
    // The primary hotkey is stored untrimmed, unlike the three below.
    c.hotkey = v.get<std::string>();
  } else if (key == "secondaryHotkey" || key == "cancelTranscriptionHotkey" || key == "repasteTranscriptionHotkey") {
    if (!v.is_string()) return wrong(key);
    // Trimming removes ECMAScript whitespace, including U+00A0 and newlines; a blank text becomes
    // empty.
    std::string trimmed(trim_ecmascript_whitespace(v.get_ref<const std::string&>()));
    if (key == "secondaryHotkey")
      c.secondary_hotkey = std::move(trimmed);
    else if (key == "cancelTranscriptionHotkey")
      c.cancel_transcription_hotkey = std::move(trimmed);
    else
      c.repaste_transcription_hotkey = std::move(trimmed);
  } else if (key == "appearance") {
    auto t = enum_text(v);
    if (!t) return wrong(key);
    // A valid shape with an unknown text falls back to System rather than failing, so "Dark" reads
    // as system.
    c.appearance = setting_from_text<Appearance>(*t).value_or(Appearance::System);
  } else if (key == "releaseChannel") {
    auto t = enum_text(v);
    if (!t) return wrong(key);
    c.release_channel = setting_from_text<ReleaseChannel>(*t).value_or(ReleaseChannel::Stable);
  } else if (key == "typingWpm") {
    if (v.is_null())
      c.typing_wpm = TypingWpm::null();
    else if (v.is_number())
      c.typing_wpm = TypingWpm::of(round_clamp<uint32_t>(v.get<double>(), 10, 200));
    else
      return wrong(key);
  } else if (key == "transcriptionHistoryLimit") {
    if (!v.is_number()) return wrong(key);
    c.transcription_history_limit = round_clamp<uint32_t>(v.get<double>(), 1, 5000);
  } else if (key == "realtimeTranscription") {
    if (!v.is_object()) return wrong(key);
    c.realtime_transcription = read_realtime(v);
  } else if (key == "dictionary") {
    if (!v.is_object()) return wrong(key);
    // owned is the same value as v; reading through it lets the rows be moved out.
    c.dictionary = owned ? read_dictionary(*owned, new_id) : read_dictionary(v, new_id);
  } else if (key == "indicator") {
    if (!v.is_object()) return wrong(key);
    c.indicator = read_indicator(v);
  } else if (key == "textInsertion") {
    if (!v.is_object()) return wrong(key);
    c.text_insertion = read_text_insertion(v);
  } else if (key == "hooks") {
    if (!v.is_object()) return wrong(key);
    c.hooks = read_hooks(v, new_id);
  }
  // Any other key is not a setting and is ignored.
  return {};
}

}  // namespace

// Starts from default_user_config so that absent keys keep their defaults. The first refused
// member ends the read, its message is returned, and the partial record is dropped.
std::expected<UserConfig, std::string> user_config_from_json(const Json& object, const IdSource& new_id) {
  if (!object.is_object()) return Fail("settings are not an object");
  UserConfig c = default_user_config();
  for (const auto& [key, value] : object.items()) {
    auto r = read_member(c, key, value, new_id);
    if (!r) return Fail(r.error());
  }
  return c;
}

namespace {

// J is const Json or Json. current is taken by value, and a non-object incoming returns it
// unchanged.
template <class J>
UserConfig merge_into(UserConfig current, J& incoming) {
  if (!incoming.is_object()) return current;
  // Each member is read straight into the record: a member's rule checks the
  // value's type before it changes anything, so a refused member leaves the
  // record as it was.
  for (auto& [key, value] : incoming.items()) {
    Json* owned = nullptr;
    // J is non-const only for the rvalue overload, so only then may read_member take texts out of
    // the document.
    if constexpr (!std::is_const_v<J>) owned = &value;
    // Hook ids here always come from new_uuid_v4. The warning does not name the refused key.
    if (!read_member(current, key, value, new_uuid_v4, owned))
      log::warn(kTarget, "A setting had the wrong type and was ignored [E-CFG-03]");
  }
  return current;
}

}  // namespace

UserConfig merge_settings_tolerantly(UserConfig current, const Json& incoming) {
  // incoming is passed as an lvalue in both overloads; its constness alone picks copying or moving
  // for the dictionary rows.
  return merge_into(std::move(current), incoming);
}

UserConfig merge_settings_tolerantly(UserConfig current, Json&& incoming) {
  return merge_into(std::move(current), incoming);
}

}  // namespace ov::core::config
