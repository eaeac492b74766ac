/*
 * Exercises the indicator against a headless webview application whose loop runs on a test thread,
 * with its timers driven by a manual clock. The fixture posts jobs to the indicator thread through
 * the service's job sender and blocks on a promise. It then posts an empty task to the main thread
 * so that work the job handed over has run, and settle repeats this so jobs posted back by
 * main-thread handlers land too. Results are read from the events and window state the headless
 * backend records for the indicator label. Free tests cover frame placement, region decoding,
 * clickable ids and visual-state JSON.
 */
#include "app/indicator/indicator.h"

#include <gtest/gtest.h>

#include <cmath>
#include <future>
#include <limits>
#include <thread>

#include "ov-core/testing/eventually.h"
#include "ov-core/testing/log_capture.h"
#include "ov-webview/headless.h"

namespace orvane::indicator {
namespace {

using namespace std::chrono_literals;
using ov::core::testing::eventually;
using ov::webview::HeadlessBackend;

// Real-time bound on every wait for a future, kept apart from the manual clock, so a job that
// never runs fails the test instead of hanging it.
constexpr auto kLimit = 10s;

// The work area is the whole screen, so placement in these tests depends only on size and scale;
// sizes are physical pixels, e.g. 2880 x 1800 at scale 2 is a 1440 x 900 logical screen.
ov::webview::Monitor screen(int32_t width, int32_t height, double scale) {
  return ov::webview::Monitor{.name = "screen",
                              .position = {0, 0},
                              .size = {static_cast<uint32_t>(width), static_cast<uint32_t>(height)},
                              .work_position = {0, 0},
                              .work_size = {static_cast<uint32_t>(width), static_cast<uint32_t>(height)},
                              .scale_factor = scale};
}

// The indicator thread on a headless application whose loop runs on a test
// thread, driven by a manual clock.
class IndicatorTest : public ::testing::Test {
 protected:
  // Order matters: monitors are set before building, the service starts once the application
  // exists, and the loop thread starts last; SetUp returns only after the setup callback has run
  // on that thread, so every test starts with a running loop.
  void SetUp() override {
    // One 1920 x 1080 screen at scale 1 unless a test says otherwise.
    backend->set_monitors({screen(1920, 1080, 1)});
    ov::webview::Builder builder(backend);
    // The handlers reach the service through the fixture member and forward only events of the
    // indicator window; other labels are ignored.
    builder.on_page_load([this](ov::webview::Application& a, const std::string& label, ov::webview::PageLoad e) {
      if (label == kIndicatorLabel) service->on_page_load(a, e);
    });
    builder.on_window_event([this](ov::webview::Application& a, const std::string& label, ov::webview::WindowEvent& e) {
      if (label == kIndicatorLabel) service->on_window_event(a, e);
    });
    // Runs on the loop thread when the application starts; the atomic flag is what SetUp polls.
    builder.setup([this](ov::webview::Application&) -> std::expected<void, std::string> {
      ready = true;
      return {};
    });
    auto built = builder.build(ov::webview::Context{.product_name = "T", .version = "1", .identifier = "t"});
    ASSERT_TRUE(built);
    app = *built;
    // The shared counter supplies fresh session numbers: the suggestion test stores 3 and then
    // expects the session "indicator-session-4".
    service = IndicatorService::start(app, clock, callbacks(), counter);
    ASSERT_NE(service, nullptr);
    // run blocks until stop_loop, so it needs its own thread while the test thread posts jobs.
    loop = std::thread([this] { app->run({}); });
    ASSERT_TRUE(eventually([&] { return ready.load(); }));
  }

  // The loop is stopped and joined before the application is dropped, since the loop thread still
  // calls into it; joinable covers the test that has already joined the loop itself.
  void TearDown() override {
    backend->stop_loop();
    if (loop.joinable()) loop.join();
    service.reset();
    app.reset();
  }

  // busy feeds dictation_busy, which decides whether an offered suggestion is shown; the default
  // gradient is what the held-events test expects as the waveform-gradient payload.
  IndicatorCallbacks callbacks() {
    return IndicatorCallbacks{
        .gradient = [] { return ov::core::config::WaveformGradient{}; },
        .dictation_busy = [this] { return busy.load(); },
        .suggestion_timeout =
            [this](const std::string& session) {
              // As setup wires it: the expired suggestion leaves the screen.
              hide_indicator_for_session(service->job_sender(), session, "dictionary-suggestion-timeout");
            },
    };
  }

