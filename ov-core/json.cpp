#include "ov-core/json.h"

#include <fmt/format.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <unordered_set>

#include "ov-core/json_writer.h"
#include "ov-core/text.h"

namespace ov::core::json {
namespace {

// Nesting depth of arrays and objects, brackets inside strings not counted;
// stops counting once past `limit`. Malformed text is left to the parser.
bool nesting_exceeds(std::string_view text, int limit) {
  int depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\')
        ++i;
      else if (c == '"')
        in_string = false;
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        break;
      case '[':
      case '{':
        if (++depth > limit) return true;
        break;
      case ']':
      case '}':
        --depth;
        break;
      default:
        break;
    }
  }
  return false;
}

// Length of the well-formed UTF-8 sequence that starts at `p` (a byte of 0x80
// or above), or 0 when it is not one; by ICU's check, as is_valid_utf8.
size_t utf8_sequence(const unsigned char* p, const unsigned char* end) {
  const auto length = static_cast<int32_t>(std::min<ptrdiff_t>(end - p, U8_MAX_LENGTH));
  int32_t i = 0;
  UChar32 c;
  U8_NEXT(p, i, length, c);
  return c < 0 ? 0 : static_cast<size_t>(i);
}

// Bytes a string holds as they are: printable ASCII other than '"' and '\\'.
constexpr auto kPlainAscii = [] {
  std::array<bool, 256> plain{};
  for (int c = 0x20; c < 0x80; ++c) plain[static_cast<size_t>(c)] = c != '"' && c != '\\';
  return plain;
}();

// A strict RFC 8259 reader that builds the tree directly, with the library
// parser's results but one: an unpaired surrogate escape, which the library
// refuses, reads as U+FFFD. A leading byte-order mark is skipped, strings must
// be well-formed UTF-8, non-negative integers are unsigned and negative ones
// signed, integers too large for 64 bits become doubles, infinite numbers are
// refused, and a repeated key keeps its first place and takes the last value.
// It copies strings in runs instead of byte by byte, which makes it several
// times faster on large documents.
class Reader {
 public:
  Reader(std::string_view text, int unique_keys_depth)
      : p_(reinterpret_cast<const unsigned char*>(text.data())),
        end_(p_ + text.size()),
        unique_keys_depth_(unique_keys_depth) {}

  bool document(Json& out) {
    if (p_ < end_ && *p_ == 0xEF) {
      if (end_ - p_ < 3 || p_[1] != 0xBB || p_[2] != 0xBF) return false;
      p_ += 3;
    }
    skip_space();
    if (!value(out)) return false;
    skip_space();
    // Unlike the library parser, which takes a NUL byte for the end of the
    // text, nothing may follow the document: a file or line with bytes after
    // a NUL is not what it seems to be.
    return p_ == end_;
  }

  bool repeated_key() const { return repeated_key_; }

 private:
  // Objects with more members than this get a hash index of their keys, so
  // that a huge object costs linear time rather than quadratic.
  static constexpr size_t kIndexedObjectSize = 32;

