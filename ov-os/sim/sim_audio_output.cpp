// Output devices of the simulated desktop: mute and volume per element.

#include <stdexcept>

#include "ov-os/sim/sim_desktop.h"

namespace ov::os::sim {

// Looks up a device by id and returns null for an unknown id; the caller must already hold mutex_,
// as every public method in this file does before calling it.
const SimOutputDevice* SimDesktop::device_locked(AudioDeviceId id) const {
  auto it = devices_.find(id);
  return it == devices_.end() ? nullptr : &it->second;
}

// Mutable twin of the lookup above, used where a control's flags or value change; the same
// null-on-unknown rule and locking precondition apply.
SimOutputDevice* SimDesktop::device_locked(AudioDeviceId id) {
  auto it = devices_.find(id);
  return it == devices_.end() ? nullptr : &it->second;
}

// Resolves a device, control and element in two steps: an unknown device and an element missing
// from the mute or volume map both give null, so callers treat "no device" and "no such control"
// alike.
const SimAudioControl* SimDesktop::control_locked(AudioDeviceId id, OutputControl control, AudioElement element) const {
  const SimOutputDevice* device = device_locked(id);
  if (!device) return nullptr;
  const auto& controls = control == OutputControl::Mute ? device->mute : device->volume;
  auto it = controls.find(element);
  return it == controls.end() ? nullptr : &it->second;
}

AudioDeviceId SimDesktop::add_output_device(SimOutputDevice device) {
  std::lock_guard lock(mutex_);
  // Ids come from a counter that only increases, so an id freed by remove_output_device is not
  // handed out again and a stale id stays unknown.
  const AudioDeviceId id = next_device_++;
  devices_.emplace(id, std::move(device));
  return id;
}

void SimDesktop::remove_output_device(AudioDeviceId device) {
  std::lock_guard lock(mutex_);
  devices_.erase(device);
  // Removing the default device leaves no default, stored as id 0, which default_output_device
  // then reports.
  if (default_output_ == device) default_output_ = 0;
}

void SimDesktop::set_default_output(AudioDeviceId device) {
  std::lock_guard lock(mutex_);
  // Id 0 is accepted without a lookup and clears the default; any other id must name an existing
  // device, otherwise std::invalid_argument is thrown and the default is unchanged.
  if (device != 0 && !devices_.contains(device)) throw std::invalid_argument("unknown simulated output device");
  default_output_ = device;
}

void SimDesktop::fail_default_output_read(bool fail) {
  std::lock_guard lock(mutex_);
  // While set, default_output_device returns nullopt instead of the stored id, so callers can
  // exercise a failed read.
  fail_default_output_read_ = fail;
}

SimOutputDevice SimDesktop::output_device(AudioDeviceId device) const {
  std::lock_guard lock(mutex_);
  const SimOutputDevice* found = device_locked(device);
  if (!found) throw std::invalid_argument("unknown simulated output device");
  // Returns a copy, so a test can inspect the device's values after the lock is released.
  return *found;
}

void SimDesktop::fail_audio_writes(AudioDeviceId device, OutputControl control, AudioElement element, bool fail) {
  std::lock_guard lock(mutex_);
  SimOutputDevice* found = device_locked(device);
  if (!found) throw std::invalid_argument("unknown simulated output device");
  // fail_writes marks one control only; write_control then refuses writes to it and records them
  // with ok false.
  auto& controls = control == OutputControl::Mute ? found->mute : found->volume;
  auto it = controls.find(element);
  if (it == controls.end()) throw std::invalid_argument("the simulated device has no such control");
  it->second.fail_writes = fail;
}

std::vector<AudioWrite> SimDesktop::audio_writes() const {
  std::lock_guard lock(mutex_);
  return audio_writes_;
}

std::optional<AudioDeviceId> SimDesktop::default_output_device() const {
  std::lock_guard lock(mutex_);
  if (fail_default_output_read_) return std::nullopt;
  return default_output_;
}

std::optional<std::string> SimDesktop::device_uid(AudioDeviceId device) const {
  std::lock_guard lock(mutex_);
  const SimOutputDevice* found = device_locked(device);
  // A device whose uid is empty reports no uid, the same as an unknown device.
  if (!found || found->uid.empty()) return std::nullopt;
  return found->uid;
}

std::optional<AudioDeviceId> SimDesktop::device_for_uid(std::string_view uid) const {
  std::lock_guard lock(mutex_);
  for (const auto& [id, device] : devices_) {
    if (device.uid == uid) return id;
  }
  // When no device matches, the result is id 0 rather than nullopt; with several matches, the
  // first one met in devices_ iteration order wins.
  return AudioDeviceId{0};
}

bool SimDesktop::has_control(AudioDeviceId device, OutputControl control, AudioElement element) const {
  std::lock_guard lock(mutex_);
  return control_locked(device, control, element) != nullptr;
}

bool SimDesktop::is_settable(AudioDeviceId device, OutputControl control, AudioElement element) const {
  std::lock_guard lock(mutex_);
  const SimAudioControl* found = control_locked(device, control, element);
  return found && found->settable;
}

std::optional<std::array<uint32_t, 2>> SimDesktop::preferred_stereo_channels(AudioDeviceId device) const {
  std::lock_guard lock(mutex_);
  const SimOutputDevice* found = device_locked(device);
  if (!found) return std::nullopt;
  return found->stereo_channels;
}

std::optional<uint32_t> SimDesktop::mute(AudioDeviceId device, AudioElement element) const {
  std::lock_guard lock(mutex_);
  const SimAudioControl* found = control_locked(device, OutputControl::Mute, element);
  if (!found) return std::nullopt;
  // Any nonzero stored value reads back as 1, so the result is always 0 or 1.
  return found->value != 0.0f ? 1u : 0u;
}

std::optional<float> SimDesktop::volume(AudioDeviceId device, AudioElement element) const {
  std::lock_guard lock(mutex_);
  const SimAudioControl* found = control_locked(device, OutputControl::Volume, element);
  if (!found) return std::nullopt;
  return found->value;
}

// Every attempt is appended to audio_writes_, failed ones included, so tests see the order and
// outcome of all writes.
bool SimDesktop::write_control(AudioDeviceId device, OutputControl control, AudioElement element, float value) {
  std::lock_guard lock(mutex_);
  SimOutputDevice* found = device_locked(device);
  SimAudioControl* target = nullptr;
  if (found) {
    auto& controls = control == OutputControl::Mute ? found->mute : found->volume;
    if (auto it = controls.find(element); it != controls.end()) target = &it->second;
  }
  // A write succeeds only when the control exists, is settable and has no injected failure;
  // otherwise the stored value is left as it was.
  const bool ok = target && target->settable && !target->fail_writes;
  if (ok) target->value = value;
  audio_writes_.push_back(AudioWrite{device, control, element, value, ok});
  return ok;
}

bool SimDesktop::set_mute(AudioDeviceId device, AudioElement element, uint32_t value) {
  // Any nonzero mute request becomes 1.0f; e.g. set_mute(dev, el, 5) stores 1.0f, and mute(dev,
  // el) then returns 1.
  return write_control(device, OutputControl::Mute, element, value != 0 ? 1.0f : 0.0f);
}

bool SimDesktop::set_volume(AudioDeviceId device, AudioElement element, float value) {
  // The volume is stored exactly as given; no range check happens on this path.
  return write_control(device, OutputControl::Volume, element, value);
}

}  // namespace ov::os::sim
