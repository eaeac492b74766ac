/*
 * Simulates a desktop session behind many service interfaces: applications with at most one text
 * field each, keyboard events, layouts and input sources, and a pasteboard, with the desktop's own
 * state guarded by mutex_. Tests drive it through setup methods such as launch_app, set_field_text
 * and the fail_ and refuse_ switches, then read back recordings such as posted_events, activations
 * and opened_urls, while code under test reaches it through services(). A trusted key-down posted
 * here goes through deliver_locked to the frontmost app's field, translated by the selected input
 * source's layout, and Command-V, X and C move text between field and pasteboard. Delayed work
 * goes through clock_ with weak pointers, and completions, observers and deferred work run after
 * the mutex is released.
 */
#include "ov-os/sim/sim_desktop.h"

#include <algorithm>
#include <stdexcept>

#include "ov-os/sim/sim_layouts.h"
#include "ov-core/unicode.h"
#include "ov-core/url.h"

namespace ov::os::sim {

namespace {

// Works byte by byte on the UTF-8 text, so only ASCII space, control bytes and DEL reject a URL; a
// URL containing a space or tab fails even when its scheme is accepted.
bool is_url(std::string_view text) {
  // A scheme, a colon and no white space or control characters.
  if (!ov::core::starts_with_url_scheme(text)) return false;
  return std::none_of(text.begin(), text.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u <= 0x20 || u == 0x7F;
  });
}

using ov::core::unicode::ascii_lower;

}  // namespace

// Event source that only carries a keyboard type, copied from keyboard_type_ when created; later
// set_physical_keyboard_type calls leave existing sources unchanged, and create_key_event stamps
// this type onto events made from it.
class SimDesktop::SimEventSource final : public EventSource {
 public:
  explicit SimEventSource(uint32_t type) : type_(type) {}
  void set_keyboard_type(uint32_t keyboard_type) override { type_ = keyboard_type; }
  uint32_t keyboard_type() const override { return type_; }

 private:
  uint32_t type_;
};

std::shared_ptr<SimDesktop> SimDesktop::create(Options options) {
  // Owned by a shared_ptr from the start because services() and the scheduled callbacks rely on
  // shared_from_this and weak_from_this.
  return std::shared_ptr<SimDesktop>(new SimDesktop(std::move(options)));
}

SimDesktop::SimDesktop(Options options)
    : clock_(options.clock ? options.clock : ov::core::runtime::SystemClock::instance()),
      keychain_(options.home ? std::make_unique<SimKeychain>(keychain_file_in(*options.home))
                             : std::make_unique<SimKeychain>()),
      own_pid_(options.own_pid),
      own_bundle_id_(options.own_bundle_id) {
  // The microphones share the desktop's clock but are a separate object, handed out directly as
  // audio_host.
  microphones_ = std::make_shared<SimMicrophones>(clock_);
  // The desktop's own process is registered under own_pid_, which frontmost_target_locked,
  // application_url and open_application skip.
  App self;
  self.pid = own_pid_;
  self.bundle_id = options.own_bundle_id;
  self.name = options.own_name;
  apps_.emplace(own_pid_, std::move(self));
  sources_.emplace(std::string(kSourceUS), InputSource{{"en"}, us_layout()});
  sources_.emplace(std::string(kSourceDvorak), InputSource{{"en"}, dvorak_layout()});
  sources_.emplace(std::string(kSourceGerman), InputSource{{"de"}, german_layout()});
  sources_.emplace(std::string(kSourceFrench), InputSource{{"fr"}, french_layout()});
  // The Russian source gets the US layout as its command layout, so Command shortcuts still yield
  // the Latin v, x and c that deliver_locked looks for.
  sources_.emplace(std::string(kSourceRussian), InputSource{{"ru"}, russian_layout(), us_layout()});
  // This input method has no layout data; translate_locked falls back to the US layout for it,
  // while current_layout_data returns null.
  sources_.emplace(std::string(kSourceJapaneseIme), InputSource{{"ja"}, nullptr});
  selected_source_ = std::string(kSourceUS);
}

SimDesktop::~SimDesktop() = default;