  // Runs `job` on the indicator thread, then lets the main thread finish what
  // the job handed to it.
  void on_indicator(std::function<void(Indicator&)> job) {
    // The promise is shared so the posted job owns it even if this wait times out and the helper
    // returns first.
    auto done = std::make_shared<std::promise<void>>();
    auto future = done->get_future();
    // post returns false when the indicator thread does not accept the job, which fails the test
    // here.
    ASSERT_TRUE(service->job_sender().post([job = std::move(job), done](Indicator& i) {
      job(i);
      done->set_value();
    }));
    ASSERT_EQ(future.wait_for(kLimit), std::future_status::ready);
    // Main-thread work the job posted, such as window calls, has finished before the helper
    // returns.
    settle_main();
  }
  void settle_main() {
    // An empty marker task: once it has run, the tests take tasks posted to the main thread before
    // it as done.
    auto done = std::make_shared<std::promise<void>>();
    auto future = done->get_future();
    ASSERT_TRUE(app->post([done] { done->set_value(); }));
    ASSERT_EQ(future.wait_for(kLimit), std::future_status::ready);
  }
  // Jobs posted by the main thread's handlers reach the indicator too.
  void settle() {
    // Three round trips let a chain of indicator job, main-thread handler and follow-up indicator
    // job complete; each on_indicator also settles the main thread.
    for (int i = 0; i < 3; ++i) on_indicator([](Indicator&) {});
  }
  void advance(ov::core::runtime::Duration d) {
    // The manual clock runs due timer jobs inside advance; the settle then lets what they posted
    // reach both threads.
    clock->advance(d);
    settle();
  }

  template <class T>
  T read(std::function<T(Indicator&)> get) {
    // value outlives the job because on_indicator blocks until the job has written it.
    T value{};
    on_indicator([&](Indicator& i) { value = get(i); });
    return value;
  }

  // An empty name returns every event of the indicator window in emission order.
  std::vector<HeadlessBackend::Event> events(std::string_view name = {}) {
    std::vector<HeadlessBackend::Event> out;
    for (auto& e : backend->events(std::string(kIndicatorLabel))) {
      if (name.empty() || e.name == name) out.push_back(e);
    }
    return out;
  }
  std::optional<Json> last_visual_state() {
    auto all = events("visual-state");
    // nullopt means no visual state was emitted at all, which the suggestion test uses to show an
    // ignored offer.
    if (all.empty()) return std::nullopt;
    return all.back().payload;
  }
  HeadlessBackend::Window window() {
    auto w = backend->window(std::string(kIndicatorLabel));
    // A missing window is reported as a failure, but a default Window is returned so the test can
    // go on checking.
    EXPECT_TRUE(w.has_value());
    return w.value_or(HeadlessBackend::Window{});
  }

  // A window whose page has loaded and reported ready.
  void create_ready_window() {
    // With automatic page load on, the settle lets the load event reach the service before the
    // page reports ready.
    on_indicator([](Indicator& i) { i.create_indicator_window(); });
    settle();
    on_indicator([](Indicator& i) { i.on_indicator_ready(); });
  }

  // A window whose page is ready, showing a suggestion of session "s1".
  void show_ready_suggestion() {
    create_ready_window();
    // The suggestion is shown for the current session and arms one timer, which the session-hide
    // test counts.
    on_indicator([](Indicator& i) {
      i.session_state.current_session_id = "s1";
      i.show_dictionary_suggestion("s1", {"teh", "the"});
    });
    settle();
  }

