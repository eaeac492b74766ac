#include "app/indicator/setup.h"

#include "app/indicator/indicator.h"

namespace orvane::indicator {
namespace {

std::shared_ptr<IndicatorService> service_of(ov::webview::Application& handle) {
  auto app = app_state(handle);
  if (!app) return nullptr;
  return std::dynamic_pointer_cast<IndicatorService>(app->indicator_handle.get());
}

}  // namespace

std::expected<void, std::string> start_indicator(App& app) {
  std::weak_ptr<App> weak = app.weak_from_this();
  IndicatorCallbacks callbacks{
      .gradient =
          [weak] {
            auto locked = weak.lock();
            return locked ? locked->settings_store->waveform_gradient() : ov::core::config::WaveformGradient{};
          },
      .dictation_busy =
          [weak] {
            auto locked = weak.lock();
            auto controller = locked ? locked->recording_controller.get() : nullptr;
            return controller && controller->is_recording();
          },
      // An expired suggestion leaves the screen; correction learning drops its
      // pending offer here as well once it is wired in.
      .suggestion_timeout =
          [weak](const std::string& session) {
            auto locked = weak.lock();
            auto handle = locked ? locked->indicator_handle.get() : nullptr;
            if (handle) hide_indicator_for_session(handle->job_sender(), session, "dictionary-suggestion-timeout");
          },
  };
  auto service = IndicatorService::start(app.app_handle, app.runtime->clock_ptr(), std::move(callbacks),
                                         std::make_shared<std::atomic<uint64_t>>(0));
  if (!service) return std::unexpected(std::string("spawn the indicator thread"));
  app.indicator_handle.set(std::move(service));
  return {};
}

void on_indicator_page_load(ov::webview::Application& handle, const std::string& label, ov::webview::PageLoad event) {
  if (label != kIndicatorLabel) return;
  if (auto service = service_of(handle)) service->on_page_load(handle, event);
}

void on_indicator_window_event(ov::webview::Application& handle, const std::string& label,
                               ov::webview::WindowEvent& event) {
  if (label != kIndicatorLabel) return;
  if (auto service = service_of(handle)) service->on_window_event(handle, event);
}

}  // namespace orvane::indicator