// Each interface pointer uses the aliasing shared_ptr constructor: it points at one base or member
// but owns the whole desktop, which therefore lives as long as any service handed out.
// shared_from_this throws std::bad_weak_ptr if no shared_ptr owns the desktop.
Services SimDesktop::services() {
  auto self = shared_from_this();
  return Services{
      .keyboard = std::shared_ptr<Keyboard>(self, static_cast<Keyboard*>(this)),
      .layouts = std::shared_ptr<KeyboardLayouts>(self, static_cast<KeyboardLayouts*>(this)),
      .input_sources = std::shared_ptr<InputSources>(self, static_cast<InputSources*>(this)),
      .pasteboard = std::shared_ptr<Pasteboard>(self, static_cast<Pasteboard*>(this)),
      .accessibility = std::shared_ptr<Accessibility>(self, static_cast<Accessibility*>(this)),
      .workspace = std::shared_ptr<Workspace>(self, static_cast<Workspace*>(this)),
      .audio_output = std::shared_ptr<AudioOutput>(self, static_cast<AudioOutput*>(this)),
      .audio_host = microphones_,
      .keychain = std::shared_ptr<Keychain>(self, keychain_.get()),
      .microphone_access = std::shared_ptr<MicrophoneAccess>(self, system_.get()),
      .bundle = std::shared_ptr<Bundle>(self, system_.get()),
      .file_attributes = std::shared_ptr<FileAttributes>(self, system_.get()),
      .event_taps = std::shared_ptr<EventTaps>(self, static_cast<EventTaps*>(input_.get())),
      .hot_keys = std::shared_ptr<HotKeyRegistrar>(self, static_cast<HotKeyRegistrar*>(input_.get())),
      .login_items = login_items_,
  };
}

// ------------------------------------------------------------ applications

SimDesktop::App* SimDesktop::app_locked(int32_t pid) {
  // Only running apps are found: installed or quit apps stay in apps_ but give null, so every
  // lookup through here treats them as absent.
  auto it = apps_.find(pid);
  return it == apps_.end() || !it->second.running ? nullptr : &it->second;
}

const SimDesktop::App* SimDesktop::app_locked(int32_t pid) const {
  auto it = apps_.find(pid);
  return it == apps_.end() || !it->second.running ? nullptr : &it->second;
}

SimDesktop::App& SimDesktop::existing_app_locked(int32_t pid) {
  // Throwing variant for setup methods, which report a bad or non-running pid with
  // std::invalid_argument instead of ignoring it.
  App* app = app_locked(pid);
  if (!app) throw std::invalid_argument("no running simulated application with this pid");
  return *app;
}

const SimDesktop::App& SimDesktop::existing_app_locked(int32_t pid) const {
  const App* app = app_locked(pid);
  if (!app) throw std::invalid_argument("no running simulated application with this pid");
  return *app;
}

SimDesktop::App* SimDesktop::frontmost_target_locked() {
  // Key input aimed at the desktop's own app, or with no frontmost app, reaches no field.
  if (!frontmost_ || *frontmost_ == own_pid_) return nullptr;
  return app_locked(*frontmost_);
}

int32_t SimDesktop::launch_app(SimApp request) {
  std::lock_guard lock(mutex_);
  // A pid of 0 asks for a fresh one; a nonzero pid replaces any app already stored under it.
  int32_t pid = request.pid;
  if (pid == 0) {
    while (apps_.contains(next_pid_)) ++next_pid_;
    // Automatic pids skip every key already in apps_, including quit and installed apps, so they
    // never overwrite an existing entry.
    pid = next_pid_++;
  }
  App app;
  app.pid = pid;
  app.bundle_id = std::move(request.bundle_id);
  app.name = std::move(request.name);
  // Without has_text_field the app has no field, and typing into it does nothing until
  // set_field_text or focus_new_field gives it one.
  if (request.has_text_field) app.field = Field{.id = next_field_id_++};
  apps_[pid] = std::move(app);
  return pid;
}

void SimDesktop::install_app(std::string bundle_id, std::string name) {
  std::lock_guard lock(mutex_);
  while (apps_.contains(next_pid_)) ++next_pid_;
  App app;
  app.pid = next_pid_++;
  app.bundle_id = std::move(bundle_id);
  app.name = std::move(name);
  // Installed apps are stored but not running, each with a field; open_application can start them
  // later.
  app.running = false;
  app.field = Field{.id = next_field_id_++};
  apps_[app.pid] = std::move(app);
}

