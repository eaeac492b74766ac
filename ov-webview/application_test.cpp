/*
 * Tests an Application built by a Builder and run against a HeadlessBackend, which stands in for
 * the platform and records every call, window, event and answer. The LoopTest fixture builds the
 * application, runs its loop on a second thread and records each RunEvent kind under a mutex.
 * Tests then act on the backend from the test thread, for example by invoking commands, posting
 * page messages or requesting a close, and poll with eventually until the loop has reacted. start
 * must come before any use of app. A test that joins the loop itself leaves TearDown nothing to
 * stop.
 */
#include "ov-webview/application.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "ov-core/testing/eventually.h"
#include "ov-core/testing/log_capture.h"
#include "ov-webview/headless.h"

namespace ov::webview {
namespace {

using namespace std::chrono_literals;

using ov::core::testing::eventually;

// Polls until the completion is ready, then reads it. If eventually gives up, try_get is empty and
// the result is an error with a fixed text, so an unanswered call fails the comparison instead of
// blocking the test.
CommandAnswer wait_answer(const std::shared_ptr<core::runtime::Completion<CommandAnswer>>& done) {
  eventually([&] { return done->ready(); });
  auto value = done->try_get();
  if (!value) return std::unexpected(std::string("no answer within the limit"));
  return *value;
}

// Runs an application's loop on its own thread, as the process's main thread would.
class LoopTest : public ::testing::Test {
 protected:
  // Precondition: the setup callback must set ready, or the run must end on its own. Otherwise the
  // wait at the end fails, because nothing else sets either flag.
  void start(Builder& builder, RunEventHandler on_event = {},
             Context context = Context{.product_name = "Test", .version = "1.0.0", .identifier = "test.app"}) {
    auto built = builder.build(std::move(context));
    ASSERT_TRUE(built) << built.error();
    app = *built;
    // on_event is captured by copy because the loop thread keeps using it after start has returned
    // and its parameter is gone.
    loop = std::thread([this, on_event] {
      exit_code = app->run([this, on_event](Application& a, RunEvent& e) {
        {
          // The lock pairs with events(), which copies run_events from the test thread while the
          // loop thread may still be appending to it.
          std::lock_guard lock(mutex);
          run_events.push_back(e.kind());
        }
        if (on_event) on_event(a, e);
      });
      // Set only after run has returned and exit_code is stored, so a reader that sees finished
      // true also sees the final code.
      finished = true;
    });
    // Waiting for finished as well as ready covers a setup that fails, which ends the run without
    // ever setting ready.
    ASSERT_TRUE(eventually([&] { return ready.load() || finished.load(); }));
  }
  void TearDown() override {
    if (loop.joinable()) {
      // A loop that is still running would block join forever, so it is stopped through the
      // backend first. Tests that already joined leave loop unjoinable and skip this step.
      if (!finished) backend->stop_loop();
      loop.join();
    }
  }
  std::vector<RunEvent::Kind> events() {
    std::lock_guard lock(mutex);
    return run_events;
  }

