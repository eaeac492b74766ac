#pragma once
// Silencing the speakers while a take is recorded, so that what they play
// does not end up in it, and bringing them back afterwards. One lock orders
// every mute and restore; the saved state lives only in memory.
//
// Both operations call the platform and block: run them on the blocking pool.

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "app/services.h"
#include "ov-core/runtime/clock.h"
#include "ov-platform/platform.h"

namespace orvane::recording {

inline constexpr std::string_view kMuteFailedText =
    "Could not mute your speakers. Please try again or turn off automatic speaker muting in Settings.";

// Silences the default output device. A device already silenced by an earlier
// mute that was never restored keeps that earlier saved state, which still
// describes the device as the user left it. Fails with kMuteFailedText.
std::expected<void, std::string> mute_speakers(SpeakerMuteState& state, ov::platform::Platform& platform);

// Restores the device when the speakers are muted; a failure keeps the saved
// state so that the next restore tries again.
void restore_speakers(SpeakerMuteState& state, ov::platform::Platform& platform);

// At quit: puts the speakers back as the application found them, waiting at
// most 1 s (the platform call can hang); a mute change under way is left alone.
void restore_speakers_at_exit(SpeakerMuteState& state, const std::shared_ptr<ov::platform::Platform>& platform,
                              ov::core::runtime::Clock& clock);

}  // namespace orvane::recording