void SimDesktop::quit_app(int32_t pid) {
  std::lock_guard lock(mutex_);
  existing_app_locked(pid).running = false;
  // The quit app stays in apps_, so automatic pid assignment does not pick its pid again; only the
  // frontmost slot is cleared.
  if (frontmost_ == pid) frontmost_.reset();
}

void SimDesktop::set_frontmost(std::optional<int32_t> pid) {
  std::lock_guard lock(mutex_);
  // Called only to validate: a pid that is not running throws and leaves the frontmost app
  // unchanged, while nullopt clears it.
  if (pid) existing_app_locked(*pid);
  frontmost_ = pid;
}

std::optional<int32_t> SimDesktop::frontmost_pid() const {
  std::lock_guard lock(mutex_);
  return frontmost_;
}

void SimDesktop::refuse_activation(int32_t pid, bool refuse) {
  std::lock_guard lock(mutex_);
  existing_app_locked(pid).activation_refused = refuse;
}

void SimDesktop::set_launch_answer(std::string_view bundle_id, LaunchAnswer answer, std::string error_text,
                                   Duration delay) {
  std::lock_guard lock(mutex_);
  // Keyed by bundle id; a later call replaces the earlier answer for the same id.
  launches_[std::string(bundle_id)] = Launch{answer, std::move(error_text), delay};
}

std::vector<int32_t> SimDesktop::activations() const {
  std::lock_guard lock(mutex_);
  return activations_;
}

void SimDesktop::set_url_opening_refused(bool refused) {
  std::lock_guard lock(mutex_);
  url_opening_refused_ = refused;
}

std::vector<std::string> SimDesktop::opened_urls() const {
  std::lock_guard lock(mutex_);
  return opened_urls_;
}

std::vector<std::string> SimDesktop::revealed_files() const {
  std::lock_guard lock(mutex_);
  return revealed_files_;
}

std::vector<SimDesktop::StartedProcess> SimDesktop::started_processes() const {
  std::lock_guard lock(mutex_);
  return started_processes_;
}

void SimDesktop::set_process_start_error(std::optional<std::string> error) {
  std::lock_guard lock(mutex_);
  process_start_error_ = std::move(error);
}

std::vector<RunningApp> SimDesktop::running_applications() const {
  std::lock_guard lock(mutex_);
  std::vector<RunningApp> out;
  for (const auto& [pid, app] : apps_) {
    if (app.running) out.push_back(RunningApp{pid, app.bundle_id, app.name});
  }
  return out;
}

std::optional<RunningApp> SimDesktop::frontmost_application() const {
  std::lock_guard lock(mutex_);
  if (!frontmost_) return std::nullopt;
  const App* app = app_locked(*frontmost_);
  if (!app) return std::nullopt;
  return RunningApp{app->pid, app->bundle_id, app->name};
}

std::optional<RunningApp> SimDesktop::running_application(int32_t pid) const {
  std::lock_guard lock(mutex_);
  const App* app = app_locked(pid);
  if (!app) return std::nullopt;
  return RunningApp{app->pid, app->bundle_id, app->name};
}

bool SimDesktop::activate(int32_t pid) {
  std::lock_guard lock(mutex_);
  App* app = app_locked(pid);
  // Fails for unknown, non-running or refusing apps; success both makes the app frontmost and
  // appends its pid to activations_.
  if (!app || app->activation_refused) return false;
  frontmost_ = pid;
  activations_.push_back(pid);
  return true;
}

std::optional<std::string> SimDesktop::application_url(std::string_view bundle_id) const {
  std::lock_guard lock(mutex_);
  for (const auto& [pid, app] : apps_) {
    if (app.bundle_id && *app.bundle_id == bundle_id && pid != own_pid_) {
      return "file:///Applications/" + app.name.value_or(*app.bundle_id) + ".app/";
    }
  }
  return std::nullopt;
}

