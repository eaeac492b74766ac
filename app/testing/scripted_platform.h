/*
 * Gives tests an ov::platform::Platform whose results they set through public fields and whose
 * calls they inspect afterwards. The paste, cut, type, restore, language and start_process
 * overrides each append a name to a call log under a mutex. A test thread can therefore read the
 * log with recorded or count while the code under test calls from other threads. The on_type and
 * on_language hooks let a test act in the middle of a call. Every other override returns a fixed
 * answer and records nothing.
 */
#pragma once
// A Platform whose answers a test sets, recording what was asked.

#include <algorithm>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ov-platform/platform.h"

namespace orvane::testing {

using ov::platform::InsertMode;
using ov::platform::PasteboardSnapshot;
using ov::platform::PlatformError;
using ov::platform::ServiceError;
using ov::platform::TargetApp;

// A platform whose every answer the test sets; records what was asked.
class ScriptedPlatform : public ov::platform::Platform {
 public:
  // Returned by type_text and paste. Both default to success; a test assigns an unexpected
  // PlatformError to make the call fail.
  std::expected<void, PlatformError> type_result;
  std::expected<void, PlatformError> paste_result;
  // Returned by snapshot_pasteboard. It starts as an empty snapshot, and a test can set
  // std::nullopt so the snapshot comes back as none.
  std::optional<PasteboardSnapshot> snapshot = PasteboardSnapshot{};
  // Runs inside type_text after "type" is recorded and before the result is returned, with the
  // mutex not held.
  std::function<void()> on_type;
  // Runs inside input_source_languages after "language" is recorded and before the answer is read.
  std::function<void()> on_language;

  void record(std::string call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
  }
  std::vector<std::string> recorded() {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  void set_language(std::optional<std::string> code) {
    std::lock_guard lock(mutex_);
    language = std::move(code);
  }
  // Counts exact matches only, so a start_process call needs the full "start_process <program>"
  // string.
  size_t count(std::string_view call) {
    std::lock_guard lock(mutex_);
    return static_cast<size_t>(std::ranges::count(calls_, call));
  }
  // Empties the call log only; the language and the result fields stay as they were set.
  void clear() {
    std::lock_guard lock(mutex_);
    calls_.clear();
  }

  std::expected<void, PlatformError> paste(InsertMode) override {
    record("paste");
    return paste_result;
  }
  std::expected<void, PlatformError> cut() override {
    record("cut");
    return {};
  }
  std::expected<void, PlatformError> copy_selection() override { return {}; }
  std::expected<void, PlatformError> type_text(std::string_view) override {
    record("type");
    if (on_type) on_type();
    return type_result;
  }
  std::expected<void, ServiceError> write_pasteboard_text(std::string_view) override { return {}; }
  std::string read_pasteboard_text() override { return {}; }
  std::optional<PasteboardSnapshot> snapshot_pasteboard() override { return snapshot; }
  std::expected<void, ServiceError> restore_pasteboard(const PasteboardSnapshot&) override {
    record("restore");
    return {};
  }
  // Nobody else writes this pasteboard.
  int64_t pasteboard_change_count() override { return 0; }
  std::optional<std::string> frontmost_target_id() override { return std::nullopt; }
  std::expected<void, ServiceError> activate_app(std::string_view) override { return {}; }
  std::optional<TargetApp> frontmost_app() override { return std::nullopt; }
  // Every target gets plain paste, whatever the app.
  InsertMode paste_kind_for_target(const std::optional<TargetApp>&) override { return InsertMode::Paste; }
  std::optional<std::string> input_source_languages() override {
    record("language");
    if (on_language) on_language();
    // The lock is taken only after the hook returns. A hook calling set_language therefore does
    // not deadlock, and its new value is the one returned.
    std::lock_guard lock(mutex_);
    return language;
  }
  ov::platform::LayoutSubscription on_keyboard_layout_change(std::function<void()>) override { return {}; }
  ov::platform::FocusSnapshot focus_snapshot() override { return nullptr; }
  std::expected<ov::platform::SavedOutputState, ServiceError> silence_output_device() override {
    return ov::platform::SavedOutputState{};
  }
  std::expected<void, ServiceError> restore_output_device(const ov::platform::SavedOutputState&) override { return {}; }
  bool accessibility_trusted(ov::platform::AccessibilityPrompt) override { return true; }
  bool open_url(std::string_view) override { return false; }
  std::expected<void, ServiceError> reveal_file(std::string_view) override { return {}; }
  int microphone_authorization_status() override { return 3; }
  bool request_microphone_permission() override { return true; }
  std::string main_bundle_path() override { return "/Applications/Orvane.app"; }
  ov::platform::InstallLocation is_in_applications_folder() override { return {}; }
  void remove_quarantine_recursive(std::string_view) override {}
  std::string applications_folder() override { return "/Applications"; }
  std::expected<void, ServiceError> start_process(std::string_view program,
                                                  const std::vector<std::string>&) override {
    // The program name is part of the record; the arguments are not recorded.
    record("start_process " + std::string(program));
    return {};
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> calls_;
  // The answer given by input_source_languages. It starts as none and changes only through
  // set_language, under the mutex.
  std::optional<std::string> language;
};

}  // namespace orvane::testing