  // Shared with the service, so advancing it here fires the service's timers and the tracker's
  // ticks.
  std::shared_ptr<ov::core::runtime::ManualClock> clock = std::make_shared<ov::core::runtime::ManualClock>();
  std::shared_ptr<HeadlessBackend> backend = std::make_shared<HeadlessBackend>();
  // Session counter handed to the service; it starts at 0 unless a test stores another value
  // before a session is created.
  std::shared_ptr<std::atomic<uint64_t>> counter = std::make_shared<std::atomic<uint64_t>>(0);
  std::shared_ptr<ov::webview::Application> app;
  std::shared_ptr<IndicatorService> service;
  std::thread loop;
  std::atomic<bool> ready{false};
  // Read by the dictation_busy callback from the indicator thread, hence atomic.
  std::atomic<bool> busy{false};
};

TEST_F(IndicatorTest, HeldEventsComeOutInOrderWithoutLevelsAndNothingIsKeptWithoutAWindow) {
  // Without automatic page load the page stays not ready until the test calls on_indicator_ready.
  backend->set_auto_page_load(false);
  on_indicator([](Indicator& i) {
    // No window exists yet, so this update is not held and never reaches the page.
    i.emit("visual-state", Json{{"lost", true}});
    i.create_indicator_window();
    i.emit("visual-state", Json{{"n", 1}});
    // Audio levels are not held, so only the two other updates come out later.
    i.emit("audio-levels", Json::array({0.5}));
    i.emit("retry-state", Json{{"n", 2}});
  });
  EXPECT_TRUE(events().empty()) << "nothing reaches a page that is not ready";

  // Readiness flushes the held updates in emission order, then sends the gradient taken from the
  // callbacks.
  on_indicator([](Indicator& i) { i.on_indicator_ready(); });
  auto delivered = events();
  ASSERT_EQ(delivered.size(), 3u);
  EXPECT_EQ(delivered[0], (HeadlessBackend::Event{"visual-state", Json{{"n", 1}}}));
  EXPECT_EQ(delivered[1], (HeadlessBackend::Event{"retry-state", Json{{"n", 2}}}));
  EXPECT_EQ(delivered[2].name, "waveform-gradient");
  EXPECT_EQ(delivered[2].payload, waveform_gradient_json(ov::core::config::WaveformGradient{}));

  on_indicator([](Indicator& i) { i.emit("audio-levels", Json::array({0.25})); });
  EXPECT_EQ(events("audio-levels").size(), 1u) << "a ready page gets levels directly";
}

TEST_F(IndicatorTest, HeldEventsAreBoundedOldestFirstWithOneWarning) {
  ov::core::testing::LogCapture logs;
  backend->set_auto_page_load(false);
  const size_t extra = 5;
  on_indicator([&](Indicator& i) {
    i.create_indicator_window();
    // Five more than the bound: the five oldest, n = 0 to 4, are dropped, so the flushed list runs
    // from n = 5 to kMaxPendingEvents + 4, and one warning covers the whole run of drops.
    for (size_t n = 0; n < Indicator::kMaxPendingEvents + extra; ++n) i.emit("e", Json{{"n", n}});
    i.on_indicator_ready();
  });
  auto held = events("e");
  ASSERT_EQ(held.size(), Indicator::kMaxPendingEvents);
  EXPECT_EQ(held.front().payload["n"], extra);
  EXPECT_EQ(held.back().payload["n"], Indicator::kMaxPendingEvents + extra - 1);
  EXPECT_EQ(logs.count_containing("dropping its oldest held updates"), 1u);
}

TEST_F(IndicatorTest, HideForSessionActsOnlyForTheCurrentSession) {
  show_ready_suggestion();
  ASSERT_TRUE(window().visible);
  const auto shown_events = events().size();

  // Another session and no session both leave the suggestion untouched: no event, the window still
  // visible, its timer still armed.
  for (std::optional<std::string> other : {std::optional<std::string>("s0"), std::optional<std::string>()}) {
    hide_indicator_for_session(service->job_sender(), other, "processing-complete");
  }
  settle();
  EXPECT_EQ(events().size(), shown_events);
  EXPECT_TRUE(window().visible);
  EXPECT_EQ(read<size_t>([](Indicator& i) { return i.session_state.timers.size(); }), 1u)
      << "the suggestion timer stays armed";

  hide_indicator_for_session(service->job_sender(), "s1", "renderer-dismiss");
  settle();
  // The hide for the current session announces itself, hides the window, clears the timers and
  // forgets the session.
  EXPECT_EQ(last_visual_state(), Json::parse(R"({"kind":"hidden","sessionId":"s1","reason":"renderer-dismiss"})"));
  EXPECT_FALSE(window().visible);
  // The panel is back at the 340 x 120 frame: x = (1920 - 340) / 2 = 790 and y = 1080 - 120 - 88 =
  // 872 on the default screen.
  EXPECT_EQ(window().panel.position, (ov::webview::LogicalPosition{790, 872}));
  EXPECT_EQ(read<size_t>([](Indicator& i) { return i.session_state.timers.size(); }), 0u);
  on_indicator([](Indicator& i) {
    EXPECT_EQ(i.window_frame(), (Rect{790, 872, 340, 120}));
    EXPECT_FALSE(i.session_state.current_session_id);
    EXPECT_EQ(i.session_state.current_kind, VisualKind::Hidden);
  });
}

TEST_F(IndicatorTest, AQuietHideKeepsTheSessionAndAHiddenStateWithoutSessionSaysNull) {
  show_ready_suggestion();
  const auto before = events("visual-state").size();
  // A hide without announce emits no visual state and keeps the current session.
  on_indicator([](Indicator& i) { i.hide_indicator({.reason = "temporary-insertion-hide"}); });
  EXPECT_EQ(events("visual-state").size(), before);
  EXPECT_EQ(read<std::optional<std::string>>([](Indicator& i) { return i.session_state.current_session_id; }), "s1");

  on_indicator([](Indicator& i) {
    i.session_state.current_session_id.reset();
    // With no current session the announced hidden state carries a JSON null sessionId.
    i.hide_indicator({.reason = "x", .forget_session = true, .announce = true});
  });
  EXPECT_EQ(last_visual_state(), Json::parse(R"({"kind":"hidden","sessionId":null,"reason":"x"})"));
}

TEST(IndicatorFrame, GrowsWithTheScaleByAQuarterAtMostAndSitsAboveTheBottom) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    MonitorGeometry geometry;
    Rect frame;
  };
  // On 1440 x 900, scale 2 grows 340 x 120 by at most a quarter to 425 x 150, x = (1440 - 425) / 2
  // = 507.5 rounds to 508, y = 900 - 150 - 88 = 662; scale 0 and NaN count as 1. On the left
  // screen at 1.1, 374 x 132 sits at -1920 + 773 = -1147 and 100 + 1080 - 132 - 88 = 960.
  const Case cases[] = {
      {{{0, 0, 1440, 900}, {}, 2}, {508, 662, 425, 150}}, {{{0, 0, 1440, 900}, {}, 1}, {550, 692, 340, 120}},
      {{{0, 0, 1440, 900}, {}, 0}, {550, 692, 340, 120}}, {{{0, 0, 1440, 900}, {}, nan}, {550, 692, 340, 120}},
      {kDefaultGeometry, {790, 872, 340, 120}},           {{{-1920, 100, 1920, 1080}, {}, 1.1}, {-1147, 960, 374, 132}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(indicator_frame(c.geometry, 340, 120), c.frame) << c.geometry.scale;
  }
}

TEST_F(IndicatorTest, PlacementMeasuresThePrimaryScreenOrFallsBackToTheDefault) {
  // 2880 x 1800 physical at scale 2 is 1440 x 900 logical, giving the 425 x 150 frame at (508,
  // 662) and a physical size twice that.
  backend->set_monitors({screen(2880, 1800, 2)});
  on_indicator([](Indicator& i) { i.create_indicator_window(); });
  EXPECT_EQ(window().panel.position, (ov::webview::LogicalPosition{508, 662}));
  EXPECT_EQ(window().size, (ov::webview::PhysicalSize{850, 300})) << "425 x 150 logical";

  // Shown from hidden, the geometry is measured again.
  backend->set_failure("primary_monitor", "no display");
  backend->set_failure("available_monitors", "no display");
  // Both monitor queries fail, so the default geometry places the pill at (790, 872).
  on_indicator([](Indicator& i) { EXPECT_TRUE(i.show_surface(IndicatorSurface::Pill)); });
  EXPECT_EQ(window().panel.position, (ov::webview::LogicalPosition{790, 872}));
}

TEST_F(IndicatorTest, ThePanelIsRevealedAfterItsPaintOrTheFailsafeAndNeverAfterAHide) {
  on_indicator([](Indicator& i) {
    i.create_indicator_window();
    i.session_state.current_session_id = "s2";
    // Shown with a recording state, the panel is visible but nearly transparent at alpha 0.01
    // until the page reports painting that session's state.
    EXPECT_TRUE(i.show_surface(IndicatorSurface::Pill, visual::Recording{"s2", 1000}));
  });
  auto w = window();
  EXPECT_TRUE(w.visible);
  EXPECT_DOUBLE_EQ(w.panel.alpha, 0.01);
  EXPECT_EQ(w.panel.level, 1000);
  EXPECT_TRUE(w.panel.always_on_top);
  EXPECT_TRUE(w.panel.all_workspaces);
  EXPECT_FALSE(w.panel.focusable);
  EXPECT_TRUE(w.panel.nonactivating);
  EXPECT_FALSE(w.panel.shadow);
  EXPECT_TRUE(w.panel.ignore_cursor_events);
  EXPECT_EQ(w.panel.collection_behavior, 0x101u);

  on_indicator([](Indicator& i) { i.on_visual_state_painted("s1"); });
  EXPECT_DOUBLE_EQ(window().panel.alpha, 0.01) << "a paint of another session reveals nothing";
  on_indicator([](Indicator& i) { i.on_visual_state_painted("s2"); });
  EXPECT_DOUBLE_EQ(window().panel.alpha, 1.0);

  // Hidden before the failsafe fires: it finds nothing to reveal.
  on_indicator([](Indicator& i) {
    // Hide, show, hide: the failsafe armed by the show must not reveal a panel that was hidden
    // again.
    i.hide_indicator({.reason = "r"});
    EXPECT_TRUE(i.show_surface(IndicatorSurface::Pill));
    i.hide_indicator({.reason = "r"});
  });
  const auto alpha_calls = backend->count("set_alpha");
  // set_alpha calls are counted rather than the alpha read, so any call the stale failsafe made
  // would show.
  advance(kRevealFailsafe);
  EXPECT_EQ(backend->count("set_alpha"), alpha_calls);

  on_indicator([](Indicator& i) { EXPECT_TRUE(i.show_surface(IndicatorSurface::Pill)); });
  // The failsafe reveals exactly kRevealFailsafe after the show: 1 ms short of it the alpha is
  // still 0.01.
  advance(kRevealFailsafe - 1ms);
  EXPECT_DOUBLE_EQ(window().panel.alpha, 0.01);
  advance(1ms);
  EXPECT_DOUBLE_EQ(window().panel.alpha, 1.0);
}

TEST_F(IndicatorTest, ALostWindowDropsItsHeldEventsAndTheNextSurfaceMakesANewOne) {
  ov::core::testing::LogCapture logs;
  backend->set_auto_page_load(false);
  on_indicator([](Indicator& i) {
    i.create_indicator_window();
    i.emit("visual-state", Json{{"old", true}});
  });
  // The window is destroyed on the main thread while its page never loaded and an update is still
  // held.
  ASSERT_TRUE(app->post([this] { (void)backend->destroy(std::string(kIndicatorLabel)); }));
  settle();
  EXPECT_TRUE(logs.contains("Indicator window closed unexpectedly [E-WIN-15]"));
  EXPECT_FALSE(read<bool>([](Indicator& i) { return i.window_present(); }));

  on_indicator([](Indicator& i) {
    // The next surface builds a second window; the held update of the lost one is not delivered to
    // it.
    EXPECT_TRUE(i.show_surface(IndicatorSurface::Pill));
    i.on_indicator_ready();
  });
  EXPECT_EQ(backend->count("create_window"), 2u);
  EXPECT_TRUE(events("visual-state").empty());
  EXPECT_EQ(logs.count_containing("E-WIN-08"), 0u) << "the old window's end was already signalled";
}

TEST_F(IndicatorTest, AWindowThatCannotBeBuiltMakesTheSurfaceFail) {
  ov::core::testing::LogCapture logs;
  backend->set_failure("create_window", "no web view");
  on_indicator([](Indicator& i) {
    i.session_state.current_session_id = "s1";
    // With window creation failing the failure surface is not shown, so its duration arms no
    // timer.
    i.show_insertion_failure("s1", {.title = "t", .duration_ms = 1000});
    EXPECT_TRUE(i.session_state.timers.empty()) << "no timer for a surface that was not shown";
    EXPECT_FALSE(i.show_surface(IndicatorSurface::Pill));
  });
  EXPECT_TRUE(logs.contains("Indicator window could not be created [E-WIN-05]"));
}

TEST_F(IndicatorTest, PlacementFailuresWarnOnceUntilAPlacementSucceeds) {
  ov::core::testing::LogCapture logs;
  on_indicator([](Indicator& i) { i.create_indicator_window(); });
  const auto warnings = [&] { return logs.count_containing("Indicator could not be positioned [E-WIN-09]"); };
  backend->set_failure("set_position", "gone");
  // Two failed placements in a row produce one warning.
  on_indicator([](Indicator& i) {
    i.place_indicator(340, 120);
    i.place_indicator(420, 108);
  });
  EXPECT_EQ(warnings(), 1u);
  // A size failure right after a position failure, with no successful placement between them, adds
  // no warning.
  backend->set_failure("set_position", "");
  backend->set_failure("set_size", "gone");
  on_indicator([](Indicator& i) { i.place_indicator(340, 120); });
  EXPECT_EQ(warnings(), 1u) << "no success in between";
  backend->set_failure("set_size", "");
  // A successful placement re-arms the warning, so the next failure logs a second one.
  on_indicator([](Indicator& i) { i.place_indicator(340, 120); });
  backend->set_failure("set_size", "gone");
  on_indicator([](Indicator& i) { i.place_indicator(340, 120); });
  EXPECT_EQ(warnings(), 2u);
}

TEST_F(IndicatorTest, MainThreadStepsThatCannotRunWarnOncePerRun) {
  ov::core::testing::LogCapture logs;
  on_indicator([](Indicator& i) { i.create_indicator_window(); });
  // With the loop stopped and joined, steps handed to the main thread cannot run; the job is
  // posted directly because on_indicator would wait on the main thread.
  backend->stop_loop();
  loop.join();
  auto done = std::make_shared<std::promise<void>>();
  auto future = done->get_future();
  ASSERT_TRUE(service->job_sender().post([done](Indicator& i) {
    EXPECT_TRUE(i.show_surface(IndicatorSurface::Pill));
    i.hide_indicator({.reason = "r"});
    EXPECT_TRUE(i.show_surface(IndicatorSurface::Pill));
    done->set_value();
  }));
  ASSERT_EQ(future.wait_for(kLimit), std::future_status::ready);
  // The job shows, hides and shows again, yet the warning appears only once.
  EXPECT_EQ(logs.count_containing("[E-WIN-06]"), 1u);
  EXPECT_EQ(logs.count_containing("[E-WIN-07]"), 0u) << "a hide that was never handed over is not waited for";
}

TEST_F(IndicatorTest, CapturePausesSwitchRecordingAndThinkingOfTheCurrentSessionOnly) {
  create_ready_window();
  on_indicator([](Indicator& i) { i.begin_recording_session("s1", 1234); });
  settle();
  EXPECT_EQ(last_visual_state(), Json::parse(R"({"kind":"recording","sessionId":"s1","startedAt":1234.0})"));
  // A pause turns recording of the current session into thinking with the same startedAt; the NaN
  // level is sent as JSON null.
  ASSERT_TRUE(service->post_capture_paused(true));
  ASSERT_TRUE(service->emit_audio_levels(std::numeric_limits<double>::quiet_NaN()));
  ASSERT_TRUE(service->emit_audio_levels(0.5));
  settle();
  EXPECT_EQ(last_visual_state(), Json::parse(R"({"kind":"thinking","sessionId":"s1","startedAt":1234.0})"));
  auto levels = events("audio-levels");
  ASSERT_EQ(levels.size(), 2u);
  EXPECT_EQ(levels[0].payload, Json(nullptr));
  EXPECT_EQ(levels[1].payload, Json(0.5));

  ASSERT_TRUE(service->post_capture_paused(false));
  settle();
  EXPECT_EQ(last_visual_state().value()["kind"], "recording");
  // Processing is left as it is by a pause; only recording and thinking switch.
  on_indicator([](Indicator& i) { i.emit_visual_state(visual::Processing{"s1", 1234}); });
  ASSERT_TRUE(service->post_capture_paused(true));
  settle();
  EXPECT_EQ(last_visual_state().value()["kind"], "processing");
}

// --- regions and pointer ---------------------------------------------------------------

class RegionTest : public IndicatorTest {
 protected:
  // The panel at (790, 872) with 340 x 120, the regions in page order.
  void show_with_regions() {
    create_ready_window();
    on_indicator([](Indicator& i) {
      EXPECT_TRUE(i.show_surface(IndicatorSurface::Pill));
      // Panel-local rectangles in page order: dictAdd spans x 10 to 60 and cancel 40 to 90, so
      // they overlap from 40 to 60, where dictAdd, listed first, wins.
      i.set_interactive_regions({{"dictAdd", 10, 10, 50, 20},
                                 {"diff", 100, 10, 50, 20},
                                 {"cancel", 40, 10, 50, 20},
                                 {"pill", 0, 0, 340, 120}});
    });
    // The tracker has taken its first sample (failsafe, load time-out, next sample).
    ASSERT_TRUE(eventually([&] { return clock->pending_jobs() >= 3; }));
    settle();
  }
  // One sample of the tracker: its pause ends and it has scheduled the next.
  void sample() {
    // Pending jobs fall by one when the tick fires and rise again when the tracker schedules its
    // next tick, so reaching the old count means a whole sample ran.
    const size_t before = clock->pending_jobs();
    clock->advance(kTrackerTick);
    ASSERT_TRUE(eventually([&] { return clock->pending_jobs() >= before; }));
    settle();
  }
  void pointer(double x, double y, bool pressed) {
    // Calls the button handler directly with screen coordinates, bypassing the tracker.
    on_indicator([=](Indicator& i) { i.handle_pointer_button(x, y, pressed); });
  }
  size_t clicks() { return events("interactive-click").size(); }
};

TEST_F(RegionTest, APressAndReleaseOnOneButtonClicksOnceAndDraggingOffCancels) {
  show_with_regions();
  // (800, 882) is (10, 10) inside the panel at (790, 872), which is dictAdd; the release at (801,
  // 883) is still dictAdd, so one click.
  pointer(800, 882, true);
  pointer(801, 883, false);
  ASSERT_EQ(clicks(), 1u);
  EXPECT_EQ(events("interactive-click").back().payload, Json::parse(R"({"region":"dictAdd"})"));

  // A press on dictAdd released over another region or off the panel, and a press and release on a
  // region that cannot click, each send nothing.
  pointer(800, 882, true);
  pointer(1000, 990, false);  // onto the pill
  pointer(800, 882, true);
  pointer(700, 882, false);  // off the panel
  pointer(900, 882, true);   // "diff" is interactive but never clicks
  pointer(900, 882, false);
  EXPECT_EQ(clicks(), 1u);
}

TEST_F(RegionTest, HoverFollowsTheFirstRegionAndTheHalfOpenEdges) {
  show_with_regions();
  struct Case {
    double x, y;
    std::string region;
  };
  // Panel-local x is screen x minus 790: 845 is 55, inside both dictAdd and cancel; 855 is 65,
  // past dictAdd's end at 60; 1130 is 340, the panel's excluded right edge; y 992 is 872 + 120,
  // its excluded bottom edge.
  const Case cases[] = {
      {845, 882, "dictAdd"},  // dictAdd and cancel overlap: the first listed wins
      {855, 882, "cancel"},   // dictAdd's right edge belongs to what follows
      {900, 882, "diff"},      {1000, 950, "pill"},
      {1129.9, 991.9, "pill"}, {1130, 950, "none"},  // the panel's right edge
      {1000, 992, "none"},                           // its bottom edge
      {789, 950, "none"},
  };
  for (const auto& c : cases) {
    on_indicator([&](Indicator& i) {
      i.update_indicator_hover(false, std::pair{c.x, c.y});
      // Click-through is on exactly where no region is hit.
      EXPECT_EQ(i.click_through(), c.region == "none") << c.x << "," << c.y;
    });
    EXPECT_EQ(events("interactive-state").back().payload["region"], c.region) << c.x << "," << c.y;
    EXPECT_EQ(window().panel.ignore_cursor_events, c.region == "none") << c.x << "," << c.y;
  }
}

TEST_F(RegionTest, NewRegionsForceAReportAndAHideSaysNoneOnce) {
  // The pointer rests over diff at local (110, 10), so the first hover after the regions arrive
  // reports diff.
  backend->set_pointer({900, 882});
  show_with_regions();
  const auto diff_reports = [&] {
    size_t n = 0;
    for (auto& e : events("interactive-state")) n += e.payload["region"] == "diff";
    return n;
  };
  EXPECT_EQ(diff_reports(), 1u);
  // The same list again is still a new list, so the report is forced although the region has not
  // changed.
  on_indicator([](Indicator& i) { i.set_interactive_regions(std::vector<Region>(i.regions())); });
  EXPECT_EQ(diff_reports(), 2u) << "the same region is reported again for a new list";

  on_indicator([](Indicator& i) { i.hide_indicator({.reason = "r", .announce = true}); });
  EXPECT_EQ(events("interactive-state").back().payload["region"], "none");
  const auto reports = events("interactive-state").size();
  // The reset's none is not forced and the hide already reported none, so nothing is sent.
  on_indicator([](Indicator& i) { i.reset_indicator_interaction(); });
  EXPECT_EQ(events("interactive-state").size(), reports);
}

TEST_F(RegionTest, TheTrackerTurnsPointerAndButtonIntoHoverAndClick) {
  backend->set_pointer({0, 0});
  show_with_regions();
  // Firing the reveal failsafe leaves only the load time-out and the tracker's next tick pending.
  advance(kRevealFailsafe);
  // Left: the load time-out and the tracker's next sample.
  ASSERT_TRUE(eventually([&] { return clock->pending_jobs() == 2; }));
  // The tracker divides by the scale, 1 here, so this screen point maps to dictAdd.
  backend->set_pointer({801, 883});
  sample();
  EXPECT_EQ(events("interactive-state").back().payload["region"], "dictAdd");
  EXPECT_FALSE(window().panel.ignore_cursor_events);
  // Press in one sample and release in the next: the tracker posts each change of the left button
  // and the handler turns the pair into one click.
  backend->set_mouse_buttons(ov::webview::kLeftMouseButton);
  sample();
  backend->set_mouse_buttons(0);
  sample();
  ASSERT_EQ(clicks(), 1u);
  EXPECT_EQ(events("interactive-click").back().payload["region"], "dictAdd");
}

TEST(Regions, DecodeObjectsAndArraysAndRefuseDuplicateOrMissingFields) {
  // Both forms are accepted in one list, and the object's extra key is ignored.
  auto both = decode_regions_text(R"([{"id":"pill","x":0,"y":1,"width":2,"height":3,"extra":true},
                                      ["cancel",4,5,6,7]])");
  ASSERT_TRUE(both) << both.error();
  EXPECT_EQ(*both, (std::vector<Region>{{"pill", 0, 1, 2, 3}, {"cancel", 4, 5, 6, 7}}));
  EXPECT_EQ(decode_regions_text("[]"), std::vector<Region>{});

