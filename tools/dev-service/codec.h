#pragma once
// Small encodings the service needs: random tokens, base64, form decoding.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ov::dev_service::codec {

// `bytes` random bytes from the system's entropy source, as lower-case hex.
std::string random_hex(std::size_t bytes);
// `digits` random decimal digits.
std::string random_digits(std::size_t digits);

std::string base64(std::string_view bytes);
std::string base64url(std::string_view bytes);  // no padding

// Decodes application/x-www-form-urlencoded text ("+" is a space).
std::string form_decode(std::string_view text);
// Splits a raw query ("a=1&b=x+y") into decoded pairs in order.
std::vector<std::pair<std::string, std::string>> parse_query(std::string_view query);


}  // namespace ov::dev_service::codec