void SimDesktop::open_application(std::string_view url, LaunchCompletion completion) {
  std::optional<LaunchResult> answer;
  Duration delay = Duration::zero();
  {
    std::lock_guard lock(mutex_);
    App* found = nullptr;
    for (auto& [pid, app] : apps_) {
      if (pid == own_pid_ || !app.bundle_id) continue;
      // Builds the same URL as application_url; the loop does not stop at a match, so with
      // duplicates the last matching app is used.
      if ("file:///Applications/" + app.name.value_or(*app.bundle_id) + ".app/" == url) found = &app;
    }
    if (!found) {
      answer = LaunchResult("The application could not be found.");
    } else {
      Launch launch;
      // A bundle id without a set_launch_answer entry uses a default-constructed Launch.
      if (auto it = launches_.find(*found->bundle_id); it != launches_.end()) launch = it->second;
      delay = launch.delay;
      switch (launch.answer) {
        case LaunchAnswer::Success:
          // Success starts the app, makes it frontmost and records the activation, like activate
          // but without the refusal check.
          found->running = true;
          frontmost_ = found->pid;
          activations_.push_back(found->pid);
          answer = LaunchResult();
          break;
        case LaunchAnswer::Failure:
          answer = LaunchResult(launch.error_text);
          break;
        case LaunchAnswer::Dropped:
          break;
        case LaunchAnswer::Never:
          // The completion is kept in unanswered_launches_ and not called here; returning early
          // also skips the delay handling below.
          unanswered_launches_.push_back(std::move(completion));
          return;
      }
    }
  }
  if (!answer) return;  // the completion is released here without being called
  // With a positive delay the result is delivered later through the clock; either way the
  // completion runs after the mutex is released, so it may call back into the desktop.
  if (delay > Duration::zero()) {
    clock_->schedule_after(delay, [completion = std::move(completion), answer = *answer] { completion(answer); });
  } else {
    completion(*answer);
  }
}

bool SimDesktop::open_url(std::string_view url) {
  std::lock_guard lock(mutex_);
  // Refused when the text fails is_url or while URL opening is refused; only accepted URLs are
  // recorded.
  if (!is_url(url) || url_opening_refused_) return false;
  opened_urls_.emplace_back(url);
  return true;
}

bool SimDesktop::reveal_file(std::string_view path) {
  std::lock_guard lock(mutex_);
  // Shares the url_opening_refused_ switch with open_url, and also refuses an empty path.
  if (path.empty() || url_opening_refused_) return false;
  revealed_files_.emplace_back(path);
  return true;
}

std::expected<void, std::string> SimDesktop::start_process(std::string_view program,
                                                           const std::vector<std::string>& args) {
  std::lock_guard lock(mutex_);
  // While an error is injected every start fails and nothing is recorded, until
  // set_process_start_error(nullopt).
  if (process_start_error_) return std::unexpected(*process_start_error_);
  started_processes_.push_back({std::string(program), args});
  return {};
}

// ------------------------------------------------------------ text fields

void SimDesktop::set_field_text(int32_t pid, std::string_view text) {
  std::lock_guard lock(mutex_);
  App& app = existing_app_locked(pid);
  // Creates a field if the app has none, then puts the caret at the end of the new text with
  // nothing selected; positions and sizes count UTF-16 code units.
  if (!app.field) app.field = Field{.id = next_field_id_++};
  app.field->text = ov::core::unicode::to_utf16(text);
  app.field->sel_location = app.field->text.size();
  app.field->sel_length = 0;
  app.field->changed_at = clock_->now();
}

SimDesktop::FieldSnapshot SimDesktop::field_snapshot(int32_t pid) const {
  std::lock_guard lock(mutex_);
  const App& app = existing_app_locked(pid);
  // An app without a field yields a default snapshot instead of throwing.
  if (!app.field) return {};
  return {ov::core::unicode::from_utf16(app.field->text), app.field->changed_at};
}

std::string SimDesktop::field_text(int32_t pid) const {
  std::lock_guard lock(mutex_);
  const App& app = existing_app_locked(pid);
  return app.field ? ov::core::unicode::from_utf16(app.field->text) : std::string();
}

