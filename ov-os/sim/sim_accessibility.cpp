// Accessibility of the simulated desktop: the trust flag, the system-wide
// element, application elements and the focused text field's element.

#include <algorithm>

#include "ov-os/sim/sim_desktop.h"

namespace ov::os::sim {

namespace {

// Builds the answer in place; moving a string-holding variant into an
// expected trips a false uninitialised-use warning in this compiler.
template <class T>
std::expected<AxValue, AxError> answer(T value) {
  // std::in_place_type<T> selects the variant alternative by exact type, so T must be one of
  // AxValue's alternatives. This is why callers cast a size to int64_t before passing it in.
  return std::expected<AxValue, AxError>(std::in_place, std::in_place_type<T>, std::move(value));
}

// What an element waits for an answer when nobody set a timeout.
constexpr std::chrono::milliseconds kDefaultMessagingTimeout{6000};
}  // namespace

// A handle that reaches back to the desktop on every request and holds it only weakly. Once the
// desktop is gone, reads answer CannotComplete, while parameterised reads and writes answer
// AttributeUnsupported.
class SimDesktop::SimAxElement final : public AxElement {
 public:
  enum class Kind { SystemWide, Application, Field };

  // field_id is 0 for system-wide and application handles. pid is 0 for the system-wide handle.
  SimAxElement(std::weak_ptr<SimDesktop> desktop, Kind kind, int32_t pid, uint64_t field_id)
      : desktop_(std::move(desktop)), kind_(kind), pid_(pid), field_id_(field_id) {}

  void set_messaging_timeout(std::chrono::milliseconds timeout) override { timeout_ = timeout; }

  // The system-wide case waits inside ax_system_attribute_within, because only that call knows
  // which application it must ask. Application and field handles wait on their own pid first,
  // holding no lock, and only then query the desktop.
  std::expected<AxValue, AxError> attribute(std::string_view name) override {
    auto desktop = desktop_.lock();
    if (!desktop) return std::unexpected(AxError::CannotComplete);
    switch (kind_) {
      case Kind::SystemWide:
        return desktop->ax_system_attribute_within(name, timeout_);
      case Kind::Application:
        if (!desktop->wait_ax(pid_, timeout_)) return std::unexpected(AxError::CannotComplete);
        return desktop->ax_app_attribute(pid_, name);
      case Kind::Field:
        if (!desktop->wait_ax(pid_, timeout_)) return std::unexpected(AxError::CannotComplete);
        return desktop->ax_field_attribute(pid_, field_id_, name);
    }
    return std::unexpected(AxError::CannotComplete);
  }

  std::expected<AxValue, AxError> parameterized_attribute(std::string_view name, const AxValue& parameter) override {
    auto desktop = desktop_.lock();
    // Only field handles answer parameterised attributes.
    if (!desktop || kind_ != Kind::Field) return std::unexpected(AxError::AttributeUnsupported);
    if (!desktop->wait_ax(pid_, timeout_)) return std::unexpected(AxError::CannotComplete);
    return desktop->ax_field_parameterized(pid_, field_id_, name, parameter);
  }

  std::expected<void, AxError> set_attribute(std::string_view name, const AxValue& value) override {
    auto desktop = desktop_.lock();
    // Only application handles accept writes.
    if (!desktop || kind_ != Kind::Application) return std::unexpected(AxError::AttributeUnsupported);
    if (!desktop->wait_ax(pid_, timeout_)) return std::unexpected(AxError::CannotComplete);
    return desktop->ax_app_set(pid_, name, value);
  }

  // Identity is kind, pid and field id; the desktop behind a handle is not compared. An element
  // from another AxElement implementation never matches.
  bool same_element(const AxElement& other) const override {
    const auto* o = dynamic_cast<const SimAxElement*>(&other);
    return o && o->kind_ == kind_ && o->pid_ == pid_ && o->field_id_ == field_id_;
  }

