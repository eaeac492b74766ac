#pragma once
// Opening a URL with the system's opener program. The URL is parsed first and
// handed over re-serialised, as a single argument of the program's argument
// vector: no shell ever sees it, and text that is not a URL never reaches the
// program.

#include <string>
#include <string_view>

#include "ov-webview/backend.h"

namespace ov::webview {

// The URL as the opener receives it, or why it cannot be opened.
Result<std::string> url_for_opener(std::string_view url);

// Starts `program` (looked up on PATH) with the one argument `url`, as
// re-serialised by url_for_opener, and waits for it; an exit status other
// than 0 is a failure.
Result<> open_url_with(const std::string& program, std::string_view url);

}  // namespace ov::webview
