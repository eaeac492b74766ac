// The recording indicator inside the whole application: setup starts its
// thread and fills App's slot; its window is the floating panel on the
// headless framework.

#include "app/indicator/indicator.h"

#include <future>

#include "ov-core/config/rules.h"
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
    i.session_state.current_session_id = session;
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

// The indicator page's commands through the bridge, as the page calls them.
TEST_F(IndicatorApp, ThePageCommandsReachTheIndicatorAndTheSettings) {
  start();
  ready_main_page();
  ASSERT_TRUE(eventually([&] { return app()->indicator_handle.filled(); }));
  auto handle = app()->indicator_handle.get();
  backend->set_auto_page_load(true);
  ASSERT_TRUE(handle->post_window_creation());
  ASSERT_TRUE(eventually([&] { return backend->window("indicator").has_value(); }));
  const auto session = indicator::take_indicator_session_id(*handle->session_counter());
  on_indicator([session](Indicator& i) {
    i.session_state.current_session_id = session;
    i.session_state.current_kind = indicator::VisualKind::InsertionFailure;
    EXPECT_TRUE(i.show_surface(indicator::IndicatorSurface::Pill, indicator::visual::Recording{session, 1000}));
  });
  // Held until the page says it listens; then the held state, then the gradient.
  auto names = [&] {
    std::vector<std::string> out;
    for (const auto& e : backend->events("indicator")) out.push_back(e.name);
    return out;
  };
  EXPECT_TRUE(names().empty());
  ASSERT_TRUE(call(*backend, "indicator", "indicator_ready").has_value());
  on_indicator([](Indicator& i) { EXPECT_TRUE(i.page_ready()); });
  EXPECT_EQ(names(), (std::vector<std::string>{"visual-state", "waveform-gradient"}));

  // Regions: a list that does not decode is refused and changes nothing.
  const Json pill = Json::array({Json{{"id", "pill"}, {"x", 0}, {"y", 0}, {"width", 120}, {"height", 40}}});
  ASSERT_TRUE(call(*backend, "indicator", "set_interactive_regions", Json{{"regions", pill}}).has_value());
  const auto refused =
      call(*backend, "indicator", "set_interactive_regions",
           Json{{"regions", Json::array({Json{{"id", "pill"}, {"y", 0}, {"width", 1}, {"height", 1}}})}});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "invalid args `regions` for command `set_interactive_regions`: missing field `x`");
  const auto incomplete = call(*backend, "indicator", "indicator_resize_painted", Json{{"width", 520}});
  ASSERT_FALSE(incomplete.has_value());
  EXPECT_EQ(incomplete.error(),
            "invalid args `height` for command `indicator_resize_painted`: command indicator_resize_painted missing "
            "required key height");
  on_indicator([](Indicator& i) {
    ASSERT_EQ(i.regions().size(), 1u);
    EXPECT_EQ(i.regions()[0].width, 120);
  });

  // The diff default is stored.
  ASSERT_TRUE(call(*backend, "indicator", "set_magic_format_diff_expanded_default", Json{{"expanded", false}}));
  EXPECT_FALSE(app()->settings_store->lock().user().indicator.magic_formatter_diff_expanded);

  // Dismissing another session's result changes nothing.
  ASSERT_TRUE(call(*backend, "indicator", "dismiss_magic_format", Json{{"sessionId", "indicator-session-99"}}));
  on_indicator([](Indicator& i) { EXPECT_TRUE(i.shown()); });

  // The insertion-failure action: the panel hides, the app is typed into
  // from now on and the main window hears of it once.
  auto paste_updates = [&] {
    return std::ranges::count_if(page_events(), [](const auto& e) { return e.name == "paste-preferences-updated"; });
  };
  const Json action{{"sessionId", session}, {"targetId", "com.example.notes"}};
  ASSERT_TRUE(call(*backend, "indicator", "always_type_in_app", action));
  on_indicator([](Indicator& i) { EXPECT_FALSE(i.shown()); });
  EXPECT_EQ(backend->events("indicator").back().payload["reason"], "insertion-failure-action");
  {
    auto locked = app()->settings_store->lock();
    const auto* mode = ov::core::config::ordered_map_find(locked.user().text_insertion.mode_map, "com.example.notes");
    ASSERT_NE(mode, nullptr);
    EXPECT_EQ(*mode, ov::core::config::PasteMode::Type);
  }
  EXPECT_TRUE(eventually([&] { return paste_updates() == 1; }));
  ASSERT_TRUE(call(*backend, "indicator", "always_type_in_app", action));
  on_main([] {});
  EXPECT_EQ(paste_updates(), 1) << "an application already typed into is no change";

  // The cancel button answers null whether or not anything was running.
  const auto cancelled = call(*backend, "indicator", "cancel_recording");
  ASSERT_TRUE(cancelled.has_value());
  EXPECT_EQ(std::get<Json>(*cancelled), Json());
}

}  // namespace
}  // namespace orvane::testing
