/*
 * Provides random tokens and codes read from the kernel's `getrandom`, base64 in both alphabets
 * through OpenSSL, and decoding of form-encoded query strings. Random bytes are turned into hex or
 * into decimal digits without bias; `parse_query` splits on "&" and "=" and runs `form_decode` on
 * both halves.
 */
#include "tools/dev-service/codec.h"

#include <openssl/evp.h>
#include <sys/random.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>

namespace ov::dev_service::codec {
namespace {

// Fills `out` from the kernel's random source. It blocks only before the
// pool is first seeded, which is long past once anything runs here.
void random_bytes(unsigned char* out, std::size_t size) {
  // `getrandom` may return fewer bytes than asked or fail with EINTR, so the loop moves forward by
  // what each call returned until `size` reaches zero.
  while (size > 0) {
    const auto n = ::getrandom(out, size, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::abort();  // no random source at all: tokens would be guessable
    }
    out += n;
    size -= static_cast<std::size_t>(n);
  }
}

// Returns -1 for a character that is not a hex digit; callers test for >= 0 before using the
// value.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string random_hex(std::size_t bytes) {
  static constexpr std::string_view digits = "0123456789abcdef";
  std::string raw(bytes, '\0');
  random_bytes(reinterpret_cast<unsigned char*>(raw.data()), raw.size());
  std::string out;
  out.reserve(bytes * 2);
  // High nibble first, then low: a byte 0x3c becomes "3c", so the output is twice `bytes` long.
  for (const unsigned char byte : raw) {
    out += digits[byte >> 4];
    out += digits[byte & 15];
  }
  return out;
}

std::string random_digits(std::size_t digits) {
  std::string out;
  out.reserve(digits);
  // Rejected bytes cost one more read, so the number of reads varies, while the 250 accepted
  // values give each digit exactly 25 chances.
  while (out.size() < digits) {
    unsigned char byte = 0;
    random_bytes(&byte, 1);
    // 250 is the largest multiple of ten a byte holds: no digit is favoured.
    if (byte < 250) out += char('0' + byte % 10);
  }
  return out;
}

std::string base64(std::string_view bytes) {
  // Four characters for each started group of three bytes, plus one for the NUL that
  // EVP_EncodeBlock writes. For 2 bytes this reserves 5, and the string is then cut to the 4
  // characters returned.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::string base64url(std::string_view bytes) {
  std::string out = base64(bytes);
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (auto& c : out) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return out;
}

std::string form_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      out += char(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> parse_query(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> pairs;
  while (!query.empty()) {
    const auto amp = query.find('&');
    const auto piece = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    // Empty pieces from "&&", or from a leading or trailing "&", add no pair.
    if (piece.empty()) continue;
    const auto eq = piece.find('=');
    if (eq == std::string_view::npos) {
      // A name with no "=" gets an empty value, as "flag" does in "flag&&x=1".
      pairs.emplace_back(form_decode(piece), "");
    } else {
      pairs.emplace_back(form_decode(piece.substr(0, eq)), form_decode(piece.substr(eq + 1)));
    }
  }
  return pairs;
}

}  // namespace ov::dev_service::codec