  // Each test gets a fresh backend, shared between the fixture and the Builder, so the test can
  // drive and inspect the same instance the application uses.
  std::shared_ptr<HeadlessBackend> backend = std::make_shared<HeadlessBackend>();
  std::shared_ptr<Application> app;
  std::thread loop;
  std::atomic<bool> ready{false};
  std::atomic<bool> finished{false};
  // Stays -1 until run returns, which lets a test tell "never ended" apart from a real code.
  int exit_code = -1;
  std::mutex mutex;
  std::vector<RunEvent::Kind> run_events;
};

// An exit with a code produces ExitRequested and then Exit, ends the loop with that code, and
// afterwards post refuses new work.
TEST_F(LoopTest, SetupRunsOnTheLoopThreadAndAnExitWithACodeEndsTheLoop) {
  std::thread::id setup_thread;
  Builder builder(backend);
  builder.setup([&](Application& a) -> std::expected<void, std::string> {
    setup_thread = std::this_thread::get_id();
    EXPECT_TRUE(a.on_main_thread());
    ready = true;
    return {};
  });
  start(builder);
  app->exit(0);
  ASSERT_TRUE(eventually([&] { return finished.load(); }));
  loop.join();
  EXPECT_EQ(exit_code, 0);
  EXPECT_NE(setup_thread, std::thread::id());
  EXPECT_EQ(events(), (std::vector{RunEvent::Kind::ExitRequested, RunEvent::Kind::Exit}));
  EXPECT_FALSE(app->post([] {}));
}

// The handler prevents every event. A backend exit request is therefore refused, while a restart
// ends the loop anyway with kRestartExitCode and counts one restart in the backend.
TEST_F(LoopTest, AnExitRequestWithoutCodeCanBeRefusedButARestartCannot) {
  Builder builder(backend);
  builder.setup([&](Application&) -> std::expected<void, std::string> {
    ready = true;
    return {};
  });
  start(builder, [](Application&, RunEvent& e) { e.prevent(); });
  backend->request_loop_exit();
  std::atomic<bool> ran{false};
  // A posted task that still runs shows the loop kept serving after the refused exit request.
  ASSERT_TRUE(app->post([&] { ran = true; }));
  ASSERT_TRUE(eventually([&] { return ran.load(); }));
  EXPECT_FALSE(finished);

  app->restart();
  ASSERT_TRUE(eventually([&] { return finished.load(); }));
  loop.join();
  EXPECT_EQ(exit_code, kRestartExitCode);
  EXPECT_EQ(backend->restarts(), 1);
}

// A setup error ends the run with code 1 before any RunEvent is delivered, and its text is logged
// after the "Setup failed: " prefix.
TEST_F(LoopTest, AFailingSetupEndsTheRunWithoutTheExitEvent) {
  ov::core::testing::LogCapture logs;
  Builder builder(backend);
  builder.setup([&](Application&) -> std::expected<void, std::string> { return std::unexpected("no home folder"); });
  start(builder);
  ASSERT_TRUE(eventually([&] { return finished.load(); }));
  loop.join();
  EXPECT_EQ(exit_code, 1);
  EXPECT_TRUE(events().empty());
  EXPECT_TRUE(logs.contains("Setup failed: no home folder"));
}

// Each invoke gets exactly one answer. The first answer a responder gives wins, a responder
// dropped unanswered produces a "returned no answer" error, and an unknown name gets the handler's
// own rejection.
TEST_F(LoopTest, EveryBridgeCallIsAnsweredOnce) {
  Builder builder(backend);
  builder.setup([&](Application& a) -> std::expected<void, std::string> {
    ready = true;
    return a.create_window(WindowOptions{.label = "main", .url = asset_url("/index.html")});
  });
  builder.invoke_handler([](Application&, CommandCall call, Responder responder) {
    if (call.name == "echo") {
      responder.resolve(call.args);
      // Ignored: the answer count at the end shows that this reject adds no answer.
      responder.reject("ignored: the first answer counts");
    } else if (call.name == "bytes") {
      responder.resolve_bytes(Bytes{0, 1, 255});
    } else if (call.name == "later") {
      // The responder is copied into a detached thread, so the answer arrives off the loop thread
      // after the handler has returned.
      std::thread([responder] { responder.resolve(Json("done")); }).detach();
    } else if (call.name == "forgotten") {
      // dropped without an answer
    } else {
      responder.reject(fmt::format("Unknown command: {}", call.name));
    }
  });
  start(builder);
  ASSERT_TRUE(eventually([&] { return backend->window_exists("main"); }));

  auto echo = wait_answer(backend->invoke("main", "echo", Json{{"a", 1}}));
  ASSERT_TRUE(echo);
  EXPECT_EQ(std::get<Json>(*echo), (Json{{"a", 1}}));
  auto bytes = wait_answer(backend->invoke("main", "bytes"));
  ASSERT_TRUE(bytes);
  EXPECT_EQ(std::get<Bytes>(*bytes), (Bytes{0, 1, 255}));
  auto later = wait_answer(backend->invoke("main", "later"));
  ASSERT_TRUE(later);
  EXPECT_EQ(std::get<Json>(*later), Json("done"));
  EXPECT_EQ(wait_answer(backend->invoke("main", "forgotten")),
            CommandAnswer(std::unexpected(std::string("command forgotten returned no answer"))));
  EXPECT_EQ(wait_answer(backend->invoke("main", "nope")),
            CommandAnswer(std::unexpected(std::string("Unknown command: nope"))));
  // Arguments given as an array instead of an object are refused with this text.
  EXPECT_EQ(wait_answer(backend->invoke("main", "echo", Json::array({1}))),
            CommandAnswer(std::unexpected(std::string("invalid arguments for command echo"))));
  // Six invokes give six answers. The forgotten call's answer comes from the dropped responder,
  // and echo's second reject adds nothing.
  EXPECT_EQ(backend->count("answer"), 6u);

  // Messages as a page may post them: half a surrogate pair in the arguments
  // is a call like any other; a message that cannot be read is refused when
  // its id shows, so the page's promise settles either way.
  backend->send_message("main", R"({"id":1001,"cmd":"echo","args":{"t":"Ship it \ud83d"}})");
  // 600 opening brackets followed by 600 closing ones: the test expects this deeply nested
  // argument list to be answered with a refusal (id 1002 answers not ok).
  backend->send_message("main",
                        R"({"id":1002,"cmd":"echo","args":)" + std::string(600, '[') + std::string(600, ']') + "}");
  // The raw byte 0xff is not valid UTF-8. The message still carries id 1003, so it is answered
  // with a refusal.
  backend->send_message("main", "{\"id\":1003,\"cmd\":\"echo\",\"args\":{\"t\":\"\xff\"}}");
  // Scans the recorded backend calls for an answer with the given id and returns its ok flag. It
  // returns nullopt while no such answer exists yet.
  auto answer_to = [&](uint64_t id) -> std::optional<bool> {
    for (const auto& call : backend->calls()) {
      if (call.op == "answer" && call.detail["id"] == id) return call.detail["ok"].get<bool>();
    }
    return std::nullopt;
  };
  ASSERT_TRUE(eventually([&] { return answer_to(1001) && answer_to(1002) && answer_to(1003); }));
  EXPECT_EQ(answer_to(1001), true);
  EXPECT_EQ(answer_to(1002), false);
  EXPECT_EQ(answer_to(1003), false);
  // The three posted messages each add exactly one answer to the earlier six, giving nine.
  EXPECT_EQ(backend->count("answer"), 9u);
}

// Without an invoke_handler every command is rejected as not found. Messages that cannot be
// answered are dropped and logged.
TEST_F(LoopTest, WithoutACommandHandlerEveryCallIsRejected) {
  ov::core::testing::LogCapture logs;
  Builder builder(backend);
  builder.setup([&](Application& a) -> std::expected<void, std::string> {
    ready = true;
    return a.create_window(WindowOptions{.label = "indicator"});
  });
  start(builder);
  ASSERT_TRUE(eventually([&] { return backend->window_exists("indicator"); }));
  EXPECT_EQ(wait_answer(backend->invoke("indicator", "indicator_ready")),
            CommandAnswer(std::unexpected(std::string("command indicator_ready not found"))));
  // This message has no id to answer, and the next is not JSON at all. Each of the two is logged
  // once as a dropped bridge message.
  backend->send_message("indicator", "{\"cmd\":\"x\"}");
  backend->send_message("indicator", "not json");
  ASSERT_TRUE(eventually([&] { return logs.count_containing("Dropped a bridge message") == 2; }));
}

// emit_to reports success for a label with no window but delivers nothing. A name containing a
// space is refused, and a backend failure passes its text through unchanged.
TEST_F(LoopTest, EventsReachOnlyAnExistingWindowWithAValidName) {
  Builder builder(backend);
  builder.setup([&](Application& a) -> std::expected<void, std::string> {
    ready = true;
    return a.create_window(WindowOptions{.label = "main"});
  });
  start(builder);
  ASSERT_TRUE(eventually([&] { return backend->window_exists("main"); }));
  EXPECT_TRUE(app->emit_to("main", "recording-started", Json()));
  EXPECT_TRUE(app->emit_to("main", "language-changed", Json("de")));
  EXPECT_TRUE(app->emit_to("nowhere", "language-changed", Json("de")));
  EXPECT_FALSE(app->emit_to("main", "bad name", Json()));
  // After this injected failure, emits fail, so the event "x" is never recorded for main.
  backend->set_failure("emit", "the page is gone");
  EXPECT_EQ(app->emit_to("main", "x", Json()), Result<>(std::unexpected(std::string("the page is gone"))));
  EXPECT_EQ(backend->events("main"),
            (std::vector<HeadlessBackend::Event>{{"recording-started", Json()}, {"language-changed", Json("de")}}));
  EXPECT_TRUE(backend->events("nowhere").empty());
}

// A navigation filter and a close handler on a single window. The first close request is
// prevented. The second closes the window, and closing the last window ends the loop with code 0.
TEST_F(LoopTest, CloseRequestsNavigationAndTheLastWindow) {
  std::atomic<int> close_requests{0};
  Builder builder(backend);
  builder.on_window_event([&](Application&, const std::string& label, WindowEvent& event) {
    if (event.kind() != WindowEvent::Kind::CloseRequested) return;
    // Post-increment: only the request seen while the counter is still 0 is prevented.
    if (close_requests++ == 0) event.prevent();
    EXPECT_EQ(label, "main");
  });
  builder.setup([&](Application& a) -> std::expected<void, std::string> {
    ready = true;
    return a.create_window(WindowOptions{.label = "main", .url = asset_url("/index.html")},
                           [](const std::string& url) { return url.starts_with("orvane:"); });
  });
  start(builder);
  ASSERT_TRUE(eventually([&] { return backend->window_exists("main"); }));

  std::atomic<bool> done{false};
  // Navigation goes through app->backend() inside a posted task so that it runs on the loop
  // thread.
  app->post([&] {
    // navigate reports success even when the filter blocks the address. The unchanged url on the
    // next line shows the block.
    EXPECT_TRUE(app->backend().navigate("main", "https://example.com/"));
    EXPECT_EQ(backend->window("main")->url, asset_url("/index.html"));
    EXPECT_TRUE(app->backend().navigate("main", asset_url("/other.html")));
    done = true;
  });
  ASSERT_TRUE(eventually([&] { return done.load(); }));
  EXPECT_EQ(backend->window("main")->url, asset_url("/other.html"));

  backend->request_close("main");  // refused
  backend->request_close("main");  // closes; the last window asks the loop to end
  ASSERT_TRUE(eventually([&] { return finished.load(); }));
  loop.join();
  EXPECT_EQ(close_requests, 2);
  EXPECT_FALSE(backend->window_exists("main"));
  EXPECT_EQ(exit_code, 0);
  EXPECT_EQ(events(), (std::vector{RunEvent::Kind::ExitRequested, RunEvent::Kind::Exit}));
}

// A window only ever loads addresses from asset_url. Another scheme, host or port is refused even
// when its filter would allow it, while a filter can still refuse one of the application's own
// pages.
TEST_F(LoopTest, EveryWindowLoadsOnlyTheApplicationsOwnPagesWhateverItsFilterSays) {
  std::mutex seen_mutex;
  std::vector<std::string> seen;
  Builder builder(backend);
  builder.setup([&](Application& a) -> std::expected<void, std::string> {
    ready = true;
    // One window without a filter, one whose filter says yes to everything
    // (and sees every address), one whose filter refuses a page of its own.
    if (auto made = a.create_window(WindowOptions{.label = "plain", .url = asset_url("/index.html")}); !made) return made;
    if (auto made = a.create_window(WindowOptions{.label = "lenient", .url = asset_url("/index.html")},
                                    [&](const std::string& url) {
                                      std::lock_guard lock(seen_mutex);
                                      seen.push_back(url);
                                      return true;
                                    });
        !made) {
      return made;
    }
    return a.create_window(WindowOptions{.label = "strict", .url = asset_url("/index.html")},
                           [](const std::string& url) { return !url.ends_with("/private.html"); });
  });
  start(builder);
  ASSERT_TRUE(eventually([&] { return backend->window_exists("strict"); }));
  struct Case {
    std::string label;
    std::string url;
    bool loads;
  };
  const std::vector<Case> cases = {
      {"plain", asset_url("/other.html"), true},
      {"plain", "https://example.com/", false},
      {"plain", "http://orvane.localhost/index.html", false},
      {"lenient", "http://orvane.localhost:8080/index.html", false},
      {"lenient", "http://127.0.0.1/", false},
      {"lenient", "orvane://localhost:1/index.html", false},
      {"lenient", asset_url("/settings.html"), true},
      {"strict", asset_url("/private.html"), false},
      {"strict", asset_url("/public.html"), true},
  };
  std::atomic<bool> done{false};
  app->post([&] {
    for (const auto& c : cases) {
      const std::string before = backend->window(c.label)->url;
      EXPECT_TRUE(app->backend().navigate(c.label, c.url));
      // A page that loads becomes the window's url. A refused one leaves the address it had before
      // this case.
      EXPECT_EQ(backend->window(c.label)->url, c.loads ? c.url : before) << c.label << " " << c.url;
    }
    done = true;
  });
  ASSERT_TRUE(eventually([&] { return done.load(); }));
  std::lock_guard lock(seen_mutex);
  // The four lenient cases each consult its filter once, including the three addresses that are
  // refused anyway.
  EXPECT_EQ(seen.size(), 4u) << "the filter is asked about every address of its window";
}

TEST_F(LoopTest, MessageBoxesTakeScriptedAnswersAndNeverOutliveTheLoop) {
  Builder builder(backend);
  builder.setup([&](Application&) -> std::expected<void, std::string> {
    ready = true;
    return {};
  });
  start(builder);
  // Scripted answers are consumed in order: the first two-button box gets false, the second gets
  // true.
  ASSERT_TRUE(backend->apply_script(Json{{"dialogAnswers", {false, true}}}));
  std::vector<bool> answers;
  std::mutex m;
  auto record = [&](bool a) {
    std::lock_guard lock(m);
    answers.push_back(a);
  };
  MessageBox two{.title = "Orvane", .text = "Sure?", .ok_label = "OK", .cancel_label = "Cancel"};
  ASSERT_TRUE(app->show_message_box(two, record));
  ASSERT_TRUE(app->show_message_box(two, record));
  // A box with no button labels answers true.
  ASSERT_TRUE(app->show_message_box(MessageBox{.title = "Orvane", .text = "Done"}, record));
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(m);
    return answers.size() == 3;
  }));
  EXPECT_EQ(answers, (std::vector<bool>{false, true, true}));

  // A two-button box without a scripted answer stays open until the loop ends.
  struct Dropped {
    std::atomic<bool>* flag;
    ~Dropped() { *flag = true; }
  };
  std::atomic<bool> destroyed{false};
  auto guard = std::make_shared<Dropped>(Dropped{&destroyed});
  ASSERT_TRUE(app->show_message_box(two, [guard](bool) {}));
  guard.reset();
  // The unscripted two-button box stays open while the loop runs.
  ASSERT_TRUE(eventually([&] { return backend->open_message_boxes() == 1; }));
  app->exit(0);
  ASSERT_TRUE(eventually([&] { return finished.load(); }));
  loop.join();
  EXPECT_TRUE(destroyed);
  // Once the loop has ended, no new box can be shown.
  EXPECT_FALSE(app->show_message_box(two, [](bool) {}));
}

