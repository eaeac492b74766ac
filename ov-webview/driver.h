#pragma once
// What a driver of the application (whole-application tests, scenario runs)
// sees of a backend and does through it: the operations it recorded, the
// events it delivered, dialogs it can answer, command calls played as a page
// would send them, and pictures of the windows. A backend that records
// nothing answers with empty lists.

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "ov-core/runtime/completion.h"
#include "ov-webview/backend.h"
#include "ov-webview/types.h"

namespace ov::webview {

// One recorded operation: its name ("create_window", "show", "emit",
// "message_box", "notify", "open_url", "write_clipboard_text", ...) and what
// identifies it ({"label": ...}, {"title": ...}); never user content.
struct BackendCall {
  std::string op;
  Json detail;
};

// One event handed to a window's page.
struct DeliveredEvent {
  std::string name;
  Json payload;
  bool operator==(const DeliveredEvent&) const = default;
};

class Drivable {
 public:
  virtual ~Drivable() = default;

  virtual std::vector<BackendCall> calls() const = 0;
  // Events delivered to the window, in order (also after it was closed).
  virtual std::vector<DeliveredEvent> events(const std::string& label) const = 0;
  virtual std::vector<Notification> notifications() const = 0;

  // The next message boxes' answers, in order: a box shown while an answer
  // is queued is answered with it.
  virtual void queue_dialog_answer(bool confirm) = 0;
  virtual size_t open_message_boxes() const = 0;
  // Answers the oldest open message box; false when none is open.
  virtual bool answer_message_box(bool confirm) = 0;

  // Sends one command call through the window's message handler, as its page
  // would; the completion receives the answer.
  virtual std::shared_ptr<core::runtime::Completion<CommandAnswer>> invoke(const std::string& label,
                                                                           const std::string& name,
                                                                           Json args = Json::object()) = 0;

  // Whether the backend runs the pages' scripts: then the pages report their
  // own readiness and a driver must not play it.
  virtual bool runs_pages() const = 0;
  // The window's page as drawn once its animations and transitions of a
  // finite length have run; fails on a backend that draws nothing, and when
  // the page does not come to rest.
  virtual Result<Image> snapshot(const std::string& label) = 0;

  // The automation channel of tests: runs `body` as the body of an async
  // function in the window's page and gives its result as JSON (waiting at
  // most `limit`). Refused unless the backend was made for automation, and by
  // a backend that runs no pages.
  virtual Result<Json> run_page_script(const std::string& label, const std::string& body,
                                       std::chrono::milliseconds limit) {
    (void)label, (void)body, (void)limit;
    return std::unexpected(std::string("this backend runs no page scripts"));
  }
};

}  // namespace ov::webview
