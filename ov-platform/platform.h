#pragma once
// The one interface through which the application reaches the operating
// system for text insertion and the services around it: synthesized
// keystrokes, the pasteboard, the frontmost application, Accessibility reads,
// the keyboard input source, the output device, the microphone permission and
// the install location.
//
// Every operation is synchronous and may block (keystrokes pause between
// events, activation waits for the system's answer): asynchronous callers run
// each call on the blocking pool. The object may be used from any number of
// threads at once. Failures come back only as values; nothing here ends the
// process because the system refused something.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ov::platform {

// The paste kind of the text inserter. Stored in one byte.
enum class InsertMode : uint8_t { Paste = 0, PlainPaste = 1, ShiftInsert = 2 };

// "paste", "plain-paste", "shift-insert".
std::string_view insert_mode_name(InsertMode mode);

// The error of the keystroke operations and of text insertion.
class PlatformError {
 public:
  enum class Kind { Elevated, FocusLost, AccessibilityRequired, UnsupportedCharacters, Failed };

  static PlatformError elevated() { return PlatformError(Kind::Elevated, {}, {}); }
  static PlatformError focus_lost() { return PlatformError(Kind::FocusLost, {}, {}); }
  static PlatformError accessibility_required(std::string text) {
    return PlatformError(Kind::AccessibilityRequired, std::move(text), {});
  }
  static PlatformError unsupported_characters(std::vector<char32_t> characters) {
    return PlatformError(Kind::UnsupportedCharacters, {}, std::move(characters));
  }
  static PlatformError failed(std::string text) { return PlatformError(Kind::Failed, std::move(text), {}); }

  Kind kind() const { return kind_; }
  // The payload of AccessibilityRequired and Failed.
  const std::string& text() const { return text_; }
  const std::vector<char32_t>& characters() const { return characters_; }
  // The displayed form.
  std::string message() const;

  bool operator==(const PlatformError&) const = default;

 private:
  PlatformError(Kind kind, std::string text, std::vector<char32_t> characters)
      : kind_(kind), text_(std::move(text)), characters_(std::move(characters)) {}
  Kind kind_;
  std::string text_;
  std::vector<char32_t> characters_;
};

// The error of the pasteboard, activation and output-device operations.
struct ServiceError {
  std::string text;
  const std::string& message() const { return text; }
  bool operator==(const ServiceError&) const = default;
};

PlatformError into_platform_error(const ServiceError& error);

// The application that receives dictated text.
struct TargetApp {
  // Lower-cased bundle id, else a slug of the name; never empty.
  std::string id;
  // Trimmed display name; "Unknown application" when missing or blank.
  std::string name;
  // Exactly as the system reports it.
  std::optional<std::string> bundle_id;
  std::optional<int32_t> pid;
  bool operator==(const TargetApp&) const = default;
};

// One pasteboard representation: key "<item index> <type>" and its bytes.
struct PasteboardEntry {
  std::string key;
  std::vector<uint8_t> data;
  bool operator==(const PasteboardEntry&) const = default;
};

// The whole general pasteboard, item by item and, within an item, in its type
// order. Owns its bytes.
struct PasteboardSnapshot {
  std::vector<PasteboardEntry> entries;
  bool operator==(const PasteboardSnapshot&) const = default;
};

// A range of text in UTF-16 units.
struct TextRange {
  size_t location = 0;
  size_t length = 0;
  bool operator==(const TextRange&) const = default;
};

// A handle on one focused Accessibility element. Every read answers nothing
// rather than an error (no trust, a timeout, an element that went away); the
// handle does not follow focus changes. May move between threads.
class FocusedText {
 public:
  virtual ~FocusedText() = default;
  virtual bool still_focused() = 0;
  // Whether the element is (now) a password field, which is never read. A
  // field can turn into one while it is held (a show/hide toggle, a form
  // that swaps the field's type).
  virtual bool is_secure() = 0;
  virtual std::optional<size_t> character_count() = 0;
  // The text of the range, or the longest readable prefix of it.
  virtual std::optional<std::string> text_in_range(size_t location, size_t length) = 0;
  virtual std::optional<TextRange> selected_text_range() = 0;
};

// Null: nothing is focused, or it cannot be read yet.
using FocusSnapshot = std::unique_ptr<FocusedText>;

// One volume element's level before the device was silenced.
struct ElementVolume {
  uint32_t element = 0;
  float volume = 0.0f;
  bool operator==(const ElementVolume&) const = default;
};

// What undoes one silencing of the output device.
struct SavedOutputState {
  std::optional<std::string> device_uid;
  // Present when the device was silenced through its volume: the first
  // element's volume, which also serves elements not listed below.
  std::optional<float> previous_volume;
  // Whether the silencing changed anything.
  bool changed = false;
  // Every volume element's own level, so a balance between the channels comes
  // back as the user left it.
  std::vector<ElementVolume> element_volumes = {};
  bool operator==(const SavedOutputState&) const = default;
};

// Where the running application is installed.
struct InstallLocation {
  // The running executable's path (invalid UTF-8 replaced); empty when it
  // cannot be read.
  std::string executable_path;
  // Whether the bundle lies in an Applications folder.
  bool in_applications = false;
  bool operator==(const InstallLocation&) const = default;
};