void SimDesktop::set_selection(int32_t pid, size_t location, size_t length) {
  std::lock_guard lock(mutex_);
  App& app = existing_app_locked(pid);
  if (!app.field) throw std::invalid_argument("the simulated application has no text field");
  const size_t size = app.field->text.size();
  // Clamps both values to the text: with 5 units, set_selection(pid, 7, 3) gives location 5 and
  // length 0, and (2, 10) gives location 2 and length 3.
  app.field->sel_location = std::min(location, size);
  app.field->sel_length = std::min(length, size - app.field->sel_location);
}

AxRange SimDesktop::selection(int32_t pid) const {
  std::lock_guard lock(mutex_);
  const App& app = existing_app_locked(pid);
  if (!app.field) return {};
  return AxRange{static_cast<int64_t>(app.field->sel_location), static_cast<int64_t>(app.field->sel_length)};
}

void SimDesktop::focus_new_field(int32_t pid) {
  std::lock_guard lock(mutex_);
  // Replaces any field with a fresh one under a new id; its other members take their defaults, so
  // earlier text is dropped.
  existing_app_locked(pid).field = Field{.id = next_field_id_++};
}

void SimDesktop::set_field_secure(int32_t pid, bool secure) {
  std::lock_guard lock(mutex_);
  App& app = existing_app_locked(pid);
  if (!app.field) throw std::invalid_argument("the simulated application has no text field");
  app.field->secure = secure;
}

void SimDesktop::script_field_edits(int32_t pid, std::vector<FieldEdit> edits) {
  for (auto& edit : edits) {
    const Duration after = edit.after;
    // Each edit is timed by its own after, counted from this call; the weak pointer lets a
    // destroyed desktop skip it, and a quit app or missing field drops the edit.
    clock_->schedule_after(after, [weak = weak_from_this(), pid, edit = std::move(edit)] {
      auto desktop = weak.lock();
      if (!desktop) return;
      std::lock_guard lock(desktop->mutex_);
      App* app = desktop->app_locked(pid);
      if (app && app->field) desktop->apply_edit_locked(*app->field, edit);
    });
  }
}

// With replace set, selects its first occurrence and types with over it; e.g. text "hello world",
// replace "world", with "there" gives "hello there" and caret 11. If replace is not found the edit
// does nothing; otherwise with goes in at the current selection.
void SimDesktop::apply_edit_locked(Field& field, const FieldEdit& edit) {
  if (!edit.replace.empty()) {
    const auto at = field.text.find(ov::core::unicode::to_utf16(edit.replace));
    if (at == std::u16string::npos) return;
    field.sel_location = at;
    field.sel_length = ov::core::unicode::to_utf16(edit.replace).size();
  }
  insert_locked(field, ov::core::unicode::to_utf16(edit.with));
}

void SimDesktop::set_copy_delay(int32_t pid, Duration delay) {
  std::lock_guard lock(mutex_);
  existing_app_locked(pid).copy_delay = delay;
}

void SimDesktop::insert_locked(Field& field, std::u16string_view text) {
  // Replaces the selection and leaves the caret after the inserted text; e.g. "abcd" with
  // selection (1, 2) and text "X" becomes "aXd" with location 2. Empty text deletes the selection.
  field.text.replace(field.sel_location, field.sel_length, text);
  field.sel_location += text.size();
  field.sel_length = 0;
  field.changed_at = clock_->now();
}

// ------------------------------------------------------------ keyboard

std::expected<std::unique_ptr<EventSource>, KeyboardError> SimDesktop::create_private_source() {
  std::lock_guard lock(mutex_);
  // Injected failure set by fail_event_source_creation; it stays in effect until cleared.
  if (fail_source_creation_) return std::unexpected(KeyboardError::CannotCreate);
  return std::make_unique<SimEventSource>(keyboard_type_);
}

std::expected<KeyEvent, KeyboardError> SimDesktop::create_key_event(const EventSource* source, uint16_t key_code,
                                                                    KeyDirection direction) {
  std::lock_guard lock(mutex_);
  // nullopt means no limit; otherwise a countdown, e.g. after fail_key_event_creation_after(2) two
  // calls succeed and every later one fails until reset.
  if (key_event_successes_left_) {
    if (*key_event_successes_left_ == 0) return std::unexpected(KeyboardError::CannotCreate);
    --*key_event_successes_left_;
  }
  KeyEvent event;
  event.key_code = key_code;
  event.direction = direction;
  // Without a source the event keeps the KeyEvent defaults and does not count as coming from a
  // private source.
  if (source) {
    event.keyboard_type = source->keyboard_type();
    event.from_private_source = true;
  }
  return event;
}

