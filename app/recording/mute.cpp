/*
 * Mutes and restores the default output device around a take, keeping the saved device state and a
 * muted flag in SpeakerMuteState under its lock. Only the first mute saves state; restores clear
 * both once the device is back, and the quit path does the same with a bounded wait.
 */
#include "app/recording/mute.h"

#include <memory>

#include "ov-core/log.h"
#include "ov-core/runtime/channel.h"
#include "ov-core/runtime/thread.h"

namespace orvane::recording {
namespace {
constexpr std::string_view kTarget = "orvane_lib::recording::mute";
constexpr auto kSpeakerRestoreWait = std::chrono::seconds(1);
}  // namespace

std::expected<void, std::string> mute_speakers(SpeakerMuteState& state, ov::platform::Platform& platform) {
  std::lock_guard lock(state.lock);
  auto silenced = platform.silence_output_device();
  if (!silenced) {
    ov::core::log::error(kTarget, "Couldn't mute speakers [E-MUT-01]");
    // A failed mute drops any saved state and clears the flag.
    state.restore.reset();
    state.muted.store(false);
    return std::unexpected(std::string(kMuteFailedText));
  }
  // A repeat mute discards the state it just read, which would describe the device as already
  // muted, and keeps the first one.
  if (!state.muted.load()) {
    state.restore = std::move(*silenced);
    state.muted.store(true);
  }
  return {};
}

void restore_speakers(SpeakerMuteState& state, ov::platform::Platform& platform) {
  std::lock_guard lock(state.lock);
  if (!state.muted.load()) return;
  if (!state.restore) {
    ov::core::log::warn(kTarget, "Speaker restore skipped: previous volume unknown [E-MUT-03]");
    // Clearing the flag makes a second restore return at once, so this warning is logged once per
    // mute.
    state.muted.store(false);
    return;
  }
  if (platform.restore_output_device(*state.restore)) {
    state.restore.reset();
    state.muted.store(false);
    return;
  }
  ov::core::log::error(kTarget, "Couldn't restore speaker volume [E-MUT-02]");
}

void restore_speakers_at_exit(SpeakerMuteState& mute, const std::shared_ptr<ov::platform::Platform>& platform,
                              ov::core::runtime::Clock& clock) {
  if (!mute.muted.load()) return;
  // Does not wait for a mute or restore in progress; quit goes on and the speakers may stay muted.
  std::unique_lock lock(mute.lock, std::try_to_lock);
  if (!lock.owns_lock()) {
    ov::core::log::warn(kTarget, "Speakers may stay muted: quit during a mute change [E-MUT-04]");
    return;
  }
  if (!mute.restore) return;
  auto result = std::make_shared<ov::core::runtime::Channel<bool>>();
  // The thread gets its own copy of the saved record and shares the channel, so it can outlive
  // this function after a timeout; the lock stays held while waiting.
  ov::core::runtime::spawn_thread("", [platform, record = *mute.restore, result] {
    result->send(platform && platform->restore_output_device(record).has_value());
  }).detach();
  auto answer = result->recv_for(clock, kSpeakerRestoreWait);
  if (!answer) {
    ov::core::log::warn(kTarget, "Timed out restoring speaker volume at quit [E-MUT-05]");
  } else if (*answer) {
    mute.muted.store(false);
  } else {
    ov::core::log::error(kTarget, "Couldn't restore speaker volume at quit [E-MUT-02]");
  }
}

}  // namespace orvane::recording
