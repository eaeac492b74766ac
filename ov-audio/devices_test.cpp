/*
 * Exercises input-device listing, id resolution, format and rate choice, and live capture through
 * simulated microphones that run on a manual clock. Each fixture test gets its own simulated host,
 * and a factory that counts how many hosts it built, so a rebuild shows up as a count. Opened
 * streams pass chunks and stall reasons to a mutex-guarded collector that the test thread reads.
 * Capture tests move time only through pump, so the number of buffers delivered is exact. The last
 * tests call the error and input callbacks and the simulated sample encoder directly, with no
 * host.
 */
#include "ov-audio/devices.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "ov-core/audio/store.h"
#include "ov-core/testing/eventually.h"
#include "ov-core/testing/wav_file.h"
#include "ov-os/sim/sim_microphones.h"

namespace ov::audio {
namespace {

using namespace std::chrono_literals;
using core::runtime::ManualClock;
using os::HostError;
using os::HostErrorKind;
using os::SampleFormat;
using os::sim::SimMicrophone;
using os::sim::SimMicrophones;
using os::sim::simple_microphone;

// Collects what a capture stream hands back. The handlers capture this, so the collector must
// outlive every stream opened with them; tests open streams as locals, which end before the
// fixture does.
struct Received {
  std::mutex mutex;
  std::vector<Chunk> chunks;
  std::vector<std::string> stalls;
  // Each append takes the mutex because the test thread reads the same vectors while capture may
  // still be delivering.
  ChunkHandler on_chunk() {
    return [this](Chunk c) {
      std::lock_guard lock(mutex);
      chunks.push_back(std::move(c));
    };
  }
  StallHandler on_stall() {
    return [this](const std::string& reason) {
      std::lock_guard lock(mutex);
      stalls.push_back(reason);
    };
  }
  // Joins every chunk, in arrival order, into one copy taken under the lock, so a test can compare
  // the whole take with its source.
  std::vector<std::int16_t> samples() {
    std::lock_guard lock(mutex);
    std::vector<std::int16_t> all;
    for (const auto& c : chunks) all.insert(all.end(), c.begin(), c.end());
    return all;
  }
  // Returns a copy, so a caller can poll it repeatedly, as eventually does, without holding the
  // lock between checks.
  std::vector<std::string> stall_reasons() {
    std::lock_guard lock(mutex);
    return stalls;
  }
};

class Devices : public ::testing::Test {
 protected:
  // The simulated microphones and every opened stream share this one clock, so time moves only
  // when a test advances it.
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<SimMicrophones> mics = std::make_shared<SimMicrophones>(clock);
  // Counts calls to the slot's factory; the retry test reads it to see whether a fresh host was
  // built.
  int hosts_made = 0;
  // The factory returns the same simulated host each time, so plugged devices survive a rebuild;
  // only hosts_made tells rebuilds apart.
  AudioHostSlot slot{[this] {
    ++hosts_made;
    return std::shared_ptr<os::AudioHost>(mics);
  }};
  Received received;

