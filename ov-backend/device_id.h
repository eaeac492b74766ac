#pragma once
// The installation's device identity: one random UUID kept in the file
// "device-id" of the data directory, written lower case with hyphens and no
// newline, read back in any of the standard UUID text forms.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace ov::backend {

inline constexpr std::string_view kDeviceIdFileName = "device-id";

// Accepts 32 hex digits, the 8-4-4-4-12 form, that form in braces or behind
// "urn:uuid:", in either case; returns the lower-case hyphenated form.
std::optional<std::string> normalize_uuid(std::string_view text);

// Reads the identity, or makes and writes a new one when the file is missing
// or holds no UUID. None (logged) when the file cannot be read for another
// reason or the new identity cannot be saved.
std::optional<std::string> load_or_create_device_id(const std::filesystem::path& data_dir);

}  // namespace ov::backend