void SimDesktop::post(const KeyEvent& event) {
  std::function<void()> after;
  bool delivered = false;
  {
    std::lock_guard lock(mutex_);
    // Every event is recorded in posted_ with the trust state at post time, but only while
    // trusted_ is set does it reach the field and the taps.
    delivered = trusted_;
    posted_.push_back(PostedEvent{event, clock_->now(), trusted_});
    // Only key-downs type into a field; key-ups are still passed to the taps below.
    if (trusted_ && event.direction == KeyDirection::Down) after = deliver_locked(event);
  }
  // Events posted at the HID level pass the session's taps like typed ones.
  if (delivered) {
    input_->inject_tap_event(event.direction == KeyDirection::Down ? TapEventType::KeyDown : TapEventType::KeyUp,
                             TapEvent{.key_code = event.key_code, .flags = event.flags, .user_data = event.user_data});
  }
  // Runs work that deliver_locked deferred, outside the lock, so the clock is not called while
  // mutex_ is held.
  if (after) after();
}

std::function<void()> SimDesktop::deliver_locked(const KeyEvent& event) {
  App* app = frontmost_target_locked();
  if (!app || !app->field) return {};
  Field& field = *app->field;
  // A non-empty unicode string on the event is typed as is, bypassing layout translation and
  // Command handling.
  if (!event.unicode.empty()) {
    insert_locked(field, event.unicode);
    return {};
  }
  const bool command = (event.flags & kFlagCommand) != 0;
  // With Command held, translation uses the source's command layout when it has one.
  const auto typed = translate_locked(event.key_code, command);
  if (!typed || typed->empty()) return {};
  if (!command) {
    insert_locked(field, *typed);
    return {};
  }
  // A shortcut needs exactly one UTF-16 unit; longer output from the layout is ignored.
  if (typed->size() != 1) return {};
  const std::u16string selected = field.text.substr(field.sel_location, field.sel_length);
  // Lowercased so the shortcut matches whether the layout yields an upper- or lower-case letter.
  switch (ascii_lower((*typed)[0])) {
    case u'v':
      if (auto text = pasteboard_text_locked()) insert_locked(field, *text);
      return {};
    case u'x':
      if (selected.empty()) return {};
      replace_pasteboard_text_locked(selected);
      // Cut puts the selection on the pasteboard, then inserting empty text removes it from the
      // field.
      insert_locked(field, u"");
      return {};
    case u'c':
      if (selected.empty()) return {};
      // With no copy delay the pasteboard changes at once; otherwise a closure goes back to post,
      // which runs it after unlocking, and it schedules the write after copy_delay, re-locking
      // when the timer fires.
      if (app->copy_delay <= Duration::zero()) {
        replace_pasteboard_text_locked(selected);
        return {};
      }
      return [weak = weak_from_this(), delay = app->copy_delay, selected] {
        auto self = weak.lock();
        if (!self) return;
        self->clock_->schedule_after(delay, [weak, selected] {
          if (auto desktop = weak.lock()) {
            std::lock_guard lock(desktop->mutex_);
            desktop->replace_pasteboard_text_locked(selected);
          }
        });
      };
    default:
      return {};
  }
}

bool SimDesktop::key_is_down(uint16_t key_code) const {
  std::lock_guard lock(mutex_);
  return keys_down_.contains(key_code);
}

std::vector<PostedEvent> SimDesktop::posted_events() const {
  std::lock_guard lock(mutex_);
  return posted_;
}

void SimDesktop::clear_posted_events() {
  std::lock_guard lock(mutex_);
  posted_.clear();
}

void SimDesktop::fail_event_source_creation(bool fail) {
  std::lock_guard lock(mutex_);
  fail_source_creation_ = fail;
}

void SimDesktop::fail_key_event_creation_after(std::optional<size_t> successes) {
  std::lock_guard lock(mutex_);
  key_event_successes_left_ = successes;
}

