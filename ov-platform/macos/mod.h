#pragma once
// The macOS implementation of Platform, written over the operating-system
// service layer. One instance lives for the whole run; the state it keeps
// (layout-keys cache, input-source subscribers, manual-accessibility table)
// belongs to the operations that use it.

#include <memory>

#include "ov-core/runtime/clock.h"
#include "ov-os/services.h"
#include "ov-platform/platform.h"

namespace ov::platform::macos {

// `clock` drives every pause and time limit (null: the system clock).
std::shared_ptr<Platform> make_platform(ov::os::Services services,
                                        std::shared_ptr<ov::core::runtime::Clock> clock = nullptr);

}  // namespace ov::platform::macos