  struct Case {
    std::string text;
    std::string error;
  };
  // The NUL case is a valid empty list followed by more bytes after a NUL; it is refused even
  // though the list before the NUL parses.
  const Case cases[] = {
      {R"([{"id":"a","x":0,"x":9,"y":1,"width":2,"height":3}])", "duplicate field `x`"},
      {R"([{"id":"a","y":1,"width":2,"height":3}])", "missing field `x`"},
      {R"([{"id":"a","x":"0","y":1,"width":2,"height":3}])", "invalid type for field `x`: expected a number"},
      {R"([["a",1,2,3]])", "invalid length 4, expected a region of 5 values"},
      {R"({"id":"a"})", "invalid type: expected a list of regions"},
      {std::string("[]\0[{", 5), "not valid JSON"},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_regions_text(c.text), std::unexpected(c.error)) << c.text;
  // Unknown keys are ignored, repeated or not.
  EXPECT_TRUE(decode_regions_text(R"([{"id":"a","x":0,"y":1,"width":2,"height":3,"z":1,"z":2}])"));
  // Text cut off inside a region object is not valid JSON.
  EXPECT_EQ(decode_regions_text("[{"), std::unexpected(std::string("not valid JSON")));
}

TEST(Regions, ClickableIds) {
  // A "lang:" id needs at least one character after the prefix; matching is exact and
  // case-sensitive, so "Pill" and "xlang:de" fail.
  for (std::string_view id : {"pill", "cancel", "dictAdd", "langDismiss", "dictDismiss", "failureAction", "lang:de"}) {
    EXPECT_TRUE(is_clickable_region(id)) << id;
  }
  for (std::string_view id : {"diff", "lang:", "none", "", "Pill", "xlang:de"})
    EXPECT_FALSE(is_clickable_region(id)) << id;
}

