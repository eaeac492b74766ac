#pragma once
// The recording indicator: one object owned by the thread "ov-indicator".
// Every other thread posts jobs (one-shot actions that get exclusive access
// to the object); jobs run one at a time in arrival order, so no lock guards
// any field. Window work is handed to the framework's main thread.
//
// Everything on Indicator runs on the indicator thread only (inside a job).

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/indicator/sender.h"
#include "app/indicator/session.h"
#include "app/indicator/surface.h"
#include "app/services.h"
#include "ov-core/config/model.h"
#include "ov-core/runtime/channel.h"
#include "ov-core/runtime/clock.h"
#include "ov-core/runtime/completion.h"
#include "ov-webview/application.h"

namespace orvane::indicator {

// Timer kinds; only the most recently armed timer of a kind may act.
enum class IndicatorTimer : uint8_t {
  LanguagePromptStep = 0,  // the pipeline's delayed step of its wrong-language prompt
  InsertionFailure = 1,
  MagicFormat = 2,
  LanguageConfirm = 3,
  DictionarySuggestion = 4,
};

// A shown panel is revealed at the latest this long after it came to the front.
inline constexpr auto kRevealFailsafe = std::chrono::milliseconds(150);
inline constexpr auto kTrackerTick = std::chrono::milliseconds(16);
inline constexpr auto kDictionarySuggestionDuration = std::chrono::seconds(15);
inline constexpr auto kMagicFormatFailsafe = std::chrono::seconds(45);
inline constexpr auto kLanguageConfirmFailsafe = std::chrono::seconds(90);

inline constexpr std::string_view kInsertionFailureTimeout = "insertion-failure-timeout";

struct HideOptions {
  std::string reason;
  bool forget_session = false;
  // Emit "visual-state" hidden.
  bool announce = false;
};

// What setup gives the indicator.
struct IndicatorCallbacks {
  // The current gradient from the settings, read at each call.
  std::function<ov::core::config::WaveformGradient()> gradient;
  // True while a recording is starting or running.
  std::function<bool()> dictation_busy;
  // An unanswered dictionary suggestion of this session expired.
  std::function<void(const std::string& session_id)> suggestion_timeout;
};

// One interactive element of the page, in CSS pixels relative to the panel.
struct Region {
  std::string id;
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  bool operator==(const Region&) const = default;
};

// A region list as the page sends it: objects {"id","x","y","width","height"}
// (unknown keys ignored) or arrays of the five values. Errors: "missing field
// `x`", "duplicate field `x`" (one of the five given twice), or a type error.
// Repeated keys are seen only in the text: `decode_regions_text` is the form
// that refuses them.
std::expected<std::vector<Region>, std::string> decode_regions(const Json& value);
std::expected<std::vector<Region>, std::string> decode_regions_text(std::string_view json_text);
bool is_clickable_region(std::string_view id);
// The first region containing the point (half-open on the right and bottom),
// or "none".
struct Rect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  bool operator==(const Rect&) const = default;
};
std::string hit_test(const std::optional<Rect>& frame, const std::vector<Region>& regions, double px, double py);

struct MonitorGeometry {
  Rect frame;
  Rect work_area;
  double scale = 1;
  bool operator==(const MonitorGeometry&) const = default;
};
inline constexpr MonitorGeometry kDefaultGeometry{{0, 0, 1920, 1080}, {0, 0, 1920, 1080}, 1};

// The panel's frame for a base size on a monitor: grown with the scale
// factor by at most 25 %, centred, its bottom 88 px above the screen's.
Rect indicator_frame(const MonitorGeometry& geometry, double width, double height);

struct Placement {
  Rect frame;
  MonitorGeometry geometry;
};

// What the framework's handlers of the indicator window (main thread) share
// with the indicator thread: the generation of the window created last and
// the signal its destruction sets.
struct WindowLink {
  std::mutex mutex;
  uint64_t generation = 0;
  std::shared_ptr<ov::core::runtime::Completion<bool>> destroyed;
};

class Indicator {
 public:
  Indicator(std::weak_ptr<ov::webview::Application> app, std::shared_ptr<ov::core::runtime::Clock> clock,
            IndicatorSender self, IndicatorCallbacks callbacks, std::shared_ptr<std::atomic<uint64_t>> session_counter,
            std::shared_ptr<WindowLink> link);
  ~Indicator();
  Indicator(const Indicator&) = delete;
  Indicator& operator=(const Indicator&) = delete;

