#pragma once
// Tone presets: the register of an English transcript after the dictionary
// ran. Texts are UTF-8.

#include <string>
#include <string_view>

#include "ov-core/config/model.h"

namespace ov::core::tone {

// "formal" returns the text unchanged; "casual" tidies white space, contracts
// common phrases, drops a lone final full stop and capitalises the first
// letter; "veryCasual" also writes "gonna", drops commas before blanks and
// lower-cases all but capitalised words inside a sentence. Applies only when
// `language` is "en", or "auto" and the text looks English; otherwise, and
// when the result would be blank, the text comes back unchanged.
std::string apply_tone(std::string_view text, config::TonePreset preset, std::string_view language);

// Every run of white space other than line breaks becomes one blank (a
// carriage return is kept and ends the run); the result is trimmed.
std::string collapse_line_whitespace(std::string_view line);

}  // namespace ov::core::tone
