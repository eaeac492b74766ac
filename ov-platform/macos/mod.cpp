/*
 * Builds the macOS `Platform` by forwarding each call either to one of the `ov::os::Services`
 * members or to a helper from the sibling macos headers. The helpers receive the service they need
 * and, for activation, the clock. Keystroke operations go to a single `Keystrokes` that shares the
 * `LayoutWatcher` with the layout-change subscriptions, so both use the same watcher. Service
 * failures reported as `false` or as an error value are wrapped into `ServiceError`.
 */
#include "ov-platform/macos/mod.h"

#include "ov-platform/macos/apps.h"
#include "ov-platform/macos/ax_text.h"
#include "ov-platform/macos/layout.h"
#include "ov-platform/macos/logic.h"
#include "ov-platform/macos/output.h"
#include "ov-platform/macos/pasteboard.h"
#include "ov-platform/macos/system.h"

namespace ov::platform::macos {

namespace {

class MacPlatform final : public Platform {
 public:
  // The initialisers read `os_` rather than the moved-from `services`, and `keystrokes_` receives
  // `layouts_` and `clock_` after they are set. Both depend on the member declaration order below.
  MacPlatform(ov::os::Services services, std::shared_ptr<ov::core::runtime::Clock> clock)
      : os_(std::move(services)),
        clock_(std::move(clock)),
        layouts_(LayoutWatcher::create(os_.layouts, os_.input_sources)),
        keystrokes_(os_.keyboard, os_.accessibility, layouts_, clock_),
        ax_(os_.accessibility) {}

  std::expected<void, PlatformError> paste(InsertMode kind) override { return keystrokes_.paste(kind); }
  std::expected<void, PlatformError> cut() override { return keystrokes_.cut(); }
  std::expected<void, PlatformError> copy_selection() override { return keystrokes_.copy_selection(); }
  std::expected<void, PlatformError> type_text(std::string_view text) override { return keystrokes_.type_text(text); }

  std::expected<void, ServiceError> write_pasteboard_text(std::string_view text) override {
    return macos::write_pasteboard_text(*os_.pasteboard, text);
  }
  std::string read_pasteboard_text() override { return macos::read_pasteboard_text(*os_.pasteboard); }
  std::optional<PasteboardSnapshot> snapshot_pasteboard() override {
    return macos::snapshot_pasteboard(*os_.pasteboard);
  }
  std::expected<void, ServiceError> restore_pasteboard(const PasteboardSnapshot& snapshot) override {
    return macos::restore_pasteboard(*os_.pasteboard, snapshot);
  }
  int64_t pasteboard_change_count() override { return os_.pasteboard->change_count(); }

  std::optional<std::string> frontmost_target_id() override { return macos::frontmost_target_id(*os_.workspace); }
  std::expected<void, ServiceError> activate_app(std::string_view target_id) override {
    return macos::activate_app(*os_.workspace, *clock_, target_id);
  }
  std::optional<TargetApp> frontmost_app() override { return macos::frontmost_app(*os_.workspace); }
  // The target is ignored: every app gets a plain `Paste`.
  InsertMode paste_kind_for_target(const std::optional<TargetApp>&) override { return InsertMode::Paste; }

  std::optional<std::string> input_source_languages() override {
    return macos::input_source_languages(*os_.input_sources);
  }
  LayoutSubscription on_keyboard_layout_change(std::function<void()> callback) override {
    return layouts_->subscribe(std::move(callback));
  }

  // With no frontmost app, the element lookup gets `nullopt` instead of a pid.
  FocusSnapshot focus_snapshot() override {
    const auto app = frontmost_app();
    return ax_.focused_element(app ? app->pid : std::nullopt);
  }

  std::expected<SavedOutputState, ServiceError> silence_output_device() override {
    return macos::silence_output_device(*os_.audio_output);
  }
  std::expected<void, ServiceError> restore_output_device(const SavedOutputState& saved) override {
    return macos::restore_output_device(*os_.audio_output, saved);
  }

  bool accessibility_trusted(AccessibilityPrompt prompt) override {
    return os_.accessibility->is_trusted(prompt == AccessibilityPrompt::Yes ? ov::os::TrustPrompt::Yes
                                                                            : ov::os::TrustPrompt::No);
  }
  bool open_url(std::string_view url) override { return os_.workspace->open_url(url); }
  std::expected<void, ServiceError> reveal_file(std::string_view path) override {
    // The workspace reports only success or failure, so the error text is fixed.
    if (!os_.workspace->reveal_file(path)) return std::unexpected(ServiceError{"could not show the file"});
    return {};
  }

  int microphone_authorization_status() override {
    return macos::microphone_authorization_status(*os_.microphone_access);
  }
  bool request_microphone_permission() override { return macos::request_microphone_permission(*os_.microphone_access); }
  std::string main_bundle_path() override { return os_.bundle->main_bundle_path(); }
  InstallLocation is_in_applications_folder() override { return macos::is_in_applications_folder(*os_.bundle); }
  void remove_quarantine_recursive(std::string_view path) override {
    macos::remove_quarantine_recursive(*os_.file_attributes, path);
  }
  std::string applications_folder() override { return os_.bundle->applications_folder(); }
  std::expected<void, ServiceError> start_process(std::string_view program,
                                                  const std::vector<std::string>& args) override {
    // The workspace's error value is carried over as the `ServiceError`'s content.
    auto started = os_.workspace->start_process(program, args);
    if (!started) return std::unexpected(ServiceError{started.error()});
    return {};
  }

 private:
  // Declaration order is initialisation order, and the constructor relies on `os_`, `clock_` and
  // `layouts_` being built before `keystrokes_` and `ax_`.
  ov::os::Services os_;
  std::shared_ptr<ov::core::runtime::Clock> clock_;
  std::shared_ptr<LayoutWatcher> layouts_;
  Keystrokes keystrokes_;
  AxText ax_;
};

}  // namespace

// A null clock is replaced by the shared system clock, so every pause and time limit has a clock
// to run on.
std::shared_ptr<Platform> make_platform(ov::os::Services services, std::shared_ptr<ov::core::runtime::Clock> clock) {
  if (!clock) clock = ov::core::runtime::SystemClock::instance();
  return std::make_shared<MacPlatform>(std::move(services), std::move(clock));
}

}  // namespace ov::platform::macos
