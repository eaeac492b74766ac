// Sharing the page's share card: saved as a PNG file in Downloads, or put on
// the clipboard. Everything the page sends is checked before the disk or the
// clipboard is touched.

#include "app/commands/system/share.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>

#include "app/commands/registry.h"
#include "app/commands/system/support.h"
#include "app/ui/png.h"
#include "ov-core/files.h"
#include "ov-core/log.h"

namespace orvane::commands {
namespace fs = std::filesystem;

namespace {

// Passed as the log target of every error these commands log.
constexpr std::string_view kTarget = "orvane_lib::commands::system";
constexpr std::string_view kNamePrefix = "orvane-";
constexpr std::string_view kNameSuffix = ".png";
// Bounds the middle part only, so with prefix and suffix a name is at most 7 + 60 + 4 = 71
// characters.
constexpr size_t kMaxNameMiddle = 60;
constexpr std::string_view kPngDataUrlPrefix = "data:image/png;base64,";

// "orvane-" + 1 to 60 of a-z, 0-9 and "-" + ".png": never a path, never hidden.
bool valid_share_name(std::string_view name) {
  if (!name.starts_with(kNamePrefix) || !name.ends_with(kNameSuffix)) return false;
  // Keeps the length subtraction below from wrapping around.
  if (name.size() < kNamePrefix.size() + kNameSuffix.size()) return false;
  const std::string_view middle =
      name.substr(kNamePrefix.size(), name.size() - kNamePrefix.size() - kNameSuffix.size());
  // For example, "orvane-card-2.png" passes with middle "card-2", "orvane-../a.png" fails on '.'
  // and '/', and "orvane-.png" fails for its empty middle.
  return !middle.empty() && middle.size() <= kMaxNameMiddle && std::ranges::all_of(middle, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
  });
}

// Standard alphabet, canonical padding, nothing else (no blanks, no line
// breaks, no stray bits in the last quantum). None when the text breaks a rule.
std::optional<std::string> decode_base64(std::string_view text) {
  // Built at compile time: each of the 256 byte values maps to its 6-bit value, or to -1 when
  // outside the alphabet, so '=', '-' and white space all look up as -1.
  static constexpr auto table = [] {
    std::array<int8_t, 256> t{};
    t.fill(-1);
    constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (size_t i = 0; i < alphabet.size(); ++i) t[static_cast<uint8_t>(alphabet[i])] = static_cast<int8_t>(i);
    return t;
  }();
  // Only whole quanta are accepted, so "QQ" fails here; "" passes and decodes to an empty string,
  // which the callers must refuse.
  if (text.size() % 4 != 0) return std::nullopt;
  size_t padding = 0;
  // Counts the '=' at the end, at most two; in "QUJD====" the last quantum "====" still has two
  // ordinary slots holding '=', and those fail the table lookup.
  if (!text.empty() && text.back() == '=') padding = text[text.size() - 2] == '=' ? 2 : 1;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (size_t at = 0; at < text.size(); at += 4) {
    const bool last = at + 4 == text.size();
    uint32_t quantum = 0;
    for (size_t i = 0; i < 4; ++i) {
      const char c = text[at + i];
      // Only the last one or two slots of the final quantum may hold '='; an '=' anywhere else, as
      // in "Q=JD", is looked up and rejected.
      const bool pad_slot = last && i >= 4 - padding;
      int value = 0;
      if (pad_slot) {
        if (c != '=') return std::nullopt;
      } else {
        value = table[static_cast<uint8_t>(c)];
        if (value < 0) return std::nullopt;
      }
      // A pad slot adds six zero bits, so the quantum always holds 24 bits, with its first byte in
      // bits 16-23.
      quantum = (quantum << 6) | static_cast<uint32_t>(value);
    }
    out.push_back(static_cast<char>(quantum >> 16));
    if (last && padding == 2) {
      // With two '=' there are 12 data bits and the first byte uses 8 of them, so the other 4 must
      // be zero: "QQ==" gives "A", while "QR==" leaves a 1 bit and fails.
      if ((quantum & 0xFFFF) != 0) return std::nullopt;
      break;
    }
    out.push_back(static_cast<char>((quantum >> 8) & 0xFF));
    if (last && padding == 1) {
      // With one '=' there are 18 data bits for two bytes, and the 2 left over must be zero.
      if ((quantum & 0xFF) != 0) return std::nullopt;
      break;
    }
    out.push_back(static_cast<char>(quantum & 0xFF));
  }
  return out;
}

// Anything at the path, a dangling link included, makes the name taken: the
// write must never follow a link out of Downloads.
bool name_taken(const fs::path& path) {
  std::error_code ec;
  // symlink_status examines the entry itself, never a link's target; if it fails for a reason
  // other than a missing path, the name counts as free, and the exclusive open still refuses
  // anything that is there.
  return fs::exists(fs::symlink_status(path, ec));
}

// Creates the file (never replacing anything) and writes every byte.
// EEXIST means another writer took the name first.
std::expected<void, std::error_code> write_new_file(const fs::path& path, std::string_view bytes) {
  // With O_CREAT, O_EXCL fails with EEXIST on anything already at the path, a link included, so
  // nothing created after the check is ever overwritten; the 0666 mode is narrowed by the umask.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(ov::core::last_error());
  auto written = ov::core::write_all(fd, bytes);
  // The descriptor is always closed, and a write error is reported ahead of a close error.
  const int closed = ::close(fd);
  if (!written) return written;
  if (closed != 0) return std::unexpected(ov::core::last_error());
  return {};
}

CommandResult share_save_file(App& app, const Json& args) {
  auto filename = required_arg<std::string>("share_save_file", args, "filename");
  if (!filename) return std::unexpected(filename.error());
  auto data = required_arg<std::string>("share_save_file", args, "dataBase64");
  if (!data) return std::unexpected(data.error());

  if (!valid_share_name(*filename)) return failure_answer("Invalid filename");
  if (data->empty()) return failure_answer("Missing file data");
  const auto bytes = decode_share_file_data(*data);
  if (!bytes) return failure_answer("File data out of bounds");

  const auto home = ov::core::find_home_dir(app.getenv);
  if (!home || home->empty()) return failure_answer("unknown path");
  const fs::path downloads = *home / "Downloads";

  // The name without ".png", the base for the numbered alternatives.
  const std::string stem = filename->substr(0, filename->size() - kNameSuffix.size());
  fs::path target = downloads / *filename;
  // Tries the given name, then "-2", "-3" and so on, so a taken "orvane-card.png" becomes
  // "orvane-card-2.png". A name lost to EEXIST between the check and the open also moves on to the
  // next number; any other error ends the command.
  for (uint64_t counter = 2;; ++counter) {
    if (!name_taken(target)) {
      auto written = write_new_file(target, *bytes);
      if (written) break;
      if (written.error() != std::errc::file_exists) {
        ov::core::log::error(kTarget, "Share image could not be saved to Downloads ({}) [E-CMD-04]",
                             ov::core::io_error_kind(written.error()));
        return failure_answer(written.error().message());
      }
    }
    target = downloads / fmt::format("{}-{}.png", stem, counter);
  }
  // Shows the file actually written, which may carry a number the page did not ask for.
  reveal_in_file_manager(app, target);
  return Json{{"success", true}, {"path", target.string()}};
}

CommandResult share_copy_image(App& app, const Json& args) {
  auto url = required_arg<std::string>("share_copy_image", args, "pngDataUrl");
  if (!url) return std::unexpected(url.error());
  if (!url->starts_with(kPngDataUrlPrefix)) return failure_answer("Expected a PNG data URL");
  const auto bytes = decode_base64(std::string_view(*url).substr(kPngDataUrlPrefix.size()));
  if (!bytes) return failure_answer("Image decode failed");
  // The decoded text is passed as raw bytes, and the decoded RGBA pixels go to the clipboard
  // together with their width and height.
  const auto image =
      decode_png(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes->data()), bytes->size()));
  if (!image) return failure_answer("Image decode failed");
  if (auto copied = app.app_handle->backend().write_clipboard_image(image->width, image->height, image->rgba);
      !copied) {
    ov::core::log::error(kTarget, "Share image could not be copied [E-CMD-03]");
    return failure_answer(copied.error());
  }
  return Json{{"success", true}};
}

}  // namespace

// With the limit at 64 MiB, a text of limit/3 whole quanta plus one more quantum yields limit + 2
// bytes before padding and passes the first check. A last quantum of "AA==" decodes to exactly the
// limit; "AAAA" decodes to limit + 2 and is refused below.
std::optional<std::string> decode_share_file_data(std::string_view base64) {
  // The decoded size follows from the length: refuse an oversized text unread.
  if (base64.size() / 4 * 3 > kMaxShareFileBytes + 2) return std::nullopt;
  auto bytes = decode_base64(base64);
  // An empty text decodes to no bytes and is refused here as well.
  if (!bytes || bytes->empty() || bytes->size() > kMaxShareFileBytes) return std::nullopt;
  return bytes;
}

void register_share_commands(Registry& registry) {
  registry.add(Command{.name = "share_save_file", .args = {"filename", "dataBase64"}, .body = share_save_file});
  registry.add(Command{.name = "share_copy_image", .args = {"pngDataUrl"}, .body = share_copy_image});
}

}  // namespace orvane::commands