  // --- events to the page: held until the page is ready ("audio-levels"
  // never), dropped when there is no window.
  void emit(std::string_view event, Json payload);
  // Records the kind as current and emits "visual-state".
  void emit_visual_state(const VisualState& state);
  void emit_waveform_gradient(const ov::core::config::WaveformGradient& gradient);

  // --- surfaces
  // Shows the panel sized for `surface`, emitting `state` first when given.
  // False when no window could be made (the state is dropped).
  bool show_surface(IndicatorSurface surface, std::optional<VisualState> state = std::nullopt);
  void hide_indicator(const HideOptions& options);
  // The hide job: only for the current session; clears the timers first.
  void hide_for_session(const std::optional<std::string>& session, std::string_view reason);
  // Hides with `reason` while a dictionary suggestion is showing.
  void hide_suggestion_surface(std::string_view reason);
  void offer_dictionary_suggestion(const DictionarySuggestionPayload& suggestion);
  void show_dictionary_suggestion(const std::string& session, const DictionarySuggestionPayload& suggestion);
  // The failure stays for its duration, then ends the session with
  // `ended_reason`.
  void show_insertion_failure(const std::optional<std::string>& session, const InsertionFailurePayload& payload,
                              std::string_view ended_reason = kInsertionFailureTimeout);
  // The hotkey service's job: makes `session` current, then shows the failure.
  void show_insertion_failure_for(const std::string& session, const InsertionFailurePayload& payload);

  // --- window
  void create_indicator_window();
  void place_indicator(double width, double height);
  void on_visual_state_painted(const std::optional<std::string>& session);
  void on_indicator_resize_painted(double width, double height);
  // The page reported ready: held events, gradient, hover.
  void on_indicator_ready();

  // --- interaction
  void set_interactive_regions(std::vector<Region> regions);
  void update_indicator_hover(bool force, std::optional<std::pair<double, double>> position = std::nullopt);
  void handle_pointer_button(double x, double y, bool pressed);
  void send_interactive_state(const std::string& region, bool force);
  void reset_indicator_interaction();

  // --- timers
  void arm_indicator_timer(IndicatorTimer kind, ov::core::runtime::Duration delay, const std::string& session,
                           std::string reason);
  void clear_indicator_timers() { session_state.timers.clear(); }
  // A new generation from the counter that timers and reveal failsafes share.
  uint64_t next_generation() { return ++session_state.generation_counter; }
  // Whether `generation` is still the armed one of `kind`; when it is, the
  // entry is removed (the pipeline's own timer jobs use this check).
  bool take_timer(IndicatorTimer kind, uint64_t generation);

  // A job sender for delayed and follow-up work (weak: it never keeps the
  // thread alive on its own).
  bool post(IndicatorJob job) const;
  bool post_after(ov::core::runtime::Duration delay, IndicatorJob job) const;
  // A fresh session from the counter shared with the pipeline.
  std::string new_session_id() { return take_indicator_session_id(*session_counter); }

  // --- read by tests and by the command layer
  bool window_present() const { return window_present_; }
  bool shown() const { return shown_; }
  bool page_ready() const { return page_ready_; }
  bool click_through() const { return click_through_; }
  const std::optional<Rect>& window_frame() const { return window_frame_; }
  const std::vector<Region>& regions() const { return regions_; }
  size_t pending_event_count() const { return pending_events_.size(); }
  uint64_t window_generation() const { return window_generation_; }

  // The recording-surface job of a new dictation: makes `session` current
  // with the recording's start time and shows the recording surface for it.
  void begin_recording_session(const std::string& session, double started_at_ms);

  // --- state the pipeline and capture read and write
  IndicatorSession session_state;
  const std::shared_ptr<std::atomic<uint64_t>> session_counter;

  // Held events beyond this are dropped oldest first (warned once per window).
  static constexpr size_t kMaxPendingEvents = 256;

 private:
  friend class IndicatorService;
  struct Tracker;
  struct PendingEvent {
    std::string name;
    Json payload;
  };

