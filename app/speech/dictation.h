#pragma once
// The one summary line each dictation and each spoken command ends with: what
// was heard, how long each stage took, where the text went, or why nothing did.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/recording/records.h"
#include "ov-core/runtime/clock.h"

namespace orvane {

using recording::DictationStats;
using recording::SharedDictationStats;

// The texts of the summary lines, for `stats` and `chars` characters.
std::string dictation_ok_text(const DictationStats& stats, size_t chars);
std::string dictation_failed_text(const DictationStats& stats, std::string_view code, uint64_t now_ms);

// The "dictation ok" line of a landed insertion of `chars` characters; nothing
// without statistics.
void dictation_ok_summary(const std::shared_ptr<SharedDictationStats>& stats, size_t chars);
// The "dictation failed [{code}]" line; nothing without statistics.
void dictation_summary(const std::shared_ptr<SharedDictationStats>& stats, std::string_view code, uint64_t now_ms);

// "command {status}: {mode}, {n} chars, total {ms}ms[, insert {label}]";
// `start_ms` is Unix ms.
void command_summary(ov::core::runtime::Clock& clock, std::string_view status, std::string_view mode, size_t characters,
                     uint64_t start_ms, std::optional<std::string_view> insert_label);

}  // namespace orvane
