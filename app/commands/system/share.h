#pragma once
// What the share commands accept from the page.

#include <optional>
#include <string>
#include <string_view>

namespace orvane::commands {

// The largest share file, in bytes.
inline constexpr size_t kMaxShareFileBytes = size_t{64} << 20;

// The bytes of a share file sent as standard base64 with canonical padding
// and no white space; none when the text does not decode, decodes to nothing
// or to more than kMaxShareFileBytes.
std::optional<std::string> decode_share_file_data(std::string_view base64);

}  // namespace orvane::commands
