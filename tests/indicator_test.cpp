// The recording indicator inside the whole application: setup starts its
// thread and fills App's slot; its window is the floating panel on the
// headless framework.

#include "app/indicator/indicator.h"

#include <future>

#include "tests/app_fixture.h"

namespace orvane::testing {
namespace {

using indicator::Indicator;

class IndicatorApp : public AppFixture {
 protected:
  // Runs `job` on the indicator thread and waits for it.
  void on_indicator(std::function<void(Indicator&)> job) {
    auto done = std::make_shared<std::promise<void>>();
    auto future = done->get_future();
    ASSERT_TRUE(app()->indicator_handle.get()->job_sender().post([job = std::move(job), done](Indicator& i) {
      job(i);
      done->set_value();
    }));
    ASSERT_EQ(future.wait_for(kLimit), std::future_status::ready);
    on_main([] {});
  }
};

TEST_F(IndicatorApp, TheAppMakesTheIndicatorPanelAndShowsARecordingOnIt) {
  start();
  ASSERT_TRUE(eventually([&] { return app()->indicator_handle.filled(); }));
  auto handle = app()->indicator_handle.get();
  ASSERT_NE(handle, nullptr);
  ASSERT_TRUE(handle->post_window_creation());
  // The page loads on its own while the panel conversion and click-through
  // are still on their way.
  ASSERT_TRUE(eventually([&] {
    auto w = backend->window("indicator");
    return w && !w->panel.scripts.empty() && w->panel.nonactivating && w->panel.ignore_cursor_events;
  })) << "the page loaded and was made unselectable; the window became a click-through panel";
  auto w = *backend->window("indicator");
  EXPECT_EQ(w.url, ov::webview::asset_url("/recording-indicator-canvas.html"));
  EXPECT_EQ(w.options.title, "Recording Indicator");
  EXPECT_FALSE(w.visible);

  // The pipeline's way in: a session from the shared counter, then a surface.
  const auto session = indicator::take_indicator_session_id(*handle->session_counter());
  EXPECT_EQ(session, "indicator-session-1");
  on_indicator([session](Indicator& i) {
    i.current_session_id = session;
    EXPECT_TRUE(i.show_surface(indicator::IndicatorSurface::Pill, indicator::visual::Recording{session, 1000}));
    i.on_indicator_ready();
  });
  w = *backend->window("indicator");
  EXPECT_TRUE(w.visible);
  // The headless screen: 1440 x 900 logical at scale 2.
  EXPECT_EQ(w.panel.position, (ov::webview::LogicalPosition{508, 662}));
  const auto states = backend->events("indicator");
  ASSERT_FALSE(states.empty());
  EXPECT_EQ(states.front().name, "visual-state");
  EXPECT_EQ(states.front().payload,
            Json::parse(R"({"kind":"recording","sessionId":"indicator-session-1","startedAt":1000.0})"));

  indicator::hide_indicator_for_session(handle->job_sender(), session, "processing-complete");
  on_indicator([](Indicator&) {});
  EXPECT_FALSE(backend->window("indicator")->visible);
  EXPECT_EQ(backend->events("indicator").back().payload["reason"], "processing-complete");
}

}  // namespace
}  // namespace orvane::testing
