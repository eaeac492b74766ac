#pragma once
// The one summary line each dictation and each spoken command ends with: what
// was heard, how long each stage took, where the text went, or why nothing did;
// and the record of a dictation that the recording fills for it.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvane {

// Milliseconds from `then` to `now`; 0 when the clock stepped back.
inline uint64_t since(uint64_t now, uint64_t then) { return now > then ? now - then : 0; }

// The per-dictation record of timings and context: created by the stop,
// completed by the transcript handling and the insertion, printed once by the
// dictation summary. Times are Unix milliseconds unless said otherwise.
struct DictationStats {
  uint64_t t0 = 0;
  std::optional<uint64_t> stop;
  // Milliseconds spent waiting for the transcription.
  std::optional<uint64_t> wait;
  std::optional<uint64_t> post_start;
  std::optional<uint64_t> insert_start;
  std::optional<uint64_t> insert_end;
  std::string mic_name;
  std::string mic_detail;
  uint32_t sample_rate = 0;
  // The capture fell back to the default device; the microphone stalled.
  bool mic_fell_back = false;
  bool mic_stalled = false;
  std::string focus;
  std::string insert_mode;
  // Short codes such as "E-INS-05", in the order they were added.
  std::vector<std::string> notes;
  std::optional<std::string> lang;
  // The take's level description, shown before the notes.
  std::optional<std::string> extra;
  uint64_t audio_ms = 0;
};

// The record shared by the phases; every access takes `mutex` briefly.
struct SharedDictationStats {
  std::mutex mutex;
  DictationStats value;
};

// The texts of the summary lines, for `stats` and `chars` characters.
std::string dictation_ok_text(const DictationStats& stats, size_t chars);
std::string dictation_failed_text(const DictationStats& stats, std::string_view code, uint64_t now_ms);

// The "dictation ok" line of a landed insertion of `chars` characters; nothing
// without statistics.
void dictation_ok_summary(const std::shared_ptr<SharedDictationStats>& stats, size_t chars);
// The "dictation failed [{code}]" line; nothing without statistics.
void dictation_summary(const std::shared_ptr<SharedDictationStats>& stats, std::string_view code, uint64_t now_ms);

// "command {status}: {mode}, {n} chars, total {ms}ms[, insert {label}]";
// `start_ms` and `now_ms` are Unix ms.
void command_summary(std::string_view status, std::string_view mode, size_t characters, uint64_t start_ms,
                     uint64_t now_ms, std::optional<std::string_view> insert_label);

}  // namespace orvane
