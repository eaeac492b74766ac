#pragma once
// The application's side of the hotkey service: the handler through which the
// service starts, stops, cancels and repastes dictations and reports its
// registration notices, the settings snapshot the service is configured from,
// and the start of the service on the main thread.
//
// The handler holds App weakly: once the application is gone every operation
// does nothing and every query answers false.

#include <functional>
#include <memory>
#include <string>

#include "app/install/packaging.h"
#include "app/services.h"
#include "ov-hotkey/service/handler.h"
#include "ov-hotkey/service/hotkey_service.h"

namespace orvane {

class App;

using ov::hotkey::service::HotkeySettings;

// The hotkey settings, copied under one hold of the settings lock.
HotkeySettings hotkey_settings_snapshot(App& app);

// "hotkey-registration-failed" {"message"} to the main window.
void emit_registration_failed(App& app, const std::string& message);

// What "hotkey-unavailable" tells a sandboxed installation on a desktop that
// refuses global hotkeys: the shortcut to add by hand. `kind` is Flatpak or Snap.
std::string desktop_shortcut_message(PackagingKind kind, const std::function<const char*(const char*)>& getenv);

class AppHotkeyHandler final : public ov::hotkey::service::HotkeyHandler {
 public:
  explicit AppHotkeyHandler(std::weak_ptr<App> app) : app_(std::move(app)) {}

  bool is_recording() override;
  bool is_starting() override;
  bool is_processing() override;

  void start_recording() override;
  void stop_recording() override;
  // Called under the gesture lock: only flags are changed here; stopping the
  // capture, the events and the cancel key's unbinding run on a task.
  void cancel_recording() override;
  void set_key_held(bool held) override;
  void set_stop_after_start(bool stop) override;
  void repaste() override;

  void notify(const std::string& title, const std::string& body) override;
  void fallback_used(const std::string& configured, const std::string& fallback, const std::string& message) override;
  void hotkeys_unavailable(const std::string& message) override;
  void clash(const std::string& hotkey, const std::string& label, ov::hotkey::service::ClashKind kind) override;
  void cancel_hotkey_available(bool available) override;
  std::expected<void, std::string> save_hotkey(ov::hotkey::service::HotkeyRole role,
                                               const std::string& accelerator) override;

  bool from_disk_image() override;
  bool target_is_elevated() override { return false; }
  void check_elevated_target() override;
  void run_on_main_thread(ov::hotkey::service::MainThreadTask task) override;

 private:
  std::weak_ptr<App> app_;
};

// The service as App keeps it in its slot.
class AppHotkeyService final : public HotkeyService {
 public:
  explicit AppHotkeyService(std::shared_ptr<ov::hotkey::service::HotkeyService> service)
      : service_(std::move(service)) {}
  void toggle_press() override { service_->toggle(); }
  void shut_down() override { service_->shutdown(); }
  void set_transient_cancel_hotkey(bool on) override { service_->set_transient_cancel_hotkey(on); }
  void allow_permission_prompt() override { service_->allow_prompt(); }
  ov::hotkey::service::HotkeyService& service() const { return *service_; }

 private:
  std::shared_ptr<ov::hotkey::service::HotkeyService> service_;
};

// Main thread, during start-up: makes the handler, creates the service (which
// starts monitoring), registers the recording and repaste hotkeys and fills
// App's slot. Without a service for this run the main window is told.
void start_hotkey_service(App& app);

}  // namespace orvane
