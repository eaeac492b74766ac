#pragma once
// Audio input devices: the default microphone, the device list, each device's
// identity, formats and configuration ranges, and running input streams with a
// data callback and an error callback.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ov::os {

using InputDeviceId = uint32_t;

enum class SampleFormat { I8, I16, I24, I32, I64, U8, U16, U24, U32, U64, F32, F64 };

enum class HostErrorKind {
  DeviceBusy,
  RouteChanged,
  DeviceNotAvailable,
  HostNotAvailable,
  InvalidArgument,
  PermissionDenied,
  RealTimeRefused,
  ResourceExhausted,
  ConfigurationInvalidated,
  ConfigurationNotSupported,
  OperationNotSupported,
  BufferUnderrunOrOverrun,
  BackendUnclassified,
  Other,
};

// The fixed description of a kind.
std::string_view host_error_description(HostErrorKind kind);

struct HostError {
  HostErrorKind kind = HostErrorKind::Other;
  std::optional<std::string> message;
  // The message when there is one, else the kind's description.
  std::string text() const { return message ? *message : std::string(host_error_description(kind)); }
};

// A device's current input stream format. `format` is empty for sample
// layouts other than packed f32 and packed signed 16-bit.
struct InputFormat {
  bool linear_pcm = true;
  std::optional<SampleFormat> format;
  uint16_t channels = 1;
  double sample_rate = 0.0;
};

struct BufferFrameRange {
  uint32_t min = 0;
  uint32_t max = 0;
};

// One supported input configuration: a format and channel count over a range of rates.
struct InputConfigRange {
  SampleFormat format = SampleFormat::F32;
  uint16_t channels = 1;
  uint32_t min_rate = 0;
  uint32_t max_rate = 0;
};

struct InputStreamConfig {
  SampleFormat format = SampleFormat::F32;
  uint16_t channels = 1;
  uint32_t sample_rate = 0;
};

// Interleaved samples of the stream's format, as raw bytes.
using InputDataCallback = std::function<void(std::span<const std::byte>)>;
using InputErrorCallback = std::function<void(const HostError&)>;

// A running input stream; destroying it stops the callbacks and returns once
// none is running any more.
class InputStream {
 public:
  virtual ~InputStream() = default;
};

class AudioHost {
 public:
  virtual ~AudioHost() = default;
  // nullopt when the system reports no default input device (or the read fails).
  virtual std::optional<InputDeviceId> default_input_device() const = 0;
  virtual std::expected<std::vector<InputDeviceId>, HostError> devices() const = 0;
  virtual std::optional<std::string> device_uid(InputDeviceId device) const = 0;
  virtual std::optional<std::string> device_name(InputDeviceId device) const = 0;
  virtual std::expected<std::vector<InputConfigRange>, HostError> input_config_ranges(InputDeviceId device) const = 0;
  virtual std::expected<InputFormat, HostError> current_input_format(InputDeviceId device) const = 0;
  virtual std::expected<BufferFrameRange, HostError> buffer_frame_range(InputDeviceId device) const = 0;
  // Builds and starts a stream. When the rate differs from the device's
  // nominal rate the device is switched to it before the stream runs.
  virtual std::expected<std::unique_ptr<InputStream>, HostError> build_input_stream(InputDeviceId device,
                                                                                    InputStreamConfig config,
                                                                                    InputDataCallback on_data,
                                                                                    InputErrorCallback on_error) = 0;
};

}  // namespace ov::os