// --- timers and surfaces --------------------------------------------------------------

TEST_F(IndicatorTest, ASuggestionOverAFailureHidesAtItsOwnTimeout) {
  create_ready_window();
  on_indicator([](Indicator& i) {
    i.session_state.current_session_id = "s1";
    i.show_insertion_failure("s1", {.title = "t", .body = "b", .duration_ms = 5000});
  });
  // Timeline: the failure shows at 0 s for 5 s, the suggestion replaces it at 2 s, the failure's
  // timer fires stale at 5 s, and the suggestion hides at 17 s, 15 s after it was shown.
  advance(2s);
  on_indicator([](Indicator& i) { i.show_dictionary_suggestion("s1", {"teh", "the"}); });
  advance(3s);
  EXPECT_EQ(last_visual_state().value()["kind"], "dictionarySuggestion") << "the failure's timer is stale at 5 s";
  advance(11999ms);
  EXPECT_TRUE(window().visible);
  advance(1ms);
  EXPECT_EQ(last_visual_state(),
            Json::parse(R"({"kind":"hidden","sessionId":"s1","reason":"dictionary-suggestion-timeout"})"));
  EXPECT_FALSE(window().visible);
}

TEST_F(IndicatorTest, OnlyTheLastArmedTimerOfAKindActsAndAHideMakesItStale) {
  create_ready_window();
  on_indicator([](Indicator& i) {
    i.session_state.current_session_id = "s1";
    EXPECT_TRUE(i.show_surface(IndicatorSurface::Pill));
    i.arm_indicator_timer(IndicatorTimer::MagicFormat, 10s, "s1", "magic-format-failsafe-timeout");
  });
  // The first timer would fire at 10 s; re-arming at 5 s replaces it with one due at 15 s.
  advance(5s);
  on_indicator([](Indicator& i) {
    i.arm_indicator_timer(IndicatorTimer::MagicFormat, 10s, "s1", "magic-format-failsafe-timeout");
  });
  advance(5s);
  EXPECT_TRUE(window().visible) << "the first timer was superseded";
  advance(5s);
  EXPECT_EQ(last_visual_state().value()["reason"], "magic-format-failsafe-timeout");

  // A hide for the session before the timer fires: a later session stays.
  on_indicator([](Indicator& i) {
    i.session_state.current_session_id = "s2";
    EXPECT_TRUE(i.show_surface(IndicatorSurface::Pill));
    i.arm_indicator_timer(IndicatorTimer::LanguageConfirm, 1s, "s2", "language-confirm-failsafe-timeout");
    // Hiding s2 makes its 1 s timer stale, so when it fires after s3 is shown the panel stays and
    // the last reason is still processing-complete.
    i.hide_for_session("s2", "processing-complete");
    i.session_state.current_session_id = "s3";
    EXPECT_TRUE(i.show_surface(IndicatorSurface::Pill));
  });
  advance(1s);
  EXPECT_TRUE(window().visible);
  EXPECT_EQ(last_visual_state().value()["reason"], "processing-complete");
}

