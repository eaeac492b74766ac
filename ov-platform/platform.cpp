/*
 * Implements the non-virtual helpers declared next to Platform: names for insert modes, the
 * displayed message of PlatformError, conversion of a ServiceError into a Failed PlatformError,
 * and the transient-location test.
 */
#include "ov-platform/platform.h"

#include <fmt/format.h>

#include "ov-core/text.h"

namespace ov::platform {

std::string_view insert_mode_name(InsertMode mode) {
  switch (mode) {
    case InsertMode::Paste:
      return "paste";
    case InsertMode::PlainPaste:
      return "plain-paste";
    case InsertMode::ShiftInsert:
      return "shift-insert";
  }
  // Reached only for a value outside the three enumerators, which the one-byte enum can hold.
  return "paste";
}

namespace {

// A character written the way a list of characters is displayed: quoted, with
// the quote, the backslash and control characters escaped.
void append_quoted(std::string& out, char32_t c) {
  out += '\'';
  switch (c) {
    case U'\'':
      out += "\\'";
      break;
    case U'\\':
      out += "\\\\";
      break;
    case U'\n':
      out += "\\n";
      break;
    case U'\r':
      out += "\\r";
      break;
    case U'\t':
      out += "\\t";
      break;
    case U'\0':
      out += "\\0";
      break;
    default:
      if (c < 0x20 || c == 0x7F) {
        out += fmt::format("\\u{{{:x}}}", static_cast<uint32_t>(c));
      } else {
        ov::core::append_utf8(out, c);
      }
  }
  out += '\'';
}

}  // namespace

std::string PlatformError::message() const {
  switch (kind_) {
    case Kind::Elevated:
      return "the focused app is running as administrator";
    case Kind::FocusLost:
      return "Another window took focus";
    case Kind::AccessibilityRequired:
    case Kind::Failed:
      return text_;
    // The characters 'a' and '\n' display as "unsupported characters: ['a', '\n']".
    case Kind::UnsupportedCharacters: {
      std::string list = "[";
      for (size_t i = 0; i < characters_.size(); ++i) {
        if (i > 0) list += ", ";
        append_quoted(list, characters_[i]);
      }
      list += ']';
      return fmt::format("unsupported characters: {}", list);
    }
  }
  return text_;
}

PlatformError into_platform_error(const ServiceError& error) { return PlatformError::failed(error.text); }

bool is_transient_location(const InstallLocation& location) {
  if (location.in_applications) return false;
  const std::string_view path = location.executable_path;
  // "/VolumesX/..." does not match the "/Volumes/" prefix; an empty path matches neither test and
  // is not transient.
  return path.starts_with("/Volumes/") || path.find("/AppTranslocation/") != std::string_view::npos;
}

}  // namespace ov::platform
