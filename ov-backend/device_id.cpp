#include "ov-backend/device_id.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "ov-core/files.h"
#include "ov-core/log.h"
#include "ov-core/text.h"
#include "ov-core/uuid.h"

namespace ov::backend {
namespace log = core::log;

namespace {
constexpr std::string_view kTarget = "ov_backend::device_id";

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

// Writes with create-or-truncate, retrying interrupted and short writes.
std::error_code write_plain(const std::filesystem::path& path, std::string_view bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return {errno, std::generic_category()};
  std::error_code ec;
  if (auto written = core::write_all(fd, bytes); !written) ec = written.error();
  if (::close(fd) != 0 && errno != EINTR && !ec) ec = {errno, std::generic_category()};
  return ec;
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
  auto read = core::read_file(path);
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
  if (auto ec = write_plain(path, id)) {
    log::warn(kTarget, "Could not save the device id: {}", ec.message());
    return std::nullopt;
  }
  return id;
}

}  // namespace ov::backend
