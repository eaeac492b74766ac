#pragma once
// Silencing the default output device while recording, and undoing exactly
// that change afterwards, finding the same device again by its unique id even
// when the default output changed meanwhile.

#include <vector>

#include "ov-os/audio_output.h"
#include "ov-platform/platform.h"

namespace ov::platform::macos {

// The elements on which the control can be set: the main element alone, else
// the preferred stereo channels that have it (left, then right), else none.
std::vector<ov::os::AudioElement> output_controls(const ov::os::AudioOutput& output, ov::os::AudioDeviceId device,
                                                  ov::os::OutputControl control);

// Mutes the default output device, or sets its volume to 0 when it cannot be
// muted. A device that is already silent is left alone (changed false). When
// some element cannot be changed, the elements already changed are put back
// before the error is returned, so a failure never leaves the device
// half-silenced. Each volume element's own level is kept, so restoring
// brings back the balance between the channels.
std::expected<SavedOutputState, ServiceError> silence_output_device(ov::os::AudioOutput& output);
std::expected<void, ServiceError> restore_output_device(ov::os::AudioOutput& output, const SavedOutputState& saved);

}  // namespace ov::platform::macos
