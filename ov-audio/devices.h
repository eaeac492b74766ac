#pragma once
// Microphones: listing them for the pages and the tray, and opening a capture
// stream on one. A stream mixes whatever the device delivers to mono f32 on
// the device's I/O thread and hands the blocks to its "ov-audio" thread, which
// cuts 16 kHz chunks for the chunk handler.

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ov-audio/capture.h"
#include "ov-audio/mix.h"
#include "ov-core/runtime/clock.h"
#include "ov-os/audio_host.h"

namespace ov::audio {

struct InputDevice {
  std::string id;  // "coreaudio:<uid>"
  std::string name;
  bool is_default = false;
  bool operator==(const InputDevice&) const = default;
};

struct AudioError {
  enum class Kind { NoDevice, DeviceNotFound, Backend };
  Kind kind = Kind::Backend;
  // The device id for DeviceNotFound, the host's text for Backend.
  std::string detail;
  // "no microphone found", "microphone `{}` is not connected", "microphone error: {}".
  std::string text() const;
};

// The process's handle to the audio host, made on first use. A listing that
// finds the configuration invalidated throws its handle away and retries once
// with a fresh one; handles already given out stay valid. A factory that
// answers none leaves the application without microphones: listing and
// opening fail with the host's "not available" text.
class AudioHostSlot {
 public:
  using Factory = std::function<std::shared_ptr<os::AudioHost>()>;
  explicit AudioHostSlot(Factory factory);
  std::shared_ptr<os::AudioHost> shared_audio_host();
  // Empties the slot when it still holds `handle`.
  void discard(const std::shared_ptr<os::AudioHost>& handle);

 private:
  Factory factory_;
  std::mutex mutex_;
  std::shared_ptr<os::AudioHost> handle_;
};

std::string_view host_name();  // "coreaudio"

// The listing itself, in the host's order: devices that can capture, whose
// uid can be read and whose id does not end in ".monitor".
std::expected<std::vector<InputDevice>, os::HostError> enumerate_input_devices(const os::AudioHost& host);
std::expected<std::vector<InputDevice>, AudioError> list_input_devices(AudioHostSlot& slot);

// An open stream. Destroying it stops it as stop() does.
class CaptureStream {
 public:
  ~CaptureStream();
  CaptureStream(const CaptureStream&) = delete;
  CaptureStream& operator=(const CaptureStream&) = delete;

  // Stops the device callbacks, sends Stop and joins "ov-audio"; returns after
  // the last chunk was delivered. Idempotent.
  void stop();
  float raw_peak() const { return load_peak(*raw_peak_); }
  const std::string& name() const { return name_; }
  const std::string& description() const { return description_; }
  std::uint32_t sample_rate() const { return sample_rate_; }

 private:
  friend std::expected<std::unique_ptr<CaptureStream>, AudioError> open_input_stream(
      AudioHostSlot&, const std::optional<std::string>&, ChunkHandler, StallHandler,
      std::shared_ptr<core::runtime::Clock>);
  CaptureStream() = default;

  std::optional<CaptureSender> sender_;
  std::string name_;
  std::string description_;
  std::unique_ptr<os::InputStream> stream_;
  std::thread thread_;
  std::shared_ptr<std::atomic<std::uint32_t>> raw_peak_;
  std::uint32_t sample_rate_ = 0;
};

// Opens `device_id` ("coreaudio:<uid>", host part in any ASCII case), or the
// default microphone when none is given.
std::expected<std::unique_ptr<CaptureStream>, AudioError> open_input_stream(
    AudioHostSlot& slot, const std::optional<std::string>& device_id, ChunkHandler on_chunk, StallHandler on_stall,
    std::shared_ptr<core::runtime::Clock> clock);

// The callbacks a stream installs, for a format and channel count.
os::InputDataCallback make_input_callback(SampleFormat format, std::uint16_t channels, CaptureSender sender,
                                          std::shared_ptr<std::atomic<std::uint32_t>> raw_peak);
os::InputErrorCallback make_error_callback(CaptureSender sender);

}  // namespace ov::audio