  // With no id this opens the default microphone; the collector's handlers and the shared clock
  // are passed every time.
  std::expected<std::unique_ptr<CaptureStream>, AudioError> open(std::optional<std::string> id = std::nullopt) {
    return open_input_stream(slot, id, received.on_chunk(), received.on_stall(), clock);
  }
  // Hands the clock on one buffer's time at a moment when the microphone's
  // thread and the capture thread are both parked on it.
  void pump(int buffers, core::runtime::Duration buffer_time = 10ms) {
    // Each step first waits for two parked waiters, so no buffer's time is skipped; pump(50) with
    // 10 ms buffers moves the clock 500 ms.
    for (int i = 0; i < buffers; ++i) {
      ASSERT_TRUE(clock->wait_for_blocked_waiters(2));
      clock->advance(buffer_time);
    }
    // The final wait returns only once both threads are parked again, so the last buffer has been
    // handled before the caller stops the stream or reads results.
    ASSERT_TRUE(clock->wait_for_blocked_waiters(2));
  }
};

// Five devices are plugged but only two are listed: the one with no ranges, the loopback and the
// one with an unreadable uid are left out.
TEST_F(Devices, ListingSkipsWhatCannotCaptureAndNamesByIdWhenUnreadable) {
  mics->plug(simple_microphone("built-in", "MacBook Microphone"));
  mics->plug(simple_microphone("loop.monitor", "Loopback"));
  SimMicrophone output_only = simple_microphone("speakers", "Speakers");
  output_only.ranges.clear();
  mics->plug(output_only);
  SimMicrophone no_uid = simple_microphone("hidden", "Hidden");
  no_uid.uid_readable = false;
  mics->plug(no_uid);
  SimMicrophone no_name = simple_microphone("usb:1", "x");
  no_name.name.reset();
  mics->plug(no_name, /*make_default=*/true);

  auto listed = list_input_devices(slot);
  ASSERT_TRUE(listed);
  // Ids are the uid behind a coreaudio prefix; the nameless default device is named by that id.
  EXPECT_EQ(*listed, (std::vector<InputDevice>{{"coreaudio:built-in", "MacBook Microphone", false},
                                               {"coreaudio:usb:1", "coreaudio:usb:1", true}}));

  // With no default device set, no listed device may carry the default flag.
  mics->set_default(std::nullopt);
  listed = list_input_devices(slot);
  ASSERT_TRUE(listed);
  for (const auto& d : *listed) EXPECT_FALSE(d.is_default) << d.id;
}

TEST_F(Devices, ListingRetriesOnceWithAFreshHostAfterAnInvalidatedConfiguration) {
  mics->plug(simple_microphone("built-in", "Mic"));
  // One ConfigurationInvalidated failure costs one rebuild: the second host lists the device, so
  // two hosts have been made.
  mics->fail_device_list({HostErrorKind::ConfigurationInvalidated, {}}, 1);
  auto listed = list_input_devices(slot);
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->size(), 1u);
  EXPECT_EQ(hosts_made, 2);

  // Two failures in a row outlast the single retry: the error comes back and a third host has been
  // made.
  mics->fail_device_list({HostErrorKind::ConfigurationInvalidated, {}}, 2);
  listed = list_input_devices(slot);
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().text(),
            "microphone error: The stream configuration is no longer valid and must be rebuilt.");
  EXPECT_EQ(hosts_made, 3);

  // Any other failure is final at once.
  mics->fail_device_list({HostErrorKind::DeviceBusy, std::string("busy now")}, 1);
  // DeviceBusy is returned without a rebuild, so hosts_made stays at 3, and the host's own text is
  // shown.
  listed = list_input_devices(slot);
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().text(), "microphone error: busy now");
  EXPECT_EQ(hosts_made, 3);
}

// Everything before the first colon must equal coreaudio in any letter case, and everything after
// it, colons included, is the uid. So coreaudio:a:b finds uid a:b, and coreaudio:a finds nothing.
TEST_F(Devices, IdsResolveByHostPartInAnyCaseAndTheWholeUidAfterTheFirstColon) {
  mics->plug(simple_microphone("a:b", "Colon Mic", 16000));
  mics->plug(simple_microphone("plain", "Plain Mic", 16000));
  for (const char* id : {"coreaudio:plain", "CoreAudio:plain", "COREAUDIO:plain"}) {
    auto s = open(id);
    ASSERT_TRUE(s) << id;
    EXPECT_EQ((*s)->name(), "Plain Mic");
  }
  auto colon = open("coreaudio:a:b");
  ASSERT_TRUE(colon);
  EXPECT_EQ((*colon)->name(), "Colon Mic");
  // Closes that stream before the failing opens that follow.
  colon->reset();
  // A bare uid, another host prefix, an unknown uid and a mere prefix of a uid each fail as
  // DeviceNotFound, and the message quotes the id as given.
  for (const char* id : {"plain", "alsa:plain", "coreaudio:missing", "coreaudio:a"}) {
    auto s = open(id);
    ASSERT_FALSE(s) << id;
    EXPECT_EQ(s.error().kind, AudioError::Kind::DeviceNotFound);
    EXPECT_EQ(s.error().text(), fmt::format("microphone `{}` is not connected", id));
  }
}

