/*
 * Decides whether a hotkey accelerator clashes with the system shortcut for switching input
 * sources, or is already held by another application. probe parses the accelerator and reads the
 * symbolic hot keys property list to find entry 60, falling back to Control+Space when that entry
 * is absent. Only when that shortcut is the binding does it read the input-sources list, and it
 * reports a clash when more than one source is enabled. An input-source clash overrides an
 * other-app verdict. The two public entry points differ only in where the preferences folder comes
 * from.
 */
#include "ov-hotkey/service/clash.h"

#include <plist/plist.h>

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ov-core/files.h"

namespace ov::hotkey::service {
namespace {

// Deleter that lets unique_ptr own a parsed plist root, so the tree is freed on every return path.
struct PlistFree {
  void operator()(void* node) const { plist_free(static_cast<plist_t>(node)); }
};
using PlistPtr = std::unique_ptr<void, PlistFree>;

// A property list in either form, or none when missing or unreadable.
std::optional<PlistPtr> read_preferences_plist(const std::filesystem::path& path) {
  auto bytes = core::read_file(path);
  // plist_from_memory takes a 32-bit length, so larger files are rejected here and the cast below
  // cannot truncate; empty files are rejected too.
  if (!bytes || bytes->empty() || bytes->size() > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  plist_t root = nullptr;
  plist_from_memory(bytes->data(), static_cast<std::uint32_t>(bytes->size()), &root);
  // A null root means the bytes were a property list in neither the XML nor the binary form.
  if (!root) return std::nullopt;
  return PlistPtr(root);
}

// Returns null for a null or non-dictionary node, so lookups can be chained without a check at
// each level, as in dict_child(dict_child(...)).
plist_t dict_item(plist_t dict, const char* key) {
  if (!dict || plist_get_node_type(dict) != PLIST_DICT) return nullptr;
  return plist_dict_get_item(dict, key);
}

plist_t dict_child(plist_t dict, const char* key) {
  plist_t item = dict_item(dict, key);
  return item && plist_get_node_type(item) == PLIST_DICT ? item : nullptr;
}

// Only unsigned integer nodes count; a missing node or one of another type gives nullopt.
std::optional<std::uint64_t> integer_value(plist_t node) {
  if (!node || plist_get_node_type(node) != PLIST_UINT) return std::nullopt;
  std::uint64_t value = 0;
  plist_get_uint_val(node, &value);
  return value;
}

// The library returns a heap buffer, which is copied into the std::string and then freed.
std::optional<std::string> string_value(plist_t node) {
  if (!node || plist_get_node_type(node) != PLIST_STRING) return std::nullopt;
  char* raw = nullptr;
  plist_get_string_val(node, &raw);
  if (!raw) return std::nullopt;
  std::string value(raw);
  std::free(raw);
  return value;
}

// "enabled" may be a boolean or an integer, where 1 means true and 0 means false; if it is absent
// or of any other type, the entry counts as disabled.
bool is_enabled(plist_t entry) {
  plist_t enabled = dict_item(entry, "enabled");
  if (!enabled) return false;
  if (plist_get_node_type(enabled) == PLIST_BOOLEAN) {
    std::uint8_t value = 0;
    plist_get_bool_val(enabled, &value);
    return value != 0;
  }
  auto number = integer_value(enabled);
  return number && *number != 0;
}

// Whether the "select the previous input source" shortcut is the binding.
bool shortcut_uses_binding(plist_t symbolic_root, const Binding& binding) {
  // Because dict_child yields null at any missing or non-dictionary level, the default branch
  // covers several cases: a null root from a missing file, a missing "AppleSymbolicHotKeys", and
  // an entry 60 that is not a dictionary.
  plist_t entry = dict_child(dict_child(symbolic_root, "AppleSymbolicHotKeys"), "60");
  if (!entry) {
    // Not customised: the system default is Control+Space.
    return binding.key == keys::kSpace && binding_modifier_mask(binding) == modifier_event_flag(ModifierKind::Control);
  }
  if (!is_enabled(entry)) return false;
  plist_t parameters = dict_item(dict_child(entry, "value"), "parameters");
  // Exactly three parameters are required; index 1 holds the macOS key code, index 2 the modifier
  // mask, and index 0 is not read.
  if (!parameters || plist_get_node_type(parameters) != PLIST_ARRAY || plist_array_get_size(parameters) != 3) {
    return false;
  }
  auto key_code = integer_value(plist_array_get_item(parameters, 1));
  auto mask = integer_value(plist_array_get_item(parameters, 2));
  return key_code && mask && symbolic_hotkey_matches(binding, *key_code, *mask);
}

// Non-dictionary items have no kind, so they are skipped; the IDs collected here let the count
// below recognise input methods that host a mode.
std::vector<std::string> input_mode_bundle_ids(plist_t sources) {
  std::vector<std::string> ids;
  const auto n = plist_array_get_size(sources);
  for (std::uint32_t i = 0; i < n; ++i) {
    plist_t source = plist_array_get_item(sources, i);
    if (string_value(dict_item(source, "InputSourceKind")) != "Input Mode") continue;
    if (auto id = string_value(dict_item(source, "Bundle ID"))) ids.push_back(std::move(*id));
  }
  return ids;
}

// Input methods that only host an enabled input mode are one source, not two.
std::size_t count_enabled_input_sources(plist_t hitoolbox_root) {
  // Example: [layout, method "a", mode "a"] counts the layout (1), skips the method because "a"
  // hosts an enabled mode, and counts the mode (2). A method without a Bundle ID always counts.
  plist_t sources = dict_item(hitoolbox_root, "AppleEnabledInputSources");
  if (!sources || plist_get_node_type(sources) != PLIST_ARRAY) return 0;
  const auto mode_ids = input_mode_bundle_ids(sources);
  std::size_t count = 0;
  const auto n = plist_array_get_size(sources);
  for (std::uint32_t i = 0; i < n; ++i) {
    plist_t source = plist_array_get_item(sources, i);
    if (plist_get_node_type(source) != PLIST_DICT) continue;
    auto kind = string_value(dict_item(source, "InputSourceKind"));
    if (kind == "Keyboard Layout" || kind == "Input Mode") {
      ++count;
    } else if (kind == "Keyboard Input Method") {
      auto id = string_value(dict_item(source, "Bundle ID"));
      if (!id || std::find(mode_ids.begin(), mode_ids.end(), *id) == mode_ids.end()) ++count;
    }
  }
  return count;
}

bool input_source_shortcut_clashes(const std::filesystem::path& preferences_dir, const Binding& binding) {
  auto symbolic = read_preferences_plist(preferences_dir / kSymbolicHotkeysFile);
  // A missing symbolic file passes null, which means the default shortcut applies; the
  // input-sources file is read only once the shortcut is known to be the binding, and if it is
  // missing there is no clash.
  if (!shortcut_uses_binding(symbolic ? symbolic->get() : nullptr, binding)) return false;
  auto hitoolbox = read_preferences_plist(preferences_dir / kInputSourcesFile);
  if (!hitoolbox) return false;
  return count_enabled_input_sources(hitoolbox->get()) > 1;
}

ClashNotice probe(const std::filesystem::path* preferences_dir, std::string_view accelerator, bool held_elsewhere,
                  KeyNaming naming) {
  // The kind starts as OtherApp or None according to held_elsewhere. It becomes InputSource only
  // when the accelerator parses, a folder is known and the shortcut clashes, so an unparsable
  // accelerator keeps the held_elsewhere verdict.
  ClashNotice notice{std::string(accelerator), format_hotkey_display(accelerator, naming),
                     held_elsewhere ? ClashKind::OtherApp : ClashKind::None};
  auto binding = parse_binding(accelerator);
  if (binding && preferences_dir && input_source_shortcut_clashes(*preferences_dir, *binding)) {
    notice.kind = ClashKind::InputSource;
  }
  return notice;
}

}  // namespace

std::uint64_t binding_modifier_mask(const Binding& binding) {
  std::uint64_t mask = 0;
  for (const auto& m : binding.modifiers) mask |= modifier_event_flag(m.kind);
  return mask;
}

bool symbolic_hotkey_matches(const Binding& binding, std::uint64_t mac_key_code, std::uint64_t modifier_mask) {
  // Key codes of 65536 or more would truncate in the 16-bit cast, so they are rejected first; the
  // mask must be equal, not a superset, and a binding with no key never matches.
  if (mac_key_code >= 65536 || binding_modifier_mask(binding) != modifier_mask || !binding.key) return false;
  return binding.key == key_from_mac_keycode(static_cast<std::uint16_t>(mac_key_code));
}

ClashNotice probe_hotkey_clash(std::string_view accelerator, bool held_elsewhere, KeyNaming naming) {
  const auto home = core::home_dir();
  // Without a home folder, no preference file is read and only held_elsewhere decides the kind.
  if (home.empty()) return probe(nullptr, accelerator, held_elsewhere, naming);
  const auto dir = home / "Library" / "Preferences";
  return probe(&dir, accelerator, held_elsewhere, naming);
}

ClashNotice probe_hotkey_clash_in(const std::filesystem::path& preferences_dir, std::string_view accelerator,
                                  bool held_elsewhere, KeyNaming naming) {
  return probe(&preferences_dir, accelerator, held_elsewhere, naming);
}

}  // namespace ov::hotkey::service
