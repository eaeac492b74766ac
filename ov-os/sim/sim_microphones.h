#pragma once
// Simulated microphones: an audio host whose devices play a generated signal,
// a WAV file or scripted buffers on their own thread, paced by the clock at the
// stream's rate and converted to the stream's format and channel count. Tests
// unplug, rename, switch and break them while a stream runs.
//
// Thread-safe. The control API throws std::invalid_argument for an unknown uid.

#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ov-core/runtime/clock.h"
#include "ov-os/audio_host.h"

namespace ov::os::sim {

struct SimMicrophone {
  std::string uid;
  std::optional<std::string> name;  // empty: the name cannot be read
  InputFormat format{.linear_pcm = true, .format = SampleFormat::F32, .channels = 1, .sample_rate = 16000.0};
  // Empty: the device cannot capture (an output-only device).
  std::vector<InputConfigRange> ranges;
  BufferFrameRange buffer_range{.min = 32, .max = 4096};
  uint32_t buffer_frames = 160;  // frames per delivered buffer
  bool uid_readable = true;
};

// A microphone with the usual shape: one format range covering `rate`.
SimMicrophone simple_microphone(std::string uid, std::string name, uint32_t rate = 48000, uint16_t channels = 1,
                                SampleFormat format = SampleFormat::F32);

// Mono samples in [-1, 1] read from a 16-bit or 32-bit-float PCM WAV file
// (channels averaged) and their rate; an error text for anything else.
struct WavSignal {
  std::vector<float> samples;
  uint32_t rate = 0;
};
std::expected<WavSignal, std::string> read_wav(const std::filesystem::path& path);
// The same from the file's bytes.
std::expected<WavSignal, std::string> decode_wav(std::string_view bytes);

class SimMicrophones final : public AudioHost, public std::enable_shared_from_this<SimMicrophones> {
 public:
  explicit SimMicrophones(std::shared_ptr<core::runtime::Clock> clock);
  ~SimMicrophones() override;

  // ---- AudioHost
  std::optional<InputDeviceId> default_input_device() const override;
  std::expected<std::vector<InputDeviceId>, HostError> devices() const override;
  std::optional<std::string> device_uid(InputDeviceId device) const override;
  std::optional<std::string> device_name(InputDeviceId device) const override;
  std::expected<std::vector<InputConfigRange>, HostError> input_config_ranges(InputDeviceId device) const override;
  std::expected<InputFormat, HostError> current_input_format(InputDeviceId device) const override;
  std::expected<BufferFrameRange, HostError> buffer_frame_range(InputDeviceId device) const override;
  std::expected<std::unique_ptr<InputStream>, HostError> build_input_stream(InputDeviceId device,
                                                                            InputStreamConfig config,
                                                                            InputDataCallback on_data,
                                                                            InputErrorCallback on_error) override;

  // ---- control
  // Plugs a microphone in (at the end of the device list); it becomes the
  // default when `make_default` is set.
  InputDeviceId plug(SimMicrophone microphone, bool make_default = false);
  // Removes it; its running streams report "device not available" and go silent.
  void unplug(const std::string& uid);
  void set_default(std::optional<std::string> uid);
  void rename(const std::string& uid, std::optional<std::string> name);
  // Changes the nominal rate (a running stream keeps its rate).
  void set_nominal_rate(const std::string& uid, double rate);
  // The signal played from now on, mono at the stream's rate; after its end
  // the microphone delivers silence, or starts over when `loop` is set.
  void play(const std::string& uid, std::vector<float> samples, bool loop = false);
  // A sine of `frequency` Hz at `amplitude`, generated at the stream's rate.
  void play_tone(const std::string& uid, double frequency, float amplitude);
  // A WAV file, converted to the stream's rate by linear interpolation.
  std::expected<void, std::string> play_wav(const std::string& uid, const std::filesystem::path& path);
  // Raw interleaved buffers in the stream's format, delivered before any signal.
  void push_buffer(const std::string& uid, std::vector<std::byte> bytes);
  // A stalled microphone keeps its stream but delivers nothing.
  void stall(const std::string& uid, bool stalled);
  // Reports a stream error on every running stream of the device.
  void raise_stream_error(const std::string& uid, HostError error);
  // Failures of the next calls: listing the devices, and building a stream on `uid`.
  void fail_device_list(HostError error, int times = 1);
  void fail_next_build(const std::string& uid, HostError error);

  // ---- read back
  size_t running_streams(const std::string& uid) const;
  size_t streams_started(const std::string& uid) const;
  // Total frames delivered by the device's streams.
  uint64_t frames_delivered(const std::string& uid) const;

 private:
  struct Stream;
  struct Device {
    SimMicrophone mic;
    bool plugged = true;
    bool stalled = false;
    std::vector<std::vector<std::byte>> scripted;
    // The signal at its own rate; 0 means "at the stream's rate".
    std::vector<float> signal;
    uint32_t signal_rate = 0;
    bool loop = false;
    std::optional<double> tone_frequency;
    float tone_amplitude = 0.0f;
    std::optional<HostError> fail_build;
    size_t started = 0;
    uint64_t frames = 0;
    std::vector<Stream*> streams;
  };
  class StreamHandle;

  Device* find_locked(InputDeviceId id);
  const Device* find_locked(InputDeviceId id) const;
  Device& by_uid_locked(const std::string& uid);
  const Device& by_uid_locked(const std::string& uid) const;
  void run_stream(Stream& stream);
  // The next buffer of a stream, or nothing while silent (stalled, unplugged).
  std::optional<std::vector<std::byte>> next_buffer_locked(Stream& stream);

  std::shared_ptr<core::runtime::Clock> clock_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::map<InputDeviceId, Device> devices_;
  InputDeviceId next_id_ = 100;
  std::optional<InputDeviceId> default_;
  std::optional<HostError> fail_list_;
  mutable int fail_list_times_ = 0;
};

// Writes `sample` (in [-1, 1]) as one stored sample of `format`.
void encode_sample(SampleFormat format, float sample, std::vector<std::byte>& out);

}  // namespace ov::os::sim
