#include "app/ui/dialogs.h"

#include <random>

#include "ov-core/runtime/completion.h"

namespace orvane {
namespace {

using ov::core::runtime::Completion;

// Answers "not shown" when the box's callback is destroyed unanswered.
struct AnswerSlot {
  std::shared_ptr<Completion<std::optional<bool>>> done = std::make_shared<Completion<std::optional<bool>>>();
  ~AnswerSlot() { done->set(std::nullopt); }
};

ov::webview::MessageKind message_kind(DialogKind kind) {
  switch (kind) {
    case DialogKind::Info:
      return ov::webview::MessageKind::Info;
    case DialogKind::Warning:
      return ov::webview::MessageKind::Warning;
    case DialogKind::Error:
      return ov::webview::MessageKind::Error;
  }
  return ov::webview::MessageKind::Info;
}

// None when no answer came: the box could not be shown, or was destroyed
// unanswered. `posted` tells whether it was handed to the loop.
std::optional<size_t> ask(ov::webview::Application& handle, MessageDialogRequest request, bool& posted) {
  if (handle.on_main_thread() || handle.loop_ended()) return std::nullopt;
  ov::webview::MessageBox box{
      .title = request.title, .text = message_dialog_text(request), .kind = message_kind(request.kind)};
  const bool two_buttons = request.buttons.kind == DialogButtons::Kind::Two;
  if (request.buttons.kind != DialogButtons::Kind::Default) box.ok_label = request.buttons.confirm_label;
  if (two_buttons) box.cancel_label = request.buttons.cancel_label;

  auto slot = std::make_shared<AnswerSlot>();
  auto done = slot->done;
  posted = handle.post([&handle, box = std::move(box), slot = std::move(slot)]() mutable {
    auto& backend = handle.backend();
    const std::string main("main");
    if (backend.window_exists(main)) {
      auto visible = backend.is_visible(main);
      if (visible && *visible) box.parent = main;
    }
    backend.show_message_box(box, [slot = std::move(slot)](bool confirm) { slot->done->set(confirm); });
  });
  if (!posted) return std::nullopt;
  // The user may take minutes: no deadline. The answer always comes, as a
  // box that is never answered is destroyed when the loop ends.
  const std::optional<bool> confirmed = done->wait();
  if (!confirmed) return std::nullopt;
  return *confirmed || !two_buttons ? 0 : 1;
}

}  // namespace

std::string message_dialog_text(const MessageDialogRequest& request) {
  if (!request.detail) return request.message;
  return request.message + "\n\n" + *request.detail;
}

size_t show_message_dialog(ov::webview::Application& handle, MessageDialogRequest request) {
  const bool one_button = request.buttons.kind != DialogButtons::Kind::Two;
  bool posted = false;
  if (auto answer = ask(handle, std::move(request), posted)) return *answer;
  // A box destroyed unanswered counts as its only button, or as cancel.
  return posted && one_button ? 0 : 1;
}

std::optional<size_t> try_show_message_dialog(ov::webview::Application& handle, MessageDialogRequest request) {
  bool posted = false;
  return ask(handle, std::move(request), posted);
}

void show_notification(ov::webview::Application& handle, const std::string& title, const std::string& body) {
  std::random_device random;
  (void)handle.backend().notify(ov::webview::Notification{.id = random(), .title = title, .body = body});
}

}  // namespace orvane