// Built-in commands named "core:…|…" or "dialog|…" are answered only when a capability for that
// window grants them. Everything else goes to the application's handler.
TEST_F(LoopTest, BuiltInOperationsAnswerOnlyWhatTheWindowIsGranted) {
  std::vector<std::string> handled;
  Builder builder(backend);
  builder.invoke_handler([&](Application&, CommandCall call, Responder responder) {
    handled.push_back(call.name);
    responder.resolve(Json());
  });
  builder.setup([&](Application& a) -> std::expected<void, std::string> {
    EXPECT_TRUE(a.create_window(WindowOptions{.label = "main", .width = 640, .height = 480}));
    EXPECT_TRUE(a.create_window(WindowOptions{.label = "indicator"}));
    EXPECT_TRUE(a.create_window(WindowOptions{.label = "other"}));
    ready = true;
    return {};
  });
  // The main window gets app defaults and three window queries, with theme both allowed and
  // denied. The event defaults go to main and indicator. The other window appears in no
  // capability.
  auto acl = resolve_capabilities(std::vector<Capability>{
      {.identifier = "main",
       .windows = {"main"},
       .permissions = {"core:app:default", "core:window:allow-is-visible", "core:window:allow-outer-size",
                       "core:window:allow-theme", "core:window:deny-theme"}},
      {.identifier = "both", .windows = {"main", "indicator"}, .permissions = {"core:event:default"}},
  });
  ASSERT_TRUE(acl) << acl.error();
  // The resolved ACL reaches the application only through the Context passed to build.
  start(builder, {},
        Context{.product_name = "Test", .version = "1.0.0", .identifier = "test.app", .acl = std::move(*acl)});

  struct Case {
    std::string window;
    std::string name;
    CommandAnswer answer;
  };
  const auto refused = [](std::string_view name) {
    return CommandAnswer(std::unexpected(not_allowed_by_acl_text(name)));
  };
  const std::vector<Case> cases = {
      {"main", "core:app|version", Json("1.0.0")},
      {"main", "core:app|name", Json("Test")},
      {"main", "core:app|identifier", Json("test.app")},
      {"main", "core:window|is_visible", Json(false)},
      {"main", "core:window|outer_size", Json{{"width", 1280}, {"height", 960}}},  // physical pixels at scale 2
      // A deny wins over an allow.
      {"main", "core:window|theme", refused("core:window|theme")},
      {"main", "dialog|message", refused("dialog|message")},
      {"main", "core:window|close", refused("core:window|close")},
      {"indicator", "core:app|version", refused("core:app|version")},
      {"other", "core:app|version", refused("core:app|version")},
      // Granted, but nothing this framework offers.
      {"main", "core:app|bundle_type", std::unexpected(std::string("Command core:app|bundle_type not found"))},
      {"indicator", "core:event|emit", std::unexpected(std::string("Command core:event|emit not found"))},
  };
  // Each case sends its own invoke and waits for its answer, so the cases do not overlap.
  for (const auto& c : cases) {
    EXPECT_EQ(wait_answer(backend->invoke(c.window, c.name)), c.answer) << c.window << " " << c.name;
  }
  EXPECT_TRUE(handled.empty()) << "built-in operations never reach the application's handler";
  EXPECT_EQ(wait_answer(backend->invoke("main", "own_command")), CommandAnswer(Json()));
  EXPECT_EQ(handled, std::vector<std::string>{"own_command"});
}

