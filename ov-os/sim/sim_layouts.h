#pragma once
// Layout tables of the simulated desktop's built-in input sources.

#include <memory>

#include "ov-os/keyboard_layout.h"
#include "ov-os/sim/sim_desktop.h"

namespace ov::os::sim {

std::shared_ptr<const KeyLayoutData> us_layout();
std::shared_ptr<const KeyLayoutData> dvorak_layout();
std::shared_ptr<const KeyLayoutData> german_layout();
std::shared_ptr<const KeyLayoutData> french_layout();
std::shared_ptr<const KeyLayoutData> russian_layout();

}  // namespace ov::os::sim
