/*
 * A simulated audio input host. Tests plug microphones, choose what each one produces (scripted
 * buffers, a sine tone, a sample list or a WAV file) and inject failures, while the host methods
 * list devices and build streams. Each stream runs run_stream on its own thread: it waits on the
 * clock until its next buffer is due, takes the buffer from next_buffer_locked and passes it to
 * on_data with the mutex released. One mutex guards devices, streams and counters, and changed_
 * wakes streams on a stop, an unplug or a raised error. Destroying a stream handle stops and joins
 * its thread. build_input_stream calls shared_from_this, so the host must be owned by a
 * shared_ptr.
 */
#include "ov-os/sim/sim_microphones.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <numbers>
#include <stdexcept>
#include <thread>

#include "ov-core/runtime/thread.h"

namespace ov::os::sim {

// The result has one fixed-rate range that matches its current format; for example, rate 48000
// gives min_rate = max_rate = 48000.
SimMicrophone simple_microphone(std::string uid, std::string name, uint32_t rate, uint16_t channels,
                                SampleFormat format) {
  SimMicrophone mic;
  mic.uid = std::move(uid);
  mic.name = std::move(name);
  mic.format =
      InputFormat{.linear_pcm = true, .format = format, .channels = channels, .sample_rate = static_cast<double>(rate)};
  mic.ranges = {InputConfigRange{.format = format, .channels = channels, .min_rate = rate, .max_rate = rate}};
  return mic;
}

namespace {

template <class T>
void put(T value, std::vector<std::byte>& out) {
  // Appends the value's bytes in the host's byte order.
  const auto bytes = std::bit_cast<std::array<std::byte, sizeof(T)>>(value);
  out.insert(out.end(), bytes.begin(), bytes.end());
}

template <class S>
S scaled(float x, double full_scale) {
  // llround rounds halves away from zero; for example, 0.5 * 32767 = 16383.5 becomes 16384.
  return static_cast<S>(std::llround(static_cast<double>(x) * full_scale));
}

// 2^63 itself does not fit: full scale is the largest value.
int64_t scaled64(float x) {
  // Below 1.0 the result is x times 2^63, truncated toward zero; -1.0 gives exactly the int64
  // minimum.
  if (x >= 1.0f) return std::numeric_limits<int64_t>::max();
  return static_cast<int64_t>(std::ldexp(static_cast<double>(x), 63));
}

// Reads four bytes at `at` as little-endian; the caller must make sure at + 4 is within `b`.
uint32_t le32(std::string_view b, size_t at) {
  return static_cast<uint32_t>(static_cast<unsigned char>(b[at])) |
         static_cast<uint32_t>(static_cast<unsigned char>(b[at + 1])) << 8 |
         static_cast<uint32_t>(static_cast<unsigned char>(b[at + 2])) << 16 |
         static_cast<uint32_t>(static_cast<unsigned char>(b[at + 3])) << 24;
}
uint16_t le16(std::string_view b, size_t at) {
  return static_cast<uint16_t>(static_cast<unsigned char>(b[at]) | static_cast<unsigned char>(b[at + 1]) << 8);
}

}  // namespace

void encode_sample(SampleFormat format, float sample, std::vector<std::byte>& out) {
  // Clamping first makes out-of-range samples saturate instead of wrapping.
  const float x = std::clamp(sample, -1.0f, 1.0f);
  switch (format) {
    case SampleFormat::F32:
      return put(x, out);
    case SampleFormat::F64:
      return put(static_cast<double>(x), out);
    case SampleFormat::I8:
      return put(scaled<int8_t>(x, 127.0), out);
    case SampleFormat::I16:
      return put(scaled<int16_t>(x, 32767.0), out);
    case SampleFormat::I24:
      // I24 is written as a whole int32 scaled to the 24-bit maximum, so each I24 sample takes
      // four bytes.
      return put(scaled<int32_t>(x, 8388607.0), out);
    case SampleFormat::I32:
      return put(scaled<int32_t>(x, 2147483647.0), out);
    case SampleFormat::I64:
      return put(scaled64(x), out);
    case SampleFormat::U8:
      // Unsigned formats shift the signed value up by half the range: -1.0 gives -127 + 128 = 1, 0
      // gives 128 and 1.0 gives 255.
      return put(static_cast<uint8_t>(scaled<int16_t>(x, 127.0) + 128), out);
    case SampleFormat::U16:
      return put(static_cast<uint16_t>(scaled<int32_t>(x, 32767.0) + 32768), out);
    case SampleFormat::U24:
      return put(static_cast<uint32_t>(scaled<int32_t>(x, 8388607.0) + 8388608), out);
    case SampleFormat::U32:
      // The arithmetic is done in int64 so the sum fits: 1.0 gives 2147483647 + 2147483648 =
      // 4294967295.
      return put(static_cast<uint32_t>(scaled<int64_t>(x, 2147483647.0) + 2147483648LL), out);
    case SampleFormat::U64:
      // Flipping the top bit maps the int64 range onto uint64: -1.0 (the minimum) gives 0 and 0.0
      // gives 2^63.
      return put(static_cast<uint64_t>(scaled64(x)) ^ (uint64_t{1} << 63), out);
  }
}

std::expected<WavSignal, std::string> read_wav(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected("cannot open the WAV file");
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return decode_wav(bytes);
}

std::expected<WavSignal, std::string> decode_wav(std::string_view b) {
  // The 12-byte header must start with "RIFF" and have "WAVE" at offset 8; the RIFF size field is
  // not checked.
  if (b.size() < 12 || b.compare(0, 4, "RIFF") != 0 || b.compare(8, 4, "WAVE") != 0) {
    return std::unexpected("not a WAV file");
  }
  uint16_t tag = 0, channels = 0, bits = 0;
  uint32_t rate = 0;
  std::optional<std::pair<size_t, size_t>> data;
  // Each chunk is an 8-byte header (a 4-byte id and a little-endian size) followed by its body. A
  // later "fmt " or "data" chunk overrides an earlier one, and trailing bytes too short for a
  // header are ignored.
  for (size_t at = 12; at + 8 <= b.size();) {
    const std::string_view id = b.substr(at, 4);
    const size_t size = le32(b, at + 4);
    const size_t body = at + 8;
    // Comparing against the remaining length, rather than computing body + size, cannot overflow
    // even for a huge size.
    if (size > b.size() - body) return std::unexpected("truncated WAV chunk");
    // A fmt chunk shorter than 16 bytes is skipped, leaving the fields zero, which the format
    // check then rejects. Within the chunk, the tag is at offset 0, channels at 2, rate at 4 and
    // bits per sample at 14.
    if (id == "fmt " && size >= 16) {
      tag = le16(b, body);
      channels = le16(b, body + 2);
      rate = le32(b, body + 4);
      bits = le16(b, body + 14);
    } else if (id == "data") {
      data = {body, size};
    }
    // Chunk bodies are padded to an even length; for example, size 5 advances 8 + 5 + 1 = 14
    // bytes.
    at = body + size + (size & 1);
  }
  // Only tag 1 with 16 bits (integer PCM) and tag 3 with 32 bits (float) are decoded.
  const bool pcm16 = tag == 1 && bits == 16;
  const bool float32 = tag == 3 && bits == 32;
  if (!data || channels == 0 || rate == 0 || (!pcm16 && !float32)) {
    return std::unexpected("unsupported WAV format");
  }
  // For example, stereo 16-bit gives 2 * 2 = 4 bytes per frame. The loop bound drops a partial
  // frame at the end of the data.
  const size_t frame_bytes = size_t{channels} * (bits / 8);
  WavSignal out{.samples = {}, .rate = rate};
  out.samples.reserve(data->second / frame_bytes);
  for (size_t f = data->first; f + frame_bytes <= data->first + data->second; f += frame_bytes) {
    float sum = 0.0f;
    for (uint16_t c = 0; c < channels; ++c) {
      const size_t at = f + c * (bits / 8);
      sum +=
          pcm16 ? static_cast<float>(static_cast<int16_t>(le16(b, at))) / 32768.0f : std::bit_cast<float>(le32(b, at));
    }
    out.samples.push_back(sum / channels);
  }
  return out;
}

// ------------------------------------------------------------ streams

struct SimMicrophones::Stream {
  InputDeviceId device = 0;
  InputStreamConfig config;
  InputDataCallback on_data;
  InputErrorCallback on_error;
  uint64_t position = 0;  // frames generated so far
  // The handle's destructor sets this under the mutex; run_stream returns when it sees it.
  bool stopped = false;
  // Unplug and raise_stream_error queue errors here; run_stream delivers them and clears the
  // queue.
  std::vector<HostError> errors;
  std::thread thread;
};

// The handle owns the Stream and keeps the host alive, since the stream's thread uses both until
// the destructor joins it.
class SimMicrophones::StreamHandle final : public InputStream {
 public:
  StreamHandle(std::shared_ptr<SimMicrophones> host, std::unique_ptr<Stream> stream)
      : host_(std::move(host)), stream_(std::move(stream)) {}
  // The stream is stopped and removed from its device under the lock, and the thread is joined
  // only after the lock is released, because run_stream needs the mutex to see the stop and
  // return.
  ~StreamHandle() override {
    {
      std::lock_guard lock(host_->mutex_);
      stream_->stopped = true;
      if (Device* d = host_->find_locked(stream_->device)) std::erase(d->streams, stream_.get());
      host_->changed_.notify_all();
    }
    if (stream_->thread.joinable()) stream_->thread.join();
  }
  Stream& stream() { return *stream_; }

