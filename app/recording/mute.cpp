#include "app/recording/mute.h"

#include "ov-core/log.h"

namespace orvane::recording {
namespace {
constexpr std::string_view kTarget = "orvane_lib::recording::mute";
}  // namespace

std::expected<void, std::string> mute_speakers(SpeakerMuteState& state, ov::platform::Platform& platform) {
  std::lock_guard lock(state.lock);
  auto silenced = platform.silence_output_device();
  if (!silenced) {
    ov::core::log::error(kTarget, "Couldn't mute speakers [E-MUT-01]");
    state.restore.reset();
    state.muted.store(false);
    return std::unexpected(std::string(kMuteFailedText));
  }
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

}  // namespace orvane::recording
