#pragma once
// Saved recordings: one WAV file per take, "<id>.wav" in the recordings folder
// of the application data directory. The store only ever touches files whose
// names end in ".wav", and only ids of the form rec_<digits>_<lowercase hex>
// map to a path, so a path built from an id can never leave the folder.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <vector>

#include "ov-core/audio/types.h"
#include "ov-core/uuid.h"

namespace ov::core::audio {

using core::RandomSource;
using core::system_random_source;

// "rec_<floor(ms)>_<12 random hex digits>"; the time part is 0 for a time stamp
// that is not finite. Fails only when the random source does.
std::expected<std::string, std::error_code> new_recording_id(double timestamp_ms,
                                                             const RandomSource& random = system_random_source());

// "<dir>/<id>.wav", or none when the id is not an accepted recording id.
std::optional<std::filesystem::path> recording_path(const std::filesystem::path& dir, std::string_view id);

// A 44-byte RIFF/WAVE header (16 kHz, mono, 16-bit PCM) followed by the audio.
Bytes encode_wav(std::span<const std::uint8_t> audio);

struct SavedRecording {
  std::string id;
  std::filesystem::path path;
};

enum class SaveFailure { NoRandomSource, InvalidId, WriteFailed };

// Saves a take started at `start_ms` (Unix milliseconds) as a new recording:
// the folder is created private (0700) when missing and the file is written
// atomically with mode 0600, since it holds the user's voice. Failures are
// logged here and reported; nothing is written then.
std::expected<SavedRecording, SaveFailure> save_recording(const std::filesystem::path& dir, double start_ms,
                                                          std::span<const std::uint8_t> audio,
                                                          const RandomSource& random = system_random_source());

// Removes the file; a missing file is fine, other failures are logged.
void delete_recording_file(const std::filesystem::path& path);

// Deletes every ".wav" file in `dir` whose stem is not in `keep`.
void prune_recordings(const std::filesystem::path& dir, std::span<const std::string> keep);

// The bytes of the saved recording `id`, unchanged; none for an id that is not
// a recording id or a file that does not exist (neither logged), and none
// with a warning for any other read failure. Blocking.
std::optional<Bytes> read_recording(const std::filesystem::path& dir, std::string_view id);

}  // namespace ov::core::audio
