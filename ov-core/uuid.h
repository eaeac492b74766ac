#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace ov::core {

// A random version-4 UUID, 36 lower-case characters with hyphens, from the
// system's entropy source (getentropy).
std::string new_uuid_v4();
// 16 bytes in the lower-case hyphenated 8-4-4-4-12 form.
std::string format_uuid(const std::array<uint8_t, 16>& bytes);

}  // namespace ov::core
