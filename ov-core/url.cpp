/*
 * Parses absolute URL strings into Url records with a state machine following the WHATWG URL
 * parsing algorithm, and writes them back out through href and origin. parse_url decodes the input
 * into code points, trims it and drops tabs and newlines. It then walks the scheme, authority,
 * host, port, path, query and fragment states, percent-encoding each part with its own encode set.
 * Hosts go through parse_host, which handles bracketed IPv6 and opaque non-special hosts. For
 * special schemes it percent-decodes, maps through one shared ICU UTS #46 instance, and recognises
 * IPv4. Without a base URL, input lacking a scheme fails.
 */
#include "ov-core/url.h"

#include <unicode/uidna.h>

#include <algorithm>
#include <array>
#include <memory>

#include "ov-core/text.h"
#include "ov-core/unicode.h"

namespace ov::core {

namespace {

// Sentinel for positions outside the input; it lies beyond the code-point range, so no real
// character equals it.
constexpr char32_t kEof = 0xFFFFFFFF;

bool is_special_scheme(std::string_view s) {
  return s == "ftp" || s == "file" || s == "http" || s == "https" || s == "ws" || s == "wss";
}

// Ports that parse_url drops because they equal the scheme's default; file and other schemes have
// none.
std::optional<uint16_t> default_port(std::string_view s) {
  if (s == "http" || s == "ws") return 80;
  if (s == "https" || s == "wss") return 443;
  if (s == "ftp") return 21;
  return std::nullopt;
}

bool is_alpha(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char32_t c) { return c >= '0' && c <= '9'; }
bool is_hex(char32_t c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// The caller must pass a hex digit; anything else falls into the upper-case branch.
int hex_value(char32_t c) {
  if (is_digit(c)) return static_cast<int>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<int>(c - 'a' + 10);
  return static_cast<int>(c - 'A' + 10);
}
using unicode::ascii_lower;

enum class EncodeSet { C0Control, Fragment, Query, SpecialQuery, Path, Userinfo };

// Every set contains C0 controls, DEL and all non-ASCII. The sets then nest: Query lies inside
// both SpecialQuery and Path, and Path inside Userinfo. Fragment stands apart.
bool in_set(char32_t c, EncodeSet set) {
  if (c < 0x20 || c > 0x7E) return true;
  switch (set) {
    case EncodeSet::C0Control:
      return false;
    case EncodeSet::Fragment:
      return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
    case EncodeSet::Query:
      return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
    case EncodeSet::SpecialQuery:
      return in_set(c, EncodeSet::Query) || c == '\'';
    case EncodeSet::Path:
      return in_set(c, EncodeSet::Query) || c == '?' || c == '^' || c == '`' || c == '{' || c == '}';
    case EncodeSet::Userinfo:
      // The range '[' to '^' covers '[', '\', ']' and '^'.
      return in_set(c, EncodeSet::Path) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' ||
             (c >= '[' && c <= '^') || c == '|';
  }
  return false;
}

void percent_encode_into(std::string& out, char32_t c, EncodeSet set) {
  // Characters outside the set are printable ASCII, so the narrowing cast keeps them intact.
  // Members are UTF-8 encoded and each byte written as %XX, e.g. é → %C3%A9.
  if (!in_set(c, set)) {
    out += static_cast<char>(c);
    return;
  }
  std::string bytes;
  append_utf8(bytes, c);
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (unsigned char b : bytes) {
    out += '%';
    out += kHex[b >> 4];
    out += kHex[b & 0x0F];
  }
}

std::string to_utf8(std::u32string_view s) {
  std::string out;
  for (char32_t c : s) append_utf8(out, c);
  return out;
}

bool is_forbidden_host_cp(char32_t c) {
  switch (c) {
    case 0x00:
    case 0x09:
    case 0x0A:
    case 0x0D:
    case ' ':
    case '#':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|':
      return true;
    default:
      return false;
  }
}

// Domains also forbid every C0 control, '%' and DEL.
bool is_forbidden_domain_cp(char32_t c) { return is_forbidden_host_cp(c) || c <= 0x1F || c == '%' || c == 0x7F; }

// IPv4 number: decimal, "0x" hex or leading-zero octal. None on failure;
// values are saturated far above any valid address.
std::optional<uint64_t> parse_ipv4_number(std::string_view s) {
  // Examples: "010" is octal 8, "0x1F" is 31, and a lone "0" stays decimal because the prefix
  // checks need two characters.
  if (s.empty()) return std::nullopt;
  int radix = 10;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    s.remove_prefix(2);
    radix = 16;
  } else if (s.size() >= 2 && s[0] == '0') {
    s.remove_prefix(1);
    radix = 8;
  }
  // A bare prefix such as "0x" reads as zero.
  if (s.empty()) return 0;
  uint64_t value = 0;
  for (char ch : s) {
    const char32_t c = static_cast<unsigned char>(ch);
    int d;
    if (radix == 16 && is_hex(c))
      d = hex_value(c);
    else if (radix == 10 && is_digit(c))
      d = static_cast<int>(c - '0');
    else if (radix == 8 && c >= '0' && c <= '7')
      d = static_cast<int>(c - '0');
    else
      return std::nullopt;
    // Once above 2^40 the value stops growing, so long digit strings cannot overflow uint64_t yet
    // still exceed every limit parse_ipv4 checks.
    value = value > (uint64_t{1} << 40) ? value : value * radix + d;
  }
  return value;
}

// Always returns at least one part; "a..b." gives "a", "", "b", "".
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t dot = s.find('.', start);
    parts.push_back(s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts;
}

bool ends_in_a_number(std::string_view s) {
  // A trailing empty label from a final dot is ignored, so "1.2.3.4." still ends in a number. An
  // all-digit last label counts even when too large; any other last label must parse as an IPv4
  // number, e.g. "0x1f".
  auto parts = split_dots(s);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  if (!last.empty() && last.find_first_not_of("0123456789") == std::string_view::npos) return true;
  return parse_ipv4_number(last).has_value();
}

std::optional<std::string> parse_ipv4(std::string_view s) {
  auto parts = split_dots(s);
  // Same trailing-dot rule as ends_in_a_number; then one to four parts, each but the last at most
  // 255.
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<uint64_t> numbers;
  for (auto p : parts) {
    auto n = parse_ipv4_number(p);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  for (size_t i = 0; i + 1 < numbers.size(); ++i)
    if (numbers[i] > 255) return std::nullopt;
  const size_t n = numbers.size();
  // With n parts the last may fill 5 − n bytes: in "1.65536" n is 2, so the last must stay below
  // 2^24.
  if (numbers.back() >= (uint64_t{1} << (8 * (5 - n)))) return std::nullopt;
  uint64_t ipv4 = numbers.back();
  // Earlier parts land in the high bytes: "127.1" gives 127 << 24 plus 1, written as 127.0.0.1.
  for (size_t i = 0; i + 1 < n; ++i) ipv4 += numbers[i] << (8 * (3 - i));
  return std::to_string((ipv4 >> 24) & 0xFF) + "." + std::to_string((ipv4 >> 16) & 0xFF) + "." +
         std::to_string((ipv4 >> 8) & 0xFF) + "." + std::to_string(ipv4 & 0xFF);
}

// Reads the text between the brackets into eight 16-bit pieces and writes the canonical form;
// compress remembers the piece index where "::" appeared.
std::optional<std::string> parse_ipv6(std::u32string_view in) {
  std::array<uint16_t, 8> address{};
  size_t piece = 0;
  std::optional<size_t> compress;
  size_t p = 0;
  auto at = [&](size_t i) { return i < in.size() ? in[i] : kEof; };
  // A leading colon is valid only as "::".
  if (at(p) == ':') {
    if (at(p + 1) != ':') return std::nullopt;
    p += 2;
    compress = ++piece;
  }
  while (at(p) != kEof) {
    if (piece == 8) return std::nullopt;
    if (at(p) == ':') {
      if (compress) return std::nullopt;
      ++p;
      compress = ++piece;
      continue;
    }
    uint32_t value = 0;
    size_t length = 0;
    // At most four hex digits per piece; a fifth fails below because it is neither '.', ':' nor
    // the end.
    while (length < 4 && is_hex(at(p))) {
      value = value * 0x10 + hex_value(at(p));
      ++p;
      ++length;
    }
    // An embedded IPv4 tail: step back over the hex digits just read and reparse them as decimal.
    // It needs two pieces, so piece > 6 fails.
    if (at(p) == '.') {
      if (length == 0) return std::nullopt;
      p -= length;
      if (piece > 6) return std::nullopt;
      int numbers_seen = 0;
      while (at(p) != kEof) {
        std::optional<uint32_t> v4;
        if (numbers_seen > 0) {
          if (at(p) == '.' && numbers_seen < 4)
            ++p;
          else
            return std::nullopt;
        }
        if (!is_digit(at(p))) return std::nullopt;
        while (is_digit(at(p))) {
          const uint32_t number = at(p) - '0';
          // A leading zero followed by another digit is rejected.
          if (!v4)
            v4 = number;
          else if (*v4 == 0)
            return std::nullopt;
          else
            v4 = *v4 * 10 + number;
          if (*v4 > 255) return std::nullopt;
          ++p;
        }
        // Two dotted numbers fill one piece, e.g. "1.2" becomes 0x0102.
        address[piece] = static_cast<uint16_t>(address[piece] * 0x100 + *v4);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return std::nullopt;
      break;
    } else if (at(p) == ':') {
      ++p;
      // A single ':' at the very end fails.
      if (at(p) == kEof) return std::nullopt;
    } else if (at(p) != kEof) {
      return std::nullopt;
    }
    address[piece] = static_cast<uint16_t>(value);
    ++piece;
  }
  if (compress) {
    // Moves the pieces after "::" to the end, back to front: for "1::2" compress is 1 and piece 2,
    // so address[7] takes 2 and address[1] becomes 0.
    size_t swaps = piece - *compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[*compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return std::nullopt;
  }
  // Serialise, compressing the first longest run of two or more zero pieces.
  std::optional<size_t> zero_start;
  // Starting at 1 means only runs of two or more zeros compress, and the strict > keeps the first
  // of equal runs.
  size_t best_len = 1;
  for (size_t i = 0; i < 8;) {
    if (address[i] != 0) {
      ++i;
      continue;
    }
    size_t j = i;
    while (j < 8 && address[j] == 0) ++j;
    if (j - i > best_len) {
      best_len = j - i;
      zero_start = i;
    }
    i = j;
  }
  std::string out = "[";
  // ignore0 skips the remaining zeros of the compressed run.
  bool ignore0 = false;
  for (size_t i = 0; i < 8; ++i) {
    if (ignore0 && address[i] == 0) continue;
    ignore0 = false;
    if (zero_start == i) {
      // At the start the run writes "::". Elsewhere the previous piece already wrote one colon, so
      // one more completes it.
      out += i == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string h;
    uint16_t v = address[i];
    // Lower-case hex without leading zeros; a zero piece prints as "0".
    do {
      h.insert(h.begin(), kHex[v & 0xF]);
      v >>= 4;
    } while (v != 0);
    out += h;
    if (i != 7) out += ':';
  }
  out += ']';
  return out;
}

UIDNA* idna() {
  // Opened once, on first use, for the whole process: nontransitional UTS #46 with bidi and
  // CONTEXTJ checks. It stays null if opening failed and is never closed.
  static UIDNA* instance = [] {
    UErrorCode err = U_ZERO_ERROR;
    UIDNA* u = uidna_openUTS46(
        UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_NONTRANSITIONAL_TO_UNICODE,
        &err);
    return U_SUCCESS(err) ? u : nullptr;
  }();
  return instance;
}

std::optional<std::string> domain_to_ascii(const std::string& domain) {
  // Pure ASCII domains with no "xn--" label skip IDNA and are only lower-cased.
  bool plain_ascii = true;
  for (char ch : domain) plain_ascii = plain_ascii && static_cast<unsigned char>(ch) < 0x80;
  if (plain_ascii) {
    bool has_ace = false;
    for (auto label : split_dots(domain))
      has_ace = has_ace || (label.size() >= 4 && (label[0] | 0x20) == 'x' && (label[1] | 0x20) == 'n' &&
                            label[2] == '-' && label[3] == '-');
    if (!has_ace) {
      std::string lower = ascii_lower(domain);
      if (lower.empty()) return std::nullopt;
      return lower;
    }
  }
  UIDNA* u = idna();
  if (!u) return std::nullopt;
  // Hyphen positions and DNS lengths are not checked by browsers.
  constexpr uint32_t kIgnored = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
  // First guess at the output size; on overflow ICU reports the needed length and the second
  // attempt uses it.
  std::string out(domain.size() * 4 + 64, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    UErrorCode err = U_ZERO_ERROR;
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    int32_t n = uidna_nameToASCII_UTF8(u, domain.data(), static_cast<int32_t>(domain.size()), out.data(),
                                       static_cast<int32_t>(out.size()), &info, &err);
    if (err == U_BUFFER_OVERFLOW_ERROR) {
      out.assign(static_cast<size_t>(n) + 1, '\0');
      continue;
    }
    // Any IDNA error outside kIgnored rejects the domain.
    if (U_FAILURE(err) || (info.errors & ~kIgnored) != 0) return std::nullopt;
    out.resize(static_cast<size_t>(n));
    // An empty result counts as failure.
    if (out.empty()) return std::nullopt;
    return out;
  }
  return std::nullopt;
}

// special selects domain handling. Non-special hosts are opaque: a forbidden character fails, and
// others are kept with controls and non-ASCII percent-encoded.
std::optional<std::string> parse_host(std::u32string_view input, bool special) {
  if (!input.empty() && input.front() == '[') {
    // This check also ensures at least two characters before the substr, since a lone "[" fails
    // it.
    if (input.back() != ']') return std::nullopt;
    return parse_ipv6(input.substr(1, input.size() - 2));
  }
  if (!special) {
    std::string out;
    for (char32_t c : input) {
      if (is_forbidden_host_cp(c)) return std::nullopt;
      percent_encode_into(out, c, EncodeSet::C0Control);
    }
    return out;
  }
  // The host is percent-decoded into bytes first, so "%41" reaches IDNA as "A".
  std::string decoded = percent_decode(to_utf8(input));
  // Invalid UTF-8 turns into U+FFFD, which IDNA refuses.
  std::string domain;
  for (size_t i = 0; i < decoded.size();) {
    auto [cp, len] = decode_utf8(decoded, i);
    append_utf8(domain, cp);
    i += len;
  }
  // A leading byte order mark is dropped.
  if (domain.starts_with("\xEF\xBB\xBF")) domain.erase(0, 3);
  auto ascii = domain_to_ascii(domain);
  if (!ascii) return std::nullopt;
  for (char ch : *ascii)
    if (is_forbidden_domain_cp(static_cast<unsigned char>(ch))) return std::nullopt;
  if (ends_in_a_number(*ascii)) return parse_ipv4(*ascii);
  return ascii;
}

bool is_windows_drive_letter(std::u32string_view s, bool normalized) {
  // With normalized only "C:" counts; otherwise "C|" counts too.
  return s.size() == 2 && is_alpha(s[0]) && (s[1] == ':' || (!normalized && s[1] == '|'));
}

bool is_single_dot(std::string_view s) { return s == "." || s == "%2e" || s == "%2E"; }

bool is_double_dot(std::string_view s) {
  // The size bounds reject strings that cannot match before any lower-casing; mixed forms such as
  // ".%2E" also count.
  if (s.size() < 2 || s.size() > 6) return false;
  const std::string l = ascii_lower(s);
  return l == ".." || l == ".%2e" || l == "%2e." || l == "%2e%2e";
}

// Decodes UTF-8 with decode_utf8, trims code points up to U+0020 (C0 controls and space) from both
// ends, and drops every tab, LF and CR inside.
std::u32string decode_input(std::string_view input) {
  std::u32string out;
  for (size_t i = 0; i < input.size();) {
    auto [cp, len] = decode_utf8(input, i);
    out += cp;
    i += len;
  }
  size_t b = 0;
  size_t e = out.size();
  while (b < e && out[b] <= 0x20) ++b;
  while (e > b && out[e - 1] <= 0x20) --e;
  std::u32string cleaned;
  for (size_t i = b; i < e; ++i)
    if (out[i] != 0x09 && out[i] != 0x0A && out[i] != 0x0D) cleaned += out[i];
  return cleaned;
}

enum class State {
  SchemeStart,
  Scheme,
  SpecialAuthoritySlashes,
  SpecialAuthorityIgnoreSlashes,
  PathOrAuthority,
  Authority,
  Host,
  Port,
  File,
  FileSlash,
  FileHost,
  PathStart,
  Path,
  OpaquePath,
  Query,
  Fragment
};

}  // namespace

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // Only '%' followed by two hex digits is decoded; "%4" or "%zz" is copied as is.
    if (text[i] == '%' && i + 2 < text.size() && is_hex(static_cast<unsigned char>(text[i + 1])) &&
        is_hex(static_cast<unsigned char>(text[i + 2]))) {
      out += static_cast<char>(hex_value(static_cast<unsigned char>(text[i + 1])) * 16 +
                               hex_value(static_cast<unsigned char>(text[i + 2])));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

bool starts_with_url_scheme(std::string_view text) {
  // True when a letter starts the text and only letters, digits, '+', '-' or '.' follow up to the
  // first colon: "mailto:x" qualifies, while ":x" and "1a:x" do not.
  const size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  const char first = text.front();
  if (!((first >= 'a' && first <= 'z') || (first >= 'A' && first <= 'Z'))) return false;
  return std::all_of(text.begin() + 1, text.begin() + colon,
                     [](char c) { return is_ascii_alnum(c) || c == '+' || c == '-' || c == '.'; });
}

bool Url::is_special() const { return is_special_scheme(scheme); }

std::string Url::path() const {
  // An opaque path is returned verbatim; otherwise each segment gets a leading slash, so no
  // segments give an empty path.
  if (has_opaque_path) return opaque_path;
  std::string out;
  for (const auto& s : path_segments) out += "/" + s;
  return out;
}

std::string Url::href() const {
  std::string out = scheme + ":";
  if (host) {
    out += "//";
    // Credentials appear only with a host.
    if (!username.empty() || !password.empty()) {
      out += username;
      if (!password.empty()) out += ":" + password;
      out += "@";
    }
    out += *host;
    if (port) out += ":" + std::to_string(*port);
  } else if (!has_opaque_path && path_segments.size() > 1 && path_segments[0].empty()) {
    out += "/.";
  }
  out += path();
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return out;
}

std::string Url::origin() const {
  // A blob URL takes the origin of the URL in its path when that URL is http or https.
  if (scheme == "blob") {
    auto inner = parse_url(path());
    if (inner && (inner->scheme == "http" || inner->scheme == "https")) return inner->origin();
    return "null";
  }
  if (scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp") {
    // Tuple origins are scheme, host and any non-default port; other schemes get "null".
    std::string out = scheme + "://" + host.value_or("");
    if (port) out += ":" + std::to_string(*port);
    return out;
  }
  return "null";
}

// Runs one pass over the code points. p is signed because states step it back, by one or by a
// whole buffer, so a character is read again in the next state. buffer gathers the current
// component, and the three flags carry authority state across steps.
std::optional<Url> parse_url(std::string_view raw) {
  const std::u32string input = decode_input(raw);
  Url url;
  State state = State::SchemeStart;
  std::u32string buffer;
  bool at_sign_seen = false;
  bool inside_brackets = false;
  bool password_token_seen = false;
  auto at = [&](size_t i) { return i < input.size() ? input[i] : kEof; };

  // The pointer may step one before the start ("decrease pointer by 1").
  for (std::ptrdiff_t p = 0;; ++p) {
    // Past the end and before the start both read as kEof.
    const char32_t c = p >= 0 ? at(static_cast<size_t>(p)) : kEof;
    const auto rest = [&](size_t k) { return at(static_cast<size_t>(p) + k); };
    // Recomputed each step because the scheme is set partway through.
    const bool special = url.is_special();
    switch (state) {
      case State::SchemeStart:
        if (is_alpha(c)) {
          buffer += ascii_lower(c);
          state = State::Scheme;
        } else {
          return std::nullopt;  // no scheme, and there is no base URL
        }
        break;
      case State::Scheme:
        if (is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.') {
          buffer += ascii_lower(c);
        } else if (c == ':') {
          url.scheme = to_utf8(buffer);
          buffer.clear();
          if (url.scheme == "file") {
            state = State::File;
          } else if (url.is_special()) {
            state = State::SpecialAuthoritySlashes;
          } else if (rest(1) == '/') {
            state = State::PathOrAuthority;
            ++p;
          } else {
            // Anything else after "scheme:" is an opaque path, as in "mailto:x".
            url.has_opaque_path = true;
            state = State::OpaquePath;
          }
        } else {
          return std::nullopt;
        }
        break;
      case State::SpecialAuthoritySlashes:
        // Missing slashes are tolerated: the character is read again in the next state.
        if (c == '/' && rest(1) == '/') {
          state = State::SpecialAuthorityIgnoreSlashes;
          ++p;
        } else {
          state = State::SpecialAuthorityIgnoreSlashes;
          --p;
        }
        break;
      case State::SpecialAuthorityIgnoreSlashes:
        if (c != '/' && c != '\\') {
          state = State::Authority;
          --p;
        }
        break;
      case State::PathOrAuthority:
        if (c == '/') {
          state = State::Authority;
        } else {
          state = State::Path;
          --p;
        }
        break;
      case State::Authority:
        if (c == '@') {
          // A second '@' means the earlier one belonged to the credentials, so it is put back
          // encoded.
          if (at_sign_seen) buffer = U"%40" + buffer;
          at_sign_seen = true;
          for (char32_t b : buffer) {
            // The first ':' splits username from password; later colons are encoded into the
            // password.
            if (b == ':' && !password_token_seen) {
              password_token_seen = true;
              continue;
            }
            percent_encode_into(password_token_seen ? url.password : url.username, b, EncodeSet::Userinfo);
          }
          buffer.clear();
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special && c == '\\')) {
          if (at_sign_seen && buffer.empty()) return std::nullopt;
          // Step back to just before the buffered text so Host reads it again; credentials already
          // taken stay out of it.
          p -= static_cast<std::ptrdiff_t>(buffer.size()) + 1;
          buffer.clear();
          state = State::Host;
        } else {
          buffer += c;
        }
        break;
      case State::Host:
        // A colon inside brackets belongs to an IPv6 address, not to the port.
        if (c == ':' && !inside_brackets) {
          if (buffer.empty()) return std::nullopt;
          auto host = parse_host(buffer, special);
          if (!host) return std::nullopt;
          url.host = std::move(*host);
          buffer.clear();
          state = State::Port;
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special && c == '\\')) {
          --p;
          // Special schemes need a non-empty host; non-special ones may have an empty one.
          if (special && buffer.empty()) return std::nullopt;
          auto host = parse_host(buffer, special);
          if (!host) return std::nullopt;
          url.host = std::move(*host);
          buffer.clear();
          state = State::PathStart;
        } else {
          if (c == '[') inside_brackets = true;
          if (c == ']') inside_brackets = false;
          buffer += c;
        }
        break;
      case State::Port:
        if (is_digit(c)) {
          buffer += c;
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special && c == '\\')) {
          if (!buffer.empty()) {
            uint32_t port = 0;
            for (char32_t d : buffer) {
              port = port * 10 + (d - '0');
              // Checked after each digit so a long run of digits cannot overflow.
              if (port > 65535) return std::nullopt;
            }
            // A port equal to the scheme default is left out.
            if (default_port(url.scheme) != port) url.port = static_cast<uint16_t>(port);
            buffer.clear();
          }
          state = State::PathStart;
          --p;
        } else {
          return std::nullopt;
        }
        break;
      case State::File:
        // File URLs always have a host, empty unless FileHost sets one.
        url.host = "";
        if (c == '/' || c == '\\') {
          state = State::FileSlash;
        } else {
          state = State::Path;
          --p;
        }
        break;
      case State::FileSlash:
        if (c == '/' || c == '\\') {
          state = State::FileHost;
        } else {
          state = State::Path;
          --p;
        }
        break;
      case State::FileHost:
        if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
          --p;
          // A drive letter such as "C:" in host position is a path. The buffer is kept so Path
          // turns it into the first segment.
          if (is_windows_drive_letter(buffer, false)) {
            state = State::Path;  // the buffer becomes the first path segment
          } else if (buffer.empty()) {
            url.host = "";
            state = State::PathStart;
          } else {
            auto host = parse_host(buffer, true);
            if (!host) return std::nullopt;
            // "localhost" becomes the empty host.
            url.host = *host == "localhost" ? "" : std::move(*host);
            buffer.clear();
            state = State::PathStart;
          }
        } else {
          buffer += c;
        }
        break;
      case State::PathStart:
        // For special schemes a leading slash or backslash is consumed; any other character is
        // read again in Path.
        if (special) {
          state = State::Path;
          if (c != '/' && c != '\\') --p;
        } else if (c == '?') {
          url.query = "";
          state = State::Query;
        } else if (c == '#') {
          url.fragment = "";
          state = State::Fragment;
        } else if (c != kEof) {
          state = State::Path;
          if (c != '/') --p;
        }
        break;
      case State::Path:
        if (c == kEof || c == '/' || (special && c == '\\') || c == '?' || c == '#') {
          const std::string segment = to_utf8(buffer);
          const bool slash = c == '/' || (special && c == '\\');
          if (is_double_dot(segment)) {
            auto& segs = url.path_segments;
            // ".." never pops the drive letter of a file URL.
            const bool keep_drive = url.scheme == "file" && segs.size() == 1 && segs[0].size() == 2 &&
                                    is_alpha(static_cast<unsigned char>(segs[0][0])) && segs[0][1] == ':';
            if (!segs.empty() && !keep_drive) segs.pop_back();
            // At the end or before '?' or '#', a final ".." or "." leaves an empty last segment,
            // so "/a/b/.." is written as "/a/".
            if (!slash) segs.emplace_back();
          } else if (is_single_dot(segment)) {
            if (!slash) url.path_segments.emplace_back();
          } else {
            std::string seg = segment;
            // A drive letter as the first file segment is normalized, "C|" to "C:".
            if (url.scheme == "file" && url.path_segments.empty() && is_windows_drive_letter(buffer, false))
              seg[1] = ':';
            url.path_segments.push_back(std::move(seg));
          }
          buffer.clear();
          if (c == '?') {
            url.query = "";
            state = State::Query;
          } else if (c == '#') {
            url.fragment = "";
            state = State::Fragment;
          }
        } else {
          std::string encoded;
          percent_encode_into(encoded, c, EncodeSet::Path);
          // The buffer holds already-encoded bytes, so dot segments are matched in their encoded
          // forms, hence the "%2e" variants.
          for (unsigned char b : encoded) buffer += b;
        }
        break;
      case State::OpaquePath:
        if (c == '?') {
          url.query = "";
          state = State::Query;
        } else if (c == '#') {
          url.fragment = "";
          state = State::Fragment;
        } else if (c != kEof) {
          // Opaque paths encode only controls, DEL and non-ASCII.
          percent_encode_into(url.opaque_path, c, EncodeSet::C0Control);
        }
        break;
      case State::Query:
        if (c == kEof || c == '#') {
          // The query is encoded in one go at its end, special schemes also encoding the
          // apostrophe. url.query was set on entering this state, so the dereference is valid.
          const EncodeSet set = special ? EncodeSet::SpecialQuery : EncodeSet::Query;
          for (char32_t b : buffer) percent_encode_into(*url.query, b, set);
          buffer.clear();
          if (c == '#') {
            url.fragment = "";
            state = State::Fragment;
          }
        } else {
          buffer += c;
        }
        break;
      case State::Fragment:
        // Fragment characters are encoded one at a time; the end of input adds nothing.
        if (c != kEof) percent_encode_into(*url.fragment, c, EncodeSet::Fragment);
        break;
    }
    // The loop stops after the step that read kEof at input.size(), so every state gets to handle
    // the end.
    if (p >= static_cast<std::ptrdiff_t>(input.size())) break;
  }
  return url;
}

}  // namespace ov::core
