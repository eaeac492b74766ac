#include "ov-core/uuid.h"

#include <sys/random.h>

#include <cerrno>
#include <random>

namespace ov::core {

std::string format_uuid(const std::array<uint8_t, 16>& b) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (size_t i = 0; i < b.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[b[i] >> 4];
    out += kHex[b[i] & 0x0F];
  }
  return out;
}

RandomSource system_random_source() {
  return [](std::span<uint8_t> out) -> std::expected<void, std::error_code> {
    size_t filled = 0;
    while (filled < out.size()) {
      const ssize_t n = ::getrandom(out.data() + filled, out.size() - filled, 0);
      if (n < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(std::error_code(errno, std::generic_category()));
      }
      filled += static_cast<size_t>(n);
    }
    return {};
  };
}

std::expected<std::string, std::error_code> new_uuid_v4_from(const RandomSource& random) {
  std::array<uint8_t, 16> b{};
  if (auto filled = random(b); !filled) return std::unexpected(filled.error());
  b[6] = static_cast<uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);
  return format_uuid(b);
}

std::string new_uuid_v4() {
  static const RandomSource fallback = [](std::span<uint8_t> out) -> std::expected<void, std::error_code> {
    std::random_device rd;
    for (auto& byte : out) byte = static_cast<uint8_t>(rd());
    return {};
  };
  auto id = new_uuid_v4_from(system_random_source());
  return id ? *id : *new_uuid_v4_from(fallback);
}

}  // namespace ov::core
