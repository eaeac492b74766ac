/*
 * Connects App to the indicator service. The service is started with callbacks that reach App only
 * through a weak pointer, and App's slots then hold a sender-backed suggestion adapter and the
 * service itself. The framework's page-load and window events for the "indicator" window are
 * routed back to that service. Prewarming asks for the window only after both start-up conditions
 * have been reported, tracked in an atomic bit mask so the two reports may come from different
 * threads.
 */
#include "app/indicator/setup.h"

#include "app/correction/service.h"
#include "app/correction/suggestion.h"
#include "app/indicator/indicator.h"

namespace orvane::indicator {
namespace {

// Correction learning's requests, posted as jobs to the indicator thread.
class SuggestionJobs final : public correction::SuggestionIndicator {
 public:
  explicit SuggestionJobs(IndicatorSender sender) : sender_(std::move(sender)) {}
  // The words are copied into the payload so the job owns them; a dropped post is ignored, as in
  // the other overrides.
  void offer_dictionary_suggestion(const ov::core::correction::WordSubstitution& pair) override {
    (void)sender_.post([payload = DictionarySuggestionPayload{pair.original, pair.corrected}](Indicator& i) {
      i.offer_dictionary_suggestion(payload);
    });
  }
  void hide_suggestion_surface(std::string_view reason) override {
    (void)sender_.post([reason = std::string(reason)](Indicator& i) { i.hide_suggestion_surface(reason); });
  }
  void hide_indicator_for_session(const std::optional<std::string>& session, std::string_view reason) override {
    indicator::hide_indicator_for_session(sender_, session, reason);
  }

 private:
  IndicatorSender sender_;
};

// A missing app state or a slot that does not hold an IndicatorService yields null, and the
// handlers below then do nothing.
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
            // Once App is gone the page gets a default-constructed gradient.
            return locked ? locked->settings_store->waveform_gradient() : ov::core::config::WaveformGradient{};
          },
      .dictation_busy =
          [weak] {
            auto locked = weak.lock();
            auto controller = locked ? locked->recording_controller.get() : nullptr;
            return controller && controller->is_recording();
          },
      // An unanswered suggestion leaves the screen and the queue.
      .suggestion_timeout =
          [weak](const std::string& session) {
            auto locked = weak.lock();
            if (!locked) return;
            // The timeout work runs on the runtime rather than on the indicator thread, and it
            // gets the weak pointer, so the queued task does not keep App alive.
            locked->runtime->spawn(
                [weak, session] { correction::dictionary_suggestion_timeout_task(weak, session); });
          },
  };
  auto service = IndicatorService::start(app.app_handle, app.runtime->clock_ptr(), std::move(callbacks),
                                         std::make_shared<std::atomic<uint64_t>>(0));
  if (!service) return std::unexpected(std::string("spawn the indicator thread"));
  (void)app.suggestion_indicator.set(std::make_shared<SuggestionJobs>(service->job_sender()));
  app.indicator_handle.set(std::move(service));
  return {};
}

void prewarm_indicator_when(App& app, PrewarmCondition met) {
  constexpr unsigned kBoth = static_cast<unsigned>(PrewarmCondition::SecondPassed) |
                             static_cast<unsigned>(PrewarmCondition::MainPageSettled);
  const auto bit = static_cast<unsigned>(met);
  // fetch_or returns the bits set before this call. SecondPassed first: before is 0 and before|bit
  // is 1, not 3, so it returns. MainPageSettled later: before is 1 and before|bit is 3, so it goes
  // on. A repeated report finds its bit already set and returns, so the window is asked for at
  // most once.
  const unsigned before = app.indicator_prewarm.fetch_or(bit);
  if ((before & bit) != 0 || (before | bit) != kBoth) return;
  if (app.quitting.load()) return;
  if (auto indicator = app.indicator_handle.get()) (void)indicator->post_window_creation();
}

void prewarm_indicator(const std::weak_ptr<App>& weak) {
  if (auto app = weak.lock()) prewarm_indicator_when(*app, PrewarmCondition::SecondPassed);
}

void on_indicator_page_load(ov::webview::Application& handle, const std::string& label, ov::webview::PageLoad event) {
  if (label != kIndicatorLabel) return;
  if (auto service = service_of(handle)) service->on_page_load(handle, event);
}

void on_indicator_window_event(ov::webview::Application& handle, const std::string& label,
                               ov::webview::WindowEvent& event) {
  if (label != kIndicatorLabel) return;
  auto app = app_state(handle);
  if (auto service = service_of(handle)) service->on_window_event(handle, event, app && app->quitting.load());
}

}  // namespace orvane::indicator
