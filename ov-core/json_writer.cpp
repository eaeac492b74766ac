/*
 * Streams pretty-printed JSON into the caller's string without building a tree first, keeping a
 * stack of open containers. Each entry's `empty` flag chooses between "\n" and ",\n" before the
 * next member or element. Object members get their separator, indentation and name from key(), so
 * before_value() only acts on array elements. An empty container closes right after its opening
 * bracket, as "[]" or "{}"; any other puts its closing bracket on a line of its own at the
 * parent's depth.
 */
#include "ov-core/json_writer.h"

#include <fmt/format.h>

#include "ov-core/text.h"

namespace ov::core::json {

void PrettyWriter::indent(size_t levels) { out_.append(levels * 2, ' '); }

void PrettyWriter::before_value() {
  // At top level, or right after a key, nothing goes before the value.
  if (open_.empty() || open_.back().object) return;
  out_ += open_.back().empty ? "\n" : ",\n";
  open_.back().empty = false;
  // Two spaces per open container: an element of a top-level array gets two spaces.
  indent(open_.size());
}

void PrettyWriter::key(std::string_view name) {
  out_ += open_.back().empty ? "\n" : ",\n";
  open_.back().empty = false;
  indent(open_.size());
  escaped(name);
  out_ += ": ";
}

void PrettyWriter::begin_object() {
  before_value();
  out_ += '{';
  open_.push_back({.object = true});
}

void PrettyWriter::begin_array() {
  before_value();
  out_ += '[';
  open_.push_back({.object = false});
}

void PrettyWriter::close(char bracket) {
  // Read before the pop, since the flag belongs to the container being closed.
  const bool empty = open_.back().empty;
  open_.pop_back();
  if (!empty) {
    out_ += '\n';
    // open_.size() is now the parent's depth, so the bracket lines up with the line that opened
    // the container.
    indent(open_.size());
  }
  out_ += bracket;
}

void PrettyWriter::end_object() { close('}'); }
void PrettyWriter::end_array() { close(']'); }

void PrettyWriter::string(std::string_view text) {
  before_value();
  escaped(text);
}

void PrettyWriter::boolean(bool value) {
  before_value();
  out_ += value ? "true" : "false";
}

void PrettyWriter::null() {
  before_value();
  out_ += "null";
}

void PrettyWriter::number(uint64_t value) {
  before_value();
  fmt::format_to(std::back_inserter(out_), "{}", value);
}

void PrettyWriter::number(int64_t value) {
  before_value();
  fmt::format_to(std::back_inserter(out_), "{}", value);
}

void PrettyWriter::value(const Json& value) {
  before_value();
  const std::string text = pretty(value);
  // Lines after the first take the current indentation; a raw line break
  // only ever separates members, since strings print theirs escaped.
  const std::string indentation(open_.size() * 2, ' ');
  size_t from = 0;
  // Example: "{\n  \"a\": 1\n}" written at depth 1 becomes "{\n    \"a\": 1\n  }", because each
  // line after a newline gains two spaces.
  for (size_t nl = text.find('\n'); nl != std::string::npos; nl = text.find('\n', from)) {
    out_.append(text, from, nl + 1 - from);
    out_ += indentation;
    from = nl + 1;
  }
  out_.append(text, from);
}

void PrettyWriter::escaped(std::string_view text) {
  bool plain = true;
  bool ascii = true;
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    // One control character, quote or backslash sends the whole text to the library, so the scan
    // stops there.
    if (c < 0x20 || c == '"' || c == '\\') {
      plain = false;
      break;
    }
    ascii = ascii && c < 0x80;
  }
  // Pure ASCII skips the UTF-8 check; only text with high bytes is validated.
  if (plain && (ascii || is_valid_utf8(text))) {
    out_ += '"';
    out_ += text;
    out_ += '"';
    return;
  }
  // Escapes and broken UTF-8 are rare: the library prints those exactly.
  out_ += compact(Json(std::string(text)));
}

}  // namespace ov::core::json
