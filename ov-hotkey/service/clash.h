#pragma once
// Tells whether the recording hotkey collides with the system shortcut that
// switches input sources, or with another application. Reads two preference
// property lists (binary or XML); every missing file, unreadable file or
// unexpected value falls back to a defined answer, so the probe never fails.

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "ov-hotkey/service/accelerators.h"
#include "ov-hotkey/service/bindings.h"
#include "ov-hotkey/service/types.h"

namespace ov::hotkey::service {

inline constexpr std::string_view kSymbolicHotkeysFile = "com.apple.symbolichotkeys.plist";
inline constexpr std::string_view kInputSourcesFile = "com.apple.HIToolbox.plist";

// The OR of the Quartz flag bits of the binding's modifiers.
std::uint64_t binding_modifier_mask(const Binding& binding);

// Whether a symbolic hot key given as (macOS key code, modifier mask) is the binding.
bool symbolic_hotkey_matches(const Binding& binding, std::uint64_t mac_key_code, std::uint64_t modifier_mask);

// Probes with the preference files in "Library/Preferences" of the home folder.
ClashNotice probe_hotkey_clash(std::string_view accelerator, bool held_elsewhere, KeyNaming naming);

// Same, with the preference files in `preferences_dir`.
ClashNotice probe_hotkey_clash_in(const std::filesystem::path& preferences_dir, std::string_view accelerator,
                                  bool held_elsewhere, KeyNaming naming);

}  // namespace ov::hotkey::service