// Nothing is plugged and no id is given, so there is no default to open.
TEST_F(Devices, NoDefaultMicrophone) {
  auto s = open();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), "no microphone found");
}

// Both devices have a 48 kHz nominal rate. The ranged one has an F32 range spanning 8 to 48 kHz
// for its own channel count, so it opens at 16 kHz. The mono16 range is for one channel, not the
// device's two, so that stream keeps 48 kHz.
TEST_F(Devices, RateIsSixteenKilohertzWhenARangeCoversItElseTheNominalRate) {
  SimMicrophone ranged = simple_microphone("ranged", "Ranged", 48000, 2);
  ranged.ranges.push_back({SampleFormat::F32, 2, 8000, 48000});
  mics->plug(ranged, true);
  SimMicrophone other_channels = simple_microphone("mono16", "Mono16", 48000, 2);
  other_channels.ranges.push_back({SampleFormat::F32, 1, 8000, 48000});
  mics->plug(other_channels);

  auto s = open();
  ASSERT_TRUE(s);
  EXPECT_EQ((*s)->sample_rate(), 16000u);
  EXPECT_EQ((*s)->description(), "f32 via CoreAudio");
  // Reading the host's current format shows that the device itself was switched to 16 kHz, not
  // just the stream's reported rate.
  EXPECT_EQ(mics->current_input_format(*mics->default_input_device())->sample_rate, 16000.0);
  s->reset();

  auto t = open("coreaudio:mono16");
  ASSERT_TRUE(t);
  EXPECT_EQ((*t)->sample_rate(), 48000u);
}

// A format with no sample type and one that is not linear PCM are refused with different texts;
// i16 opens at its nominal 44.1 kHz.
TEST_F(Devices, OnlyLinearF32AndI16FormatsOpen) {
  SimMicrophone i24 = simple_microphone("i24", "Interface", 48000);
  i24.format.format.reset();
  mics->plug(i24);
  SimMicrophone compressed = simple_microphone("aac", "Odd", 48000);
  compressed.format.linear_pcm = false;
  mics->plug(compressed);
  mics->plug(simple_microphone("i16", "Sixteen", 44100, 1, SampleFormat::I16));

  auto s = open("coreaudio:i24");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), "microphone error: Sample format is not supported; supported formats are F32 and I16");
  s = open("coreaudio:aac");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), "microphone error: Audio format is not linear PCM");
  s = open("coreaudio:i16");
  ASSERT_TRUE(s);
  EXPECT_EQ((*s)->description(), "i16 via CoreAudio");
  EXPECT_EQ((*s)->sample_rate(), 44100u);
}

// A failed build and a zero nominal rate both end in an error, with no stream left running and no
// stall reported.
TEST_F(Devices, FailedBuildsAndZeroRatesLeaveNoStreamAndReportNoStall) {
  mics->plug(simple_microphone("mic", "Mic", 48000), true);
  mics->fail_next_build("mic", {HostErrorKind::PermissionDenied, {}});
  auto s = open();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), "microphone error: Permission denied. Grant the required access and retry.");

  // Plugging with make_default makes the zero-rate device the new default, so the next open tries
  // it.
  mics->plug(simple_microphone("zero", "Zero", 0), true);
  s = open();
  ASSERT_FALSE(s);
  EXPECT_EQ(mics->running_streams("zero"), 0u);
  EXPECT_TRUE(received.stall_reasons().empty());
}

