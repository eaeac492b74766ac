#include "ov-platform/macos/layout.h"

#include <algorithm>
#include <utility>

#include "ov-core/config/languages.h"
#include "ov-core/text.h"
#include "ov-core/unicode.h"

namespace ov::platform::macos {

uint16_t KeyboardLayoutKeys::key_for(ShortcutLetter letter) const {
  switch (letter) {
    case ShortcutLetter::C:
      return key_c.value_or(kAnsiKeyC);
    case ShortcutLetter::V:
      return key_v.value_or(kAnsiKeyV);
    case ShortcutLetter::X:
      return key_x.value_or(kAnsiKeyX);
  }
  return kAnsiKeyV;
}

KeyboardLayoutKeys scan_layout(const ov::os::KeyboardLayouts& layouts) {
  KeyboardLayoutKeys keys;
  keys.keyboard_type = layouts.keyboard_type();
  const auto data = layouts.current_layout_data();
  if (!data) return keys;
  for (uint16_t code = 0; code < 128; ++code) {
    const auto units = data->translate(code, keys.keyboard_type);
    if (!units || units->empty() || units->size() > 8) continue;
    const std::string letter = ov::core::unicode::to_lower(ov::core::unicode::from_utf16(*units));
    std::optional<uint16_t>* slot = letter == "c"   ? &keys.key_c
                                    : letter == "v" ? &keys.key_v
                                    : letter == "x" ? &keys.key_x
                                                    : nullptr;
    if (slot && !*slot) *slot = code;
    if (keys.key_c && keys.key_v && keys.key_x) break;
  }
  return keys;
}

std::shared_ptr<LayoutWatcher> LayoutWatcher::create(std::shared_ptr<ov::os::KeyboardLayouts> layouts,
                                                     std::shared_ptr<ov::os::InputSources> input_sources) {
  return std::shared_ptr<LayoutWatcher>(new LayoutWatcher(std::move(layouts), std::move(input_sources)));
}

LayoutWatcher::LayoutWatcher(std::shared_ptr<ov::os::KeyboardLayouts> layouts,
                             std::shared_ptr<ov::os::InputSources> input_sources)
    : layouts_(std::move(layouts)), input_sources_(std::move(input_sources)) {}

void LayoutWatcher::ensure_observer() {
  std::call_once(observer_once_, [this] {
    input_sources_->add_change_observer([weak = weak_from_this()] {
      if (auto self = weak.lock()) self->on_input_source_changed();
    });
  });
}

KeyboardLayoutKeys LayoutWatcher::layout_keys() {
  // Registered first, so a cached scan cannot outlive a layout change.
  ensure_observer();
  {
    std::lock_guard lock(cache_mutex_);
    if (cache_) return *cache_;
  }
  KeyboardLayoutKeys keys = scan_layout(*layouts_);
  std::lock_guard lock(cache_mutex_);
  cache_ = keys;
  return keys;
}

LayoutSubscription LayoutWatcher::subscribe(std::function<void()> callback) {
  ensure_observer();
  const uint64_t id = next_id_.fetch_add(1);
  {
    std::lock_guard lock(subscribers_mutex_);
    subscribers_.push_back(Subscriber{id, std::make_shared<const std::function<void()>>(std::move(callback))});
  }
  return LayoutSubscription([weak = weak_from_this(), id] {
    if (auto self = weak.lock()) self->unsubscribe(id);
  });
}

void LayoutWatcher::unsubscribe(uint64_t id) {
  std::vector<Subscriber> removed;  // released after the lock
  std::lock_guard lock(subscribers_mutex_);
  auto it =
      std::stable_partition(subscribers_.begin(), subscribers_.end(), [id](const Subscriber& s) { return s.id != id; });
  std::move(it, subscribers_.end(), std::back_inserter(removed));
  subscribers_.erase(it, subscribers_.end());
}

void LayoutWatcher::on_input_source_changed() {
  {
    std::lock_guard lock(cache_mutex_);
    cache_.reset();
  }
  std::vector<std::shared_ptr<const std::function<void()>>> callbacks;
  {
    std::lock_guard lock(subscribers_mutex_);
    for (const auto& s : subscribers_) callbacks.push_back(s.callback);
  }
  for (const auto& callback : callbacks) (*callback)();
}

namespace {

// Old or alternative codes that input sources report, mapped to the codes of
// the transcription language table.
std::string_view normalized_code(std::string_view code) {
  static constexpr std::pair<std::string_view, std::string_view> kAliases[] = {
      {"fil", "tl"}, {"nb", "no"}, {"iw", "he"}, {"in", "id"}, {"ji", "yi"}, {"jv", "jw"},
  };
  for (const auto& [from, to] : kAliases) {
    if (code == from) return to;
  }
  return code;
}

}  // namespace

std::optional<std::string> keyboard_language_code(std::string_view language) {
  const std::string lowered = ov::core::unicode::to_lower(ov::core::trim_ecmascript_whitespace(language));
  std::string_view rest = lowered;
  std::string_view piece;
  while (!rest.empty()) {
    const size_t cut = rest.find_first_of("-_");
    piece = rest.substr(0, cut);
    rest = cut == std::string_view::npos ? std::string_view() : rest.substr(cut + 1);
    if (!piece.empty()) break;
  }
  if (piece.empty()) return std::nullopt;
  const std::string_view mapped = normalized_code(piece);
  if (mapped != piece && ov::core::config::is_supported_language_code(mapped)) return std::string(mapped);
  if (ov::core::config::is_supported_language_code(piece)) return std::string(piece);
  return std::nullopt;
}

std::optional<std::string> input_source_languages(const ov::os::InputSources& input_sources) {
  const auto languages = input_sources.current_languages();
  if (!languages || languages->empty()) return std::nullopt;
  return keyboard_language_code(languages->front());
}

}  // namespace ov::platform::macos
