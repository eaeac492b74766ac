#pragma once
// The simulated desktop: one object that holds the state of every simulated
// operating-system service and implements each ov-os interface, plus a control
// API through which tests (and scenario runs) set the scene and read back what
// the application did.
//
// It behaves like a Mac where the application depends on it: keyboard events
// posted while an application is frontmost type into its focused text field at
// the selection; Command+V pastes the pasteboard's text there, Command+X cuts
// the selection to the pasteboard and Command+C copies it, the shortcut letter
// being whatever the selected layout puts on the posted key. Events posted
// without the Accessibility permission are recorded but reach no application.
//
// Thread-safe: every operation takes the desktop's lock; observers, launch
// answers and delayed copies run outside it. The service interfaces never
// throw; the control API throws std::invalid_argument when a test names an
// application, device or input source that does not exist.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "ov-core/runtime/clock.h"
#include "ov-os/accessibility.h"
#include "ov-os/audio_output.h"
#include "ov-os/keyboard.h"
#include "ov-os/keyboard_layout.h"
#include "ov-os/pasteboard.h"
#include "ov-os/services.h"
#include "ov-os/sim/sim_input.h"
#include "ov-os/sim/sim_keychain.h"
#include "ov-os/sim/sim_login_items.h"
#include "ov-os/sim/sim_system.h"
#include "ov-os/sim/sim_microphones.h"
#include "ov-os/workspace.h"

namespace ov::os::sim {

using ov::core::runtime::Duration;
using ov::core::runtime::Instant;

// Layout data given as a table from key code to the characters it types.
// Key codes below 128 that are not in the table type nothing; higher key codes
// fail to translate.
class TableLayout final : public KeyLayoutData {
 public:
  explicit TableLayout(std::map<uint16_t, std::string> keys);
  std::optional<std::u16string> translate(uint16_t key_code, uint32_t keyboard_type) const override;

