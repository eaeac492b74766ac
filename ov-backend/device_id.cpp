#include "ov-backend/device_id.h"

#include <system_error>

#include "ov-core/files.h"
#include "ov-core/log.h"
#include "ov-core/text.h"
#include "ov-core/uuid.h"

namespace ov::backend {
namespace log = core::log;

namespace {
constexpr std::string_view kTarget = "ov_backend::device_id";
// An identity is at most 45 characters and the white space around it; a file
// far larger holds something else, and is not read whole.
constexpr size_t kReadLimit = 64 * 1024;

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::array<uint8_t, 16>> parse_hex32(std::string_view digits) {
  if (digits.size() != 32) return std::nullopt;
  std::array<uint8_t, 16> bytes{};
  for (size_t i = 0; i < 16; ++i) {
    int hi = hex_value(digits[2 * i]);
    int lo = hex_value(digits[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    bytes[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return bytes;
}

std::optional<std::array<uint8_t, 16>> parse_hyphenated(std::string_view text) {
  if (text.size() != 36) return std::nullopt;
  std::string digits;
  for (size_t i = 0; i < text.size(); ++i) {
    const bool hyphen_slot = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen_slot != (text[i] == '-')) return std::nullopt;
    if (!hyphen_slot) digits.push_back(text[i]);
  }
  return parse_hex32(digits);
}

}  // namespace

std::optional<std::string> normalize_uuid(std::string_view text) {
  std::optional<std::array<uint8_t, 16>> bytes;
  if (text.size() == 32) {
    bytes = parse_hex32(text);
  } else if (text.size() == 36) {
    bytes = parse_hyphenated(text);
  } else if (text.size() == 38 && text.front() == '{' && text.back() == '}') {
    bytes = parse_hyphenated(text.substr(1, 36));
  } else if (text.size() == 45 && text.starts_with("urn:uuid:")) {
    bytes = parse_hyphenated(text.substr(9));
  }
  if (!bytes) return std::nullopt;
  return core::format_uuid(*bytes);
}

std::optional<std::string> load_or_create_device_id(const std::filesystem::path& data_dir) {
  const auto path = data_dir / kDeviceIdFileName;
  auto read = core::read_data_file(path, kReadLimit);
  // A file far larger than an identity is not read whole: it is replaced like
  // any other text, even if white space pads an identity out to that size.
  if (!read && read.error() == std::errc::file_too_large) read = std::string();
  if (read) {
    if (!core::is_valid_utf8(*read)) {
      log::warn(kTarget, "Could not read the device id: {}", "stream did not contain valid UTF-8");
      return std::nullopt;
    }
    if (auto id = normalize_uuid(core::trim_ecmascript_whitespace(*read))) return id;
  } else if (read.error() != std::errc::no_such_file_or_directory) {
    log::warn(kTarget, "Could not read the device id: {}", read.error().message());
    return std::nullopt;
  }
  std::string id = core::new_uuid_v4();
  // A plain write: the identity is made once, and a lost one is made again.
  if (auto written = core::write_data_file(path, id); !written) {
    log::warn(kTarget, "Could not save the device id: {}", written.error().message());
    return std::nullopt;
  }
  return id;
}

}  // namespace ov::backend
