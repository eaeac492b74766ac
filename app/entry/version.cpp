#include "app/entry/version.h"

#include "app/entry/lib.h"

namespace orvane {

// Weak: an executable's own definition takes its place.
__attribute__((weak)) std::string_view app_version() { return kAppVersion; }

}  // namespace orvane
