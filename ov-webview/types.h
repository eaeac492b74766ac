#pragma once
// Plain records of the web-view framework: windows, monitors, menus, dialogs,
// notifications, run events and the command bridge's calls and answers.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "ov-core/json.h"

namespace ov::webview {

using Json = core::json::Json;
using Bytes = std::vector<std::uint8_t>;

// An exit code the framework never lets the application refuse: a restart.
inline constexpr int kRestartExitCode = 2147483647;

struct PhysicalPosition {
  int32_t x = 0;
  int32_t y = 0;
  bool operator==(const PhysicalPosition&) const = default;
};
struct PhysicalSize {
  uint32_t width = 0;
  uint32_t height = 0;
  bool operator==(const PhysicalSize&) const = default;
};
struct LogicalPosition {
  double x = 0;
  double y = 0;
  bool operator==(const LogicalPosition&) const = default;
};

struct Monitor {
  std::string name;
  PhysicalPosition position;
  PhysicalSize size;
  // The area without menu bar and dock.
  PhysicalPosition work_position;
  PhysicalSize work_size;
  double scale_factor = 1.0;
  bool operator==(const Monitor&) const = default;
};

enum class Theme { Light, Dark };

struct Color {
  uint8_t r = 0, g = 0, b = 0, a = 255;
  bool operator==(const Color&) const = default;
};

struct WindowOptions {
  std::string label;
  // A URL of the application's own content, e.g. "orvane://localhost/index.html".
  std::string url;
  std::string title;
  double width = 800;
  double height = 600;
  std::optional<double> min_width;
  std::optional<double> min_height;
  bool visible = false;
  bool center = false;
  bool resizable = true;
  bool decorations = true;
  bool transparent = false;
  bool always_on_top = false;
  bool skip_taskbar = false;
  bool focused = true;
  // Title bar drawn over the content, its text hidden.
  bool overlay_title_bar = false;
  std::optional<LogicalPosition> traffic_light_inset;
  std::optional<Color> background;
};

enum class PageLoad { Started, Finished };

// A window event the application may act on. For a close request the handler
// may call prevent() to keep the window.
class WindowEvent {
 public:
  enum class Kind { CloseRequested, Destroyed, Focused, Unfocused };
  explicit WindowEvent(Kind kind) : kind_(kind) {}
  Kind kind() const { return kind_; }
  void prevent() { prevented_ = true; }
  bool prevented() const { return prevented_; }

 private:
  Kind kind_;
  bool prevented_ = false;
};

// A run event of the event loop.
class RunEvent {
 public:
  enum class Kind { Reopen, ExitRequested, Exit };
  static RunEvent reopen() { return RunEvent(Kind::Reopen, std::nullopt); }
  static RunEvent exit_requested(std::optional<int> code) { return RunEvent(Kind::ExitRequested, code); }
  static RunEvent exit() { return RunEvent(Kind::Exit, std::nullopt); }

  Kind kind() const { return kind_; }
  // The code of an exit the application asked for; none when the loop raised it itself.
  const std::optional<int>& code() const { return code_; }
  // Refuses an exit request; ignored for a restart and for other events.
  void prevent() {
    if (kind_ == Kind::ExitRequested && code_ != kRestartExitCode) prevented_ = true;
  }
  bool prevented() const { return prevented_; }

 private:
  RunEvent(Kind kind, std::optional<int> code) : kind_(kind), code_(code) {}
  Kind kind_;
  std::optional<int> code_;
  bool prevented_ = false;
};

struct MenuItem {
  enum class Kind { Item, Check, Separator, Submenu };
  Kind kind = Kind::Item;
  std::string id;
  std::string text;
  bool enabled = true;
  bool checked = false;
  std::vector<MenuItem> items;  // a submenu's entries
  bool operator==(const MenuItem&) const = default;
};

// Decoded pixels: RGBA, 8 bits per channel, rows top to bottom.
struct Image {
  uint32_t width = 0;
  uint32_t height = 0;
  Bytes rgba;
  bool operator==(const Image&) const = default;
};

struct TrayIconOptions {
  std::string id;
  Image icon;
  bool icon_is_template = false;
  std::string tooltip;
  std::vector<MenuItem> menu;
  bool menu_on_left_click = false;
};

struct TrayIconEvent {
  enum class Kind { Click, DoubleClick, Enter, Move, Leave };
  enum class Button { Left, Right, Middle };
  enum class ButtonState { Up, Down };
  Kind kind = Kind::Click;
  Button button = Button::Left;
  ButtonState state = ButtonState::Up;
};

enum class MessageKind { Info, Warning, Error };

struct MessageBox {
  std::string title;
  std::string text;
  MessageKind kind = MessageKind::Info;
  // Labels; none: the system's default single button. With a cancel label the
  // box has two buttons and the first is the default one.
  std::optional<std::string> ok_label;
  std::optional<std::string> cancel_label;
  // The window the box is attached to, if any.
  std::optional<std::string> parent;
};

struct Notification {
  uint32_t id = 0;
  std::string title;
  std::string body;
};

// One call of a page's command through the bridge.
struct CommandCall {
  std::string window;
  std::string name;
  Json args = Json::object();
};

// A command's answer: a JSON value or raw bytes.
using CommandValue = std::variant<Json, Bytes>;
// Resolved with a value, or rejected with a text.
using CommandAnswer = std::expected<CommandValue, std::string>;

}  // namespace ov::webview
