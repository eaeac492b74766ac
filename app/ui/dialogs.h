#pragma once
// Native message boxes and system notifications.

#include <cstddef>
#include <optional>
#include <string>

#include "ov-webview/application.h"

namespace orvane {

enum class DialogKind { Info = 0, Warning = 1, Error = 2 };

struct DialogButtons {
  enum class Kind { Default, One, Two };
  Kind kind = Kind::Default;
  std::string confirm_label;  // One and Two
  std::string cancel_label;   // Two
  static DialogButtons default_button() { return {}; }
  static DialogButtons one(std::string label) { return {Kind::One, std::move(label), {}}; }
  static DialogButtons two(std::string confirm, std::string cancel) {
    return {Kind::Two, std::move(confirm), std::move(cancel)};
  }
};

struct MessageDialogRequest {
  std::string title;
  std::string message;
  std::optional<std::string> detail;
  DialogKind kind = DialogKind::Info;
  DialogButtons buttons;
};

// The box's text: the message, or the message, a blank line and the detail.
std::string message_dialog_text(const MessageDialogRequest& request);

// Shows the box on the main thread, attached to the main window when that is
// visible, and waits for the answer: 0 for the first (or only) button, 1 for
// cancel or dismissal. Called on the main thread itself, or once the event
// loop has ended, it returns 1 at once instead of waiting for itself.
size_t show_message_dialog(ov::webview::Application& handle, MessageDialogRequest request);
// The same, but none when the box could not be shown at all (called on the
// main thread, the loop has ended, or the box was destroyed unanswered), so
// that a caller can tell that from a "cancel".
std::optional<size_t> try_show_message_dialog(ov::webview::Application& handle, MessageDialogRequest request);

// Posts a system notification; failures are not reported.
void show_notification(ov::webview::Application& handle, const std::string& title, const std::string& body);

}  // namespace orvane