TEST_F(IndicatorTest, AZeroDurationFailureHidesRightAfterItIsShown) {
  create_ready_window();
  // A zero duration arms a timer due at once; the settle lets it fire and hide with the failure's
  // time-out reason.
  on_indicator([](Indicator& i) { i.show_insertion_failure_for("s9", {.title = "t", .duration_ms = 0}); });
  settle();
  EXPECT_EQ(last_visual_state(),
            Json::parse(R"({"kind":"hidden","sessionId":"s9","reason":"insertion-failure-timeout"})"));
}

TEST_F(IndicatorTest, SuggestionsWaitForIdleAndTakeAFreshSession) {
  counter->store(3);
  // While dictation is busy an offer shows nothing; once idle, the offer takes a new session from
  // the counter, 3 + 1 = 4, and a 420 x 108 window at scale 1.
  busy = true;
  create_ready_window();
  on_indicator([](Indicator& i) { i.offer_dictionary_suggestion({"teh", "the"}); });
  EXPECT_FALSE(last_visual_state());
  busy = false;
  on_indicator([](Indicator& i) { i.offer_dictionary_suggestion({"teh", "the"}); });
  EXPECT_EQ(last_visual_state(), Json::parse(R"({"kind":"dictionarySuggestion","sessionId":"indicator-session-4",
                            "payload":{"original":"teh","corrected":"the"}})"));
  EXPECT_EQ(window().size, (ov::webview::PhysicalSize{420, 108}));

  // A suggestion replaces a suggestion of its session, never another surface.
  on_indicator([](Indicator& i) {
    i.offer_dictionary_suggestion({"recieve", "receive"});
    i.emit_visual_state(visual::Processing{"indicator-session-4", 1});
    i.offer_dictionary_suggestion({"a", "b"});
    i.show_dictionary_suggestion("indicator-session-3", {"c", "d"});
  });
  auto states = events("visual-state");
  ASSERT_GE(states.size(), 2u);
  EXPECT_EQ(states[states.size() - 2].payload["payload"]["original"], "recieve");
  EXPECT_EQ(states.back().payload["kind"], "processing");
}

