/*
 * Tests silencing and restoring against the simulated desktop's output devices, using the platform
 * from `make_platform` with its default clock. The desktop logs every audio write, so the tests
 * can check which control was touched, that already-silent devices see no writes at all, and the
 * exact sequence of values during a rollback.
 */
#include "ov-platform/macos/output.h"

#include <gtest/gtest.h>

#include "ov-os/sim/sim_desktop.h"
#include "ov-platform/macos/mod.h"

namespace ov::platform::macos {
namespace {

using ov::os::AudioDeviceId;
using ov::os::OutputControl;
using ov::os::sim::SimAudioControl;
using ov::os::sim::SimDesktop;
using ov::os::sim::SimOutputDevice;

// Element 0 has both a mute (1 when muted) and a volume of 0.5, so the mute path is taken and the
// volume must stay untouched.
SimOutputDevice main_mute_device(std::string uid, bool muted) {
  return SimOutputDevice{.uid = std::move(uid), .mute = {{0, {muted ? 1.0f : 0.0f}}}, .volume = {{0, {0.5f}}}};
}

class OutputTest : public ::testing::Test {
 protected:
  AudioDeviceId add_default(SimOutputDevice device) {
    const AudioDeviceId id = desktop->add_output_device(std::move(device));
    desktop->set_default_output(id);
    return id;
  }
  // Reads an element's current value; `at` throws for an element the device does not have.
  float value(AudioDeviceId id, OutputControl control, ov::os::AudioElement element) {
    const auto device = desktop->output_device(id);
    return (control == OutputControl::Mute ? device.mute : device.volume).at(element).value;
  }

  std::shared_ptr<SimDesktop> desktop = SimDesktop::create();
  std::shared_ptr<Platform> platform = make_platform(desktop->services());
};

TEST_F(OutputTest, MutesAndUnmutesTheMainElementLeavingVolumeAlone) {
  const auto id = add_default(main_mute_device("speakers", false));
  const auto saved = platform->silence_output_device();
  ASSERT_TRUE(saved);
  // No `previous_volume` means the mute path was taken.
  EXPECT_EQ(*saved, (SavedOutputState{"speakers", std::nullopt, true}));
  EXPECT_EQ(value(id, OutputControl::Mute, 0), 1.0f);
  ASSERT_TRUE(platform->restore_output_device(*saved));
  EXPECT_EQ(value(id, OutputControl::Mute, 0), 0.0f);
  for (const auto& write : desktop->audio_writes()) EXPECT_EQ(write.control, OutputControl::Mute);
}

// A muted device and a device at volume 0 both produce `changed` false and no writes.
TEST_F(OutputTest, AlreadySilentDevicesAreNotTouched) {
  const SimOutputDevice devices[] = {
      main_mute_device("muted", true),
      SimOutputDevice{.uid = "quiet", .volume = {{0, {0.0f}}}},
  };
  for (const auto& device : devices) {
    add_default(device);
    const auto saved = platform->silence_output_device();
    ASSERT_TRUE(saved);
    EXPECT_FALSE(saved->changed);
    ASSERT_TRUE(platform->restore_output_device(*saved));
  }
  EXPECT_TRUE(desktop->audio_writes().empty());
}

TEST_F(OutputTest, VolumeOnlyDeviceIsTurnedDownAndBack) {
  const auto id = add_default(SimOutputDevice{.uid = "usb", .volume = {{0, {0.6f}}}});
  const auto saved = platform->silence_output_device();
  ASSERT_TRUE(saved);
  // The record keeps the level both as `previous_volume` and per element: element 0 at 0.6.
  EXPECT_EQ(*saved, (SavedOutputState{"usb", 0.6f, true, {{0, 0.6f}}}));
  EXPECT_EQ(value(id, OutputControl::Volume, 0), 0.0f);
  ASSERT_TRUE(platform->restore_output_device(*saved));
  EXPECT_EQ(value(id, OutputControl::Volume, 0), 0.6f);
}

TEST_F(OutputTest, BalancedChannelsComeBackWithTheirOwnVolumes) {
  // Without element 0, the default pair 1 and 2 is used, and `previous_volume` comes from element
  // 1, 0.6.
  const auto id = add_default(SimOutputDevice{.uid = "speakers", .volume = {{1, {0.6f}}, {2, {0.4f}}}});
  const auto saved = platform->silence_output_device();
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->previous_volume, 0.6f);
  EXPECT_EQ(value(id, OutputControl::Volume, 1), 0.0f);
  EXPECT_EQ(value(id, OutputControl::Volume, 2), 0.0f);
  ASSERT_TRUE(platform->restore_output_device(*saved));
  EXPECT_EQ(value(id, OutputControl::Volume, 1), 0.6f);
  EXPECT_EQ(value(id, OutputControl::Volume, 2), 0.4f);