 private:
  std::weak_ptr<SimDesktop> desktop_;
  Kind kind_;
  int32_t pid_;
  uint64_t field_id_;
  // Each handle keeps its own timeout, so setting it on one handle leaves other handles to the
  // same element unchanged.
  std::chrono::milliseconds timeout_ = kDefaultMessagingTimeout;
};

// Asking never grants trust: it only counts a prompt while untrusted. Trust changes only through
// set_accessibility_trusted.
bool SimDesktop::is_trusted(TrustPrompt prompt) {
  std::lock_guard lock(mutex_);
  if (prompt == TrustPrompt::Yes && !trusted_) ++prompts_;
  return trusted_;
}

// Every call makes a new handle, so compare handles with same_element, not by pointer.
std::shared_ptr<AxElement> SimDesktop::system_wide() {
  return std::make_shared<SimAxElement>(weak_from_this(), SimAxElement::Kind::SystemWide, 0, 0);
}

std::shared_ptr<AxElement> SimDesktop::application(int32_t pid) {
  return std::make_shared<SimAxElement>(weak_from_this(), SimAxElement::Kind::Application, pid, 0);
}

// Reads the application's delay under the lock, then sleeps on the simulated clock with the lock
// released, so other calls can proceed meanwhile. It sleeps for the shorter of delay and timeout,
// and succeeds only when the delay fits. Example: a delay of 8000 ms with the 6000 ms default
// sleeps 6000 ms and returns false. An unknown pid counts as no delay; the lookup that follows
// reports it.
bool SimDesktop::wait_ax(int32_t pid, std::chrono::milliseconds timeout) {
  Duration delay;
  {
    std::lock_guard lock(mutex_);
    const App* app = app_locked(pid);
    delay = app ? app->ax_delay : Duration::zero();
  }
  if (delay <= Duration::zero()) return true;
  clock_->sleep_for(std::min<Duration>(delay, timeout));
  return delay <= timeout;
}

// Trust and the attribute name are checked before any waiting. wait_ax takes mutex_ itself, so the
// first lock scope ends before the wait. The frontmost application is looked up again after the
// wait, so a focus change during the wait is seen. With no frontmost target, the answer is
// NoValue.
std::expected<AxValue, AxError> SimDesktop::ax_system_attribute_within(std::string_view name,
                                                                       std::chrono::milliseconds timeout) {
  std::optional<int32_t> target;
  {
    std::lock_guard lock(mutex_);
    if (!trusted_) return std::unexpected(AxError::NotTrusted);
    if (name != "AXFocusedUIElement") return std::unexpected(AxError::AttributeUnsupported);
    if (const App* app = frontmost_target_locked()) target = app->pid;
  }
  // The system asks the frontmost application, which may be slow to answer.
  if (target && !wait_ax(*target, timeout)) return std::unexpected(AxError::CannotComplete);
  std::lock_guard lock(mutex_);
  return focused_field_locked(frontmost_target_locked());
}

// The caller must hold mutex_. AfterManualAccessibility opens up only once ax_app_set has stored
// true in AXManualAccessibility.
std::expected<AxValue, AxError> SimDesktop::focused_field_locked(const App* app) {
  if (!app || !app->field) return std::unexpected(AxError::NoValue);
  switch (app->focus_access) {
    case FocusAccess::Readable:
      break;
    case FocusAccess::AfterManualAccessibility:
      if (!app->manual_accessibility) return std::unexpected(AxError::CannotComplete);
      break;
    case FocusAccess::Unreadable:
      return std::unexpected(AxError::CannotComplete);
  }
  // The handle records the field id it sees now. If the application's field is later replaced by
  // one with another id, reads through this handle answer CannotComplete.
  std::shared_ptr<AxElement> element =
      std::make_shared<SimAxElement>(weak_from_this(), SimAxElement::Kind::Field, app->pid, app->field->id);
  return answer(std::move(element));
}

// A request is logged only after the trust and existence checks, so refused calls leave no entry.
// Unlike the system-wide path, AXFocusedUIElement here asks this pid directly, whether or not it
// is frontmost.
std::expected<AxValue, AxError> SimDesktop::ax_app_attribute(int32_t pid, std::string_view name) {
  std::lock_guard lock(mutex_);
  if (!trusted_) return std::unexpected(AxError::NotTrusted);
  if (!app_locked(pid)) return std::unexpected(AxError::CannotComplete);
  ax_app_requests_.push_back(AxAppRequest{pid, "read", std::string(name)});
  if (name == "AXRole") return answer(std::u16string(u"AXApplication"));
  if (name == "AXFocusedUIElement") return focused_field_locked(app_locked(pid));
  return std::unexpected(AxError::AttributeUnsupported);
}

// Here the request is logged before the name is checked, so unsupported names are recorded as
// well. A value that is not a bool is refused with IllegalArgument.
std::expected<void, AxError> SimDesktop::ax_app_set(int32_t pid, std::string_view name, const AxValue& value) {
  std::lock_guard lock(mutex_);
  if (!trusted_) return std::unexpected(AxError::NotTrusted);
  App* app = app_locked(pid);
  if (!app) return std::unexpected(AxError::CannotComplete);
  ax_app_requests_.push_back(AxAppRequest{pid, "set", std::string(name)});
  if (name != "AXManualAccessibility") return std::unexpected(AxError::AttributeUnsupported);
  const bool* flag = std::get_if<bool>(&value);
  if (!flag) return std::unexpected(AxError::IllegalArgument);
  app->manual_accessibility = *flag;
  return {};
}

std::expected<AxValue, AxError> SimDesktop::ax_field_attribute(int32_t pid, uint64_t field_id, std::string_view name) {
  std::lock_guard lock(mutex_);
  if (!trusted_) return std::unexpected(AxError::NotTrusted);
  const App* app = app_locked(pid);
  if (!app || !app->field || app->field->id != field_id) return std::unexpected(AxError::CannotComplete);
  // Overrides win before anything else: they replace even the built-in answers and skip the
  // content-read counter.
  if (auto it = app->field_overrides.find(name); it != app->field_overrides.end()) return it->second;
  const Field& field = *app->field;
  if (name == "AXSubrole") {
    if (field.secure) return answer(std::u16string(u"AXSecureTextField"));
    // A field that is not secure has no subrole.
    return std::unexpected(AxError::NoValue);
  }
  if (name == "AXNumberOfCharacters" || name == "AXValue" || name == "AXSelectedTextRange") {
    ++existing_app_locked(pid).field_content_reads;
  }
  // The count is in UTF-16 units, the same units AXSelectedTextRange and AXStringForRange use.
  if (name == "AXNumberOfCharacters") return answer(static_cast<int64_t>(field.text.size()));
  if (name == "AXValue") return answer(field.text);
  if (name == "AXSelectedTextRange") {
    return answer(AxRange{static_cast<int64_t>(field.sel_location), static_cast<int64_t>(field.sel_length)});
  }
  if (name == "AXRole") return answer(std::u16string(u"AXTextArea"));
  return std::unexpected(AxError::AttributeUnsupported);
}

std::expected<AxValue, AxError> SimDesktop::ax_field_parameterized(int32_t pid, uint64_t field_id,
                                                                   std::string_view name, const AxValue& parameter) {
  std::lock_guard lock(mutex_);
  if (!trusted_) return std::unexpected(AxError::NotTrusted);
  App* app = app_locked(pid);
  if (!app || !app->field || app->field->id != field_id) return std::unexpected(AxError::CannotComplete);
  // As with plain attributes, an override comes before the range checks and counters.
  if (auto it = app->field_overrides.find(name); it != app->field_overrides.end()) return it->second;
  if (name != "AXStringForRange") return std::unexpected(AxError::AttributeUnsupported);
  const auto* range = std::get_if<AxRange>(&parameter);
  if (!range) return std::unexpected(AxError::IllegalArgument);
  // Both counters grow even when the range is then refused.
  ++app->string_for_range_requests;
  ++app->field_content_reads;
  const auto& text = app->field->text;
  // Like most text views, a range running past the end is cut at the end.
  if (range->location < 0 || range->length < 0 || static_cast<uint64_t>(range->location) > text.size()) {
    return std::unexpected(AxError::IllegalArgument);
  }
  const auto location = static_cast<size_t>(range->location);
  // Clipping example: with 10 units of text, {8, 5} yields units 8 and 9. A location equal to the
  // size gives an empty string, while location 11 is refused above.
  const size_t length = std::min<uint64_t>(static_cast<uint64_t>(range->length), text.size() - location);
  // The limit is checked against the clipped end. With a limit of 9, the range {8, 5} ends at 10
  // and answers CannotComplete.
  if (app->readable_limit && location + length > *app->readable_limit) {
    return std::unexpected(AxError::CannotComplete);
  }
  return answer(text.substr(location, length));
}

void SimDesktop::set_accessibility_trusted(bool trusted) {
  std::lock_guard lock(mutex_);
  trusted_ = trusted;
}

int SimDesktop::accessibility_prompts() const {
  std::lock_guard lock(mutex_);
  return prompts_;
}

void SimDesktop::set_focus_access(int32_t pid, FocusAccess access) {
  std::lock_guard lock(mutex_);
  existing_app_locked(pid).focus_access = access;
}

// One override table serves both attribute and parameterised lookups by name. A later call for the
// same name replaces the earlier answer.
void SimDesktop::override_field_attribute(int32_t pid, std::string name, std::expected<AxValue, AxError> answer) {
  std::lock_guard lock(mutex_);
  existing_app_locked(pid).field_overrides.insert_or_assign(std::move(name), std::move(answer));
}

// nullopt removes the limit.
void SimDesktop::set_readable_limit(int32_t pid, std::optional<size_t> units) {
  std::lock_guard lock(mutex_);
  existing_app_locked(pid).readable_limit = units;
}

// A zero or negative delay means the application answers at once.
void SimDesktop::set_ax_delay(int32_t pid, Duration delay) {
  std::lock_guard lock(mutex_);
  existing_app_locked(pid).ax_delay = delay;
}

// Returns a copy, so the caller can inspect it without holding the lock.
std::vector<AxAppRequest> SimDesktop::ax_app_requests() const {
  std::lock_guard lock(mutex_);
  return ax_app_requests_;
}

size_t SimDesktop::field_content_reads(int32_t pid) const {
  std::lock_guard lock(mutex_);
  return existing_app_locked(pid).field_content_reads;
}

size_t SimDesktop::string_for_range_requests(int32_t pid) const {
  std::lock_guard lock(mutex_);
  return existing_app_locked(pid).string_for_range_requests;
}

}  // namespace ov::os::sim
