/*
 * Stores each recorded take as a WAV file named after a generated id, and reads, deletes or prunes
 * those files. save_recording draws an id with new_recording_id, checks it with recording_path,
 * creates the folder, builds the bytes with encode_wav and writes them atomically. read_recording
 * goes through the same recording_path check, so every file name built from an id passes the
 * digits-and-lowercase-hex test first. prune_recordings decides by file name alone and hands each
 * unkept ".wav" entry to delete_recording_file. Failures are logged under kTarget with an E-AUD
 * code and answered with an empty or error result.
 */
#include "ov-core/audio/store.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>

#include "ov-core/files.h"
#include "ov-core/log.h"

namespace ov::core::audio {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kTarget = "ov_core::audio::store";
// Size of the canonical header that encode_wav writes; read_recording adds it to its read limit.
constexpr std::size_t kWavHeaderBytes = 44;

// Writes v little-endian into four bytes that must already exist, e.g. 32036 (0x7d24) becomes 24
// 7d 00 00.
void put_u32(Bytes& out, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}
void put_u16(Bytes& out, std::size_t at, std::uint16_t v) {
  out[at] = static_cast<std::uint8_t>(v & 0xff);
  out[at + 1] = static_cast<std::uint8_t>(v >> 8);
}
// Copies only the four characters of the literal, leaving out its terminating NUL.
void put_tag(Bytes& out, std::size_t at, const char (&tag)[5]) { std::copy(tag, tag + 4, out.begin() + at); }

bool is_digit(char c) { return c >= '0' && c <= '9'; }
// Uppercase hex is rejected, so each random part has exactly one accepted spelling.
bool is_lower_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f'); }

}  // namespace

std::expected<std::string, std::error_code> new_recording_id(double timestamp_ms, const RandomSource& random) {
  // A negative finite time floors to a negative number, e.g. -5.0 gives "rec_-5_…", which
  // recording_path then rejects.
  const double whole = std::isfinite(timestamp_ms) ? std::floor(timestamp_ms) : 0.0;

  auto uuid = new_uuid_v4_from(random);
  if (!uuid) return std::unexpected(uuid.error());
  // The first twelve hex digits of a version-4 UUID are all random.
  const std::string random_part = uuid->substr(0, 8) + uuid->substr(9, 4);
  // "{:.0f}" writes a whole number in full, without fraction or exponent.
  return fmt::format("rec_{:.0f}_{}", whole, random_part);
}

std::optional<fs::path> recording_path(const fs::path& dir, std::string_view id) {
  constexpr std::string_view kPrefix = "rec_";
  if (!id.starts_with(kPrefix)) return std::nullopt;
  const std::string_view rest = id.substr(kPrefix.size());
  // The first underscore after the prefix splits time from random part; a second underscore lands
  // in the random part and fails the hex test, as in "rec_1_2_3".
  const std::size_t underscore = rest.find('_');
  if (underscore == std::string_view::npos) return std::nullopt;
  const std::string_view time = rest.substr(0, underscore);
  const std::string_view random = rest.substr(underscore + 1);
  if (time.empty() || !std::all_of(time.begin(), time.end(), is_digit)) return std::nullopt;
  // Both parts hold only digits or lowercase hex, so the id cannot carry '/', '.' or other path
  // syntax and the result stays directly inside dir.
  if (random.empty() || !std::all_of(random.begin(), random.end(), is_lower_hex)) return std::nullopt;
  return dir / fmt::format("{}.wav", id);
}

Bytes encode_wav(std::span<const std::uint8_t> audio) {
  // Starts as 44 zero bytes that the put_ calls overwrite; the audio is appended after them, and
  // the reserve avoids a reallocation on that append.
  Bytes out(kWavHeaderBytes);
  out.reserve(audio.size() + kWavHeaderBytes);
  const auto length = static_cast<std::uint32_t>(audio.size());  // sizes wrap at 4 GiB
  put_tag(out, 0, "RIFF");
  // The RIFF size counts everything after its own 8 bytes: 36 header bytes plus the data, e.g.
  // 32000 bytes of audio gives 32036.
  put_u32(out, 4, length + 36u);
  put_tag(out, 8, "WAVE");
  put_tag(out, 12, "fmt ");
  put_u32(out, 16, 16);
  put_u16(out, 20, 1);  // PCM
  put_u16(out, 22, 1);  // mono
  put_u32(out, 24, kSampleRate);
  // Byte rate is the sample rate times 2 bytes per sample, 32000; the block align below is 2 and
  // bits per sample 16.
  put_u32(out, 28, kSampleRate * 2);
  put_u16(out, 32, 2);
  put_u16(out, 34, 16);
  put_tag(out, 36, "data");
  put_u32(out, 40, length);
  out.insert(out.end(), audio.begin(), audio.end());
  return out;
}