void SimDesktop::set_key_down(uint16_t key_code, bool down) {
  std::lock_guard lock(mutex_);
  if (down) {
    keys_down_.insert(key_code);
  } else {
    keys_down_.erase(key_code);
  }
}

// ------------------------------------------------------------ layouts and input sources

std::optional<std::u16string> SimDesktop::translate_locked(uint16_t key_code, bool command) const {
  auto it = sources_.find(selected_source_);
  // An input method without layout data types through the hardware's own layout.
  static const auto fallback = us_layout();
  std::shared_ptr<const KeyLayoutData> layout;
  // The command layout is chosen only for Command keys and only when the source has one; an
  // unknown selected source or a source without layout uses fallback.
  if (it != sources_.end()) layout = command && it->second.command_layout ? it->second.command_layout : it->second.layout;
  return (layout ? layout : fallback)->translate(key_code, keyboard_type_);
}

void SimDesktop::add_input_source(std::string id, std::vector<std::string> languages,
                                  std::shared_ptr<const KeyLayoutData> layout,
                                  std::shared_ptr<const KeyLayoutData> command_layout) {
  std::lock_guard lock(mutex_);
  // Adds or replaces a source under id; the selected source is not changed.
  sources_[std::move(id)] = InputSource{std::move(languages), std::move(layout), std::move(command_layout)};
}

void SimDesktop::select_input_source(std::string_view id) {
  // Observers are copied under the lock and called after it is released, so they may query the
  // desktop; an unknown id throws before anything changes.
  std::vector<std::shared_ptr<std::function<void()>>> observers;
  {
    std::lock_guard lock(mutex_);
    if (!sources_.contains(id)) throw std::invalid_argument("unknown simulated input source");
    selected_source_ = std::string(id);
    observers = source_observers_;
  }
  for (const auto& observer : observers) (*observer)();
}

std::string SimDesktop::selected_input_source() const {
  std::lock_guard lock(mutex_);
  return selected_source_;
}

void SimDesktop::set_input_source_notifications_available(bool available) {
  std::lock_guard lock(mutex_);
  notifications_available_ = available;
}

void SimDesktop::set_physical_keyboard_type(uint32_t type) {
  std::lock_guard lock(mutex_);
  keyboard_type_ = type;
}

size_t SimDesktop::layout_translations() const {
  std::lock_guard lock(mutex_);
  return translations_;
}

uint32_t SimDesktop::keyboard_type() const {
  std::lock_guard lock(mutex_);
  return keyboard_type_;
}

namespace {

// Counts the translations the application asks for, so tests can see when a
// layout is scanned.
class CountingLayout final : public KeyLayoutData {
 public:
  CountingLayout(std::shared_ptr<const KeyLayoutData> inner, std::function<void()> count)
      : inner_(std::move(inner)), count_(std::move(count)) {}
  // Counts before delegating, so lookups that yield nothing are counted too.
  std::optional<std::u16string> translate(uint16_t key_code, uint32_t keyboard_type) const override {
    count_();
    return inner_->translate(key_code, keyboard_type);
  }

 private:
  std::shared_ptr<const KeyLayoutData> inner_;
  std::function<void()> count_;
};

}  // namespace

std::shared_ptr<const KeyLayoutData> SimDesktop::current_layout_data() const {
  std::lock_guard lock(mutex_);
  auto it = sources_.find(selected_source_);
  // Returns null when the selected source has no layout data, unlike translate_locked, which falls
  // back to US.
  if (it == sources_.end() || !it->second.layout) return nullptr;
  std::weak_ptr<const SimDesktop> weak = weak_from_this();
  // Wraps the layout so each translate call bumps translations_ for layout_translations; the weak
  // pointer keeps the layout from holding the desktop alive and makes counting a no-op once it is
  // gone.
  return std::make_shared<CountingLayout>(it->second.layout, [weak] {
    if (auto self = weak.lock()) {
      std::lock_guard lock(self->mutex_);
      ++self->translations_;
    }
  });
}

std::optional<std::vector<std::string>> SimDesktop::current_languages() const {
  std::lock_guard lock(mutex_);
  auto it = sources_.find(selected_source_);
  if (it == sources_.end()) return std::nullopt;
  return it->second.languages;
}