// Writes 8000 samples of a sine with amplitude 12000 to a WAV and plays it on a 16 kHz device.
// Fifty 160-frame buffers carry all 8000 samples, which must match within one step, and the raw
// peak comes to 12000/32768 ≈ 0.366.
TEST_F(Devices, AWavFileArrivesAsSixteenKilohertzChunksAndAWholeTake) {
  std::vector<std::int16_t> voice(8000);
  for (std::size_t i = 0; i < voice.size(); ++i) {
    voice[i] = static_cast<std::int16_t>(12000.0 * std::sin(static_cast<double>(i) * 0.05));
  }
  const auto path = core::testing::write_test_wav(voice);
  SimMicrophone mic = simple_microphone("usb", "USB Mic", 16000, 2);
  mics->plug(mic, true);
  ASSERT_TRUE(mics->play_wav("usb", path));
  // The file is removed as soon as play_wav returns, so the simulator must already hold its
  // samples.
  std::filesystem::remove(path);

  auto s = open();
  ASSERT_TRUE(s);
  // No time has passed yet, so no buffer has raised the peak above zero.
  EXPECT_EQ((*s)->raw_peak(), 0.0f);
  pump(50);  // 50 buffers of 160 frames: the whole file
  (*s)->stop();

  const auto got = received.samples();
  ASSERT_EQ(got.size(), voice.size());
  for (std::size_t i = 0; i < voice.size(); ++i) ASSERT_NEAR(got[i], voice[i], 1) << i;
  EXPECT_NEAR((*s)->raw_peak(), 12000.0f / 32768.0f, 1e-3f);
  EXPECT_TRUE(received.stall_reasons().empty());
}

// At 48 kHz, ten 10 ms buffers are 4800 frames, and resampling to 16 kHz gives about 1600 samples,
// with ±20 of slack. The raw peak is taken before resampling, so it equals the tone's 0.5.
TEST_F(Devices, ANominalRateStreamIsResampled) {
  mics->plug(simple_microphone("hd", "HD Mic", 48000), true);
  mics->play_tone("hd", 440.0, 0.5f);
  auto s = open();
  ASSERT_TRUE(s);
  ASSERT_EQ((*s)->sample_rate(), 48000u);
  pump(10);  // 100 ms: 4800 frames at 48 kHz
  (*s)->stop();
  const auto got = received.samples();
  EXPECT_NEAR(static_cast<double>(got.size()), 1600.0, 20.0);
  EXPECT_NEAR((*s)->raw_peak(), 0.5f, 1e-3f);
}

// Ten 16 kHz buffers give 1600 samples. The stall from the unplug arrives asynchronously, so the
// test polls for it. The five buffers pumped afterwards must add no samples.
TEST_F(Devices, AnUnpluggedMicrophoneReportsTheErrorAndKeepsTheAudioSoFar) {
  mics->plug(simple_microphone("usb", "USB Mic", 16000), true);
  mics->play_tone("usb", 200.0, 0.3f);
  auto s = open();
  ASSERT_TRUE(s);
  pump(10);
  mics->unplug("usb");
  ASSERT_TRUE(core::testing::eventually([&] { return !received.stall_reasons().empty(); }));
  pump(5);  // silence from a gone device
  (*s)->stop();
  EXPECT_EQ(received.stall_reasons(),
            std::vector<std::string>{"The requested audio device is not available. It may have been disconnected."});
  EXPECT_EQ(received.samples().size(), 1600u);
}

// Underruns and overruns are dropped. Any other host error becomes an Error message: without text,
// the kind's standard sentence is used; otherwise the host's own text is kept.
TEST(ErrorCallback, DropsUnderrunsAndForwardsEverythingElse) {
  auto channel = std::make_shared<CaptureChannel>();
  auto on_error = make_error_callback(CaptureSender(channel));
  on_error({HostErrorKind::BufferUnderrunOrOverrun, {}});
  on_error({HostErrorKind::DeviceNotAvailable, {}});
  on_error({HostErrorKind::Other, std::string("driver said no")});
  std::vector<std::string> texts;
  while (auto m = channel->try_recv()) texts.push_back(std::get<CaptureMessage::Error>(m->value).text);
  EXPECT_EQ(texts,
            (std::vector<std::string>{"The requested audio device is not available. It may have been disconnected.",
                                      "driver said no"}));
}