std::expected<SavedRecording, SaveFailure> save_recording(const fs::path& dir, double start_ms,
                                                          std::span<const std::uint8_t> audio,
                                                          const RandomSource& random) {
  auto id = new_recording_id(start_ms, random);
  if (!id) {
    log::warn(kTarget, "Couldn't save the recording to history: no random source for its name ({}) [E-AUD-07]",
              io_error_kind(id.error()));
    return std::unexpected(SaveFailure::NoRandomSource);
  }
  // The id is checked before the folder is made, so a rejected id leaves nothing on disk.
  auto path = recording_path(dir, *id);
  if (!path) {
    log::warn(kTarget, "Refusing to save recording with invalid id: {}", *id);
    return std::unexpected(SaveFailure::InvalidId);
  }
  if (auto made = create_private_dir(dir); !made) {
    log::warn(kTarget, "Couldn't save the recording to history: {} [E-AUD-07]", io_error_kind(made.error()));
    return std::unexpected(SaveFailure::WriteFailed);
  }
  const Bytes wav = encode_wav(audio);
  auto written = write_file_atomically(
      *path, std::string_view(reinterpret_cast<const char*>(wav.data()), wav.size()), FileAccess::Private);
  if (!written) {
    log::warn(kTarget, "Couldn't save the recording to history: {} [E-AUD-07]", io_error_kind(written.error()));
    return std::unexpected(SaveFailure::WriteFailed);
  }
  return SavedRecording{std::move(*id), std::move(*path)};
}

void delete_recording_file(const fs::path& path) {
  // unlink, not remove: a directory that happens to end in ".wav" is not a
  // recording and stays, even when it is empty.
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return;
  // errno is read right after the failed unlink, before logging can change it.
  const std::error_code ec(errno, std::generic_category());
  log::warn(kTarget, "Could not delete saved recording {} ({}) [E-AUD-11]", path.string(), io_error_kind(ec));
}

void prune_recordings(const fs::path& dir, std::span<const std::string> keep) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) {
    if (ec != std::errc::no_such_file_or_directory) {
      log::warn(kTarget, "Could not list saved recordings ({}) [E-AUD-10]", io_error_kind(ec));
    }
    return;
  }
  // A failed increment sets ec and ends the loop without a log line; entries after that point are
  // not pruned.
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    // The suffix match is case-sensitive, so "x.WAV" stays; a file named just ".wav" has an empty
    // stem and is deleted unless keep holds an empty string.
    if (name.size() < 4 || !name.ends_with(".wav")) continue;
    const std::string_view stem = std::string_view(name).substr(0, name.size() - 4);
    if (std::find(keep.begin(), keep.end(), stem) != keep.end()) continue;
    // Directories are not filtered out: a folder named with the suffix reaches unlink, fails and
    // is logged on every prune.
    delete_recording_file(it->path());
  }
}

std::optional<Bytes> read_recording(const fs::path& dir, std::string_view id) {
  auto path = recording_path(dir, id);
  if (!path) return std::nullopt;
  // No take is longer than the capture buffer holds.
  auto text = read_data_file(*path, kWavHeaderBytes + kMaxBufferBytes);
  if (!text) {
    if (text.error() != std::errc::no_such_file_or_directory) {
      log::warn(kTarget, "Could not read saved recording ({}) [E-AUD-09]", io_error_kind(text.error()));
    }
    return std::nullopt;
  }
  // Copies the characters into a byte vector unchanged.
  return Bytes(text->begin(), text->end());
}

}  // namespace ov::core::audio