// A Context without an ACL grants nothing, so even the app version is refused with the ACL text.
TEST_F(LoopTest, WithoutGrantsNoBuiltInOperationIsReachable) {
  Builder builder(backend);
  builder.setup([&](Application& a) -> std::expected<void, std::string> {
    EXPECT_TRUE(a.create_window(WindowOptions{.label = "main"}));
    ready = true;
    return {};
  });
  start(builder);
  EXPECT_EQ(wait_answer(backend->invoke("main", "core:app|version")),
            CommandAnswer(std::unexpected(std::string("Command core:app|version not allowed by ACL"))));
}

// build works without running a loop. Plugins keep the order of registration, and manage accepts
// only the first state of a given type.
TEST(Builder, KeepsFacilitiesInRegistrationOrderAndManagedStateOnce) {
  auto backend = std::make_shared<HeadlessBackend>();
  Builder builder(backend);
  builder.plugin(Plugin::Dialog).plugin(Plugin::Notification).plugin(Plugin::Opener).plugin(Plugin::Clipboard);
  auto app = builder.build(Context{});
  ASSERT_TRUE(app);
  EXPECT_EQ((*app)->plugins(), (std::vector{Plugin::Dialog, Plugin::Notification, Plugin::Opener, Plugin::Clipboard}));
  EXPECT_FALSE((*app)->has_plugin(Plugin::Updater));
  EXPECT_TRUE((*app)->manage(std::make_shared<int>(1)));
  // A second int is refused and leaves the first value in place, as try_state shows.
  EXPECT_FALSE((*app)->manage(std::make_shared<int>(2)));
  EXPECT_EQ(*(*app)->try_state<int>(), 1);
  // try_state returns nullptr for a type that was never managed.
  EXPECT_EQ((*app)->try_state<double>(), nullptr);
}

