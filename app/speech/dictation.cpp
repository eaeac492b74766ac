/*
 * Formats and logs the one-line summaries of a dictation or a spoken command. The text builders
 * turn a DictationStats into fields in a fixed order and show "-" for a missing timing mark. The
 * logging wrappers do nothing when the shared record is null and read it only under its mutex.
 */
#include "app/speech/dictation.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <mutex>

#include "ov-core/log.h"

namespace orvane {
namespace {

constexpr std::string_view kTarget = "orvane_lib::dictation";

// The duration of one stage, taken from two optional marks; "-" when either mark is missing.
// since() clamps a clock that stepped back, so later 10'000 and earlier 10'040 give "0".
std::string difference(std::optional<uint64_t> later, std::optional<uint64_t> earlier) {
  if (!later || !earlier) return "-";
  return std::to_string(since(*later, *earlier));
}

std::string mic_text(const DictationStats& stats) {
  // The rate is printed in kHz as a double, so 48'000 shows as "48" and 44'100 as "44.1".
  return fmt::format("mic \"{}\" {}kHz {}", stats.mic_name, static_cast<double>(stats.sample_rate) / 1000.0,
                     stats.mic_detail);
}

std::string tail_text(const DictationStats& stats) {
  std::string tail;
  if (stats.extra) tail += ", " + *stats.extra;
  // The notes are joined with single spaces, after the level description when both are present.
  if (!stats.notes.empty()) tail += ", notes " + fmt::format("{}", fmt::join(stats.notes, " "));
  return tail;
}

std::string audio_seconds(const DictationStats& stats) {
  // One decimal place: 2'300 ms gives "2.3".
  return fmt::format("{:.1f}", static_cast<double>(stats.audio_ms) / 1000.0);
}

}  // namespace

std::string dictation_ok_text(const DictationStats& stats, size_t chars) {
  return fmt::format(
      "dictation ok: {}s audio, {} chars, total {}ms (stop {}, wait {}, post {}, insert {}), {}, insert "
      "{}, focus {}, lang {}{}",
      audio_seconds(stats), chars, difference(stats.insert_end, stats.t0), difference(stats.stop, stats.t0),
      stats.wait ? std::to_string(*stats.wait) : "-", difference(stats.insert_start, stats.post_start),
      difference(stats.insert_end, stats.insert_start), mic_text(stats), stats.insert_mode, stats.focus,
      stats.lang.value_or("unknown"), tail_text(stats));
}

std::string dictation_failed_text(const DictationStats& stats, std::string_view code, uint64_t now_ms) {
  return fmt::format("dictation failed [{}]: {}s audio, total {}ms, {}, focus {}{}", code, audio_seconds(stats),
                     since(now_ms, stats.t0), mic_text(stats), stats.focus, tail_text(stats));
}

void dictation_summary(const std::shared_ptr<SharedDictationStats>& stats, std::string_view code, uint64_t now_ms) {
  if (!stats) return;
  std::string line;
  {
    std::lock_guard lock(stats->mutex);
    // Only the copy into text happens under the lock; the warning is written after the lock is
    // released.
    line = dictation_failed_text(stats->value, code, now_ms);
  }
  ov::core::log::warn(kTarget, "{}", line);
}

void dictation_ok_summary(const std::shared_ptr<SharedDictationStats>& stats, size_t chars) {
  // The enabled check comes first, so locking and formatting are skipped when info lines would be
  // dropped; unlike the failure path, this one logs while still holding the mutex.
  if (!stats || !ov::core::log::enabled(ov::core::log::Level::Info, kTarget)) return;
  std::lock_guard lock(stats->mutex);
  ov::core::log::info(kTarget, "{}", dictation_ok_text(stats->value, chars));
}

void command_summary(std::string_view status, std::string_view mode, size_t characters, uint64_t start_ms,
                     uint64_t now_ms, std::optional<std::string_view> insert_label) {
  // The total is clamped by since(), so a start after now prints 0ms, and the insert part appears
  // only when a label is given.
  ov::core::log::info(kTarget, "command {}: {}, {} chars, total {}ms{}", status, mode, characters, since(now_ms, start_ms),
                      insert_label ? fmt::format(", insert {}", *insert_label) : std::string());
}

}  // namespace orvane