// Stereo f32 frames are averaged: (0.5+0.1)/2 = 0.3 and (−0.2+0.2)/2 = 0. The second buffer's odd
// last sample forms a short frame, still halved, so 0.1 becomes 0.05. An empty buffer still sends
// an empty block. The peak is the largest absolute sample over all calls, 0.5.
TEST(InputCallback, MixesToMonoAndKeepsTheLargestPeak) {
  auto channel = std::make_shared<CaptureChannel>();
  auto peak = std::make_shared<std::atomic<std::uint32_t>>(0);
  auto on_data = make_input_callback(SampleFormat::F32, 2, CaptureSender(channel), peak);
  const std::vector<float> first{0.5f, 0.1f, -0.2f, 0.2f};
  const std::vector<float> second{0.2f, 0.0f, 0.1f};
  on_data(std::as_bytes(std::span(first)));
  on_data(std::as_bytes(std::span(second)));
  on_data({});
  std::vector<std::vector<float>> blocks;
  while (auto m = channel->try_recv()) blocks.push_back(std::get<CaptureMessage::Data>(m->value).samples);
  EXPECT_EQ(blocks, (std::vector<std::vector<float>>{{0.3f, 0.0f}, {0.1f, 0.05f}, {}}));
  EXPECT_EQ(load_peak(*peak), 0.5f);
}

}  // namespace
}  // namespace ov::audio

namespace ov::audio {
namespace {

// The simulated microphones write what the input callback reads back.
TEST(SimulatedSamples, EveryFormatRoundTripsThroughTheMonoMix) {
  using F = os::SampleFormat;
  // All twelve formats encode the four values and mix them back as mono. An 8-bit step is 1/128,
  // so those formats get a tolerance of 1/64 and the rest 1e-4; the peak is |−1| = 1.
  for (F format : {F::I8, F::I16, F::I24, F::I32, F::I64, F::U8, F::U16, F::U24, F::U32, F::U64, F::F32, F::F64}) {
    std::vector<std::byte> bytes;
    for (float v : {0.5f, -0.25f, 0.0f, -1.0f}) os::sim::encode_sample(format, v, bytes);
    // Four samples at the format's stored size: I24, for example, takes four bytes each, 16 in
    // all.
    ASSERT_EQ(bytes.size(), 4 * sample_size(format)) << sample_format_name(format);
    std::vector<float> out;
    const float peak = mix_to_mono(format, bytes, 1, out);
    ASSERT_EQ(out.size(), 4u);
    const float tolerance = format == F::I8 || format == F::U8 ? 1.0f / 64 : 1e-4f;
    EXPECT_NEAR(out[0], 0.5f, tolerance) << sample_format_name(format);
    EXPECT_NEAR(out[1], -0.25f, tolerance) << sample_format_name(format);
    EXPECT_NEAR(out[2], 0.0f, tolerance) << sample_format_name(format);
    EXPECT_NEAR(out[3], -1.0f, tolerance) << sample_format_name(format);
    EXPECT_NEAR(peak, 1.0f, tolerance) << sample_format_name(format);
  }
}

TEST(SimulatedSamples, OnlyPcmWavFilesPlay) {
  const auto path = std::filesystem::temp_directory_path() / "ov-devices-test-not-a.wav";
  // Plain text has no WAV header, so reading it fails with that exact message; once the file is
  // removed, reading fails as well.
  std::ofstream(path) << "plain text";
  EXPECT_EQ(os::sim::read_wav(path).error(), "not a WAV file");
  std::filesystem::remove(path);
  EXPECT_FALSE(os::sim::read_wav(path));
}

}  // namespace
}  // namespace ov::audio
