#pragma once
// Accessibility: the trust permission and the user-interface elements of other
// applications. Every request to an element is bounded by that element's
// messaging timeout.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

namespace ov::os {

enum class TrustPrompt { No, Yes };

// A range of text in UTF-16 units. Applications may report negative values.
struct AxRange {
  int64_t location = 0;
  int64_t length = 0;
  bool operator==(const AxRange&) const = default;
};

class AxElement;

// An attribute value: none, boolean, integer, floating-point number, string
// (kept in UTF-16, as the application reported it), range, or element.
using AxValue =
    std::variant<std::monostate, bool, int64_t, double, std::u16string, AxRange, std::shared_ptr<AxElement>>;

enum class AxError {
  NotTrusted,
  NoValue,
  AttributeUnsupported,
  CannotComplete,  // the application did not answer within the timeout, or went away
  IllegalArgument,
};

class AxElement {
 public:
  virtual ~AxElement() = default;
  virtual void set_messaging_timeout(std::chrono::milliseconds timeout) = 0;
  virtual std::expected<AxValue, AxError> attribute(std::string_view name) = 0;
  virtual std::expected<AxValue, AxError> parameterized_attribute(std::string_view name, const AxValue& parameter) = 0;
  virtual std::expected<void, AxError> set_attribute(std::string_view name, const AxValue& value) = 0;
  // Whether both handles name the same user-interface element.
  virtual bool same_element(const AxElement& other) const = 0;
};

class Accessibility {
 public:
  virtual ~Accessibility() = default;
  // Whether this process may use Accessibility; with TrustPrompt::Yes the
  // system asks the user when it may not yet.
  virtual bool is_trusted(TrustPrompt prompt) = 0;
  // The system-wide element (its "AXFocusedUIElement" is the focused element
  // of the frontmost application).
  virtual std::shared_ptr<AxElement> system_wide() = 0;
  virtual std::shared_ptr<AxElement> application(int32_t pid) = 0;
};

}  // namespace ov::os
