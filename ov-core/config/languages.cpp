/*
 * Answers code lookups in the transcription language table through a hash index built once from
 * TRANSCRIPTION_LANGUAGES.
 */
#include "ov-core/config/languages.h"

#include <unordered_map>

namespace ov::core::config {

namespace {

const std::unordered_map<std::string_view, std::string_view>& language_index() {
  // Built on first use and never deleted; keys and names are views into the constexpr table, and a
  // repeated code would keep its first row.
  static const auto* index = [] {
    auto* m = new std::unordered_map<std::string_view, std::string_view>();
    for (const auto& row : TRANSCRIPTION_LANGUAGES) m->emplace(row.code, row.name);
    return m;
  }();
  return *index;
}

}  // namespace

bool is_supported_language_code(std::string_view code) { return language_index().contains(code); }

std::optional<std::string_view> language_name(std::string_view code) {
  const auto& index = language_index();
  auto it = index.find(code);
  if (it == index.end()) return std::nullopt;
  return it->second;
}

}  // namespace ov::core::config