  void skip_space() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }

  bool consume(char c) {
    if (p_ < end_ && *p_ == static_cast<unsigned char>(c)) {
      ++p_;
      return true;
    }
    return false;
  }

  bool literal(std::string_view word) {
    if (static_cast<size_t>(end_ - p_) < word.size() ||
        std::string_view(reinterpret_cast<const char*>(p_), word.size()) != word)
      return false;
    p_ += word.size();
    return true;
  }

  bool value(Json& out) {
    if (p_ >= end_) return false;
    switch (*p_) {
      case '{':
        return object(out);
      case '[':
        return array(out);
      case '"': {
        std::string s;
        if (!string(s)) return false;
        out = std::move(s);
        return true;
      }
      case 't':
        out = true;
        return literal("true");
      case 'f':
        out = false;
        return literal("false");
      case 'n':
        out = nullptr;
        return literal("null");
      default:
        return number(out);
    }
  }

  bool object(Json& out) {
    if (++depth_ > kMaxDepth) return false;
    ++p_;
    out = Json::object();
    skip_space();
    if (consume('}')) {
      --depth_;
      return true;
    }
    // Members gather in a vector kept for this depth and reused by the next
    // object at it, so that the object's own storage is allocated once.
    while (pending_.size() < static_cast<size_t>(depth_)) pending_.emplace_back();
    auto& members = pending_[static_cast<size_t>(depth_ - 1)];
    members.clear();
    const auto hash = [&members](size_t i) { return std::hash<std::string>{}(members[i].first); };
    const auto equal = [&members](size_t a, size_t b) { return members[a].first == members[b].first; };
    std::unordered_set<size_t, decltype(hash), decltype(equal)> index(0, hash, equal);
    while (true) {
      if (p_ >= end_ || *p_ != '"') return false;
      std::string key;
      if (!string(key)) return false;
      skip_space();
      if (!consume(':')) return false;
      skip_space();
      Json v;
      if (!value(v)) return false;
      // A repeated key keeps its first place and takes the last value.
      Json* existing = nullptr;
      if (members.size() < kIndexedObjectSize) {
        for (auto& [k, old] : members) {
          if (k == key) {
            existing = &old;
            break;
          }
        }
      }
      if (!existing) {
        members.emplace_back(std::move(key), std::move(v));
        if (members.size() >= kIndexedObjectSize) {
          if (index.empty()) {
            for (size_t i = 0; i + 1 < members.size(); ++i) index.insert(i);
          }
          auto [it, inserted] = index.insert(members.size() - 1);
          if (!inserted) {
            existing = &members[*it].second;
            *existing = std::move(members.back().second);
            members.pop_back();
          }
        }
      } else {
        *existing = std::move(v);
      }
      if (existing && depth_ <= unique_keys_depth_) repeated_key_ = true;
      skip_space();
      if (consume(',')) {
        skip_space();
        continue;
      }
      if (!consume('}')) return false;
      // The plain vector under the ordered map, filled in order.
      auto& stored = static_cast<Json::object_t::Container&>(out.get_ref<Json::object_t&>());
      stored.reserve(members.size());
      for (auto& [k, v] : members) stored.emplace_back(std::move(k), std::move(v));
      members.clear();
      --depth_;
      return true;
    }
  }

  bool array(Json& out) {
    if (++depth_ > kMaxDepth) return false;
    ++p_;
    out = Json::array();
    auto& elements = out.get_ref<Json::array_t&>();
    skip_space();
    if (consume(']')) {
      --depth_;
      return true;
    }
    while (true) {
      elements.emplace_back();
      if (!value(elements.back())) return false;
      skip_space();
      if (consume(',')) {
        skip_space();
        continue;
      }
      if (!consume(']')) return false;
      --depth_;
      return true;
    }
  }

  bool hex4(uint32_t& cp) {
    if (end_ - p_ < 4) return false;
    cp = 0;
    for (int i = 0; i < 4; ++i) {
      const unsigned c = *p_++;
      cp <<= 4;
      if (c >= '0' && c <= '9')
        cp |= c - '0';
      else if (c >= 'a' && c <= 'f')
        cp |= c - 'a' + 10;
      else if (c >= 'A' && c <= 'F')
        cp |= c - 'A' + 10;
      else
        return false;
    }
    return true;
  }

  bool escape(std::string& out) {
    if (p_ >= end_) return false;
    switch (*p_++) {
      case '"':
        out += '"';
        return true;
      case '\\':
        out += '\\';
        return true;
      case '/':
        out += '/';
        return true;
      case 'b':
        out += '\b';
        return true;
      case 'f':
        out += '\f';
        return true;
      case 'n':
        out += '\n';
        return true;
      case 'r':
        out += '\r';
        return true;
      case 't':
        out += '\t';
        return true;
      case 'u':
        break;
      default:
        return false;
    }
    uint32_t cp = 0;
    if (!hex4(cp)) return false;
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      if (const auto low = low_surrogate_escape_ahead()) {
        p_ += 6;
        cp = 0x10000 + ((cp - 0xD800) << 10) + (*low - 0xDC00);
      } else {
        cp = kReplacementCharacter;
      }
    } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
      cp = kReplacementCharacter;
    }
    append_utf8(out, static_cast<char32_t>(cp));
    return true;
  }

  // Text cut by UTF-16 units leaves half a pair ("\ud83d"): it reads as U+FFFD,
  // as the UTF-16 conversions read it, rather than losing the whole document.
  static constexpr uint32_t kReplacementCharacter = 0xFFFD;

  // The low half of a pair when the next escape is one; nothing is consumed,
  // so an escape that is not one is read on its own.
  std::optional<uint32_t> low_surrogate_escape_ahead() {
    if (end_ - p_ < 6 || p_[0] != '\\' || p_[1] != 'u') return std::nullopt;
    const unsigned char* at = p_;
    p_ += 2;
    uint32_t low = 0;
    const bool hex = hex4(low);
    p_ = at;
    if (!hex || low < 0xDC00 || low > 0xDFFF) return std::nullopt;
    return low;
  }

  bool string(std::string& out) {
    ++p_;  // the opening quote
    const unsigned char* run = p_;
    const auto flush = [&] { out.append(reinterpret_cast<const char*>(run), static_cast<size_t>(p_ - run)); };
    while (p_ < end_) {
      // Plain printable ASCII, by far the most common, takes one test a byte.
      while (p_ < end_ && kPlainAscii[*p_]) ++p_;
      if (p_ >= end_) break;
      const unsigned char c = *p_;
      if (c == '"') {
        flush();
        ++p_;
        return true;
      }
      if (c == '\\') {
        flush();
        ++p_;
        if (!escape(out)) return false;
        run = p_;
      } else if (c < 0x20) {
        return false;
      } else if (c < 0x80) {
        ++p_;
      } else {
        const size_t n = utf8_sequence(p_, end_);
        if (n == 0) return false;
        p_ += n;
      }
    }
    return false;
  }

  static bool digit(unsigned char c) { return c >= '0' && c <= '9'; }

  bool number(Json& out) {
    const unsigned char* start = p_;
    const bool negative = consume('-');
    if (p_ >= end_) return false;
    if (*p_ == '0') {
      ++p_;
    } else if (*p_ >= '1' && *p_ <= '9') {
      while (p_ < end_ && digit(*p_)) ++p_;
    } else {
      return false;
    }
    bool integer = true;
    if (consume('.')) {
      integer = false;
      if (p_ >= end_ || !digit(*p_)) return false;
      while (p_ < end_ && digit(*p_)) ++p_;
    }
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
      integer = false;
      ++p_;
      if (!consume('+')) (void)consume('-');
      if (p_ >= end_ || !digit(*p_)) return false;
      while (p_ < end_ && digit(*p_)) ++p_;
    }
    const char* first = reinterpret_cast<const char*>(start);
    const char* last = reinterpret_cast<const char*>(p_);
    if (integer) {
      if (negative) {
        int64_t v = 0;
        if (std::from_chars(first, last, v).ec == std::errc()) {
          out = v;
          return true;
        }
      } else {
        uint64_t v = 0;
        if (std::from_chars(first, last, v).ec == std::errc()) {
          out = v;
          return true;
        }
      }
    }
    // As the C library reads it in the current locale, like the library parser.
    std::string token(first, last);
    const char* decimal_point = std::localeconv()->decimal_point;
    if (const char point = decimal_point && *decimal_point ? *decimal_point : '.'; point != '.') {
      for (char& c : token)
        if (c == '.') c = point;
    }
    const double v = std::strtod(token.c_str(), nullptr);
    if (!std::isfinite(v)) return false;
    out = v;
    return true;
  }

  const unsigned char* p_;
  const unsigned char* const end_;
  const int unique_keys_depth_;
  int depth_ = 0;
  bool repeated_key_ = false;
  // Grows only at the back, so a nested object never moves its parent's.
  std::deque<std::vector<std::pair<std::string, Json>>> pending_;
};
}  // namespace

