/*
 * Lists the host's input devices and opens capture streams on them. Both go through an
 * AudioHostSlot, which hands out one shared host handle and recreates it after an invalidated
 * configuration. Opening resolves the device, checks its current format, picks 16 kHz when the
 * device offers it, and starts the capture thread. It then installs device callbacks that mix each
 * block to mono and send it through CaptureSender copies. CaptureStream owns the device stream,
 * one sender and the thread, and stop() releases them in that order.
 */
#include "ov-audio/devices.h"

#include <fmt/format.h>

#include "ov-core/unicode.h"

namespace ov::audio {

// Backend, and any kind not listed, gets the generic text below the switch.
std::string AudioError::text() const {
  switch (kind) {
    case Kind::NoDevice:
      return "no microphone found";
    case Kind::DeviceNotFound:
      return fmt::format("microphone `{}` is not connected", detail);
    case Kind::Backend:
      break;
  }
  return fmt::format("microphone error: {}", detail);
}

AudioHostSlot::AudioHostSlot(Factory factory) : factory_(std::move(factory)) {}

std::shared_ptr<os::AudioHost> AudioHostSlot::shared_audio_host() {
  std::lock_guard lock(mutex_);
  // A null answer from the factory is not kept, so every later call asks the factory again.
  if (!handle_) handle_ = factory_();
  return handle_;
}

void AudioHostSlot::discard(const std::shared_ptr<os::AudioHost>& handle) {
  std::lock_guard lock(mutex_);
  // Comparing handles keeps this call from throwing away a host that another caller has already
  // put in the slot.
  if (handle_ == handle) handle_.reset();
}

std::string_view host_name() { return "coreaudio"; }

namespace {

std::string device_id_text(std::string_view uid) { return fmt::format("{}:{}", host_name(), uid); }

AudioError backend(const os::HostError& error) { return {AudioError::Kind::Backend, error.text()}; }

// A slot whose factory has no host answers as a host that is not there.
const os::HostError kNoHost{.kind = os::HostErrorKind::HostNotAvailable, .message = std::nullopt};

}  // namespace

std::expected<std::vector<InputDevice>, os::HostError> enumerate_input_devices(const os::AudioHost& host) {
  std::optional<std::string> default_uid;
  // A default that cannot be read leaves default_uid empty, so no device is marked as the default.
  if (auto id = host.default_input_device()) default_uid = host.device_uid(*id);
  auto ids = host.devices();
  // Only a failed device list fails the listing; devices whose ranges or uid cannot be read are
  // skipped.
  if (!ids) return std::unexpected(ids.error());
  std::vector<InputDevice> out;
  for (const os::InputDeviceId id : *ids) {
    auto ranges = host.input_config_ranges(id);
    if (!ranges || ranges->empty()) continue;
    auto uid = host.device_uid(id);
    if (!uid) continue;
    std::string text = device_id_text(*uid);
    if (text.ends_with(".monitor")) continue;
    auto name = host.device_name(id);
    // A device without a readable name is shown by its id.
    out.push_back(InputDevice{.id = text, .name = name ? *name : text, .is_default = default_uid == uid});
  }
  return out;
}

std::expected<std::vector<InputDevice>, AudioError> list_input_devices(AudioHostSlot& slot) {
  auto host = slot.shared_audio_host();
  if (!host) return std::unexpected(backend(kNoHost));
  auto listed = enumerate_input_devices(*host);
  // Retried once with a fresh handle; a second failure of any kind is returned as it is.
  if (!listed && listed.error().kind == os::HostErrorKind::ConfigurationInvalidated) {
    slot.discard(host);
    host = slot.shared_audio_host();
    if (!host) return std::unexpected(backend(kNoHost));
    listed = enumerate_input_devices(*host);
  }
  if (!listed) return std::unexpected(backend(listed.error()));
  return std::move(*listed);
}

os::InputDataCallback make_input_callback(SampleFormat format, std::uint16_t channels, CaptureSender sender,
                                          std::shared_ptr<std::atomic<std::uint32_t>> raw_peak) {
  // A channel count of 0 is treated as 1, which keeps the division below from being by zero.
  const std::uint16_t ch = std::max<std::uint16_t>(1, channels);
  return [format, ch, sender = std::move(sender), raw_peak = std::move(raw_peak)](std::span<const std::byte> bytes) {
    std::vector<float> block;
    const std::size_t samples = bytes.size() / sample_size(format);
    // Room for one mono sample per frame, rounded up: 1001 samples over 2 channels reserve 501.
    block.reserve((samples + ch - 1) / ch);
    const float peak = mix_to_mono(format, bytes, ch, block);
    if (peak > 0.0f) raise_peak(*raw_peak, peak);
    // The send result is ignored, so once the capture thread has ended the block is dropped.
    sender.send({CaptureMessage::Data{std::move(block)}});
  };
}

os::InputErrorCallback make_error_callback(CaptureSender sender) {
  return [sender = std::move(sender)](const os::HostError& error) {
    // Underruns and overruns are the host's business; the take goes on.
    if (error.kind == os::HostErrorKind::BufferUnderrunOrOverrun) return;
    sender.send({CaptureMessage::Error{error.text()}});
  };
}

namespace {

// The device a stream opens on, from the id as the settings keep it.
std::expected<os::InputDeviceId, AudioError> resolve_device(const os::AudioHost& host,
                                                            const std::optional<std::string>& device_id) {
  if (!device_id) {
    auto id = host.default_input_device();
    if (!id) return std::unexpected(AudioError{AudioError::Kind::NoDevice, {}});
    return *id;
  }
  // The host part before the first colon is compared in ASCII lower case. The uid is everything
  // after that colon, further colons included.
  const AudioError not_found{AudioError::Kind::DeviceNotFound, *device_id};
  const auto colon = device_id->find(':');
  if (colon == std::string::npos ||
      core::unicode::ascii_lower(std::string_view(*device_id).substr(0, colon)) != host_name()) {
    return std::unexpected(not_found);
  }
  const std::string_view uid = std::string_view(*device_id).substr(colon + 1);
  auto ids = host.devices();
  // A failed device list is reported as the device not being found.
  if (!ids) return std::unexpected(not_found);
  for (const os::InputDeviceId id : *ids) {
    if (host.device_uid(id) == uid) return id;
  }
  return std::unexpected(not_found);
}

os::HostError not_supported(std::string text) {
  return {.kind = os::HostErrorKind::ConfigurationNotSupported, .message = std::move(text)};
}

}  // namespace

std::expected<std::unique_ptr<CaptureStream>, AudioError> open_input_stream(
    AudioHostSlot& slot, const std::optional<std::string>& device_id, ChunkHandler on_chunk, StallHandler on_stall,
    std::shared_ptr<core::runtime::Clock> clock) {
  auto host = slot.shared_audio_host();
  if (!host) return std::unexpected(backend(kNoHost));
  auto device = resolve_device(*host, device_id);
  if (!device) return std::unexpected(device.error());

  std::unique_ptr<CaptureStream> stream(new CaptureStream());
  // A name that cannot be read leaves the stream's name empty.
  stream->name_ = host->device_name(*device).value_or("");

  auto format = host->current_input_format(*device);
  if (!format) return std::unexpected(backend(format.error()));
  // Only a failure matters here; the range itself is not used.
  if (auto buffer = host->buffer_frame_range(*device); !buffer) return std::unexpected(backend(buffer.error()));
  if (!format->linear_pcm) return std::unexpected(backend(not_supported("Audio format is not linear PCM")));
  if (format->format != SampleFormat::F32 && format->format != SampleFormat::I16) {
    return std::unexpected(backend(not_supported("Sample format is not supported; supported formats are F32 and I16")));
  }
  const SampleFormat sample_format = *format->format;
  const std::uint16_t channels = format->channels;

  auto ranges = host->input_config_ranges(*device);
  if (!ranges) return std::unexpected(backend(ranges.error()));
  // The device's current rate is the fallback. 16 kHz is used instead when a range with the same
  // format and channel count covers it: a device at 48000 with a range of 8000 to 48000 opens at
  // 16000 and needs no resampling.
  std::uint32_t rate = static_cast<std::uint32_t>(format->sample_rate);
  for (const auto& r : *ranges) {
    if (r.format == sample_format && r.channels == channels && r.min_rate <= kTargetRate && r.max_rate >= kTargetRate) {
      rate = kTargetRate;
      break;
    }
  }
  // A rate of 0 cannot be resampled; fail the open rather than start a take
  // whose capture thread could only report it as stalled.
  if (rate == 0) return std::unexpected(AudioError{AudioError::Kind::Backend, invalid_rate_reason(rate)});
  stream->description_ = fmt::format("{} via CoreAudio", sample_format_name(sample_format));
  stream->sample_rate_ = rate;

  auto channel = std::make_shared<CaptureChannel>();
  CaptureSender sender(channel);
  // The capture thread is running before the device stream is built, so the callbacks' blocks have
  // a receiver from the start.
  std::thread thread = spawn_capture_thread(channel, std::move(on_chunk), std::move(on_stall), rate, std::move(clock));
  // Shared between the data callback, which raises it, and raw_peak(), which reads it.
  stream->raw_peak_ = std::make_shared<std::atomic<std::uint32_t>>(0);

  auto built = host->build_input_stream(
      *device, os::InputStreamConfig{.format = sample_format, .channels = channels, .sample_rate = rate},
      make_input_callback(sample_format, channels, sender, stream->raw_peak_), make_error_callback(sender));
  if (!built) {
    // The capture thread ends by itself once every sending end is gone; it
    // never saw a take start, so nothing is reported for it.
    thread.detach();
    return std::unexpected(backend(built.error()));
  }
  stream->stream_ = std::move(*built);
  stream->sender_ = std::move(sender);
  stream->thread_ = std::move(thread);
  return stream;
}

CaptureStream::~CaptureStream() { stop(); }

void CaptureStream::stop() {
  // The device stream is released first, so the callbacks, which hold sender copies, stop before
  // Stop is sent.
  stream_.reset();
  if (sender_) {
    sender_->send({CaptureMessage::Stop{}});
    sender_.reset();
  }
  // Joining waits for the flush and the last chunk. A second call finds everything already
  // released and does nothing.
  if (thread_.joinable()) thread_.join();
}

}  // namespace ov::audio
