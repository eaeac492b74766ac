/*
 * Runs mute and restore against a simulated desktop through the macOS platform, checking that a
 * failed restore keeps the first saved state and that missing state is reported once.
 */
#include "app/recording/mute.h"

#include <gtest/gtest.h>

#include "ov-core/testing/log_capture.h"
#include "ov-os/sim/sim_desktop.h"
#include "ov-platform/macos/mod.h"

namespace orvane::recording {
namespace {

using ov::os::AudioDeviceId;
using ov::os::OutputControl;
using ov::os::sim::SimDesktop;
using ov::os::sim::SimOutputDevice;

class MuteTest : public ::testing::Test {
 protected:
  AudioDeviceId add_speakers() {
    // One default output whose mute element 0 starts at 0 and volume at 0.5; muted() reads that
    // mute value back.
    auto id =
        desktop->add_output_device(SimOutputDevice{.uid = "speakers", .mute = {{0, {0.0f}}}, .volume = {{0, {0.5f}}}});
    desktop->set_default_output(id);
    return id;
  }
  float muted(AudioDeviceId id) { return desktop->output_device(id).mute.at(0).value; }

  std::shared_ptr<SimDesktop> desktop = SimDesktop::create();
  std::shared_ptr<ov::platform::Platform> platform = ov::platform::macos::make_platform(desktop->services());
  SpeakerMuteState state;
  ov::core::testing::LogCapture logs;
};

TEST_F(MuteTest, AFailedRestoreKeepsTheFirstSavedStateForTheNextTry) {
  const auto id = add_speakers();
  ASSERT_TRUE(mute_speakers(state, *platform));
  EXPECT_EQ(muted(id), 1.0f);

  // Makes writes to mute element 0 fail, so the restore fails and the saved state stays.
  desktop->fail_audio_writes(id, OutputControl::Mute, 0, true);
  restore_speakers(state, *platform);
  EXPECT_TRUE(logs.contains("Couldn't restore speaker volume [E-MUT-02]"));
  EXPECT_TRUE(state.muted.load());
  desktop->fail_audio_writes(id, OutputControl::Mute, 0, false);

  // The next take finds the device still silenced: what it would save says
  // "already muted", and keeping that would leave the speakers muted for good.
  ASSERT_TRUE(mute_speakers(state, *platform));
  // The restore uses the state saved by the first mute, which had the device unmuted, so mute
  // returns to 0.
  restore_speakers(state, *platform);
  EXPECT_EQ(muted(id), 0.0f);
  EXPECT_FALSE(state.muted.load());
  EXPECT_FALSE(state.restore);
}

TEST_F(MuteTest, FailuresAndMissingStateAreReportedOnce) {
  auto failed = mute_speakers(state, *platform);  // no default output device
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), kMuteFailedText);
  EXPECT_TRUE(logs.contains("Couldn't mute speakers [E-MUT-01]"));
  EXPECT_FALSE(state.muted.load());

  // Forces the muted flag with no saved state to reach the unknown-volume path.
  state.muted.store(true);
  restore_speakers(state, *platform);
  restore_speakers(state, *platform);
  EXPECT_EQ(logs.count_containing("E-MUT-03"), 1u);
  EXPECT_FALSE(state.muted.load());
  // Neither the failed mute nor the skipped restores wrote to any device.
  EXPECT_TRUE(desktop->audio_writes().empty());
}

}  // namespace
}  // namespace orvane::recording