std::string pretty(const Json& value) { return value.dump(2, ' ', false, Json::error_handler_t::replace); }

std::string compact(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

std::expected<Json, std::string> parse_document(std::string_view text, ParseOptions options) {
  Reader reader(text, options.unique_keys_depth);
  Json j;
  bool read = false;
  try {
    read = reader.document(j);
  } catch (const std::exception&) {
    // Only running out of memory throws; such a document is unreadable.
  }
  if (!read) {
    // The reason as the bracket count of the text gives it, whether or not the
    // parse got that far.
    if (nesting_exceeds(text, kMaxDepth))
      return std::unexpected(fmt::format("nested deeper than {} levels", kMaxDepth));
    return std::unexpected(std::string("not valid JSON"));
  }
  if (reader.repeated_key()) return std::unexpected(std::string("a key appears twice in one object"));
  return j;
}

std::optional<Json> parse(std::string_view text, ParseOptions options) {
  auto j = parse_document(text, options);
  if (!j) return std::nullopt;
  return std::move(*j);
}

const Json* member(const Json& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(key);
  return it == value.end() ? nullptr : &*it;
}

const std::string* string_member(const Json& value, std::string_view key) {
  const Json* m = member(value, key);
  return m && m->is_string() ? &m->get_ref<const std::string&>() : nullptr;
}

std::optional<bool> bool_member(const Json& value, std::string_view key) {
  const Json* m = member(value, key);
  if (m && m->is_boolean()) return m->get<bool>();
  return std::nullopt;
}

// PrettyWriter (json_writer.h) lives here to share the reader's UTF-8 check.

void PrettyWriter::indent(size_t levels) { out_.append(levels * 2, ' '); }

void PrettyWriter::before_value() {
  if (open_.empty() || open_.back().object) return;
  out_ += open_.back().empty ? "\n" : ",\n";
  open_.back().empty = false;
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
  const bool empty = open_.back().empty;
  open_.pop_back();
  if (!empty) {
    out_ += '\n';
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
  for (size_t nl = text.find('\n'); nl != std::string::npos; nl = text.find('\n', from)) {
    out_.append(text, from, nl + 1 - from);
    out_ += indentation;
    from = nl + 1;
  }
  out_.append(text, from);
}

void PrettyWriter::escaped(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  bool plain = true;
  while (p < end && plain) {
    const unsigned char c = *p;
    if (c < 0x20 || c == '"' || c == '\\') {
      plain = false;
    } else if (c < 0x80) {
      ++p;
    } else {
      const size_t n = utf8_sequence(p, end);
      plain = n > 0;
      p += n;
    }
  }
  if (plain) {
    out_ += '"';
    out_ += text;
    out_ += '"';
    return;
  }
  // Escapes and broken UTF-8 are rare: the library prints those exactly.
  out_ += compact(Json(std::string(text)));
}

}  // namespace ov::core::json