// apply_script refuses a script that is not an object, dialog answers that are not booleans, and
// an unknown theme name.
TEST(HeadlessScript, RejectsMalformedScripts) {
  HeadlessBackend backend;
  EXPECT_FALSE(backend.apply_script(Json::array()));
  EXPECT_FALSE(backend.apply_script(Json{{"dialogAnswers", {1}}}));
  EXPECT_FALSE(backend.apply_script(Json{{"systemTheme", "blue"}}));
  // A refused script changes nothing, not even what it names before its fault.
  EXPECT_FALSE(backend.apply_script(Json{{"failures", {{"notify", "refused"}}}, {"systemTheme", "blue"}}));
  // Notifications still succeed, because the refused script did not install its failure.
  EXPECT_TRUE(backend.notify(Notification{.title = "t"}));
  // A fully valid script installs both parts: the notify failure and the dark system theme, which
  // a newly created window reports.
  ASSERT_TRUE(backend.apply_script(Json{{"failures", {{"notify", "refused"}}}, {"systemTheme", "dark"}}));
  EXPECT_EQ(backend.notify(Notification{.title = "t"}), Result<>(std::unexpected(std::string("refused"))));
  ASSERT_TRUE(backend.create_window(WindowOptions{.label = "w"}));
  EXPECT_EQ(backend.theme("w"), Result<Theme>(Theme::Dark));
}

}  // namespace
}  // namespace ov::webview