 private:
  std::shared_ptr<SimMicrophones> host_;
  std::unique_ptr<Stream> stream_;
};

SimMicrophones::SimMicrophones(std::shared_ptr<core::runtime::Clock> clock) : clock_(std::move(clock)) {}
SimMicrophones::~SimMicrophones() = default;

SimMicrophones::Device* SimMicrophones::find_locked(InputDeviceId id) {
  auto it = devices_.find(id);
  return it == devices_.end() ? nullptr : &it->second;
}
const SimMicrophones::Device* SimMicrophones::find_locked(InputDeviceId id) const {
  auto it = devices_.find(id);
  return it == devices_.end() ? nullptr : &it->second;
}
// Ids grow with each plug, so scanning backwards finds the newest device with the uid, even an
// unplugged one. A uid that was never plugged throws.
SimMicrophones::Device& SimMicrophones::by_uid_locked(const std::string& uid) {
  // The latest plug of a uid wins: a microphone plugged back in is a new device.
  for (auto it = devices_.rbegin(); it != devices_.rend(); ++it) {
    if (it->second.mic.uid == uid) return it->second;
  }
  throw std::invalid_argument("unknown simulated microphone");
}
const SimMicrophones::Device& SimMicrophones::by_uid_locked(const std::string& uid) const {
  // The const overload reuses the non-const lookup; the lookup itself changes nothing.
  return const_cast<SimMicrophones*>(this)->by_uid_locked(uid);
}

std::optional<InputDeviceId> SimMicrophones::default_input_device() const {
  std::lock_guard lock(mutex_);
  // A default that has been unplugged reads as none. Plugging the same uid again makes a new id,
  // which becomes the default only through plug or set_default.
  if (default_) {
    const Device* d = find_locked(*default_);
    if (d && d->plugged) return default_;
  }
  return std::nullopt;
}

std::expected<std::vector<InputDeviceId>, HostError> SimMicrophones::devices() const {
  std::lock_guard lock(mutex_);
  // Each call spends one of the injected failures, and the counter can only be decremented here
  // because it is mutable.
  if (fail_list_times_ > 0) {
    --fail_list_times_;
    return std::unexpected(*fail_list_);
  }
  std::vector<InputDeviceId> out;
  for (const auto& [id, d] : devices_) {
    if (d.plugged) out.push_back(id);
  }
  return out;
}

std::optional<std::string> SimMicrophones::device_uid(InputDeviceId device) const {
  std::lock_guard lock(mutex_);
  const Device* d = find_locked(device);
  // A device with uid_readable cleared gives none even while it is plugged.
  if (!d || !d->plugged || !d->mic.uid_readable) return std::nullopt;
  return d->mic.uid;
}

std::optional<std::string> SimMicrophones::device_name(InputDeviceId device) const {
  std::lock_guard lock(mutex_);
  const Device* d = find_locked(device);
  if (!d || !d->plugged) return std::nullopt;
  return d->mic.name;
}

namespace {
HostError not_available() { return HostError{.kind = HostErrorKind::DeviceNotAvailable, .message = {}}; }
}  // namespace

std::expected<std::vector<InputConfigRange>, HostError> SimMicrophones::input_config_ranges(
    InputDeviceId device) const {
  std::lock_guard lock(mutex_);
  const Device* d = find_locked(device);
  if (!d || !d->plugged) return std::unexpected(not_available());
  return d->mic.ranges;
}

std::expected<InputFormat, HostError> SimMicrophones::current_input_format(InputDeviceId device) const {
  std::lock_guard lock(mutex_);
  const Device* d = find_locked(device);
  if (!d || !d->plugged) return std::unexpected(not_available());
  return d->mic.format;
}

std::expected<BufferFrameRange, HostError> SimMicrophones::buffer_frame_range(InputDeviceId device) const {
  std::lock_guard lock(mutex_);
  const Device* d = find_locked(device);
  if (!d || !d->plugged) return std::unexpected(not_available());
  return d->mic.buffer_range;
}

std::expected<std::unique_ptr<InputStream>, HostError> SimMicrophones::build_input_stream(InputDeviceId device,
                                                                                          InputStreamConfig config,
                                                                                          InputDataCallback on_data,
                                                                                          InputErrorCallback on_error) {
  auto stream = std::make_unique<Stream>();
  {
    std::lock_guard lock(mutex_);
    Device* d = find_locked(device);
    if (!d || !d->plugged) return std::unexpected(not_available());
    // An injected build failure is one-shot and is checked before the config, so it fires even for
    // an invalid config.
    if (d->fail_build) {
      HostError e = *d->fail_build;
      d->fail_build.reset();
      return std::unexpected(e);
    }
    // A zero rate would also divide by zero in run_stream's pacing.
    if (config.sample_rate == 0 || config.channels == 0) {
      return std::unexpected(HostError{.kind = HostErrorKind::InvalidArgument, .message = {}});
    }
    // Like the real host: the device is switched to the stream's rate first.
    d->mic.format.sample_rate = config.sample_rate;
    // started counts successful builds and feeds streams_started. The device's stream list feeds
    // running_streams and receives queued errors.
    ++d->started;
    stream->device = device;
    stream->config = config;
    stream->on_data = std::move(on_data);
    stream->on_error = std::move(on_error);
    d->streams.push_back(stream.get());
  }
  // The reference is taken before the unique_ptr moves into the handle. The Stream stays at the
  // same address, so the thread's reference holds until the handle joins it.
  Stream& s = *stream;
  auto handle = std::make_unique<StreamHandle>(shared_from_this(), std::move(stream));
  // The lambda captures a raw `this`; the handle's shared_ptr keeps the host alive while the
  // thread runs.
  s.thread = core::runtime::spawn_thread("sim-microphone", [this, &s] { run_stream(s); });
  return handle;
}

// Gives none when the device is gone, unplugged or stalled, and then no frames are counted.
// Scripted buffers come first, one per call, passed as given whatever the format. Otherwise it
// makes buffer_frames frames (at least one) from the tone, else the signal, else silence.
std::optional<std::vector<std::byte>> SimMicrophones::next_buffer_locked(Stream& s) {
  Device* d = find_locked(s.device);
  if (!d || !d->plugged || d->stalled) return std::nullopt;
  if (!d->scripted.empty()) {
    std::vector<std::byte> out = std::move(d->scripted.front());
    d->scripted.erase(d->scripted.begin());
    return out;
  }
  const uint32_t frames = std::max<uint32_t>(1, d->mic.buffer_frames);
  const uint32_t rate = s.config.sample_rate;
  std::vector<std::byte> out;
  // Reserves eight bytes per sample, the widest format.
  out.reserve(size_t{frames} * s.config.channels * 8);
  for (uint32_t f = 0; f < frames; ++f, ++s.position) {
    float value = 0.0f;
    if (d->tone_frequency) {
      // The phase follows the stream's position. For example, at 440 Hz on a 48000 Hz stream,
      // frame 120 is at 440 * 120 / 48000 = 1.1 cycles.
      value = d->tone_amplitude * static_cast<float>(std::sin(2.0 * std::numbers::pi * *d->tone_frequency *
                                                              static_cast<double>(s.position) / rate));
    } else if (!d->signal.empty()) {
      // t is the position measured in signal samples. With signal_rate 0 (set by play), one sample
      // plays per frame; with a 16000 Hz WAV on a 48000 Hz stream, frame 3 maps to t = 1.0.
      const double t = d->signal_rate == 0 ? static_cast<double>(s.position)
                                           : static_cast<double>(s.position) * d->signal_rate / rate;
      const size_t n = d->signal.size();
      auto at = [&](size_t i) -> float {
        // A looping signal wraps around; otherwise reads past the end give silence, so a
        // non-looping signal ends in zeros.
        if (d->loop) return d->signal[i % n];
        return i < n ? d->signal[i] : 0.0f;
      };
      const auto i = static_cast<size_t>(t);
      const auto frac = static_cast<float>(t - static_cast<double>(i));
      // Linear interpolation between neighbouring samples; for example, t = 2.25 gives at(2) +
      // (at(3) - at(2)) * 0.25.
      value = at(i) + (at(i + 1) - at(i)) * frac;
    }
    // Every channel gets the same value.
    for (uint16_t c = 0; c < s.config.channels; ++c) encode_sample(s.config.format, value, out);
  }
  // Only synthesized frames are counted; scripted buffers return before this line.
  d->frames += frames;
  return out;
}

// The mutex is held except while a callback runs, so a callback that calls back into the host does
// not deadlock.
void SimMicrophones::run_stream(Stream& s) {
  std::unique_lock lock(mutex_);
  const core::runtime::Instant start = clock_->now();
  uint64_t paced_frames = 0;
  for (;;) {
    const Device* d = find_locked(s.device);
    const uint32_t frames = d ? std::max<uint32_t>(1, d->mic.buffer_frames) : 1;
    // Due times are measured from the start over all paced frames, not from the last wake, so
    // pacing does not drift. For example, 480-frame buffers at 48000 Hz are due every 480 * 1e9 /
    // 48000 = 10,000,000 ns.
    const auto due =
        start + std::chrono::nanoseconds((paced_frames + frames) * 1'000'000'000ULL / s.config.sample_rate);
    // The wait ends early on a stop or a queued error. buffer_frames is re-read on every pass, so
    // a change takes effect at the next buffer.
    clock_->wait_until(lock, changed_, due, [&] { return s.stopped || !s.errors.empty(); });
    if (s.stopped) return;
    if (!s.errors.empty()) {
      // The errors are taken out so the lock can be dropped while on_error runs, and clear() makes
      // the moved-from vector certainly empty. Errors queued in the meantime are delivered on the
      // next pass.
      auto errors = std::move(s.errors);
      s.errors.clear();
      lock.unlock();
      for (const auto& e : errors) s.on_error(e);
      lock.lock();
      continue;
    }
    // Frames count toward pacing even when no buffer comes, so a stalled or unplugged device skips
    // its slots rather than catching up in a burst later.
    paced_frames += frames;
    auto buffer = next_buffer_locked(s);
    if (!buffer) continue;
    lock.unlock();
    s.on_data(*buffer);
    lock.lock();
  }
}

// ------------------------------------------------------------ control

InputDeviceId SimMicrophones::plug(SimMicrophone microphone, bool make_default) {
  // Every plug gets a fresh id, even when the uid is already known; by_uid_locked then finds the
  // newest device.
  std::lock_guard lock(mutex_);
  const InputDeviceId id = next_id_++;
  devices_.emplace(id, Device{.mic = std::move(microphone)});
  if (make_default) default_ = id;
  return id;
}

void SimMicrophones::unplug(const std::string& uid) {
  std::lock_guard lock(mutex_);
  // Each stream of the device gets DeviceNotAvailable queued and is woken. The device stays in
  // devices_, so its counters can still be read.
  Device& d = by_uid_locked(uid);
  d.plugged = false;
  for (Stream* s : d.streams) s->errors.push_back(not_available());
  changed_.notify_all();
}

void SimMicrophones::set_default(std::optional<std::string> uid) {
  std::lock_guard lock(mutex_);
  if (!uid) {
    default_.reset();
    return;
  }
  // This lookup is called only for its throw on an unknown uid; the loop then picks the newest
  // device with that uid, even an unplugged one.
  by_uid_locked(*uid);
  for (auto it = devices_.rbegin(); it != devices_.rend(); ++it) {
    if (it->second.mic.uid == *uid) {
      default_ = it->first;
      return;
    }
  }
}

void SimMicrophones::rename(const std::string& uid, std::optional<std::string> name) {
  std::lock_guard lock(mutex_);
  by_uid_locked(uid).mic.name = std::move(name);
}

void SimMicrophones::set_nominal_rate(const std::string& uid, double rate) {
  std::lock_guard lock(mutex_);
  // This changes the reported current format only; running streams keep their configured rate.
  by_uid_locked(uid).mic.format.sample_rate = rate;
}

void SimMicrophones::play(const std::string& uid, std::vector<float> samples, bool loop) {
  std::lock_guard lock(mutex_);
  Device& d = by_uid_locked(uid);
  d.signal = std::move(samples);
  // A signal_rate of 0 makes each sample one frame at whatever rate the stream runs.
  d.signal_rate = 0;
  d.loop = loop;
  d.tone_frequency.reset();
}

void SimMicrophones::play_tone(const std::string& uid, double frequency, float amplitude) {
  std::lock_guard lock(mutex_);
  Device& d = by_uid_locked(uid);
  // The signal is left in place. While a tone is set it takes precedence, and only play or
  // play_wav clear it.
  d.tone_frequency = frequency;
  d.tone_amplitude = amplitude;
}

std::expected<void, std::string> SimMicrophones::play_wav(const std::string& uid, const std::filesystem::path& path) {
  // The file is read before the lock is taken, so a failed read leaves the device untouched; an
  // unknown uid throws only after the read.
  auto wav = read_wav(path);
  if (!wav) return std::unexpected(wav.error());
  std::lock_guard lock(mutex_);
  Device& d = by_uid_locked(uid);
  d.signal = std::move(wav->samples);
  d.signal_rate = wav->rate;
  d.loop = false;
  d.tone_frequency.reset();
  return {};
}

void SimMicrophones::push_buffer(const std::string& uid, std::vector<std::byte> bytes) {
  std::lock_guard lock(mutex_);
  // Scripted buffers are delivered in order, one per due time, ahead of any synthesized audio.
  by_uid_locked(uid).scripted.push_back(std::move(bytes));
}

void SimMicrophones::stall(const std::string& uid, bool stalled) {
  std::lock_guard lock(mutex_);
  // A stalled device produces nothing, but its streams keep their pacing.
  by_uid_locked(uid).stalled = stalled;
}

void SimMicrophones::raise_stream_error(const std::string& uid, HostError error) {
  std::lock_guard lock(mutex_);
  // Only streams running at this moment get the error, and each delivers it once through on_error.
  for (Stream* s : by_uid_locked(uid).streams) s->errors.push_back(error);
  changed_.notify_all();
}

void SimMicrophones::fail_device_list(HostError error, int times) {
  std::lock_guard lock(mutex_);
  fail_list_ = std::move(error);
  // The next `times` calls to devices() fail; a count of zero or less injects nothing.
  fail_list_times_ = times;
}

void SimMicrophones::fail_next_build(const std::string& uid, HostError error) {
  std::lock_guard lock(mutex_);
  // This replaces any pending build failure; the next build on this device spends it.
  by_uid_locked(uid).fail_build = std::move(error);
}

size_t SimMicrophones::running_streams(const std::string& uid) const {
  std::lock_guard lock(mutex_);
  return by_uid_locked(uid).streams.size();
}

size_t SimMicrophones::streams_started(const std::string& uid) const {
  std::lock_guard lock(mutex_);
  return by_uid_locked(uid).started;
}

uint64_t SimMicrophones::frames_delivered(const std::string& uid) const {
  std::lock_guard lock(mutex_);
  return by_uid_locked(uid).frames;
}

}  // namespace ov::os::sim
