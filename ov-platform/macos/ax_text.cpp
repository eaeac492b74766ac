#include "ov-platform/macos/ax_text.h"

#include <cmath>
#include <limits>

#include "ov-core/unicode.h"

namespace ov::platform::macos {

using ov::os::AxElement;
using ov::os::AxRange;
using ov::os::AxValue;

namespace {

std::optional<std::string> string_for_range(AxElement& element, size_t location, size_t length) {
  const AxValue range = AxRange{static_cast<int64_t>(location), static_cast<int64_t>(length)};
  auto value = element.parameterized_attribute("AXStringForRange", range);
  if (!value) return std::nullopt;
  const auto* text = std::get_if<std::u16string>(&*value);
  if (!text) return std::nullopt;
  return ov::core::unicode::from_utf16(*text);
}

std::optional<int64_t> as_int64(const AxValue& value) {
  if (const auto* i = std::get_if<int64_t>(&value)) return *i;
  if (const auto* d = std::get_if<double>(&value)) {
    // Only a number that converts without loss.
    if (std::isfinite(*d) && std::trunc(*d) == *d && *d >= -9.2e18 && *d <= 9.2e18) return static_cast<int64_t>(*d);
  }
  return std::nullopt;
}

bool is_secure_field(AxElement& element) {
  auto subrole = element.attribute("AXSubrole");
  if (!subrole) return false;
  const auto* text = std::get_if<std::u16string>(&*subrole);
  return text && *text == u"AXSecureTextField";
}

class AxFocusedText final : public FocusedText {
 public:
  AxFocusedText(std::shared_ptr<AxElement> element, std::shared_ptr<AxElement> system_wide)
      : element_(std::move(element)), system_wide_(std::move(system_wide)) {}

  bool still_focused() override {
    auto value = system_wide_->attribute("AXFocusedUIElement");
    if (!value) return false;
    const auto* focused = std::get_if<std::shared_ptr<AxElement>>(&*value);
    return focused && *focused && (*focused)->same_element(*element_);
  }

  bool is_secure() override { return is_secure_field(*element_); }

  std::optional<size_t> character_count() override {
    auto value = element_->attribute("AXNumberOfCharacters");
    if (value && !std::holds_alternative<std::monostate>(*value)) {
      const auto count = as_int64(*value);
      if (!count || *count < 0) return std::nullopt;
      return static_cast<size_t>(*count);
    }
    const auto text = string_for_range(*element_, 0, kCharacterCountFallbackUnits);
    if (!text) return std::nullopt;
    const size_t units = ov::core::unicode::to_utf16(*text).size();
    if (units >= kCharacterCountFallbackUnits) return std::nullopt;
    return units;
  }

  std::optional<std::string> text_in_range(size_t location, size_t length) override {
    if (length == 0) return std::string();
    if (auto full = string_for_range(*element_, location, length)) return full;
    auto best = string_for_range(*element_, location, 1);
    if (!best) return std::nullopt;
    if (length <= 2) return best;
    // The longest length the application will serve, by halving.
    size_t good = 1;
    size_t bad = length;
    for (int step = 0; step < kRangeSearchSteps && bad - good >= 2; ++step) {
      const size_t mid = (good + bad) / 2;
      if (auto text = string_for_range(*element_, location, mid)) {
        best = std::move(text);
        good = mid;
      } else {
        bad = mid;
      }
    }
    return best;
  }

  std::optional<TextRange> selected_text_range() override {
    auto value = element_->attribute("AXSelectedTextRange");
    if (!value) return std::nullopt;
    const auto* range = std::get_if<AxRange>(&*value);
    if (!range || range->location < 0 || range->length < 0) return std::nullopt;
    return TextRange{static_cast<size_t>(range->location), static_cast<size_t>(range->length)};
  }

 private:
  std::shared_ptr<AxElement> element_;
  std::shared_ptr<AxElement> system_wide_;
};

}  // namespace

AxText::AxText(std::shared_ptr<ov::os::Accessibility> accessibility) : accessibility_(std::move(accessibility)) {}

std::shared_ptr<AxElement> AxText::system_wide() {
  std::lock_guard lock(system_wide_mutex_);
  if (!system_wide_) {
    system_wide_ = accessibility_->system_wide();
    system_wide_->set_messaging_timeout(kAxMessagingTimeout);
  }
  return system_wide_;
}

std::unique_ptr<FocusedText> AxText::focused_element(std::optional<int32_t> pid) {
  if (!accessibility_->is_trusted(ov::os::TrustPrompt::No)) return nullptr;
  auto system = system_wide();
  auto value = system->attribute("AXFocusedUIElement");
  if (value && !std::holds_alternative<std::monostate>(*value)) {
    const auto* element = std::get_if<std::shared_ptr<AxElement>>(&*value);
    if (!element || !*element) return nullptr;
    (*element)->set_messaging_timeout(kAxMessagingTimeout);
    // A password field is never read.
    if (is_secure_field(**element)) return nullptr;
    return std::make_unique<AxFocusedText>(*element, system);
  }
  if (pid && *pid > 0) wake_application(*pid);
  return nullptr;
}

void AxText::wake_application(int32_t pid) {
  std::lock_guard lock(manual_mutex_);
  auto it = manual_accessibility_.find(pid);
  if (it != manual_accessibility_.end() && it->second) return;
  auto app = accessibility_->application(pid);
  app->set_messaging_timeout(kAxMessagingTimeout);
  if (it == manual_accessibility_.end()) {
    // Reading any attribute makes many applications build their tree.
    (void)app->attribute("AXRole");
    manual_accessibility_.emplace(pid, false);
  } else {
    (void)app->set_attribute("AXManualAccessibility", AxValue(true));
    it->second = true;
  }
}

}  // namespace ov::platform::macos