 private:
  std::map<uint16_t, std::u16string> keys_;
};

// Input sources every desktop starts with. US is selected at start.
inline constexpr std::string_view kSourceUS = "us";                     // QWERTY, "en"
inline constexpr std::string_view kSourceDvorak = "dvorak";             // "v" on key 47, "c" on 34, "x" on 11; "en"
inline constexpr std::string_view kSourceGerman = "german";             // QWERTZ, "de"
inline constexpr std::string_view kSourceFrench = "french";             // AZERTY, "fr"
// No Latin letters at all, "ru"; with Command held its keys give the US letters,
// so the usual shortcuts keep their physical keys.
inline constexpr std::string_view kSourceRussian = "russian";
inline constexpr std::string_view kSourceJapaneseIme = "japanese-ime";  // an input method without layout data, "ja"

// The macOS type of an ANSI keyboard.
inline constexpr uint32_t kAnsiKeyboardType = 40;

struct PostedEvent {
  KeyEvent event;
  Instant at;
  // Whether the event reached the desktop (false without Accessibility trust).
  bool delivered = false;
};

// How an application's focused element answers Accessibility.
enum class FocusAccess {
  Readable,
  // Like applications built on web engines: unreadable until someone sets
  // "AXManualAccessibility" on the application element.
  AfterManualAccessibility,
  Unreadable,
};

struct SimApp {
  std::optional<std::string> bundle_id;
  std::optional<std::string> name;
  // Whether the application has a focused text field.
  bool has_text_field = true;
  // 0 picks the next free process id.
  int32_t pid = 0;
};

// What opening an installed application answers.
enum class LaunchAnswer {
  Success,
  Failure,  // answers with an error text
  Dropped,  // releases the completion without calling it
  Never,    // keeps the completion and never answers
};

// One step of a scripted user editing a field: `after` the script starts,
// the first occurrence of `replace` becomes `with` (an empty `replace` types
// `with` at the caret), and the caret ends after it. A step whose text is not
// in the field changes nothing.
struct FieldEdit {
  Duration after{};
  std::string replace;
  std::string with;
};

// A request made to an application element (not to its text field).
struct AxAppRequest {
  int32_t pid = 0;
  std::string op;  // "read" or "set"
  std::string attribute;
  bool operator==(const AxAppRequest&) const = default;
};

struct SimAudioControl {
  float value = 0.0f;  // mute: 0 or 1; volume: 0.0 to 1.0
  bool settable = true;
  bool fail_writes = false;
};

struct SimOutputDevice {
  std::string uid;
  std::map<AudioElement, SimAudioControl> mute;
  std::map<AudioElement, SimAudioControl> volume;
  std::optional<std::array<uint32_t, 2>> stereo_channels;
};

struct AudioWrite {
  AudioDeviceId device = 0;
  OutputControl control = OutputControl::Mute;
  AudioElement element = 0;
  float value = 0.0f;
  bool succeeded = false;
};

class SimDesktop final : public Keyboard,
                         public KeyboardLayouts,
                         public InputSources,
                         public Pasteboard,
                         public Accessibility,
                         public Workspace,
                         public AudioOutput,
                         public std::enable_shared_from_this<SimDesktop> {
 public:
  struct Options {
    std::shared_ptr<ov::core::runtime::Clock> clock;  // null: the system clock
    int32_t own_pid = 4242;
    std::string own_bundle_id = "com.orvane.app";
    std::string own_name = "Orvane";
    // The user's home folder on the simulated system, where its keychain
    // keeps its items across runs; none: the keychain lives in memory only.
    std::optional<std::filesystem::path> home;
  };

  static std::shared_ptr<SimDesktop> create(Options options);
  static std::shared_ptr<SimDesktop> create() { return create(Options{}); }
  ~SimDesktop() override;

  // Every service, each sharing ownership of this desktop.
  Services services();
  ov::core::runtime::Clock& clock() const { return *clock_; }

  // ---- Control: applications and focus
  int32_t launch_app(SimApp app);
  // Known to the workspace (it can be opened by bundle id) but not running.
  void install_app(std::string bundle_id, std::string name);
  void quit_app(int32_t pid);
  // nullopt: no application is frontmost.
  void set_frontmost(std::optional<int32_t> pid);
  std::optional<int32_t> frontmost_pid() const;
  void set_frontmost_is_self() { set_frontmost(own_pid_); }
  void refuse_activation(int32_t pid, bool refuse);
  void set_launch_answer(std::string_view bundle_id, LaunchAnswer answer, std::string error_text = {},
                         Duration delay = Duration::zero());
  // Process ids brought to the front by activate() or open_application(), in order.
  std::vector<int32_t> activations() const;
  void set_url_opening_refused(bool refused);
  std::vector<std::string> opened_urls() const;
  std::vector<std::string> revealed_files() const;
  // Processes started (program and arguments), in order; while an error text
  // is set, starting fails with it and nothing is recorded.
  struct StartedProcess {
    std::string program;
    std::vector<std::string> args;
    bool operator==(const StartedProcess&) const = default;
  };
  std::vector<StartedProcess> started_processes() const;
  void set_process_start_error(std::optional<std::string> error);

  // ---- Control: the focused text field of an application (UTF-16 positions)
  void set_field_text(int32_t pid, std::string_view text);
  std::string field_text(int32_t pid) const;
  // The field's text and when it last changed on the desktop's clock (typed,
  // pasted, edited or set; none before the first change), read together.
  struct FieldSnapshot {
    std::string text;
    std::optional<Instant> changed_at;
  };
  FieldSnapshot field_snapshot(int32_t pid) const;
  void set_selection(int32_t pid, size_t location, size_t length);
  AxRange selection(int32_t pid) const;
  // Moves focus to a new, empty field of the application.
  void focus_new_field(int32_t pid);
  // A password field: its subrole says so.
  void set_field_secure(int32_t pid, bool secure);
  // Plays the edits on the desktop's clock, each at its time from now, on
  // whatever field the application has focused then.
  void script_field_edits(int32_t pid, std::vector<FieldEdit> edits);
  // Copies reach the pasteboard only this long after the shortcut.
  void set_copy_delay(int32_t pid, Duration delay);

  // ---- Control: Accessibility
  void set_accessibility_trusted(bool trusted);
  int accessibility_prompts() const;
  void set_focus_access(int32_t pid, FocusAccess access);
  // Replaces the field's answer for one attribute ("AXNumberOfCharacters",
  // "AXSelectedTextRange", ...).
  void override_field_attribute(int32_t pid, std::string name, std::expected<AxValue, AxError> answer);
  // "AXStringForRange" fails for ranges that end beyond this many units.
  void set_readable_limit(int32_t pid, std::optional<size_t> units);
  // Every Accessibility request to the application takes this long; longer
  // than the caller's timeout, the request fails when the timeout passes.
  void set_ax_delay(int32_t pid, Duration delay);
  std::vector<AxAppRequest> ax_app_requests() const;
  // Number of "AXStringForRange" requests answered for the application's field.
  size_t string_for_range_requests(int32_t pid) const;
  // Reads of the field's text, length or selection (attributes and ranges).
  size_t field_content_reads(int32_t pid) const;

  // ---- Control: keyboard
  std::vector<PostedEvent> posted_events() const;
  void clear_posted_events();
  void fail_event_source_creation(bool fail);
  // After `successes` more key events are created, creation fails; nullopt
  // lets every creation succeed again.
  void fail_key_event_creation_after(std::optional<size_t> successes);
  void set_key_down(uint16_t key_code, bool down);

  // ---- Control: the physical keyboard and mouse (macOS virtual key codes).
  // A transition goes to the event taps first (modifier keys as flags
  // changes), then to the hot-key service, which may consume it; a key-down
  // it does not consume types into the frontmost application's field, as a
  // key-down posted by the application would.
  void press_key(uint16_t key_code);
  void release_key(uint16_t key_code);
  // An auto-repeated key-down of a held key.
  void repeat_key(uint16_t key_code);
  // Buttons other than the left and right one (2 is the middle button).
  void press_other_mouse_button(int64_t button);
  void release_other_mouse_button(int64_t button);
  // Event taps, listen access and hot keys (failure injection, other
  // applications' hot keys).
  SimInput& input() const { return *input_; }

  // ---- Control: layouts and input sources
  // `command_layout` gives what the keys type while Command is held; null:
  // the same as `layout`.
  void add_input_source(std::string id, std::vector<std::string> languages,
                        std::shared_ptr<const KeyLayoutData> layout,
                        std::shared_ptr<const KeyLayoutData> command_layout = nullptr);
  // Selects the source and notifies the change observers on this thread.
  void select_input_source(std::string_view id);
  std::string selected_input_source() const;
  void set_input_source_notifications_available(bool available);
  void set_physical_keyboard_type(uint32_t type);
  // Number of key translations served so far.
  size_t layout_translations() const;

  // ---- Control: pasteboard
  void set_pasteboard_items(std::vector<PasteboardItem> items);
  std::vector<PasteboardItem> pasteboard_items() const { return items(); }
  void set_pasteboard_text(std::string_view text);
  void refuse_pasteboard_type(std::string type, bool refuse);
  void set_pasteboard_writes_refused(bool refused);

  // ---- Control: audio output
  AudioDeviceId add_output_device(SimOutputDevice device);
  void remove_output_device(AudioDeviceId device);
  // 0: no default output device.
  void set_default_output(AudioDeviceId device);
  void fail_default_output_read(bool fail);
  SimOutputDevice output_device(AudioDeviceId device) const;
  void fail_audio_writes(AudioDeviceId device, OutputControl control, AudioElement element, bool fail);
  std::vector<AudioWrite> audio_writes() const;

  // ---- Control: keychain (failure injection, locking, read-back mismatch)
  SimKeychain& keychain() const { return *keychain_; }
  // ---- Control: microphones
  SimMicrophones& microphones() const { return *microphones_; }

  // ---- Keyboard
  std::expected<std::unique_ptr<EventSource>, KeyboardError> create_private_source() override;
  std::expected<KeyEvent, KeyboardError> create_key_event(const EventSource* source, uint16_t key_code,
                                                          KeyDirection direction) override;
  void post(const KeyEvent& event) override;
  bool key_is_down(uint16_t key_code) const override;

  // ---- KeyboardLayouts, InputSources
  uint32_t keyboard_type() const override;
  std::shared_ptr<const KeyLayoutData> current_layout_data() const override;
  std::optional<std::vector<std::string>> current_languages() const override;
  bool add_change_observer(std::function<void()> observer) override;

  // ---- Pasteboard
  std::vector<PasteboardItem> items() const override;
  bool accepts_type(std::string_view type) const override;
  void clear_contents() override;
  bool write_items(const std::vector<PasteboardItem>& items) override;
  std::optional<std::string> read_string() const override;
  bool write_string(std::string_view text) override;
  int64_t change_count() const override;

  // ---- Accessibility
  bool is_trusted(TrustPrompt prompt) override;
  std::shared_ptr<AxElement> system_wide() override;
  std::shared_ptr<AxElement> application(int32_t pid) override;

  // ---- Workspace
  std::vector<RunningApp> running_applications() const override;
  std::optional<RunningApp> frontmost_application() const override;
  std::optional<RunningApp> running_application(int32_t pid) const override;
  bool activate(int32_t pid) override;
  std::optional<std::string> application_url(std::string_view bundle_id) const override;
  void open_application(std::string_view url, LaunchCompletion completion) override;
  bool open_url(std::string_view url) override;
  bool reveal_file(std::string_view path) override;
  std::expected<void, std::string> start_process(std::string_view program,
                                                 const std::vector<std::string>& args) override;
  int32_t own_pid() const override { return own_pid_; }
  std::optional<std::string> own_bundle_id() const override { return own_bundle_id_; }

  // ---- AudioOutput
  std::optional<AudioDeviceId> default_output_device() const override;
  std::optional<std::string> device_uid(AudioDeviceId device) const override;
  std::optional<AudioDeviceId> device_for_uid(std::string_view uid) const override;
  bool has_control(AudioDeviceId device, OutputControl control, AudioElement element) const override;
  bool is_settable(AudioDeviceId device, OutputControl control, AudioElement element) const override;
  std::optional<std::array<uint32_t, 2>> preferred_stereo_channels(AudioDeviceId device) const override;
  std::optional<uint32_t> mute(AudioDeviceId device, AudioElement element) const override;
  bool set_mute(AudioDeviceId device, AudioElement element, uint32_t value) override;
  std::optional<float> volume(AudioDeviceId device, AudioElement element) const override;
  bool set_volume(AudioDeviceId device, AudioElement element, float value) override;

 private:
  explicit SimDesktop(Options options);
  class SimAxElement;
  class SimEventSource;

  struct Field {
    uint64_t id = 0;
    std::u16string text;
    size_t sel_location = 0;
    size_t sel_length = 0;
    bool secure = false;
    std::optional<Instant> changed_at;
  };
  struct App {
    int32_t pid = 0;
    std::optional<std::string> bundle_id;
    std::optional<std::string> name;
    bool running = true;
    std::optional<Field> field;
    bool activation_refused = false;
    Duration copy_delay = Duration::zero();
    FocusAccess focus_access = FocusAccess::Readable;
    bool manual_accessibility = false;
    std::map<std::string, std::expected<AxValue, AxError>, std::less<>> field_overrides;
    std::optional<size_t> readable_limit;
    Duration ax_delay = Duration::zero();
    size_t string_for_range_requests = 0;
    size_t field_content_reads = 0;
  };
  struct InputSource {
    std::vector<std::string> languages;
    std::shared_ptr<const KeyLayoutData> layout;
    std::shared_ptr<const KeyLayoutData> command_layout;
  };
  struct Launch {
    LaunchAnswer answer = LaunchAnswer::Success;
    std::string error_text;
    Duration delay = Duration::zero();
  };

  // Lock held by the caller.
  App* app_locked(int32_t pid);
  const App* app_locked(int32_t pid) const;
  App& existing_app_locked(int32_t pid);
  const App& existing_app_locked(int32_t pid) const;
  App* frontmost_target_locked();
  void insert_locked(Field& field, std::u16string_view text);
  void apply_edit_locked(Field& field, const FieldEdit& edit);
  void replace_pasteboard_text_locked(std::u16string_view text);
  std::optional<std::u16string> pasteboard_text_locked() const;
  // What the key types in the selected source, with or without Command held.
  std::optional<std::u16string> translate_locked(uint16_t key_code, bool command) const;
  // Runs the effect of one delivered key-down; returns a job to run after
  // the lock is released (a delayed copy), if any.
  std::function<void()> deliver_locked(const KeyEvent& event);
  const SimOutputDevice* device_locked(AudioDeviceId id) const;
  SimOutputDevice* device_locked(AudioDeviceId id);
  const SimAudioControl* control_locked(AudioDeviceId id, OutputControl control, AudioElement element) const;
  bool write_control(AudioDeviceId device, OutputControl control, AudioElement element, float value);

  // Waits out an injected Accessibility delay; false when the request times out.
  bool wait_ax(int32_t pid, std::chrono::milliseconds timeout);
  bool accessibility_trusted_now() const;
  void physical_key(uint16_t key_code, bool down, bool repeat);
  // Modifier flags of the keys held now, both device-independent and
  // device-dependent bits.
  uint64_t physical_flags_locked() const;
  std::expected<AxValue, AxError> ax_system_attribute_within(std::string_view name, std::chrono::milliseconds timeout);
  // The element of the application's focused field, if Accessibility may see it.
  std::expected<AxValue, AxError> focused_field_locked(const App* app);
  std::expected<AxValue, AxError> ax_app_attribute(int32_t pid, std::string_view name);
  std::expected<void, AxError> ax_app_set(int32_t pid, std::string_view name, const AxValue& value);
  std::expected<AxValue, AxError> ax_field_attribute(int32_t pid, uint64_t field_id, std::string_view name);
  std::expected<AxValue, AxError> ax_field_parameterized(int32_t pid, uint64_t field_id, std::string_view name,
                                                         const AxValue& parameter);

  std::shared_ptr<ov::core::runtime::Clock> clock_;
  std::unique_ptr<SimKeychain> keychain_;
  std::unique_ptr<SimInput> input_ = std::make_unique<SimInput>([this] { return accessibility_trusted_now(); });
  std::shared_ptr<SimMicrophones> microphones_;
  const int32_t own_pid_;
  const std::string own_bundle_id_;

  mutable std::mutex mutex_;
  std::map<int32_t, App> apps_;
  int32_t next_pid_ = 500;
  uint64_t next_field_id_ = 1;
  std::optional<int32_t> frontmost_;
  std::vector<int32_t> activations_;
  std::map<std::string, Launch, std::less<>> launches_;
  std::vector<LaunchCompletion> unanswered_launches_;
  bool url_opening_refused_ = false;
  std::vector<std::string> opened_urls_;
  std::vector<std::string> revealed_files_;
  std::vector<StartedProcess> started_processes_;
  std::optional<std::string> process_start_error_;

  bool trusted_ = true;
  int prompts_ = 0;
  std::vector<AxAppRequest> ax_app_requests_;

  std::vector<PostedEvent> posted_;
  bool fail_source_creation_ = false;
  std::optional<size_t> key_event_successes_left_;
  std::set<uint16_t> keys_down_;

  std::map<std::string, InputSource, std::less<>> sources_;
  std::string selected_source_;
  bool notifications_available_ = true;
  std::vector<std::shared_ptr<std::function<void()>>> source_observers_;
  uint32_t keyboard_type_ = kAnsiKeyboardType;
  mutable size_t translations_ = 0;

  std::vector<PasteboardItem> pasteboard_;
  // Raised by every change of `pasteboard_`, whoever made it.
  int64_t pasteboard_changes_ = 0;
  std::set<std::string, std::less<>> refused_types_;
  bool pasteboard_writes_refused_ = false;

  std::map<AudioDeviceId, SimOutputDevice> devices_;
  AudioDeviceId next_device_ = 40;
  AudioDeviceId default_output_ = 0;
  bool fail_default_output_read_ = false;
  std::vector<AudioWrite> audio_writes_;

 public:
  // ---- Control: microphone permission, install location, file-system view
  SimSystem& system() const { return *system_; }

 private:
  std::unique_ptr<SimSystem> system_ = std::make_unique<SimSystem>();

 public:
  // ---- Control: product version and login items
  SimLoginItems& login_items() const { return *login_items_; }

 private:
  std::shared_ptr<SimLoginItems> login_items_ = std::make_shared<SimLoginItems>();
};

}  // namespace ov::os::sim
