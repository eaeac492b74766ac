#pragma once
// Links that leave the application: checked against the link policy, then
// opened by the system.

#include <string_view>

#include "app/app.h"

namespace orvane {

// Logs E-CMD-05 for a link the policy refuses and E-CMD-06 when the system
// cannot open it; reports nothing to the caller.
void open_external_link(App& app, std::string_view url);

}  // namespace orvane
