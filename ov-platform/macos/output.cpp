/*
 * Silences the default output device for a recording and undoes only that change afterwards.
 * `output_controls` picks the elements a control can be set on: the main element, or the preferred
 * stereo pair. Silencing prefers mute and falls back to volume 0, rolling back any elements
 * already changed when one write fails. It returns a `SavedOutputState` whose `previous_volume`
 * tells `restore_output_device` which path was taken. Restoring looks the device up by its uid,
 * falls back to the current default, and also unmutes a different default that came up fully
 * muted.
 */
#include "ov-platform/macos/output.h"

#include <fmt/format.h>

#include <algorithm>

namespace ov::platform::macos {

using ov::os::AudioDeviceId;
using ov::os::AudioElement;
using ov::os::OutputControl;

namespace {

// The main element is tried before any channel.
constexpr AudioElement kMainElement = 0;

ServiceError core_audio_error(std::string_view what) { return ServiceError{fmt::format("CoreAudio: {}", what)}; }

// A control counts only if the element both has it and allows it to be set.
bool usable(const ov::os::AudioOutput& output, AudioDeviceId device, OutputControl control, AudioElement element) {
  return output.has_control(device, control, element) && output.is_settable(device, control, element);
}

// An id of 0 is treated the same as no default device.
std::optional<AudioDeviceId> default_device(const ov::os::AudioOutput& output) {
  const auto device = output.default_output_device();
  if (!device || *device == 0) return std::nullopt;
  return device;
}

// Unmutes every mute element of the device when all of them read as muted.
void unmute_if_fully_muted(ov::os::AudioOutput& output, AudioDeviceId device) {
  const auto elements = output_controls(output, device, OutputControl::Mute);
  if (elements.empty()) return;
  // A mute read that fails counts as not muted, so any unreadable element keeps the device as it
  // is; failed unmute writes are ignored.
  const bool all_muted = std::all_of(elements.begin(), elements.end(), [&](AudioElement e) {
    const auto value = output.mute(device, e);
    return value && *value != 0;
  });
  if (!all_muted) return;
  for (AudioElement e : elements) (void)output.set_mute(device, e, 0);
}

// The element's own level before silencing; the first element's for one the
// record does not list.
float saved_volume(const SavedOutputState& saved, AudioElement element) {
  for (const auto& v : saved.element_volumes) {
    if (v.element == element) return v.volume;
  }
  // Only reached from the volume path of restore, which runs only when `previous_volume` is set.
  return *saved.previous_volume;
}

}  // namespace

std::vector<AudioElement> output_controls(const ov::os::AudioOutput& output, AudioDeviceId device,
                                          OutputControl control) {
  if (usable(output, device, control, kMainElement)) return {kMainElement};
  // Without a preferred pair from the device, channels 1 and 2 are assumed.
  const auto channels = output.preferred_stereo_channels(device).value_or(std::array<uint32_t, 2>{1, 2});
  const AudioElement left = channels[0];
  const AudioElement right = channels[1];
  // Left and right are checked separately. A device with 1 settable and 2 not yields {1}, and one
  // with only 2 yields {2}.
  if (usable(output, device, control, left)) {
    if (usable(output, device, control, right)) return {left, right};
    return {left};
  }
  if (usable(output, device, control, right)) return {right};
  return {};
}

std::expected<SavedOutputState, ServiceError> silence_output_device(ov::os::AudioOutput& output) {
  const auto device = default_device(output);
  if (!device) return std::unexpected(ServiceError{"no default output device"});
  // The uid lets restore find this device again even if the default output changes meanwhile.
  const auto uid = output.device_uid(*device);

  if (const auto mutes = output_controls(output, *device, OutputControl::Mute); !mutes.empty()) {
    std::vector<std::optional<uint32_t>> before;
    for (AudioElement e : mutes) before.push_back(output.mute(*device, e));
    // An element whose mute cannot be read counts as not muted, so the device is then muted.
    if (std::all_of(before.begin(), before.end(), [](const auto& v) { return v && *v != 0; })) {
      return SavedOutputState{uid, std::nullopt, false};
    }
    std::vector<bool> written;
    // Every element is written even after one fails, so the rollback below knows exactly which
    // writes succeeded. An unreadable prior value is put back as 0.
    for (AudioElement e : mutes) written.push_back(output.set_mute(*device, e, 1));
    if (std::find(written.begin(), written.end(), false) != written.end()) {
      for (size_t i = 0; i < mutes.size(); ++i) {
        if (written[i]) (void)output.set_mute(*device, mutes[i], before[i].value_or(0));
      }
      return std::unexpected(core_audio_error("could not mute the output device"));
    }
    return SavedOutputState{uid, std::nullopt, true};
  }

  const auto volumes = output_controls(output, *device, OutputControl::Volume);
  // Only the first element's level decides whether the device is already silent; no readable level
  // means neither control is usable.
  const auto first = volumes.empty() ? std::nullopt : output.volume(*device, volumes.front());
  if (!first) return std::unexpected(ServiceError{"the output device has no mute or volume control"});
  if (*first <= 0.0f) return SavedOutputState{uid, std::nullopt, false};
  std::vector<float> before;
  // An element whose level cannot be read is recorded at the first element's level.
  for (AudioElement e : volumes) before.push_back(output.volume(*device, e).value_or(*first));
  std::vector<bool> written;
  for (AudioElement e : volumes) written.push_back(output.set_volume(*device, e, 0.0f));
  if (std::find(written.begin(), written.end(), false) != written.end()) {
    for (size_t i = 0; i < volumes.size(); ++i) {
      if (written[i]) (void)output.set_volume(*device, volumes[i], before[i]);
    }
    return std::unexpected(core_audio_error("could not silence the output device"));
  }
  std::vector<ElementVolume> element_volumes;
  for (size_t i = 0; i < volumes.size(); ++i) element_volumes.push_back({volumes[i], before[i]});
  // A set `previous_volume` is what tells restore to take the volume path.
  return SavedOutputState{uid, *first, true, std::move(element_volumes)};
}

std::expected<void, ServiceError> restore_output_device(ov::os::AudioOutput& output, const SavedOutputState& saved) {
  // A record with `changed` false (already silent) needs no writes and never fails.
  if (!saved.changed) return {};
  std::optional<AudioDeviceId> device;
  if (saved.device_uid) {
    const auto found = output.device_for_uid(*saved.device_uid);
    // A uid that no longer resolves, or resolves to 0, falls back to the current default.
    if (found && *found != 0) device = found;
  }
  if (!device) device = default_device(output);

  std::optional<ServiceError> error;
  if (device) {
    bool ok = true;
    if (saved.previous_volume) {
      const auto elements = output_controls(output, *device, OutputControl::Volume);
      ok = !elements.empty();
      // The write comes before `&& ok`, so every element is attempted even after an earlier one
      // failed.
      for (AudioElement e : elements) ok = output.set_volume(*device, e, saved_volume(saved, e)) && ok;
    } else {
      const auto elements = output_controls(output, *device, OutputControl::Mute);
      // No usable mute element is itself a restore failure.
      ok = !elements.empty();
      for (AudioElement e : elements) ok = output.set_mute(*device, e, 0) && ok;
    }
    if (!ok) error = core_audio_error("could not restore the output device");
  }

  // A default device that changed during the recording and is now fully muted
  // is brought back too.
  if (const auto current = default_device(output); current && current != device) {
    unmute_if_fully_muted(output, *current);
  }
  if (error) return std::unexpected(*error);
  return {};
}

}  // namespace ov::platform::macos
