#pragma once

#include <string>
#include <string_view>

namespace ov::platform::macos {

// Full Unicode lower-casing (one character may become several), locale-neutral.
std::string lowercase(std::string_view utf8);

}  // namespace ov::platform::macos