  // A record that lists no element of the device gives every element the
  // first element's level.
  ASSERT_TRUE(platform->silence_output_device());
  // A record with no element list makes `saved_volume` fall back to `previous_volume`, 0.5, for
  // both channels.
  ASSERT_TRUE(platform->restore_output_device(SavedOutputState{"speakers", 0.5f, true}));
  EXPECT_EQ(value(id, OutputControl::Volume, 1), 0.5f);
  EXPECT_EQ(value(id, OutputControl::Volume, 2), 0.5f);
}

TEST_F(OutputTest, ChannelControlsFollowThePreferredStereoPair) {
  struct Case {
    std::string name;
    SimOutputDevice device;
    std::vector<ov::os::AudioElement> muted;
  };
  // "a" ignores channel 3 because the default pair is 1 and 2. "b" follows its preferred pair 3
  // and 4. "c" and "d" each have only one usable side.
  const Case cases[] = {
      {"left and right", {.uid = "a", .mute = {{1, {}}, {2, {}}, {3, {}}}}, {1, 2}},
      {"preferred pair", {.uid = "b", .mute = {{1, {}}, {3, {}}, {4, {}}}, .stereo_channels = {{3, 4}}}, {3, 4}},
      {"right only", {.uid = "c", .mute = {{2, {}}}}, {2}},
      {"left only", {.uid = "d", .mute = {{1, {}}, {2, {.settable = false}}}}, {1}},
  };
  for (const auto& c : cases) {
    const auto id = add_default(c.device);
    EXPECT_EQ(output_controls(*desktop, id, OutputControl::Mute), c.muted) << c.name;
    const auto saved = platform->silence_output_device();
    ASSERT_TRUE(saved) << c.name;
    for (auto e : c.muted) EXPECT_EQ(value(id, OutputControl::Mute, e), 1.0f) << c.name;
    ASSERT_TRUE(platform->restore_output_device(*saved));
    for (auto e : c.muted) EXPECT_EQ(value(id, OutputControl::Mute, e), 0.0f) << c.name;
  }
}

TEST_F(OutputTest, RestoreFindsTheSilencedDeviceAfterTheDefaultChanged) {
  const auto speakers = add_default(main_mute_device("speakers", false));
  const auto saved = platform->silence_output_device();
  ASSERT_TRUE(saved);
  // The user plugs in headphones during the recording and they come up muted.
  const auto headphones = add_default(main_mute_device("headphones", true));
  ASSERT_TRUE(platform->restore_output_device(*saved));
  EXPECT_EQ(value(speakers, OutputControl::Mute, 0), 0.0f);
  EXPECT_EQ(value(headphones, OutputControl::Mute, 0), 0.0f);

  // Headphones that are only partly muted are left as they are.
  desktop->set_default_output(speakers);
  const auto again = platform->silence_output_device();
  // Element 1 muted and element 2 not, so this default is not fully muted and is left alone.
  auto partial = SimOutputDevice{.uid = "partial", .mute = {{1, {1.0f}}, {2, {0.0f}}}};
  const auto partly = add_default(partial);
  ASSERT_TRUE(platform->restore_output_device(*again));
  EXPECT_EQ(value(partly, OutputControl::Mute, 1), 1.0f);
}

TEST_F(OutputTest, FailuresAndTheirTexts) {
  EXPECT_EQ(platform->silence_output_device().error().text, "no default output device");
  // A device with no controls, then one whose controls cannot be set, both leave `output_controls`
  // empty and give the same error.
  add_default(SimOutputDevice{.uid = "bare"});
  EXPECT_EQ(platform->silence_output_device().error().text, "the output device has no mute or volume control");
  add_default(SimOutputDevice{
      .uid = "fixed", .mute = {{0, {.settable = false}}}, .volume = {{0, {.value = 0.4f, .settable = false}}}});
  EXPECT_EQ(platform->silence_output_device().error().text, "the output device has no mute or volume control");
  // A failing default-device read is reported as no default device.
  desktop->fail_default_output_read(true);
  EXPECT_EQ(platform->silence_output_device().error().text, "no default output device");
  EXPECT_TRUE(desktop->audio_writes().empty());
}

TEST_F(OutputTest, PartialSilencingIsUndoneBeforeTheErrorIsReported) {
  struct Case {
    OutputControl control;
    std::string error;
  };
  const Case cases[] = {
      {OutputControl::Mute, "CoreAudio: could not mute the output device"},
      {OutputControl::Volume, "CoreAudio: could not silence the output device"},
  };
  for (const auto& c : cases) {
    // Element 2's writes fail while element 1's succeed. For mute the prior value is 0 (unmuted);
    // for volume it is 0.7.
    SimOutputDevice device{.uid = "split"};
    const float before = c.control == OutputControl::Mute ? 0.0f : 0.7f;
    (c.control == OutputControl::Mute ? device.mute : device.volume) = {{1, {before}}, {2, {before}}};
    const auto id = add_default(device);
    desktop->fail_audio_writes(id, c.control, 2, true);
    const auto saved = platform->silence_output_device();
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().text, c.error);
    // The left channel was silenced and then put back; nothing stays silenced.
    std::vector<float> left_writes;
    for (const auto& w : desktop->audio_writes()) {
      if (w.device == id && w.element == 1 && w.succeeded) left_writes.push_back(w.value);
    }
    // Element 1's successful writes are the silencing value and then its prior value, which is the
    // rollback.
    EXPECT_EQ(left_writes, (std::vector<float>{c.control == OutputControl::Mute ? 1.0f : 0.0f, before}));
    EXPECT_EQ(value(id, c.control, 1), before);
  }
}

TEST_F(OutputTest, RestoreFailureIsReported) {
  const auto id = add_default(main_mute_device("speakers", false));
  const auto saved = platform->silence_output_device();
  ASSERT_TRUE(saved);
  // Mute writes to element 0 now fail, so restore reports an error.
  desktop->fail_audio_writes(id, OutputControl::Mute, 0, true);
  const auto restored = platform->restore_output_device(*saved);
  ASSERT_FALSE(restored);
  EXPECT_EQ(restored.error().text, "CoreAudio: could not restore the output device");

  // The device is gone and nothing is the default: nothing to restore, no error.
  desktop->remove_output_device(id);
  EXPECT_TRUE(platform->restore_output_device(*saved));
}

}  // namespace
}  // namespace ov::platform::macos
