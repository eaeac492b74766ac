#pragma once
// The application's version text.

#include <string_view>

namespace orvane {

// The project's version (kAppVersion), unless the executable is linked with
// a definition of its own: tests build a later release of the application
// that way, to update to.
std::string_view app_version();

}  // namespace orvane
