#pragma once
// Audio output devices: identity, mute and volume per element.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ov::os {

// 0 names no device.
using AudioDeviceId = uint32_t;
// Element 0 is the main element; channels count from 1.
using AudioElement = uint32_t;

enum class OutputControl { Mute, Volume };

class AudioOutput {
 public:
  virtual ~AudioOutput() = default;
  // nullopt when the read fails; 0 when there is no default output device.
  virtual std::optional<AudioDeviceId> default_output_device() const = 0;
  virtual std::optional<std::string> device_uid(AudioDeviceId device) const = 0;
  // nullopt when the translation fails; 0 when no device has this uid.
  virtual std::optional<AudioDeviceId> device_for_uid(std::string_view uid) const = 0;
  virtual bool has_control(AudioDeviceId device, OutputControl control, AudioElement element) const = 0;
  virtual bool is_settable(AudioDeviceId device, OutputControl control, AudioElement element) const = 0;
  // Left and right channel numbers.
  virtual std::optional<std::array<uint32_t, 2>> preferred_stereo_channels(AudioDeviceId device) const = 0;
  // 0 = not muted.
  virtual std::optional<uint32_t> mute(AudioDeviceId device, AudioElement element) const = 0;
  virtual bool set_mute(AudioDeviceId device, AudioElement element, uint32_t value) = 0;
  // Scalar 0.0 to 1.0.
  virtual std::optional<float> volume(AudioDeviceId device, AudioElement element) const = 0;
  virtual bool set_volume(AudioDeviceId device, AudioElement element, float value) = 0;
};

}  // namespace ov::os