TEST(VisualStates, JsonOfEachKind) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    VisualState state;
    std::string json;
  };
  // A non-finite startedAt, NaN or infinity, is written as null, an absent failure action is left
  // out of the payload, and each kind's number matches the variant's alternative index.
  const Case cases[] = {
      {visual::Hidden{"r", std::nullopt}, R"({"kind":"hidden","sessionId":null,"reason":"r"})"},
      {visual::Recording{"s", 1.5}, R"({"kind":"recording","sessionId":"s","startedAt":1.5})"},
      {visual::Thinking{"s", nan}, R"({"kind":"thinking","sessionId":"s","startedAt":null})"},
      {visual::Processing{"s", std::numeric_limits<double>::infinity()},
       R"({"kind":"processing","sessionId":"s","startedAt":null})"},
      {visual::MagicFormatted{"s", {"a", "b", true}},
       R"({"kind":"magicFormatted","sessionId":"s","payload":{"originalText":"a","formattedText":"b","diffExpandedByDefault":true}})"},
      {visual::InsertionFailure{"s", {InsertionFailureKind::Generic, "t", "b", 2500, std::nullopt}},
       R"({"kind":"insertionFailure","sessionId":"s","payload":{"kind":"generic","title":"t","body":"b","durationMs":2500}})"},
      {visual::InsertionFailure{
           "s", {InsertionFailureKind::WindowsAdminTarget, "t", "b", 1, FailureAction{"o", "i", "n", "l"}}},
       R"({"kind":"insertionFailure","sessionId":"s","payload":{"kind":"windows-admin-target","title":"t","body":"b","durationMs":1,"action":{"type":"o","targetId":"i","targetName":"n","label":"l"}}})"},
      {visual::LanguageConfirm{"s", {{{"en", "English"}, {"de", "German"}}}},
       R"({"kind":"languageConfirm","sessionId":"s","payload":{"candidates":[{"code":"en","name":"English"},{"code":"de","name":"German"}]}})"},
      {visual::LanguageConfirmPending{"s", "German"},
       R"({"kind":"languageConfirmPending","sessionId":"s","languageName":"German"})"},
      {visual::DictionarySuggestion{"s", {"o", "c"}},
       R"({"kind":"dictionarySuggestion","sessionId":"s","payload":{"original":"o","corrected":"c"}})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ov::core::json::compact(visual_state_json(c.state)), c.json);
    EXPECT_EQ(static_cast<size_t>(visual_kind(c.state)), c.state.index());
  }
}

}  // namespace
}  // namespace orvane::indicator