bool SimDesktop::add_change_observer(std::function<void()> observer) {
  std::lock_guard lock(mutex_);
  // When notifications are unavailable the observer is discarded, and false tells the caller to
  // cope without change notices.
  if (!notifications_available_) return false;
  source_observers_.push_back(std::make_shared<std::function<void()>>(std::move(observer)));
  return true;
}

// ------------------------------------------------------------ pasteboard

std::vector<PasteboardItem> SimDesktop::items() const {
  std::lock_guard lock(mutex_);
  return pasteboard_;
}

bool SimDesktop::accepts_type(std::string_view type) const {
  std::lock_guard lock(mutex_);
  // Every type is accepted unless refuse_pasteboard_type marked it.
  return !refused_types_.contains(type);
}

void SimDesktop::clear_contents() {
  std::lock_guard lock(mutex_);
  // Clearing ignores pasteboard_writes_refused_ and still counts as a change.
  pasteboard_.clear();
  ++pasteboard_changes_;
}

bool SimDesktop::write_items(const std::vector<PasteboardItem>& items) {
  std::lock_guard lock(mutex_);
  if (pasteboard_writes_refused_) return false;
  // Appends to the current items instead of replacing them; callers clear first to start afresh.
  pasteboard_.insert(pasteboard_.end(), items.begin(), items.end());
  ++pasteboard_changes_;
  return true;
}

std::optional<std::string> SimDesktop::read_string() const {
  std::lock_guard lock(mutex_);
  auto text = pasteboard_text_locked();
  if (!text) return std::nullopt;
  return ov::core::unicode::from_utf16(*text);
}

bool SimDesktop::write_string(std::string_view text) {
  std::lock_guard lock(mutex_);
  if (pasteboard_writes_refused_) return false;
  const std::string_view bytes = text;
  PasteboardItem item;
  // Appends one item whose single string representation holds the UTF-8 bytes of text.
  item.representations.emplace_back(std::string(kPasteboardTypeString), Bytes(bytes.begin(), bytes.end()));
  pasteboard_.push_back(std::move(item));
  ++pasteboard_changes_;
  return true;
}

int64_t SimDesktop::change_count() const {
  std::lock_guard lock(mutex_);
  return pasteboard_changes_;
}

std::optional<std::u16string> SimDesktop::pasteboard_text_locked() const {
  // The first string representation met, scanning items in order, is the pasteboard text; items
  // without one are skipped.
  for (const auto& item : pasteboard_) {
    for (const auto& [type, data] : item.representations) {
      if (type == kPasteboardTypeString)
        return ov::core::unicode::to_utf16(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
    }
  }
  return std::nullopt;
}

void SimDesktop::replace_pasteboard_text_locked(std::u16string_view text) {
  const std::string utf8 = ov::core::unicode::from_utf16(text);
  PasteboardItem item;
  item.representations.emplace_back(std::string(kPasteboardTypeString), Bytes(utf8.begin(), utf8.end()));
  // Leaves exactly one item holding the text, dropping all earlier items, and counts one change;
  // unlike write_string it ignores pasteboard_writes_refused_.
  pasteboard_.assign(1, std::move(item));
  ++pasteboard_changes_;
}

void SimDesktop::set_pasteboard_items(std::vector<PasteboardItem> items) {
  std::lock_guard lock(mutex_);
  // Replaces all items at once, checking neither refused writes nor refused types.
  pasteboard_ = std::move(items);
  ++pasteboard_changes_;
}

void SimDesktop::set_pasteboard_text(std::string_view text) {
  std::lock_guard lock(mutex_);
  replace_pasteboard_text_locked(ov::core::unicode::to_utf16(text));
}

void SimDesktop::refuse_pasteboard_type(std::string type, bool refuse) {
  std::lock_guard lock(mutex_);
  if (refuse) {
    refused_types_.insert(std::move(type));
  } else {
    refused_types_.erase(type);
  }
}

void SimDesktop::set_pasteboard_writes_refused(bool refused) {
  std::lock_guard lock(mutex_);
  pasteboard_writes_refused_ = refused;
}

}  // namespace ov::os::sim
