/*
 * Tests the message dialog and notification helpers against a headless webview backend that runs a
 * real event loop on its own thread. The fixture starts the loop in SetUp, waits until the
 * application's setup hook has run, and ends the loop in TearDown. Dialogs are asked from a
 * separate async thread, because show_message_dialog will not wait on the loop thread itself.
 * Answers come from the backend's queue of dialog answers, and the boxes that were shown are read
 * back from the backend's list.
 */
#include "app/ui/dialogs.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "ov-core/testing/eventually.h"
#include "ov-webview/headless.h"

namespace orvane {
namespace {

using namespace std::chrono_literals;

TEST(MessageDialogText, PutsTheDetailAfterABlankLine) {
  // Without a detail, the message comes back unchanged, with no blank line added.
  EXPECT_EQ(message_dialog_text({.message = "Update ready"}), "Update ready");
  EXPECT_EQ(message_dialog_text({.message = "Update ready", .detail = "Restart now?"}), "Update ready\n\nRestart now?");
}

class DialogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ov::webview::Builder builder(backend);
    std::promise<void> ready;
    auto started = ready.get_future();
    // The setup callback runs once the loop starts. Resolving the promise there tells SetUp the
    // application is up before any test posts to it.
    builder.setup([&ready](ov::webview::Application&) -> std::expected<void, std::string> {
      ready.set_value();
      return {};
    });
    handle = *builder.build(ov::webview::Context{});
    loop = std::thread([this] { handle->run({}); });
    // An ASSERT in SetUp skips the test body when the loop does not start within ten seconds.
    ASSERT_EQ(started.wait_for(10s), std::future_status::ready);
  }
  void TearDown() override {
    // exit must come before join; otherwise join would wait on a loop that is still running.
    handle->exit(0);
    loop.join();
  }
  // Asks from another thread, as callers on the blocking pool do.
  size_t ask(MessageDialogRequest request) {
    // launch::async guarantees a separate thread. `request` is captured by reference and outlives
    // that thread, because get() waits for it.
    auto answer = std::async(std::launch::async, [&] { return show_message_dialog(*handle, request); });
    // A timeout is reported as a failure, but get() below still blocks until the answer arrives.
    EXPECT_EQ(answer.wait_for(10s), std::future_status::ready);
    return answer.get();
  }

  std::shared_ptr<ov::webview::HeadlessBackend> backend = std::make_shared<ov::webview::HeadlessBackend>();
  std::shared_ptr<ov::webview::Application> handle;
  std::thread loop;
};

TEST_F(DialogTest, AnswersByButton) {
  auto two = MessageDialogRequest{.title = "Orvane", .message = "Sure?", .buttons = DialogButtons::two("OK", "Cancel")};
  // Each queued answer is used by the next box shown: true is the confirm button, false is cancel
  // or dismissal.
  backend->queue_dialog_answer(true);
  EXPECT_EQ(ask(two), 0u);
  backend->queue_dialog_answer(false);
  EXPECT_EQ(ask(two), 1u);
  backend->queue_dialog_answer(false);  // a one-button box dismissed is still its only button
  EXPECT_EQ(ask({.title = "Orvane", .message = "Done", .buttons = DialogButtons::one("OK")}), 0u);
  // All three boxes are recorded in order. Index 2 is the one-button box and has no cancel label;
  // with no main window, none of them has a parent.
  auto boxes = backend->message_boxes();
  ASSERT_EQ(boxes.size(), 3u);
  EXPECT_EQ(boxes[0].ok_label, "OK");
  EXPECT_EQ(boxes[0].cancel_label, "Cancel");
  EXPECT_EQ(boxes[2].cancel_label, std::nullopt);
  EXPECT_EQ(boxes[0].parent, std::nullopt);
}

TEST_F(DialogTest, AttachesToTheMainWindowOnlyWhileItIsVisible) {
  std::promise<void> created;
  // Creating the window on the loop thread and waiting for it ensures "main" exists before the
  // first ask.
  handle->post([&] {
    (void)handle->create_window(ov::webview::WindowOptions{.label = "main"});
    created.set_value();
  });
  created.get_future().wait();
  // Nothing is queued, but a default one-button box answers 0 whether it is confirmed or
  // dismissed. The window has not been shown, so the box gets no parent.
  EXPECT_EQ(ask({.title = "Orvane", .message = "hidden"}), 0u);
  // A failing is_visible query counts as not visible: the box is still shown, just without a
  // parent.
  backend->set_failure("is_visible", "no answer");
  EXPECT_EQ(ask({.title = "Orvane", .message = "query fails"}), 0u);
  // An empty message clears the injected failure.
  backend->set_failure("is_visible", "");
  ASSERT_TRUE(backend->show("main"));
  EXPECT_EQ(ask({.title = "Orvane", .message = "visible"}), 0u);
  auto boxes = backend->message_boxes();
  ASSERT_EQ(boxes.size(), 3u);
  EXPECT_EQ(boxes[0].parent, std::nullopt);
  EXPECT_EQ(boxes[1].parent, std::nullopt);
  EXPECT_EQ(boxes[2].parent, "main");
}

TEST_F(DialogTest, NeverWaitsForItselfOrForAnEndedLoop) {
  std::promise<size_t> on_main;
  // Asked on the loop thread itself, the call returns 1 at once rather than post a box and wait
  // for the thread that would show it.
  handle->post([&] { on_main.set_value(show_message_dialog(*handle, {.title = "Orvane", .message = "x"})); });
  auto answer = on_main.get_future();
  ASSERT_EQ(answer.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(answer.get(), 1u);

  // A box still open when the loop ends answers "not confirmed".
  auto pending = std::async(std::launch::async, [&] {
    return show_message_dialog(*handle,
                               {.title = "Orvane", .message = "open", .buttons = DialogButtons::two("OK", "Cancel")});
  });
  // Waits until the box is really open, so ending the loop tests a pending box and not one still
  // being posted.
  ASSERT_TRUE(ov::core::testing::eventually([&] { return backend->open_message_boxes() == 1; }));
  handle->exit(0);
  loop.join();
  ASSERT_EQ(pending.wait_for(10s), std::future_status::ready);
  // A two-button box destroyed unanswered counts as cancel.
  EXPECT_EQ(pending.get(), 1u);
  // With the loop ended, nothing is posted, so even a one-button box answers 1.
  EXPECT_EQ(show_message_dialog(*handle, {.title = "Orvane", .message = "after"}), 1u);
  // TearDown calls exit and join again; a fresh, empty thread gives its join something joinable.
  loop = std::thread([] {});
}

TEST_F(DialogTest, NotificationsAreFireAndForget) {
  // The failed notification is dropped without an error reaching the caller; only the second one
  // shows up in the backend's list.
  backend->set_failure("notify", "denied");
  show_notification(*handle, "Microphone disconnected", "Orvane saved the audio it captured and will process it now.");
  backend->set_failure("notify", "");
  show_notification(*handle, "Orvane", "Hello");
  auto shown = backend->notifications();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].title, "Orvane");
}

}  // namespace
}  // namespace orvane