// Whether the application runs from a place it should be moved out of: a
// mounted disk image ("/Volumes/...") or a copy the system relocated because
// it was opened from a quarantined download ("/AppTranslocation/"). Never
// when it is in an Applications folder or its path is unknown.
bool is_transient_location(const InstallLocation& location);

// Keeps one input-source subscription alive; dropping it unsubscribes.
class LayoutSubscription {
 public:
  LayoutSubscription() = default;
  explicit LayoutSubscription(std::function<void()> unsubscribe) : unsubscribe_(std::move(unsubscribe)) {}
  LayoutSubscription(LayoutSubscription&& other) noexcept : unsubscribe_(std::exchange(other.unsubscribe_, {})) {}
  LayoutSubscription& operator=(LayoutSubscription&& other) noexcept {
    if (this != &other) {
      release();
      unsubscribe_ = std::exchange(other.unsubscribe_, {});
    }
    return *this;
  }
  LayoutSubscription(const LayoutSubscription&) = delete;
  LayoutSubscription& operator=(const LayoutSubscription&) = delete;
  ~LayoutSubscription() { release(); }

 private:
  void release() {
    if (unsubscribe_) std::exchange(unsubscribe_, {})();
  }
  std::function<void()> unsubscribe_;
};

enum class AccessibilityPrompt { No, Yes };

class Platform {
 public:
  virtual ~Platform() = default;

  [[nodiscard]] virtual std::expected<void, PlatformError> paste(InsertMode kind) = 0;
  [[nodiscard]] virtual std::expected<void, PlatformError> cut() = 0;
  // Waits briefly afterwards so the application can fill the pasteboard.
  [[nodiscard]] virtual std::expected<void, PlatformError> copy_selection() = 0;
  [[nodiscard]] virtual std::expected<void, PlatformError> type_text(std::string_view text) = 0;
  [[nodiscard]] virtual std::expected<void, ServiceError> write_pasteboard_text(std::string_view text) = 0;
  // Empty when the pasteboard holds no plain text.
  virtual std::string read_pasteboard_text() = 0;
  virtual std::optional<PasteboardSnapshot> snapshot_pasteboard() = 0;
  [[nodiscard]] virtual std::expected<void, ServiceError> restore_pasteboard(const PasteboardSnapshot& snapshot) = 0;
  // The pasteboard's change count: equal readings mean that nobody changed
  // its contents in between.
  virtual int64_t pasteboard_change_count() = 0;
  // The frontmost application's bundle id, else "pid:<n>".
  virtual std::optional<std::string> frontmost_target_id() = 0;
  // A bundle id or "pid:<n>".
  [[nodiscard]] virtual std::expected<void, ServiceError> activate_app(std::string_view target_id) = 0;
  // Never this application itself.
  virtual std::optional<TargetApp> frontmost_app() = 0;
  // The paste kind for a target whose paste setting names none.
  virtual InsertMode paste_kind_for_target(const std::optional<TargetApp>& target) = 0;
  // The selected keyboard input source's language, as a transcription language code.
  virtual std::optional<std::string> input_source_languages() = 0;
  // Calls `callback` after every change of the selected keyboard input source
  // while the subscription lives.
  [[nodiscard]] virtual LayoutSubscription on_keyboard_layout_change(std::function<void()> callback) = 0;
  virtual FocusSnapshot focus_snapshot() = 0;
  [[nodiscard]] virtual std::expected<SavedOutputState, ServiceError> silence_output_device() = 0;
  [[nodiscard]] virtual std::expected<void, ServiceError> restore_output_device(const SavedOutputState& saved) = 0;

  // The system services every other caller needs, so that nothing above the
  // platform reaches the operating-system layer by itself.
  // Whether this process may use Accessibility; with a prompt the system asks
  // the user when it may not yet.
  virtual bool accessibility_trusted(AccessibilityPrompt prompt) = 0;
  // False when the text is not a URL or the system refuses.
  virtual bool open_url(std::string_view url) = 0;
  // Shows the file selected in the file manager.
  [[nodiscard]] virtual std::expected<void, ServiceError> reveal_file(std::string_view path) = 0;

  // The microphone permission: 0 not determined, 1 restricted, 2 denied,
  // 3 authorised; anything else the system answers reads as 0.
  virtual int microphone_authorization_status() = 0;
  // Asks for microphone access and waits, without a time limit, for the
  // user's answer; true when granted. A caller that cannot block that long
  // runs it on a thread of its own.
  virtual bool request_microphone_permission() = 0;
  // The path of the application bundle.
  virtual std::string main_bundle_path() = 0;
  virtual InstallLocation is_in_applications_folder() = 0;
  // Clears the download quarantine from the path and everything below it,
  // never following a symbolic link; failures are skipped.
  virtual void remove_quarantine_recursive(std::string_view path) = 0;
  // The system-wide Applications folder ("/Applications").
  virtual std::string applications_folder() = 0;
  // Starts a program as a new process without waiting for it.
  [[nodiscard]] virtual std::expected<void, ServiceError> start_process(std::string_view program,
                                                                        const std::vector<std::string>& args) = 0;
};

}  // namespace ov::platform
