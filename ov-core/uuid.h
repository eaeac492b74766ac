#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <system_error>

namespace ov::core {

// Fills the buffer with random bytes; tests inject their own.
using RandomSource = std::function<std::expected<void, std::error_code>(std::span<uint8_t>)>;
// The operating system's random bytes (getrandom).
RandomSource system_random_source();

// A random version-4 UUID, 36 lower-case characters with hyphens. Fails only
// when the random source does.
std::expected<std::string, std::error_code> new_uuid_v4_from(const RandomSource& random);
// The same from the system's source; should the kernel have no entropy
// interface, the standard library's random device stands in.
std::string new_uuid_v4();
// 16 bytes in the lower-case hyphenated 8-4-4-4-12 form.
std::string format_uuid(const std::array<uint8_t, 16>& bytes);

}  // namespace ov::core