  std::shared_ptr<ov::webview::Application> app() const { return app_.lock(); }
  // Runs `work` on the main thread without waiting; logs E-WIN-06 once per run
  // when it cannot be handed over.
  void on_main(std::function<void(ov::webview::Application&)> work);
  enum class MainWait { NotDispatched, TimedOut };
  // Runs `work` on the main thread and waits at most `limit` for its answer.
  template <class T>
  std::expected<T, MainWait> ask_main(std::function<T(ov::webview::Application&)> work,
                                      ov::core::runtime::Duration limit);
  void set_click_through(bool on, bool force = false);
  void set_indicator_focusable(bool on);
  void raise_indicator_panel();
  void bring_indicator_front();
  void reveal_indicator();
  void hide_indicator_window();
  void apply_placement(const Rect& frame);
  MonitorGeometry geometry();
  std::optional<MonitorGeometry> measure_geometry();
  std::optional<std::pair<double, double>> read_pointer();
  void start_pointer_tracker();
  void stop_pointer_tracker();
  void on_page_load_started(uint64_t generation);
  void on_window_destroyed(uint64_t generation);
  void on_load_timeout(uint64_t generation);
  void on_reveal_failsafe(uint64_t generation);
  void warn_update_failed();

  std::weak_ptr<ov::webview::Application> app_;
  std::shared_ptr<ov::core::runtime::Clock> clock_;
  IndicatorSender self_;
  std::shared_ptr<WindowLink> link_;
  IndicatorCallbacks callbacks_;

  bool window_present_ = false;
  uint64_t window_generation_ = 0;
  uint64_t window_counter_ = 0;
  bool shown_ = false;
  std::shared_ptr<ov::core::runtime::Completion<bool>> destroyed_signal_;
  bool page_ready_ = false;

  std::optional<MonitorGeometry> cached_geometry_;
  std::optional<Placement> last_placement_;
  std::optional<Rect> window_frame_;
  // Shared with the main-thread closures that apply placements.
  std::shared_ptr<std::atomic<bool>> placement_warned_ = std::make_shared<std::atomic<bool>>(false);
  bool update_failure_warned_ = false;

  bool waiting_for_paint_ = false;
  std::optional<uint64_t> pending_reveal_generation_;

  std::vector<PendingEvent> pending_events_;
  bool pending_overflow_warned_ = false;

  std::vector<Region> regions_;
  std::string last_interactive_state_ = "none";
  std::string pressed_region_ = "none";
  bool click_through_ = true;
  std::shared_ptr<Tracker> tracker_;
};

// The indicator's thread and the handle App keeps: owns the thread, posts the
// shell's jobs and routes the indicator window's page loads and events.
class IndicatorService final : public IndicatorHandle {
 public:
  // Builds the Indicator and starts "ov-indicator".
  static std::shared_ptr<IndicatorService> start(std::weak_ptr<ov::webview::Application> app,
                                                 std::shared_ptr<ov::core::runtime::Clock> clock,
                                                 IndicatorCallbacks callbacks,
                                                 std::shared_ptr<std::atomic<uint64_t>> session_counter);
  // Closes the channel: the thread runs what is queued and ends; joined here
  // unless called on the indicator thread itself.
  ~IndicatorService() override;

  IndicatorSender job_sender() const override { return sender_; }
  std::shared_ptr<std::atomic<uint64_t>> session_counter() const override { return session_counter_; }

  // IndicatorHandle
  bool post_window_creation() override;
  bool post_interaction_reset() override;
  bool emit_retry_state(bool retrying, uint32_t attempt, uint32_t max_retries) override;
  // What the capture reports: "audio-levels" (null for a level that is not a
  // number), and thinking while paused / recording once speech resumes, for
  // the session that shows recording or thinking.
  bool emit_audio_levels(double level) override;
  bool post_capture_paused(bool paused) override;

  // The framework's handlers, for the window "indicator" (main thread).
  void on_page_load(ov::webview::Application& app, ov::webview::PageLoad event);
  // `quitting`: the application closes its windows itself on the way out, so
  // the destruction is expected and not reported.
  void on_window_event(ov::webview::Application& app, ov::webview::WindowEvent& event, bool quitting = false);

 private:
  IndicatorService() = default;
  friend class Indicator;
  IndicatorSender sender_;
  std::shared_ptr<IndicatorChannel> channel_;
  std::shared_ptr<WindowLink> link_;
  std::shared_ptr<std::atomic<uint64_t>> session_counter_;
  std::thread thread_;
};

}  // namespace orvane::indicator
